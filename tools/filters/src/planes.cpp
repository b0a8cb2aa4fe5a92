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
    // copied as one run; the others are mapped one by one.
    const std::int64_t inLo = std::clamp<std::int64_t>(-b.x0, 0, b.box.nx);
    const std::int64_t inHi = std::clamp<std::int64_t>(vol.nx - b.x0, inLo, b.box.nx);
    for (std::int64_t k = 0; k < b.box.nz; ++k) {
        const std::int64_t zs = borderSource(b.z0 + k, vol.nz, border);
        for (std::int64_t j = 0; j < b.box.ny; ++j, dst += b.box.nx) {
            const std::int64_t ys = zs < 0 ? -1 : borderSource(b.y0 + j, vol.ny, border);
            if (ys < 0) {
                std::fill(dst, dst + b.box.nx, cval);
                continue;
            }
            const float *row = in + (zs * vol.ny + ys) * vol.nx;
            for (std::int64_t i = 0; i < b.box.nx; ++i) {
                if (i == inLo && inHi > inLo) {
                    std::memcpy(dst + i, row + b.x0 + i, sizeof(float) * (inHi - inLo));
                    i = inHi - 1;
                    continue;
                }
                const std::int64_t xs = borderSource(b.x0 + i, vol.nx, border);
                dst[i] = xs < 0 ? cval : row[xs];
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
    return movingFilterInto(moment, scratch.data(), b.box, el, elx,
                            OutputLayout{first, vol.nx, vol.ny * vol.nx}, isa);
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
    if (!movingFilterInto(moment, in + (z - hz) * ny * nx, slab, el, elx,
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

    // The band: the first and last hy rows, then the first and last hx
    // columns of the rows between.
    const Box bands[4] = {
        {z - hz, -hy, -hx, {elx.nz, hy > 0 ? 3 * hy : 0, nx + 2 * hx}},
        {z - hz, ny - 2 * hy, -hx, {elx.nz, hy > 0 ? 3 * hy : 0, nx + 2 * hx}},
        {z - hz, 0, -hx, {elx.nz, ny, hx > 0 ? 3 * hx : 0}},
        {z - hz, 0, nx - 2 * hx, {elx.nz, ny, hx > 0 ? 3 * hx : 0}},
    };
    float *const firsts[4] = {plane, plane + (ny - hy) * nx, plane + hy * nx,
                              plane + hy * nx + nx - hx};
    for (int b = 0; b < 4; ++b) {
        fromPadded(moment, in, vol, el, elx, border, cval, bands[b], firsts[b], scratch, isa);
    }
    return true;
}

}  // namespace velmora
