// Kernels of velmora: plain C++ over raw float32 pointers and extents, free
// of Python, shared by both extension modules.
//
// Who checks what: the kernels trust their contracts and check nothing else.
// velmora.cpp, the velmora module, converts and validates its arguments
// itself (it has no Python layer above it). For the threaded module, the
// Python package velmora_core (its checks module, which the everyday API,
// the Dask layer and the command line all use) normalises and validates
// every argument and raises the user's errors; the threaded module's binding
// files (register*.cpp, with arrayChecks.hpp) re-check only what would let a
// kernel read or write out of bounds (dtype, layout, shapes, overlap), for a
// caller that went around the package.
#pragma once

#include "isa.hpp"

#include <cstdint>

namespace velmora {

// Extents of a dense C-order volume, axis 0 (z) slowest, axis 2 (x) fastest.
struct Extents {
    std::int64_t nz, ny, nx;
    std::int64_t count() const { return nz * ny * nx; }
};

// What a moving filter stores at each interior voxel.
enum class Moment { average, variance };

// Where a moving filter stores its results: `first` is the output of the
// first interior voxel (z, y, x) = (nz3/2, ny3/2, nx3/2) of the input; the
// output of interior voxel (z, y, x) is at first + (z - nz3/2) * planeStride
// + (y - ny3/2) * rowStride + (x - nx3/2). Strides are in floats.
struct OutputLayout {
    float *first;
    std::int64_t rowStride, planeStride;
};

// Weighted moving average or variance of `in` (extents `vol`) under the
// element `el` (odd extents `elx`), stored into `out` (addressed like `in`)
// at interior voxels only. `out` must not overlap `in` or `el`. Any pointer
// may be unaligned. Returns false, writing nothing, when `isa` is not
// compiled in or the CPU cannot run it.
bool movingFilter(Moment moment, const float *in, Extents vol, const float *el, Extents elx,
                  float *out, Isa isa);

// The same, storing the interior voxels' results where `out` says. The
// input is read with row and plane strides `inRow` and `inPlane` (in floats;
// rows hold vol.nx consecutive samples), which may make its windows overlap
// in memory.
bool movingFilterInto(Moment moment, const float *in, Extents vol, std::int64_t inRow,
                      std::int64_t inPlane, const float *el, Extents elx, OutputLayout out,
                      Isa isa);

// Per-voxel divisors of a moving filter, laid out as its output (strides
// in floats): the divisor of the voxel whose output lies at out.first + z *
// out.planeStride + y * out.rowStride + x is at first + z * planeStride + y *
// rowStride + x. A null `first`: the element's sum of weights for all.
struct Divisors {
    const float *first = nullptr;
    std::int64_t rowStride = 0, planeStride = 0;
};

// The same, each voxel's sums divided by its divisor in `d` where the
// formula divides by the sum of weights (the variance twice, as there).
bool movingFilterOver(Moment moment, const float *in, Extents vol, std::int64_t inRow,
                      std::int64_t inPlane, const float *el, Extents elx, OutputLayout out,
                      Divisors d, Isa isa);

// Eigen-decomposition of the symmetric 3x3 matrix at each of `nPoints`
// voxels: `in` holds the nine components hzz, hzy, hzx, hyz, hyy, hyx, hxz,
// hxy, hxx (only the lower triangle is used); `out` receives valA, valB, valC
// (largest first) and the z, y, x components of their unit eigenvectors.
// Each of the 21 arrays holds at least nPoints floats. An output may share
// memory with an input only at exactly the same address; a null vector
// output (out[3..11]) is a component not stored. Every path gives
// the bits of the baseline (Eigen's scalar solver); avx2 and avx512 decompose
// 4 and 8 voxels at once. Returns false, writing nothing, when `isa` is not
// compiled in or the CPU cannot run it.
bool hessianEigen(const float *const in[9], float *const out[12], std::uint64_t nPoints, Isa isa);

// The eigenvalues alone (valA, valB, valC into out[0..2]), from the solver's
// eigenvalues-only mode; same inputs, overlap rule and paths as hessianEigen.
bool hessianEigenValues(const float *const in[9], float *const out[3], std::uint64_t nPoints,
                        Isa isa);

// Row and plane strides, in floats, of a 3-D box whose rows are dense:
// element (z, y, x) lies at z * plane + y * row + x.
struct Strides {
    std::int64_t plane, row;
};

// How a 1-D correlation pairs its 2r + 1 weights w (w[k] weighs the sample
// at offset k - r): symmetric (w[r + i] = w[r - i]) and antisymmetric
// (w[r + i] = -w[r - i]) weights, each within DBL_EPSILON as scipy.ndimage
// tests them, sum each pair of samples first; other weights take every
// sample in turn.
enum class Pairing { none, symmetric, antisymmetric };

// The pairing scipy.ndimage.correlate1d finds in the 2r + 1 weights `w`.
Pairing weightPairing(const double *w, std::int64_t r);

// The 1-D correlation along `axis` (0, 1 or 2) of every line of `in`
// (extents `e`, strides `is`; when `factor` is not null, of the float
// products in[i] * factor[i], `factor` laid out as `in`, rounded to float
// before the pass reads them) with the 2r + 1 weights `w` paired as
// `pairing` says, computed in double and rounded to float as
// scipy.ndimage.correlate1d computes it for float32 arrays, into `out`
// (extents `e`, strides `os`); only the outputs at positions `first` to
// first + count - 1 along `axis` of each line are computed, stored from the
// start of the output's line (so `out` has extent `count` along `axis`). The
// lines are extended past their ends by
// `source`, n + 2r entries for a line of n samples: entry k is the index of
// the sample at coordinate k - r, or -1 where the constant `cval` stands;
// coordinates 0 to n - 1 are their own samples. `out` is either `in` with
// the same strides or shares no memory with it. `scratch` holds
// correlateScratch(e, axis, r) doubles. Returns false, writing nothing, when
// `isa` is not compiled in or the CPU cannot run it.
bool correlate1d(const float *in, const float *factor, Extents e, Strides is, float *out,
                 Strides os, int axis, std::int64_t first, std::int64_t count, const double *w,
                 std::int64_t r, Pairing pairing, const std::int64_t *source, double cval,
                 double *scratch, Isa isa);

// Doubles of scratch correlate1d needs for extents `e`, `axis` and radius r.
std::int64_t correlateScratch(Extents e, int axis, std::int64_t r);

// One pass of a correlation: 2r + 1 weights `w`, their pairing, and the
// border table of its axis (`source` of correlate1d).
struct Pass {
    const double *w;
    std::int64_t r;
    Pairing pairing;
    const std::int64_t *source;
};

// The pass `y` along axis 1 and then the pass `x` along axis 2 of `in`, into
// `out`: the bits of correlate1d along y into `out` and then along x from
// `out` into itself, each row of the first pass going into the second
// before the next row is computed. `out` is `in` with the same strides or
// shares no memory with it; `scratch` holds correlateYXScratch(e, x.r)
// doubles. Returns false, writing nothing, when `isa` cannot run.
bool correlateYX(const float *in, Extents e, Strides is, float *out, Strides os, const Pass &y,
                 const Pass &x, double cval, double *scratch, Isa isa);

// Doubles of scratch correlateYX needs for extents `e` and x radius rx.
std::int64_t correlateYXScratch(Extents e, std::int64_t rx);

}  // namespace velmora
