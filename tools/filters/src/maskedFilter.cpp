// The masked moving filters (maskedFilter.hpp), from the unmasked kernels.
//
// The samples that are out are copied as zero, and the unmasked kernel sums
// every cell of each window: adding a product of zero (+0 or -0) leaves a sum
// as it was, since a sum that starts at +0 is never -0, so this is the sum
// that skips the cells that are out. The kernel then divides by each voxel's
// own W:
// - for an element of weights 0 and 1 with at most 65535 ones, W is the
//   count of the cells of weight 1 that are in (the float sum of k ones is k
//   exactly), counted in 16-bit integers, separably: along x, the cells in
//   of each distinct run of ones of the element's rows; across the rows of
//   each distinct plane of the element, those runs' counts; across its
//   planes, those planes' counts;
// - otherwise, W is the kernel's own sum over the mask as floats (1 in, 0
//   out) under the element: the products w * 1 and w * 0 in C order, which
//   is W's sum skipping the cells that are out.
//
// The work goes band by band of rows of the rectangle, and in each band
// plane by plane along z: each input plane of the band is copied (zeroed,
// through the border rule) and counted once, into a buffer of a few planes
// that slides along z, and each output plane is computed from the last
// planes of that buffer.

#include "maskedFilter.hpp"

#include "maskKernels.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace velmora {

