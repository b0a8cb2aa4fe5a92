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

// A rank filter over a whole volume, as its blocks share it: the input and
// output volumes (dense, extents `vol`), the footprint and the rule, the
// border rule (not keep or interior; `cval` for constant, whose cells with a
// mask are out) and the instruction set.
struct RankRequest {
    const float *in;
    float *out;
    Extents vol;
    const Footprint &fp;
    RankRule rule;
    Border border;
    float cval;
    Isa isa;
};

// A block of output planes [z0, z1) x rows [y0, y1).
struct RankBlock {
    std::int64_t z0, z1, y0, y1;
};

// How a request's blocks share out over a team of `threads` workers: runs
// of planes, each cut into bands of rows, about two items per thread and
// enough bands that the workers' rings (the footprint's depth of padded
// planes each) hold about half a volume's worth at most. Item i is the
// block block(i), for i < items().
struct RankSplit {
    Extents vol;
    std::int64_t zRuns, bands;

    RankSplit(const RankRequest &request, int threads);
    std::int64_t items() const { return zRuns * bands; }
    RankBlock block(std::int64_t item) const;
};

// Writes into the request's output at the block's planes and rows the
// sample of rank rule.ranks[..] under the footprint, sample order by keyOf,
// the volume extended by the border rule (the extremes of a whole box
// without a mask by passes along x, y and z). Stops early, the rest
// unspecified, once `stop` is set.
void rankBlock(const RankRequest &request, RankBlock block, RankScratch &scratch,
               const std::atomic<bool> *stop);

}  // namespace velmora
