// One-dimensional correlation along an axis of a float32 box with an odd
// number of double weights, as scipy.ndimage.correlate1d computes it for
// float32 input and output.
//
// Each output sample is one fixed sequence of double operations, scipy's:
// the samples of its line are widened to double and the line is extended past
// its ends (a table gives, for every coordinate, the sample that stands there
// or the constant); then, with x[j] the sample at offset j from the output's
// and w[0 .. 2r] the weights (w[k] weighs offset k - r),
//   symmetric weights:      acc = x[0] * w[r], then for k = 0, 1, ..., r - 1
//                           acc = acc + (x[k - r] + x[r - k]) * w[k];
//   antisymmetric weights:  the same with (x[k - r] - x[r - k]);
//   any other weights:      acc = x[r] * w[2r], then for k = 0, ..., 2r - 1
//                           acc = acc + x[k - r] * w[k];
// and acc is rounded to float. Each vector lane is one output going through
// that sequence (lanes along x for passes along z and y, along the line for
// passes along x), so the results do not depend on the vector width.
//
// With a factor (an array laid out as the input), each sample is first the
// float product of the input's and the factor's, as NumPy multiplies two
// float32 arrays: the pass over a product, without the product's array.
//
// The samples an output reads are first gathered, as doubles, into scratch:
// a line along x with its extension, or a block of kGather columns of every
// line along z or y with a row of the constant. Every output is computed
// after its samples were gathered, so the output may be the input itself.
// The passes along y and then x of a plane can run as one (correlateYX):
// each row of the y pass, rounded to float, goes straight into the x pass.
//
// This file is compiled once per instruction set, with VELMORA_ISA naming the
// namespace of that build; the baseline build also holds the dispatcher.

#include "isaBuilds.hpp"
#include "velmora.hpp"

#include <algorithm>
#include <cmath>
#include <cfloat>
#include <cstring>

#ifndef VELMORA_ISA
#error "VELMORA_ISA must name the instruction-set build (baseline, avx2, avx512)"
#endif