namespace {

// A band's buffer of planes holds about this many bytes, so that the planes
// the kernel reads stay in the core's caches from their copy on.
constexpr std::int64_t kBandBytes = std::int64_t{1} << 20;
// Planes copied into the buffer between two slides (each slide moves the
// enz - 1 planes the next output plane still reads to the front).
constexpr std::int64_t kSlide = 8;
// Output rows per step down a band: the rows of the newest plane that a
// step's windows reach are copied and counted just before the kernel
// computes the step, so that it reads them from the core's nearest caches.
constexpr std::int64_t kStepRows = 64;

// How W is found for an element.
struct Plan {
    // Weights 0 and 1, at most 65535 ones: W counted (in bytes up to 255).
    bool counted = false, inBytes = false;
    // The distinct runs [a, b] of ones along x (offsets in the window).
    std::vector<std::array<std::int64_t, 2>> runs;
    // The distinct planes of the element, each as its rows' runs: (row j,
    // index into `runs`).
    std::vector<std::vector<std::array<std::int64_t, 2>>> planes;
    // The distinct plane of each of the element's planes; -1: no ones.
    std::vector<std::int64_t> planeOf;
};

Plan planFor(const float *el, Extents elx) {
    Plan plan;
    std::int64_t ones = 0;
    bool zeroOne = true;
    for (std::int64_t c = 0; c < elx.count() && zeroOne; ++c) {
        float w;
        std::memcpy(&w, el + c, sizeof w);
        zeroOne = w == 0.0f || w == 1.0f;
        ones += w == 1.0f;
    }
    plan.counted = zeroOne && ones <= 65535;
    plan.inBytes = ones <= 255;
    if (!plan.counted) return plan;
    const auto index = [](auto &list, const auto &item) {
        const auto at = std::find(list.begin(), list.end(), item);
        if (at != list.end()) return static_cast<std::int64_t>(at - list.begin());
        list.push_back(item);
        return static_cast<std::int64_t>(list.size() - 1);
    };
    for (std::int64_t k = 0; k < elx.nz; ++k) {
        std::vector<std::array<std::int64_t, 2>> plane;
        for (std::int64_t j = 0; j < elx.ny; ++j) {
            const float *row = el + (k * elx.ny + j) * elx.nx;
            for (std::int64_t i = 0; i < elx.nx;) {
                float w;
                std::memcpy(&w, row + i, sizeof w);
                if (w != 1.0f) {
                    ++i;
                    continue;
                }
                std::int64_t b = i;
                for (; b + 1 < elx.nx; ++b) {
                    std::memcpy(&w, row + b + 1, sizeof w);
                    if (w != 1.0f) break;
                }
                plane.push_back({j, index(plan.runs, std::array<std::int64_t, 2>{i, b})});
                i = b + 1;
            }
        }
        plan.planeOf.push_back(plane.empty() ? -1 : index(plan.planes, plane));
    }
    return plan;
}

// The part of the extended volume one band reads: rows y0 to y0 + rows - 1
// and columns x0 to x0 + cols - 1 of any plane (extended coordinates).
struct Band {
    std::int64_t y0, rows, x0, cols;
    Columns columns;
};

// Rows j0 to j1 - 1 of plane z of the extended volume over band b: the
// samples, those that are out zeroed, into `samples` and the mask into
// `bytes` (each the whole plane, dense, rows of b.cols). Past the faces under
// `constant` the cells are out.
void zeroedRows(const float *in, const std::uint8_t *mask, Extents vol, Border border,
                std::int64_t z, std::int64_t j0, std::int64_t j1, const Band &b, float *samples,
                std::uint8_t *bytes, Isa isa) {
    const Columns &xs = b.columns;
    for (std::int64_t j = j0; j < j1; ++j) {
        float *s = samples + j * b.cols;
        std::uint8_t *m = bytes + j * b.cols;
        const std::int64_t at = sourceRow(z, b.y0 + j, vol, border);
        if (at < 0) {
            std::fill(s, s + b.cols, 0.0f);
            std::fill(m, m + b.cols, std::uint8_t{0});
            continue;
        }
        const float *row = in + at;
        const std::uint8_t *maskRow = mask + at;
        const auto one = [&](std::int64_t i) {
            const std::int64_t c = xs.source[i];
            m[i] = c < 0 ? 0 : maskRow[c];
            s[i] = m[i] ? row[c] : 0.0f;
        };
        for (std::int64_t i = 0; i < xs.inLo; ++i) one(i);
        const std::int64_t n = xs.inHi - xs.inLo;
        if (n > 0) {
            zeroedCopy(row + b.x0 + xs.inLo, maskRow + b.x0 + xs.inLo, n, s + xs.inLo, isa);
            std::memcpy(m + xs.inLo, maskRow + b.x0 + xs.inLo, static_cast<std::size_t>(n));
        }
        for (std::int64_t i = xs.inHi; i < b.cols; ++i) one(i);
    }
}

// Output planes z0 to z1 - 1, rows y0 to y1 - 1 and columns x0 to x1 - 1 of
// the masked filter (the contract of maskedPlanes), stored from `first`; a
// counted W in lanes of T.
template <class T>
void maskedBox(Moment moment, const float *in, const std::uint8_t *mask, Extents vol,
               const float *el, Extents elx, const Plan &plan, Border border, std::int64_t z0,
               std::int64_t z1, std::int64_t y0, std::int64_t y1, std::int64_t x0, std::int64_t x1,
               float *first, std::int64_t outRow, std::int64_t outPlane, MaskedScratch &scratch,
               Isa isa, const std::atomic<bool> *stop) {
    const std::int64_t hz = elx.nz / 2, hy = elx.ny / 2, hx = elx.nx / 2;
    const std::int64_t cols = x1 - x0, wide = cols + 2 * hx;
    if (z1 <= z0 || y1 <= y0 || cols <= 0) return;
    const std::int64_t slots = elx.nz - 1 + kSlide;
    const std::int64_t rowBytes = slots * wide * 4 * (plan.counted ? 1 : 2);
    const std::int64_t fit = std::max<std::int64_t>(1, kBandBytes / rowBytes - 2 * hy);
    const std::int64_t bandRows = std::min(fit, stripRows(cols, elx));
    const std::int64_t runs = static_cast<std::int64_t>(plan.runs.size());
    const std::int64_t distinct = static_cast<std::int64_t>(plan.planes.size());
    std::vector<const T *> terms;
    for (std::int64_t y = y0; y < y1; y += bandRows) {
        const std::int64_t rows = std::min(bandRows, y1 - y), outputs = rows * cols;
        const Band band{y - hy, rows + 2 * hy, x0 - hx, wide,
                        columnsOf(x0 - hx, wide, vol.nx, border)};
        const std::int64_t plane = band.rows * wide;
        float *samples = scratch.samples.floats(slots * plane);
        float *maskFloats = plan.counted ? nullptr : scratch.maskFloats.floats(slots * plane);
        auto *bytes = scratch.maskBytes.items<std::uint8_t>(plane);
        // The runs' counts of the plane last copied, then a ring of the
        // distinct planes' counts of the last enz planes.
        const std::int64_t runCells = band.rows * cols;
        auto *counts = scratch.counts.items<T>(
            plan.counted ? runs * runCells + elx.nz * distinct * outputs : 0);
        T *ring = counts + runs * runCells;
        // W of one output plane, then (for W summed) a row of ones: W's sum
        // is divided by 1, which leaves it as it is.
        float *divisors = scratch.divisors.floats(outputs + cols);
        std::fill(divisors + outputs, divisors + outputs + cols, 1.0f);

        std::int64_t held = 0;
        for (std::int64_t p = 0; p < z1 - z0 + 2 * hz; ++p) {
            if (stopped(stop)) return;
            if (held == slots) {
                const std::int64_t keep = elx.nz - 1;
                const auto moved = static_cast<std::size_t>(keep * plane) * sizeof(float);
                std::memmove(samples, samples + (slots - keep) * plane, moved);
                if (maskFloats) {
                    std::memmove(maskFloats, maskFloats + (slots - keep) * plane, moved);
                }
                held = keep;
            }
            float *slot = samples + held * plane;
            // Once enz planes are held, output plane z0 + o from the last enz.
            const std::int64_t o = p - (elx.nz - 1), from = (held + 1 - elx.nz) * plane;
            T *ringAt = ring + (p % elx.nz) * distinct * outputs;
            // Step by step down the band: the plane's rows that the step's
            // windows reach are copied and counted, then the step's outputs
            // are computed.
            std::int64_t copied = 0;
            for (std::int64_t ya = 0; ya < rows; ya += kStepRows) {
                const std::int64_t yb = std::min(rows, ya + kStepRows), reach = yb + 2 * hy;
                zeroedRows(in, mask, vol, border, z0 - hz + p, copied, reach, band, slot, bytes,
                           isa);
                const std::int64_t step = (yb - ya) * cols, at = ya * cols;
                if (plan.counted) {
                    for (std::int64_t i = 0; i < runs; ++i) {
                        runCounts(bytes + copied * wide, wide, reach - copied, cols,
                                  plan.runs[i][0], plan.runs[i][1],
                                  counts + i * runCells + copied * cols, isa);
                    }
                    for (std::int64_t d = 0; d < distinct; ++d) {
                        terms.clear();
                        for (const auto &row : plan.planes[d]) {
                            terms.push_back(counts + row[1] * runCells + (ya + row[0]) * cols);
                        }
                        sumCounts(terms.data(), static_cast<std::int64_t>(terms.size()), step,
                                  ringAt + d * outputs + at, isa);
                    }
                } else {
                    float *f = maskFloats + held * plane;
                    for (std::int64_t i = copied * wide; i < reach * wide; ++i) f[i] = bytes[i];
                }
                copied = reach;
                if (o < 0) continue;

                const Extents part{elx.nz, reach - ya, wide};
                if (plan.counted) {
                    terms.clear();
                    for (std::int64_t k = 0; k < elx.nz; ++k) {
                        const std::int64_t d = plan.planeOf[k];
                        const std::int64_t slotOf = (o + k) % elx.nz;
                        if (d >= 0) terms.push_back(ring + (slotOf * distinct + d) * outputs + at);
                    }
                    if (terms.empty()) {
                        std::fill(divisors + at, divisors + at + step, 0.0f);
                    } else {
                        sumCountsAsFloats(terms.data(), static_cast<std::int64_t>(terms.size()),
                                          step, divisors + at, isa);
                    }
                } else {
                    movingFilterOver(Moment::average, maskFloats + from + ya * wide, part, wide,
                                     plane, el, elx, OutputLayout{divisors + at, cols, 0},
                                     Divisors{divisors + outputs, 0, 0}, isa);
                }
                movingFilterOver(
                    moment, samples + from + ya * wide, part, wide, plane, el, elx,
                    OutputLayout{first + o * outPlane + (y - y0 + ya) * outRow, outRow, 0},
                    Divisors{divisors + at, cols, 0}, isa);
            }
            ++held;
        }
    }
}

}  // namespace

