// The border rule: how a volume extends past its faces, for the moving
// filters and for the windows the Dask layer gathers. One rule, here; the
// Python layers name a mode by its scipy.ndimage word and pass this enum.
#pragma once

#include "velmora.hpp"

#include <cstdint>
#include <vector>

namespace velmora {

// What the voxels whose window leaves the volume receive. The five modes
// name scipy.ndimage's, with the numpy.pad mode that extends a volume the
// same way in brackets.
enum class Border {
    keep,      // nothing: they keep what the output held
    interior,  // the constant `cval`
    // Every voxel is computed over the volume extended past its faces:
    reflect,   // ... c b a | a b c | c b a ...  (numpy.pad "symmetric")
    mirror,    // ... d c b | a b c d | c b a ...  (numpy.pad "reflect")
    nearest,   // ... a a a | a b c | c c c ...  (numpy.pad "edge")
    wrap,      // ... a b c | a b c | a b c ...  (numpy.pad "wrap")
    constant,  // ... k k k | a b c | k k k ...  (k = cval)
};

// Index into [0, n) of the sample that extends coordinate c of an axis of
// n > 0 samples, or -1 where the constant stands (`constant` outside;
// `keep` and `interior`, which extend nothing, also outside).
std::int64_t borderSource(std::int64_t c, std::int64_t n, Border border);

// borderSource of each of the n coordinates from c0 on, along an axis of
// `length` samples.
std::vector<std::int64_t> sourceColumns(std::int64_t c0, std::int64_t n, std::int64_t length,
                                        Border border);

// The n columns from c0 on along an axis of `length` samples: the source of
// each (sourceColumns), and the columns [inLo, inHi) that lie in the volume
// (counted from c0), which a copy takes as one run.
struct Columns {
    std::vector<std::int64_t> source;
    std::int64_t inLo, inHi;
};
Columns columnsOf(std::int64_t c0, std::int64_t n, std::int64_t length, Border border);

// The index of the first sample of row y of plane z of the dense volume of
// extents `vol` extended by `border`, or -1 where the constant stands.
std::int64_t sourceRow(std::int64_t z, std::int64_t y, Extents vol, Border border);

}  // namespace velmora
