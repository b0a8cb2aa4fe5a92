// The instruction-set builds of the moving filter and of the eigen-
// decomposition, each compiled from movingFilters.cpp and hessianLanes.cpp in
// a namespace of its own; only the dispatchers (movingFilters.cpp,
// hessian.cpp) call them.
#pragma once

#include "velmora.hpp"

#include <cstdint>

namespace velmora {

// One instruction-set build of the moving filter, contract of movingFilterInto.
namespace baseline {
void movingFilter(Moment, const float *, Extents, std::int64_t, std::int64_t, const float *,
                  Extents, OutputLayout);
}
namespace avx2 {
void movingFilter(Moment, const float *, Extents, std::int64_t, std::int64_t, const float *,
                  Extents, OutputLayout);
// hessianEigen and hessianEigenValues of velmora.hpp, several voxels a step.
void hessianEigen(const float *const in[9], float *const out[12], std::uint64_t nPoints);
void hessianEigenValues(const float *const in[9], float *const out[3], std::uint64_t nPoints);
}
namespace avx512 {
void movingFilter(Moment, const float *, Extents, std::int64_t, std::int64_t, const float *,
                  Extents, OutputLayout);
// hessianEigen and hessianEigenValues of velmora.hpp, several voxels a step.
void hessianEigen(const float *const in[9], float *const out[12], std::uint64_t nPoints);
void hessianEigenValues(const float *const in[9], float *const out[3], std::uint64_t nPoints);
}

}  // namespace velmora
