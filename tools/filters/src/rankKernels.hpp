// The rank filters' array kernels: order statistics of float samples held
// as sort keys, lane by lane across x. Plain C++ over raw pointers, one build
// per instruction set like the moving filters; each dispatcher returns false,
// running nothing, when `isa` is not compiled in or the CPU cannot run it.
#pragma once

#include "isa.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora {

// The sort key of a float: its bits, with the 31 low bits flipped where the
// sign bit is set, compared as signed integers. The keys order every float:
// NaN with the sign bit < -inf < ... < -0 < +0 < ... < +inf < NaN without
// it; equal floats have equal keys. keyOf and floatOf undo each other.
inline std::int32_t keyOf(float value) {
    std::int32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits ^ ((bits >> 31) & 0x7fffffff);
}
inline float floatOf(std::int32_t key) {
    const std::int32_t bits = key ^ ((key >> 31) & 0x7fffffff);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A compare-exchange of a sorting network: after it, wire `lo` holds the
// smaller key of the two and wire `hi` the larger.
struct Exchange {
    std::int32_t lo, hi;
};

// The exchanges of a sorting network over k wires that leave on wire `pick`
// (0 <= pick < k) the key of rank `pick` of the k inputs, those of Batcher's
// odd-even merge sort that it depends on; the extremes (pick 0 or k - 1) as
// one chain of k - 1 exchanges.
std::vector<Exchange> selectionNetwork(std::int64_t k, std::int64_t pick);

// The lanes a selection step takes at once in the widest build: a caller's
// rows hold at least n rounded up to a multiple of this many readable keys.
constexpr std::int64_t kRankLanes = 32;

// For x < n: out[x] = floatOf(the key on wire `pick` once the `count`
// exchanges of `network` have run over the k wires, wire j starting with
// rows[j][x]). `work` holds k * kRankLanes keys; rows[j][x] is read for x
// below n rounded up to kRankLanes.
bool selectLanes(const std::int32_t *const *rows, std::int64_t k, std::int64_t n,
                 const Exchange *network, std::int64_t count, std::int64_t pick, std::int32_t *work,
                 float *out, Isa isa);

// For x < n rounded up to kRankLanes: sorted[i][x] = the key on wire
// order[i] (i < k) once the `count` exchanges of `network` have run over the
// k wires, wire j starting with rows[j][x]. `work` holds k * kRankLanes keys.
bool sortLanes(const std::int32_t *const *rows, std::int64_t k, std::int64_t n,
               const Exchange *network, std::int64_t count, const std::int32_t *order,
               std::int32_t *work, std::int32_t *const *sorted, Isa isa);

// For x < n: out[x] = the smallest (or, with `largest`, the largest) of
// rows[0][x], ..., rows[k - 1][x] (k >= 1); `out` may be rows[0].
bool extremeLanes(const std::int32_t *const *rows, std::int64_t k, std::int64_t n, bool largest,
                  std::int32_t *out, Isa isa);

// The builds of the functions above, `isa` aside, in namespaces baseline,
// avx2 and avx512; only the dispatchers call them.
#define VELMORA_RANK_FUNCTIONS                                                                  \
    void selectLanes(const std::int32_t *const *, std::int64_t, std::int64_t, const Exchange *, \
                     std::int64_t, std::int64_t, std::int32_t *, float *);                      \
    void sortLanes(const std::int32_t *const *, std::int64_t, std::int64_t, const Exchange *,   \
                   std::int64_t, const std::int32_t *, std::int32_t *, std::int32_t *const *);  \
    void extremeLanes(const std::int32_t *const *, std::int64_t, std::int64_t, bool,            \
                      std::int32_t *);
namespace baseline {
VELMORA_RANK_FUNCTIONS
}
namespace avx2 {
VELMORA_RANK_FUNCTIONS
}
namespace avx512 {
VELMORA_RANK_FUNCTIONS
}
#undef VELMORA_RANK_FUNCTIONS

}  // namespace velmora
