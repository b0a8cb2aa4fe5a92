// The instruction-set builds of the moving filter, of the masked filters'
// array kernels, of the eigen-decomposition and of the 1-D correlation, each
// compiled from movingFilters.cpp, maskKernels.cpp, hessianLanes.cpp and
// correlate1d.cpp in a namespace of its own; only the dispatchers (in the
// baseline builds of those files, and hessian.cpp) call them.
#pragma once

#include "isa.hpp"
#include "velmora.hpp"

#include <cstdint>

namespace velmora {

// The functions of one instruction-set build, `isa` aside: the moving filter
// (movingFilterOver, and with its output stored past the cache,
// movingFilterStreamed), zeroedCopy's zeroOut, runCounts, sumCounts and
// sumCountsAsFloats of maskKernels.hpp, correlate1d and correlateYX of
// velmora.hpp.
#define VELMORA_COUNT_FUNCTIONS(T)                                                               \
    void runCounts(const std::uint8_t *, std::int64_t, std::int64_t, std::int64_t, std::int64_t, \
                   std::int64_t, T *);                                                           \
    void sumCounts(const T *const *, std::int64_t, std::int64_t, T *);                           \
    void sumCountsAsFloats(const T *const *, std::int64_t, std::int64_t, float *);
#define VELMORA_BUILD_FUNCTIONS                                                                  \
    void movingFilter(Moment, const float *, Extents, std::int64_t, std::int64_t, const float *, \
                      Extents, OutputLayout, Divisors, bool);                                    \
    void zeroOut(const float *, const std::uint8_t *, std::int64_t, float *);                    \
    VELMORA_COUNT_FUNCTIONS(std::uint8_t)                                                        \
    VELMORA_COUNT_FUNCTIONS(std::uint16_t)                                                       \
    void correlate1d(const float *, const float *, Extents, Strides, float *, Strides, int,      \
                     std::int64_t, std::int64_t, const double *, std::int64_t, Pairing,          \
                     const std::int64_t *, double, double *);                                    \
    void correlateYX(const float *, Extents, Strides, float *, Strides, const Pass &,            \
                     const Pass &, double, double *);

// The eigen-decomposition's lane builds, several voxels a step: hessianEigen
// and hessianEigenValues of velmora.hpp.
#define VELMORA_LANE_FUNCTIONS                                                                \
    void hessianEigen(const float *const in[9], float *const out[12], std::uint64_t nPoints); \
    void hessianEigenValues(const float *const in[9], float *const out[3], std::uint64_t nPoints);

namespace baseline {
VELMORA_BUILD_FUNCTIONS
}
namespace avx2 {
VELMORA_BUILD_FUNCTIONS
VELMORA_LANE_FUNCTIONS
}  // namespace avx2
namespace avx512 {
VELMORA_BUILD_FUNCTIONS
VELMORA_LANE_FUNCTIONS
}  // namespace avx512

#undef VELMORA_BUILD_FUNCTIONS
#undef VELMORA_COUNT_FUNCTIONS
#undef VELMORA_LANE_FUNCTIONS

// Calls the build of `isa` (automatic: the widest the CPU runs), one of the
// callables `baseline`, `avx2`, `avx512`; false, calling none, where this
// build or the CPU lacks it. Only the dispatchers, built for the baseline,
// instantiate it.
template <class Baseline, class Avx2, class Avx512>
bool runBuild(Isa isa, Baseline baseline, Avx2 avx2, Avx512 avx512) {
    if (isa == Isa::automatic) isa = bestIsa();
    if (!isaRuns(isa)) return false;
#ifndef VELMORA_X86_TARGETS
    static_cast<void>(avx2);  // no such builds here
    static_cast<void>(avx512);
#endif
    switch (isa) {
#ifdef VELMORA_X86_TARGETS
        case Isa::avx512:
            avx512();
            return true;
        case Isa::avx2:
            avx2();
            return true;
#endif
        case Isa::baseline:
            baseline();
            return true;
        default:
            return false;
    }
}

}  // namespace velmora
