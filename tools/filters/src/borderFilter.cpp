// A rectangle of an output plane of a moving filter with a border rule. The
// voxels whose window lies inside the volume are computed from the input
// where it lies; the band near the faces is computed from small padded copies
// of the input (a box of the window's extent around the band), so the volume
// itself is never padded or copied whole. The kernels give each voxel the
// same bits whatever buffer holds its window, so the result equals the
// filter of the whole padded volume.

#include "borderFilter.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace velmora {

namespace {

// Products of a sample and a weight in a strip of rows, between two checks
// of the stop flag: a millisecond or so of one thread's work.
constexpr std::int64_t kStripProducts = std::int64_t{1} << 22;

// A box of the extended volume: extents `box`, origin (z0, y0, x0) in
// volume coordinates (may lie outside the volume).
struct Box {
    std::int64_t z0, y0, x0;
    Extents box;
};

// Fills `dst` (dense, extents b.box) with the extended volume over box b.
void gather(const float *in, Extents vol, const Box &b, Border border, float cval, float *dst) {
    const Columns xs = columnsOf(b.x0, b.box.nx, vol.nx, border);
    for (std::int64_t k = 0; k < b.box.nz; ++k) {
        for (std::int64_t j = 0; j < b.box.ny; ++j, dst += b.box.nx) {
            const std::int64_t at = sourceRow(b.z0 + k, b.y0 + j, vol, border);
            if (at < 0) {
                std::fill(dst, dst + b.box.nx, cval);
                continue;
            }
            const float *row = in + at;
            const auto one = [&](std::int64_t i) {
                dst[i] = xs.source[i] < 0 ? cval : row[xs.source[i]];
            };
            for (std::int64_t i = 0; i < xs.inLo; ++i) one(i);
            if (xs.inHi > xs.inLo) {
                std::memcpy(dst + xs.inLo, row + b.x0 + xs.inLo,
                            sizeof(float) * (xs.inHi - xs.inLo));
            }
            for (std::int64_t i = xs.inHi; i < b.box.nx; ++i) one(i);
        }
    }
}

// The filter over box b of the extended volume, its interior
// stored at `first` with row stride `outRow`.
bool fromPadded(Moment moment, const float *in, Extents vol, const float *el, Extents elx,
                Border border, float cval, const Box &b, float *first, std::int64_t outRow,
                Scratch &scratch, Isa isa) {
    if (b.box.count() <= 0) return true;
    float *padded = scratch.floats(b.box.count());
    gather(in, vol, b, border, cval, padded);
    return movingFilterInto(moment, padded, b.box, b.box.nx, b.box.ny * b.box.nx, el, elx,
                            OutputLayout{first, outRow, 0}, isa);
}

// Columns c0 to c1 (at most hx of them, next to one x face) of rows ra to rb
// of interior plane z, where every window lies inside the volume along y;
// stored from `first` (the output of (ra, c0)) with row stride `outRow`. A
// band so narrow would run on the narrowest vectors with one accumulator
// chain each, so the windows of all rows are laid side by side: the copy
// holds, for each of the element's planes, the samples of columns c0 - hx to
// c1 + hx of every input row from ra - hy to rb + hy, one row after the
// other. Read with that width as row stride, one long row of windows
// results, whose outputs at the middle of each input row's stretch are the
// band's voxels.
void columnBand(Moment moment, const float *in, Extents vol, const float *el, Extents elx,
                Border border, float cval, std::int64_t z, std::int64_t ra, std::int64_t rb,
                std::int64_t c0, std::int64_t c1, float *first, std::int64_t outRow,
                Scratch &scratch, Isa isa) {
    const std::int64_t hz = elx.nz / 2, hy = elx.ny / 2, hx = elx.nx / 2;
    const std::int64_t m = c1 - c0, width = m + 2 * hx, rows = rb - ra;
    if (m <= 0 || rows <= 0) return;
    const std::int64_t inputRows = rows + 2 * hy;
    const std::int64_t length = rows * width, plane = inputRows * width;
    const std::vector<std::int64_t> source = sourceColumns(c0 - hx, width, vol.nx, border);
    // The stretches, then the row of outputs after them.
    float *stretches = scratch.floats(elx.nz * plane + length);
    for (std::int64_t k = 0; k < elx.nz; ++k) {
        const std::int64_t rowsAt = ((z - hz + k) * vol.ny + ra - hy) * vol.nx;
        for (std::int64_t y = 0; y < inputRows; ++y) {
            const std::int64_t at = (k * inputRows + y) * width;
            const float *row = in + rowsAt + y * vol.nx;
            for (std::int64_t i = 0; i < width; ++i) {
                stretches[at + i] = source[i] < 0 ? cval : row[source[i]];
            }
        }
    }
    float *results = stretches + elx.nz * plane;
    movingFilterInto(moment, stretches, Extents{elx.nz, elx.ny, length}, width, plane, el, elx,
                     OutputLayout{results, length, length}, isa);
    for (std::int64_t r = 0; r < rows; ++r) {
        std::memcpy(first + r * outRow, results + r * width, sizeof(float) * m);
    }
}

}  // namespace

std::int64_t stripRows(std::int64_t cols, Extents elx) {
    const std::int64_t products = std::max<std::int64_t>(1, cols * elx.count());
    return std::max<std::int64_t>(1, kStripProducts / products);
}