bool maskedPlanes(Moment moment, const float *in, const std::uint8_t *mask, Extents vol,
                  const float *el, Extents elx, Border border, float cval, std::int64_t z0,
                  std::int64_t z1, Rect r, float *first, std::int64_t outRow, std::int64_t outPlane,
                  MaskedScratch &scratch, Isa isa, const std::atomic<bool> *stop) {
    if (!isaRuns(isa)) return false;
    const Plan plan = planFor(el, elx);
    const auto box =
        plan.counted && !plan.inBytes ? maskedBox<std::uint16_t> : maskedBox<std::uint8_t>;
    if (border != Border::keep && border != Border::interior) {
        box(moment, in, mask, vol, el, elx, plan, border, z0, z1, r.y0, r.y1, r.x0, r.x1, first,
            outRow, outPlane, scratch, isa, stop);
        return true;
    }
    // Only the voxels whose window lies in the volume are computed (the
    // others, under `interior`, receive cval): planes za to zb, rows ya to
    // yb, columns xa to xb.
    const std::int64_t hz = elx.nz / 2, hy = elx.ny / 2, hx = elx.nx / 2;
    const std::int64_t za = std::max(z0, hz), zb = std::max(za, std::min(z1, vol.nz - hz));
    const std::int64_t ya = std::max(r.y0, hy), yb = std::max(ya, std::min(r.y1, vol.ny - hy));
    const std::int64_t xa = std::max(r.x0, hx), xb = std::max(xa, std::min(r.x1, vol.nx - hx));
    const bool inner = za < zb && ya < yb && xa < xb;
    if (border == Border::interior) {
        for (std::int64_t z = z0; z < z1; ++z) {
            const bool innerPlane = inner && z >= za && z < zb;
            fillAround(first + (z - z0) * outPlane, outRow, r,
                       innerPlane ? Rect{ya, yb, xa, xb} : Rect{}, cval);
        }
    }
    if (inner) {
        box(moment, in, mask, vol, el, elx, plan, border, za, zb, ya, yb, xa, xb,
            first + (za - z0) * outPlane + (ya - r.y0) * outRow + (xa - r.x0), outRow, outPlane,
            scratch, isa, stop);
    }
    return true;
}

}  // namespace velmora