namespace velmora {

// Columns gathered at once for a pass along z or y: a multiple of every
// build's outputs per step, and few enough that a block of lines of some
// hundred samples stays in the core's second-level cache.
constexpr std::int64_t kGather = 64;

namespace VELMORA_ISA {
namespace {

// Doubles per vector and vectors computed together (independent chains of
// additions, enough to cover the latency of one).
#if defined(__AVX512F__)
constexpr int kWidth = 8;
#elif defined(__AVX__)
constexpr int kWidth = 4;
#else
constexpr int kWidth = 2;
#endif
constexpr int kBlock = 4;
constexpr int kStep = kWidth * kBlock;  // outputs per step
static_assert(kGather % kStep == 0, "a gathered block holds whole steps");

typedef double D __attribute__((vector_size(8 * kWidth)));
typedef float F __attribute__((vector_size(4 * kWidth)));

inline D load(const double *p) {
    D v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Every lane set to s (s - 0 is s, -0 included).
inline D splat(double s) { return s - D{}; }

// kStep outputs into dst: the sample at offset j - r of the output in lane
// i of vector u is at tap(j)[u * kWidth + i].
template <Pairing P, class Tap>
inline void step(Tap tap, const double *w, std::int64_t r, float *dst) {
    D acc[kBlock];
    if (P == Pairing::none) {
        const D last = splat(w[2 * r]);
        const double *row = tap(2 * r);
#pragma GCC unroll 4
        for (int u = 0; u < kBlock; ++u) acc[u] = load(row + u * kWidth) * last;
        for (std::int64_t k = 0; k < 2 * r; ++k) {
            const D wk = splat(w[k]);
            const double *at = tap(k);
#pragma GCC unroll 4
            for (int u = 0; u < kBlock; ++u) acc[u] = acc[u] + load(at + u * kWidth) * wk;
        }
    } else {
        const D centre = splat(w[r]);
        const double *row = tap(r);
#pragma GCC unroll 4
        for (int u = 0; u < kBlock; ++u) acc[u] = load(row + u * kWidth) * centre;
        for (std::int64_t k = 0; k < r; ++k) {
            const D wk = splat(w[k]);
            const double *before = tap(k), *after = tap(2 * r - k);
#pragma GCC unroll 4
            for (int u = 0; u < kBlock; ++u) {
                const D a = load(before + u * kWidth), b = load(after + u * kWidth);
                acc[u] = acc[u] + (P == Pairing::symmetric ? a + b : a - b) * wk;
            }
        }
    }
#pragma GCC unroll 4
    for (int u = 0; u < kBlock; ++u) {
        const F f = __builtin_convertvector(acc[u], F);
        std::memcpy(dst + u * kWidth, &f, sizeof f);
    }
}

// The first `count` (<= kStep) of a step's outputs into dst.
template <Pairing P, class Tap>
inline void stepInto(Tap tap, const double *w, std::int64_t r, float *dst, std::int64_t count) {
    if (count == kStep) {
        step<P>(tap, w, r, dst);
    } else {
        float part[kStep];
        step<P>(tap, w, r, part);
        std::memcpy(dst, part, static_cast<std::size_t>(count) * sizeof(float));
    }
}

// Sample i of a line as a double: src[i], or with a factor the float
// product src[i] * factor[i] (rounded to float, as NumPy multiplies float32
// arrays), so that a pass over a product needs no array of it.
inline double sample(const float *src, const float *factor, std::int64_t i) {
    return factor ? static_cast<double>(src[i] * factor[i]) : static_cast<double>(src[i]);
}

// The n samples of `src` (times `factor`, when not null) as doubles into
// line[r .. r + n), and the r before and after them as `source` extends the
// line.
inline void extendLine(const float *src, const float *factor, std::int64_t n, std::int64_t r,
                       const std::int64_t *source, double cval, double *line) {
    for (std::int64_t k = 0; k < r; ++k) {
        line[k] = source[k] >= 0 ? sample(src, factor, source[k]) : cval;
    }
    if (factor) {
        for (std::int64_t i = 0; i < n; ++i) line[r + i] = src[i] * factor[i];
    } else {
        for (std::int64_t i = 0; i < n; ++i) line[r + i] = src[i];
    }
    for (std::int64_t k = r + n; k < n + 2 * r; ++k) {
        line[k] = source[k] >= 0 ? sample(src, factor, source[k]) : cval;
    }
}

// The n outputs of an extended line (n + 2r samples, then kStep zeros).
template <Pairing P>
inline void lineOutputs(const double *line, std::int64_t n, const double *w, std::int64_t r,
                        float *dst) {
    for (std::int64_t x = 0; x < n; x += kStep) {
        const double *at = line + x;
        stepInto<P>([at](std::int64_t j) { return at + j; }, w, r, dst + x,
                    std::min<std::int64_t>(kStep, n - x));
    }
}

// Every line along x, each gathered into `line` extended past its ends.
template <Pairing P>
void alongX(const float *in, const float *factor, Extents e, Strides is, float *out, Strides os,
            std::int64_t first, std::int64_t count, const double *w, std::int64_t r,
            const std::int64_t *source, double cval, double *line) {
    const std::int64_t n = e.nx, extended = n + 2 * r;
    std::fill(line + extended, line + extended + kStep, 0.0);
    for (std::int64_t z = 0; z < e.nz; ++z) {
        for (std::int64_t y = 0; y < e.ny; ++y) {
            const std::int64_t at = z * is.plane + y * is.row;
            extendLine(in + at, factor ? factor + at : nullptr, n, r, source, cval, line);
            lineOutputs<P>(line + first, count, w, r, out + z * os.plane + y * os.row);
        }
    }
}

// Every line along z (axis 0) or y (axis 1), kGather columns at a time: the
// n samples of each line and, as an (n + 1)-th, the constant, gathered into
// `block` as rows of kGather doubles; an output's taps are the rows that
// `source` names.
template <Pairing P>
void acrossX(int axis, const float *in, const float *factor, Extents e, Strides is, float *out,
             Strides os, std::int64_t first, std::int64_t count, const double *w, std::int64_t r,
             const std::int64_t *source, double cval, double *block) {
    const std::int64_t n = axis == 0 ? e.nz : e.ny, outer = axis == 0 ? e.ny : e.nz;
    const std::int64_t inLine = axis == 0 ? is.plane : is.row;
    const std::int64_t outLine = axis == 0 ? os.plane : os.row;
    const std::int64_t inOuter = axis == 0 ? is.row : is.plane;
    const std::int64_t outOuter = axis == 0 ? os.row : os.plane;
    double *constant = block + n * kGather;
    for (std::int64_t o = 0; o < outer; ++o) {
        for (std::int64_t x0 = 0; x0 < e.nx; x0 += kGather) {
            const std::int64_t g = std::min(kGather, e.nx - x0);
            const std::int64_t padded = (g + kStep - 1) / kStep * kStep;
            for (std::int64_t k = 0; k < n; ++k) {
                double *row = block + k * kGather;
                const std::int64_t at = o * inOuter + k * inLine + x0;
                const float *src = in + at;
                if (factor) {
                    const float *by = factor + at;
                    for (std::int64_t i = 0; i < g; ++i) row[i] = src[i] * by[i];
                } else {
                    for (std::int64_t i = 0; i < g; ++i) row[i] = src[i];
                }
                std::fill(row + g, row + padded, 0.0);
            }
            std::fill(constant, constant + g, cval);
            std::fill(constant + g, constant + padded, 0.0);
            for (std::int64_t c = first; c < first + count; ++c) {
                float *dst = out + o * outOuter + (c - first) * outLine + x0;
                const std::int64_t *taps = source + c;
                for (std::int64_t x = 0; x < g; x += kStep) {
                    const double *at = block + x;
                    const auto tap = [at, taps, n](std::int64_t j) {
                        const std::int64_t k = taps[j];
                        return at + (k >= 0 ? k : n) * kGather;
                    };
                    stepInto<P>(tap, w, r, dst + x, std::min<std::int64_t>(kStep, g - x));
                }
            }
        }
    }
}

// The pass along y, then along x, of every plane: the plane's rows and a
// row of the constant gathered into `block` (rows of `pitch` doubles), each
// row of the y pass rounded into `mid`, extended into `line` and passed
// along x into the output.
template <Pairing PY, Pairing PX>
void planesYX(const float *in, Extents e, Strides is, float *out, Strides os, const Pass &py,
              const Pass &px, double cval, double *scratch) {
    const std::int64_t ny = e.ny, nx = e.nx;
    const std::int64_t pitch = (nx + kStep - 1) / kStep * kStep;
    double *block = scratch, *constant = block + ny * pitch;
    double *line = constant + pitch;
    const std::int64_t extended = nx + 2 * px.r;
    float *mid = reinterpret_cast<float *>(line + extended + kStep);
    std::fill(line + extended, line + extended + kStep, 0.0);
    std::fill(constant, constant + nx, cval);
    std::fill(constant + nx, constant + pitch, 0.0);
    for (std::int64_t z = 0; z < e.nz; ++z) {
        for (std::int64_t k = 0; k < ny; ++k) {
            double *row = block + k * pitch;
            const float *src = in + z * is.plane + k * is.row;
            for (std::int64_t i = 0; i < nx; ++i) row[i] = src[i];
            std::fill(row + nx, row + pitch, 0.0);
        }
        for (std::int64_t c = 0; c < ny; ++c) {
            const std::int64_t *taps = py.source + c;
            for (std::int64_t x = 0; x < nx; x += kStep) {
                const double *at = block + x;
                const auto tap = [at, taps, ny, pitch](std::int64_t j) {
                    const std::int64_t k = taps[j];
                    return at + (k >= 0 ? k : ny) * pitch;
                };
                step<PY>(tap, py.w, py.r, mid + x);
            }
            extendLine(mid, nullptr, nx, px.r, px.source, cval, line);
            lineOutputs<PX>(line, nx, px.w, px.r, out + z * os.plane + c * os.row);
        }
    }
}

template <Pairing PY>
void planesYXFor(const float *in, Extents e, Strides is, float *out, Strides os, const Pass &py,
                 const Pass &px, double cval, double *scratch) {
    switch (px.pairing) {
        case Pairing::symmetric:
            return planesYX<PY, Pairing::symmetric>(in, e, is, out, os, py, px, cval, scratch);
        case Pairing::antisymmetric:
            return planesYX<PY, Pairing::antisymmetric>(in, e, is, out, os, py, px, cval, scratch);
        default:
            return planesYX<PY, Pairing::none>(in, e, is, out, os, py, px, cval, scratch);
    }
}

template <Pairing P>
void run(const float *in, const float *factor, Extents e, Strides is, float *out, Strides os,
         int axis, std::int64_t first, std::int64_t count, const double *w, std::int64_t r,
         const std::int64_t *source, double cval, double *scratch) {
    if (axis == 2) {
        alongX<P>(in, factor, e, is, out, os, first, count, w, r, source, cval, scratch);
    } else {
        acrossX<P>(axis, in, factor, e, is, out, os, first, count, w, r, source, cval, scratch);
    }
}

}  // namespace

void correlate1d(const float *in, const float *factor, Extents e, Strides is, float *out,
                 Strides os, int axis, std::int64_t first, std::int64_t count, const double *w,
                 std::int64_t r, Pairing pairing, const std::int64_t *source, double cval,
                 double *scratch) {
    switch (pairing) {
        case Pairing::symmetric:
            return run<Pairing::symmetric>(in, factor, e, is, out, os, axis, first, count, w, r,
                                           source, cval, scratch);
        case Pairing::antisymmetric:
            return run<Pairing::antisymmetric>(in, factor, e, is, out, os, axis, first, count, w, r,
                                               source, cval, scratch);
        default:
            return run<Pairing::none>(in, factor, e, is, out, os, axis, first, count, w, r, source,
                                      cval, scratch);
    }
}

void correlateYX(const float *in, Extents e, Strides is, float *out, Strides os, const Pass &y,
                 const Pass &x, double cval, double *scratch) {
    switch (y.pairing) {
        case Pairing::symmetric:
            return planesYXFor<Pairing::symmetric>(in, e, is, out, os, y, x, cval, scratch);
        case Pairing::antisymmetric:
            return planesYXFor<Pairing::antisymmetric>(in, e, is, out, os, y, x, cval, scratch);
        default:
            return planesYXFor<Pairing::none>(in, e, is, out, os, y, x, cval, scratch);
    }
}

}  // namespace VELMORA_ISA

#ifdef VELMORA_DISPATCH

Pairing weightPairing(const double *w, std::int64_t r) {
    // scipy's test: symmetric, else antisymmetric, within DBL_EPSILON.
    bool symmetric = true, antisymmetric = true;
    for (std::int64_t i = 1; i <= r && symmetric; ++i) {
        symmetric = !(std::fabs(w[r + i] - w[r - i]) > DBL_EPSILON);
    }
    if (symmetric) return Pairing::symmetric;
    for (std::int64_t i = 1; i <= r && antisymmetric; ++i) {
        antisymmetric = !(std::fabs(w[r + i] + w[r - i]) > DBL_EPSILON);
    }
    return antisymmetric ? Pairing::antisymmetric : Pairing::none;
}

std::int64_t correlateScratch(Extents e, int axis, std::int64_t r) {
    const std::int64_t n = axis == 0 ? e.nz : axis == 1 ? e.ny : e.nx;
    return axis == 2 ? n + 2 * r + kGather : (n + 1) * kGather;
}

std::int64_t correlateYXScratch(Extents e, std::int64_t rx) {
    const std::int64_t pitch = (e.nx + kGather - 1) / kGather * kGather;
    // The plane and the constant's row, the extended line, the y pass's
    // row of floats.
    return (e.ny + 1) * pitch + e.nx + 2 * rx + kGather + pitch / 2 + 1;
}

bool correlateYX(const float *in, Extents e, Strides is, float *out, Strides os, const Pass &y,
                 const Pass &x, double cval, double *scratch, Isa isa) {
    return runBuild(
        isa, [&] { baseline::correlateYX(in, e, is, out, os, y, x, cval, scratch); },
        [&] { avx2::correlateYX(in, e, is, out, os, y, x, cval, scratch); },
        [&] { avx512::correlateYX(in, e, is, out, os, y, x, cval, scratch); });
}

bool correlate1d(const float *in, const float *factor, Extents e, Strides is, float *out,
                 Strides os, int axis, std::int64_t first, std::int64_t count, const double *w,
                 std::int64_t r, Pairing pairing, const std::int64_t *source, double cval,
                 double *scratch, Isa isa) {
    return runBuild(
        isa,
        [&] {
            baseline::correlate1d(in, factor, e, is, out, os, axis, first, count, w, r, pairing,
                                  source, cval, scratch);
        },
        [&] {
            avx2::correlate1d(in, factor, e, is, out, os, axis, first, count, w, r, pairing, source,
                              cval, scratch);
        },
        [&] {
            avx512::correlate1d(in, factor, e, is, out, os, axis, first, count, w, r, pairing,
                                source, cval, scratch);
        });
}

#endif  // VELMORA_DISPATCH

}  // namespace velmora
