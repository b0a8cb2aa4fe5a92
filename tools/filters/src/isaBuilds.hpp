// The instruction-set builds of the moving filter, each compiled from
// movingFilters.cpp in a namespace of its own; only the dispatcher there
// calls them.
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
}
namespace avx512 {
void movingFilter(Moment, const float *, Extents, std::int64_t, std::int64_t, const float *,
                  Extents, OutputLayout);
}

}  // namespace velmora
