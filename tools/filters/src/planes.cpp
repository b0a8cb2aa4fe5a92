// One output plane of a moving filter with border handling. The voxels whose
// window lies inside the volume are computed from the input where it lies;
// the band near the faces is computed from small padded copies of the input
// (a box of the window's extent around the band), so the volume itself is
// never padded or copied whole. The kernels give each voxel the same bits
// whatever buffer holds its window, so the result equals the filter of the
// whole padded volume.

#include "planes.hpp"

#include <algorithm>
#include <cstring>

namespace velmora {

std::int64_t borderSource(std::int64_t c, std::int64_t n, Border border) {
    if (c >= 0 && c < n) return c;
    const auto mod = [](std::int64_t a, std::int64_t m) { return ((a % m) + m) % m; };
    switch (border) {
        case Border::symmetric: {
            const std::int64_t m = mod(c, 2 * n);
            return m < n ? m : 2 * n - 1 - m;
        }
        case Border::reflect: {
            if (n == 1) return 0;
            const std::int64_t m = mod(c, 2 * n - 2);
            return m < n ? m : 2 * n - 2 - m;
        }
        case Border::edge:
            return c < 0 ? 0 : n - 1;
        case Border::wrap:
            return mod(c, n);
        default:
            return -1;
    }
}

namespace {

// A box of the extended volume: extents `box`, origin (z0, y0, x0) in
// volume coordinates (may lie outside the volume).
struct Box {
    std::int64_t z0, y0, x0;
    Extents box;
};

// Fills `dst` (dense, extents b.box) with the extended volume over box b.
void gather(const float *in, Extents vol, const Box &b, Border border, float cval, float *dst) {
    // Columns [inLo, inHi) of the box lie inside the volume along x and are
    // copied as one run; the source columns of the others are mapped once.
    const std::int64_t inLo = std::clamp<std::int64_t>(-b.x0, 0, b.box.nx);
    const std::int64_t inHi = std::clamp<std::int64_t>(vol.nx - b.x0, inLo, b.box.nx);
    std::int64_t outside[64];
    std::vector<std::int64_t> outsideHeap;
    const std::int64_t nOutside = b.box.nx - (inHi - inLo);
    std::int64_t *xs = outside;
    if (nOutside > 64) {
        outsideHeap.resize(static_cast<std::size_t>(nOutside));
        xs = outsideHeap.data();
    }
    for (std::int64_t i = 0, o = 0; i < b.box.nx; ++i) {
        if (i < inLo || i >= inHi) xs[o++] = borderSource(b.x0 + i, vol.nx, border);
    }
    const std::int64_t right = inLo;  // xs[right...] belong to columns from inHi on
    for (std::int64_t k = 0; k < b.box.nz; ++k) {
        const std::int64_t zs = borderSource(b.z0 + k, vol.nz, border);
        for (std::int64_t j = 0; j < b.box.ny; ++j, dst += b.box.nx) {
            const std::int64_t ys = zs < 0 ? -1 : borderSource(b.y0 + j, vol.ny, border);
            if (ys < 0) {
                std::fill(dst, dst + b.box.nx, cval);
                continue;
            }
            const float *row = in + (zs * vol.ny + ys) * vol.nx;
            for (std::int64_t i = 0; i < inLo; ++i) dst[i] = xs[i] < 0 ? cval : row[xs[i]];
            if (inHi > inLo) {
                std::memcpy(dst + inLo, row + b.x0 + inLo, sizeof(float) * (inHi - inLo));
            }
            for (std::int64_t i = inHi; i < b.box.nx; ++i) {
                const std::int64_t x = xs[right + i - inHi];
                dst[i] = x < 0 ? cval : row[x];
            }
        }
    }
}

// The filter over box b of the extended volume, its interior stored at
// `first` with the output's strides.
bool fromPadded(Moment moment, const float *in, Extents vol, const float *el, Extents elx,
                Border border, float cval, const Box &b, float *first,
                std::vector<float> &scratch, Isa isa) {
    if (b.box.count() <= 0) return true;
    scratch.resize(static_cast<std::size_t>(b.box.count()));
    gather(in, vol, b, border, cval, scratch.data());
    return movingFilterInto(moment, scratch.data(), b.box, b.box.nx, b.box.ny * b.box.nx, el, elx,
                            OutputLayout{first, vol.nx, vol.ny * vol.nx}, isa);
}

// The hx voxels next to one x face of rows hy to ny - hy of interior plane z
// (stored from `first`, the band's voxel in row 0). A band only hx voxels
// wide would run on the narrowest vectors with one accumulator chain each,
// so the windows of all rows are laid side by side: the copy holds, for each
// of the element's planes, every input row's 3 * hx samples from column x0
// on, one row after the other. Read with a row stride of 3 * hx, one long
// row of windows results, whose outputs at the middle of each input row's
// stretch are the band's voxels.
void columnBand(Moment moment, const float *in, Extents vol, const float *el, Extents elx,
                Border border, float cval, std::int64_t z, std::int64_t x0, float *first,
                std::vector<float> &scratch, Isa isa) {
    const std::int64_t hz = elx.nz / 2, hy = elx.ny / 2, hx = elx.nx / 2;
    const std::int64_t width = 3 * hx, rows = vol.ny - 2 * hy;
    const std::int64_t length = rows * width, plane = vol.ny * width;
    std::int64_t xs[3 * 64];
    std::vector<std::int64_t> xsHeap;
    std::int64_t *source = xs;
    if (width > 3 * 64) {
        xsHeap.resize(static_cast<std::size_t>(width));
        source = xsHeap.data();
    }
    for (std::int64_t i = 0; i < width; ++i) source[i] = borderSource(x0 + i, vol.nx, border);
    // The stretches, then the row of outputs after them.
    scratch.resize(static_cast<std::size_t>(elx.nz * plane + length));
    float *dst = scratch.data();
    for (std::int64_t k = 0; k < elx.nz; ++k) {
        const float *rowsIn = in + (z - hz + k) * vol.ny * vol.nx;
        for (std::int64_t y = 0; y < vol.ny; ++y, dst += width) {
            const float *row = rowsIn + y * vol.nx;
            for (std::int64_t i = 0; i < width; ++i) dst[i] = source[i] < 0 ? cval : row[source[i]];
        }
    }
    float *results = scratch.data() + elx.nz * plane;
    movingFilterInto(moment, scratch.data(), Extents{elx.nz, elx.ny, length}, width, plane, el,
                     elx, OutputLayout{results, length, length}, isa);
    for (std::int64_t r = 0; r < rows; ++r) {
        std::memcpy(first + (hy + r) * vol.nx, results + r * width, sizeof(float) * hx);
    }
}

void fill(float *p, std::int64_t n, float v) {
    if (n > 0) std::fill(p, p + n, v);
}

}  // namespace

bool filterPlane(Moment moment, const float *in, Extents vol, const float *el, Extents elx,
                 Border border, float cval, float *out, std::int64_t z,
                 std::vector<float> &scratch, Isa isa) {
    if (!isaRuns(isa)) return false;
    if (vol.ny <= 0 || vol.nx <= 0) return true;
    const std::int64_t hz = elx.nz / 2, hy = elx.ny / 2, hx = elx.nx / 2;
    const std::int64_t ny = vol.ny, nx = vol.nx;
    float *plane = out + z * ny * nx;
    // The whole window of an interior voxel of this plane lies in the volume.
    const bool interiorPlane = z >= hz && z < vol.nz - hz && ny >= elx.ny && nx >= elx.nx;
    const bool padded = border != Border::keep && border != Border::interior;

    if (!interiorPlane) {
        if (border == Border::interior) fill(plane, ny * nx, cval);
        if (!padded) return true;
        // The plane in strips of rows, so the padded copy stays near a
        // million floats for any plane size.
        const std::int64_t rowFloats = elx.nz * (nx + 2 * hx);
        const std::int64_t strip = std::max<std::int64_t>(1, (1 << 20) / rowFloats - 2 * hy);
        for (std::int64_t y = 0; y < ny; y += strip) {
            const std::int64_t rows = std::min(strip, ny - y);
            const Box box{z - hz, y - hy, -hx, {elx.nz, rows + 2 * hy, nx + 2 * hx}};
            fromPadded(moment, in, vol, el, elx, border, cval, box, plane + y * nx, scratch, isa);
        }
        return true;
    }

    // Interior voxels, straight from the input: the element's z extent of
    // planes around z.
    const Extents slab{elx.nz, ny, nx};
    if (!movingFilterInto(moment, in + (z - hz) * ny * nx, slab, nx, ny * nx, el, elx,
                          OutputLayout{plane + hy * nx + hx, nx, ny * nx}, isa)) {
        return false;
    }
    if (border == Border::interior) {
        fill(plane, hy * nx, cval);
        fill(plane + (ny - hy) * nx, hy * nx, cval);
        for (std::int64_t y = hy; y < ny - hy; ++y) {
            fill(plane + y * nx, hx, cval);
            fill(plane + y * nx + nx - hx, hx, cval);
        }
        return true;
    }
    if (!padded) return true;

    // The first and last hy rows, whole, from boxes extended along y and x.
    if (hy > 0) {
        const Box top{z - hz, -hy, -hx, {elx.nz, 3 * hy, nx + 2 * hx}};
        const Box bottom{z - hz, ny - 2 * hy, -hx, {elx.nz, 3 * hy, nx + 2 * hx}};
        fromPadded(moment, in, vol, el, elx, border, cval, top, plane, scratch, isa);
        fromPadded(moment, in, vol, el, elx, border, cval, bottom, plane + (ny - hy) * nx,
                   scratch, isa);
    }
    // The first and last hx columns of the rows between.
    if (hx > 0) {
        columnBand(moment, in, vol, el, elx, border, cval, z, -hx, plane, scratch, isa);
        columnBand(moment, in, vol, el, elx, border, cval, z, nx - 2 * hx, plane + nx - hx,
                   scratch, isa);
    }
    return true;
}

}  // namespace velmora
