// The instruction-set builds of the moving filter, of the eigen-
// decomposition and of the 1-D correlation, each compiled from
// movingFilters.cpp, hessianLanes.cpp and correlate1d.cpp in a namespace of
// its own; only the dispatchers (movingFilters.cpp, hessian.cpp,
// correlate1d.cpp) call them.
#pragma once

#include "velmora.hpp"

#include <cstdint>

namespace velmora {

// One instruction-set build of the moving filter, contract of maskedFilterInto
// (the mask null: movingFilterInto), and of zeroedCopy.
namespace baseline {
void movingFilter(Moment, const float *, const std::uint8_t *, bool, Extents, std::int64_t,
                  std::int64_t, const float *, Extents, OutputLayout);
void zeroOut(const float *, const std::uint8_t *, std::int64_t, float *);
// correlate1d and correlateYX of velmora.hpp, `isa` aside.
void correlate1d(const float *, Extents, Strides, float *, Strides, int, std::int64_t,
                 std::int64_t, const double *, std::int64_t, Pairing, const std::int64_t *, double,
                 double *);
void correlateYX(const float *, Extents, Strides, float *, Strides, const Pass &, const Pass &,
                 double, double *);
}
namespace avx2 {
void movingFilter(Moment, const float *, const std::uint8_t *, bool, Extents, std::int64_t,
                  std::int64_t, const float *, Extents, OutputLayout);
void zeroOut(const float *, const std::uint8_t *, std::int64_t, float *);
// correlate1d and correlateYX of velmora.hpp, `isa` aside.
void correlate1d(const float *, Extents, Strides, float *, Strides, int, std::int64_t,
                 std::int64_t, const double *, std::int64_t, Pairing, const std::int64_t *, double,
                 double *);
void correlateYX(const float *, Extents, Strides, float *, Strides, const Pass &, const Pass &,
                 double, double *);
// hessianEigen and hessianEigenValues of velmora.hpp, several voxels a step.
void hessianEigen(const float *const in[9], float *const out[12], std::uint64_t nPoints);
void hessianEigenValues(const float *const in[9], float *const out[3], std::uint64_t nPoints);
}
namespace avx512 {
void movingFilter(Moment, const float *, const std::uint8_t *, bool, Extents, std::int64_t,
                  std::int64_t, const float *, Extents, OutputLayout);
void zeroOut(const float *, const std::uint8_t *, std::int64_t, float *);
// correlate1d and correlateYX of velmora.hpp, `isa` aside.
void correlate1d(const float *, Extents, Strides, float *, Strides, int, std::int64_t,
                 std::int64_t, const double *, std::int64_t, Pairing, const std::int64_t *, double,
                 double *);
void correlateYX(const float *, Extents, Strides, float *, Strides, const Pass &, const Pass &,
                 double, double *);
// hessianEigen and hessianEigenValues of velmora.hpp, several voxels a step.
void hessianEigen(const float *const in[9], float *const out[12], std::uint64_t nPoints);
void hessianEigenValues(const float *const in[9], float *const out[3], std::uint64_t nPoints);
}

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
