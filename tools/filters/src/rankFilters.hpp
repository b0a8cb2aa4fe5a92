// The rank filters: the sample of a given rank among those of a footprint,
// over a volume extended past its faces by the border rule, plane by plane.
// Plain C++ over raw pointers; the binding (registerRank.cpp) validates.
#pragma once

#include "border.hpp"
#include "rankKernels.hpp"
#include "scratch.hpp"
#include "velmora.hpp"

#include <atomic>
#include <cstdint>
#include <vector>

namespace velmora {

// A footprint of extents `ext` whose cell (az, ay, ax) (0 <= a < ext) lies
// over the output voxel; `cells` holds the offsets (dz, dy, dx) of the cells
// that are in, from the footprint's first corner, in C order.
struct Footprint {
    Extents ext;
    std::int64_t az, ay, ax;
    std::vector<std::int64_t> cells;  // 3 entries per cell
    std::int64_t count() const { return static_cast<std::int64_t>(cells.size() / 3); }
};

// How a rank filter picks: ranks[c] (c = 0 ... the footprint's cell count)
// is the rank among c samples that are in, or -1 where there is none (the
// result is then NaN). Without a mask only ranks[count] is read.
struct RankRule {
    const std::int64_t *ranks;
    const std::uint8_t *mask;  // the volume's shape, bytes 0 or 1, or null: all in
};

// One worker's buffers, reused from item to item.
struct RankScratch {
    Scratch planes, masks, reduced, work, keys;
};

// How many planes of padded rows each plane of a worker's ring takes for
// rankBlock's path: one, or for the extremes of a footprint that is not a
// whole box one per length of its runs of cells along x.
std::int64_t ringPlanes(const Footprint &fp, RankRule rule, bool separable);

// Writes into out (dense planes [z0, z1) x rows [y0, y1) of the volume's
// extents, rows of vol.nx) the sample of rank rule.ranks[..] under the
// footprint, sample order by keyOf, the volume extended by `border` (not
// keep or interior; `cval` for constant, whose cells with a mask are out).
// `separable`: the footprint is a whole box, there is no mask and the rank
// is 0 or the last (the extremes, by passes along x, y and z). Stops early,
// the rest unspecified, once `stop` is set.
void rankBlock(const float *in, Extents vol, const Footprint &fp, RankRule rule, bool separable,
               Border border, float cval, std::int64_t z0, std::int64_t z1, std::int64_t y0,
               std::int64_t y1, float *out, RankScratch &scratch, Isa isa,
               const std::atomic<bool> *stop);

}  // namespace velmora