bool stopped(const std::atomic<bool> *stop) {
    return stop != nullptr && stop->load(std::memory_order_relaxed);
}

void fillAround(float *first, std::int64_t outRow, Rect r, Rect inner, float v) {
    // Rows y0 to y1, columns x0 to x1 of r.
    const auto fill = [&](std::int64_t y0, std::int64_t y1, std::int64_t x0, std::int64_t x1) {
        for (std::int64_t y = y0; y < y1 && x0 < x1; ++y) {
            float *row = first + (y - r.y0) * outRow - r.x0;
            std::fill(row + x0, row + x1, v);
        }
    };
    if (inner.y0 >= inner.y1 || inner.x0 >= inner.x1) return fill(r.y0, r.y1, r.x0, r.x1);
    fill(r.y0, inner.y0, r.x0, r.x1);
    fill(inner.y1, r.y1, r.x0, r.x1);
    fill(inner.y0, inner.y1, r.x0, inner.x0);
    fill(inner.y0, inner.y1, inner.x1, r.x1);
}

bool filterRect(Moment moment, const float *in, Extents vol, const float *el, Extents elx,
                Border border, float cval, std::int64_t z, Rect r, float *first,
                std::int64_t outRow, Scratch &scratch, Isa isa, const std::atomic<bool> *stop,
                bool stream) {
    if (!isaRuns(isa)) return false;
    const std::int64_t width = r.x1 - r.x0, height = r.y1 - r.y0;
    if (width <= 0 || height <= 0) return true;
    const std::int64_t hz = elx.nz / 2, hy = elx.ny / 2, hx = elx.nx / 2;
    const std::int64_t ny = vol.ny, nx = vol.nx;
    const auto at = [&](std::int64_t y, std::int64_t x) {
        return first + (y - r.y0) * outRow + (x - r.x0);
    };
    // The voxels whose whole window lies in the volume: rows ya to yb,
    // columns xa to xb (none unless the plane's windows lie inside along z).
    const bool interiorPlane = z >= hz && z < vol.nz - hz && ny >= elx.ny && nx >= elx.nx;
    const std::int64_t ya = std::max(r.y0, hy), yb = std::min(r.y1, ny - hy);
    const std::int64_t xa = std::max(r.x0, hx), xb = std::min(r.x1, nx - hx);
    const bool direct = interiorPlane && ya < yb && xa < xb;
    const bool padded = border != Border::keep && border != Border::interior;

    // Rows y0 to y1 of the rectangle, whole, from boxes of the extended
    // volume, in strips: the padded copy stays near a million floats for any
    // plane size.
    const std::int64_t rowFloats = elx.nz * (width + 2 * hx);
    const std::int64_t paddedStrip =
        std::min(std::max<std::int64_t>(1, (1 << 20) / rowFloats - 2 * hy), stripRows(width, elx));
    const auto paddedRows = [&](std::int64_t y0, std::int64_t y1) {
        for (std::int64_t y = y0; y < y1 && !stopped(stop); y += paddedStrip) {
            const std::int64_t rows = std::min(paddedStrip, y1 - y);
            const Box box{z - hz, y - hy, r.x0 - hx, {elx.nz, rows + 2 * hy, width + 2 * hx}};
            fromPadded(moment, in, vol, el, elx, border, cval, box, at(y, r.x0), outRow, scratch,
                       isa);
        }
    };

    if (!direct) {
        if (border == Border::interior) fillAround(first, outRow, r, Rect{}, cval);
        if (padded) paddedRows(r.y0, r.y1);
        return true;
    }

    // The voxels whose window lies inside, straight from the input.
    const std::int64_t directStrip = stripRows(xb - xa, elx);
    for (std::int64_t y = ya; y < yb && !stopped(stop); y += directStrip) {
        const Extents window{elx.nz, std::min(directStrip, yb - y) + 2 * hy, xb - xa + 2 * hx};
        const std::int64_t corner = ((z - hz) * ny + y - hy) * nx + xa - hx;
        const OutputLayout out{at(y, xa), outRow, 0};
        const bool done =
            stream
                ? movingFilterStreamed(moment, in + corner, window, nx, ny * nx, el, elx, out, isa)
                : movingFilterInto(moment, in + corner, window, nx, ny * nx, el, elx, out, isa);
        if (!done) return false;
    }
    if (border == Border::interior) {
        fillAround(first, outRow, r, Rect{ya, yb, xa, xb}, cval);
        return true;
    }
    if (!padded) return true;

    // The rows next to the y faces, then the columns next to the x faces of
    // the rows between.
    paddedRows(r.y0, ya);
    paddedRows(yb, r.y1);
    const std::int64_t bandStrip = stripRows(std::max(xa - r.x0, r.x1 - xb), elx);
    for (std::int64_t y = ya; y < yb && !stopped(stop); y += bandStrip) {
        const std::int64_t y1 = std::min(yb, y + bandStrip);
        columnBand(moment, in, vol, el, elx, border, cval, z, y, y1, r.x0, xa, at(y, r.x0), outRow,
                   scratch, isa);
        columnBand(moment, in, vol, el, elx, border, cval, z, y, y1, xb, r.x1, at(y, xb), outRow,
                   scratch, isa);
    }
    return true;
}

}  // namespace velmora
