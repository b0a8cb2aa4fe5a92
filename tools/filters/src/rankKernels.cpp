// The rank filters' array kernels (rankKernels.hpp): integer comparisons of
// sort keys, lane by lane, so every build selects the same key and gives the
// same bits.
//
// This file is compiled once per instruction set, with VELMORA_ISA naming the
// namespace of that build; the baseline build also holds the dispatchers.

#include "isaBuilds.hpp"
#include "rankKernels.hpp"

#include <cstring>

#ifndef VELMORA_ISA
#error "VELMORA_ISA must name the instruction-set build (baseline, avx2, avx512)"
#endif

namespace velmora {
namespace VELMORA_ISA {
namespace {

// Keys per vector in this build, and vectors per wire in one step of a
// network: two, so that each exchange has independent work to overlap.
#if defined(__AVX512F__)
constexpr int kWidth = 16;
#elif defined(__AVX__)
constexpr int kWidth = 8;
#else
constexpr int kWidth = 4;
#endif
constexpr int kBlock = 2;
constexpr int kStep = kWidth * kBlock;
static_assert(kStep <= kRankLanes, "a step reads at most kRankLanes keys of a row");

typedef std::int32_t Vec __attribute__((vector_size(4 * kWidth)));

inline Vec load(const std::int32_t *p) {
    Vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store(std::int32_t *p, Vec v) { std::memcpy(p, &v, sizeof v); }
inline Vec smaller(Vec a, Vec b) { return a < b ? a : b; }
inline Vec larger(Vec a, Vec b) { return a < b ? b : a; }

// The kStep keys from x0 of each of the k rows into `work` (wire j at
// j * kStep), then the network's `count` exchanges over them, lane by lane:
// each smaller key to the exchange's lower wire.
inline void sortStep(const std::int32_t *const *rows, std::int64_t k, std::int64_t x0,
                     const Exchange *network, std::int64_t count, std::int32_t *work) {
    for (std::int64_t j = 0; j < k; ++j) {
        for (int b = 0; b < kBlock; ++b) {
            store(work + (j * kBlock + b) * kWidth, load(rows[j] + x0 + b * kWidth));
        }
    }
    for (std::int64_t c = 0; c < count; ++c) {
        std::int32_t *lo = work + network[c].lo * kStep;
        std::int32_t *hi = work + network[c].hi * kStep;
        for (int b = 0; b < kBlock; ++b) {
            const Vec u = load(lo + b * kWidth), v = load(hi + b * kWidth);
            store(lo + b * kWidth, smaller(u, v));
            store(hi + b * kWidth, larger(u, v));
        }
    }
}

}  // namespace

void selectLanes(const std::int32_t *const *rows, std::int64_t k, std::int64_t n,
                 const Exchange *network, std::int64_t count, std::int64_t pick, std::int32_t *work,
                 float *out) {
    for (std::int64_t x0 = 0; x0 < n; x0 += kStep) {
        sortStep(rows, k, x0, network, count, work);
        // The picked keys back to floats' bits, in place.
        std::int32_t *picked = work + pick * kStep;
        for (int b = 0; b < kBlock; ++b) {
            const Vec key = load(picked + b * kWidth);
            store(picked + b * kWidth, key ^ ((key >> 31) & 0x7fffffff));
        }
        const std::int64_t lanes = n - x0 < kStep ? n - x0 : kStep;
        std::memcpy(out + x0, picked, static_cast<std::size_t>(lanes) * sizeof(float));
    }
}

void sortLanes(const std::int32_t *const *rows, std::int64_t k, std::int64_t n,
               const Exchange *network, std::int64_t count, const std::int32_t *order,
               std::int32_t *work, std::int32_t *const *sorted) {
    for (std::int64_t x0 = 0; x0 < n; x0 += kStep) {
        sortStep(rows, k, x0, network, count, work);
        for (std::int64_t i = 0; i < k; ++i) {
            std::memcpy(sorted[i] + x0, work + order[i] * kStep, sizeof(std::int32_t) * kStep);
        }
    }
}

void extremeLanes(const std::int32_t *const *rows, std::int64_t k, std::int64_t n, bool largest,
                  std::int32_t *out) {
    std::int64_t x = 0;
    for (; x + kWidth <= n; x += kWidth) {
        Vec m = load(rows[0] + x);
        if (largest) {
            for (std::int64_t j = 1; j < k; ++j) m = larger(m, load(rows[j] + x));
        } else {
            for (std::int64_t j = 1; j < k; ++j) m = smaller(m, load(rows[j] + x));
        }
        store(out + x, m);
    }
    for (; x < n; ++x) {
        std::int32_t m = rows[0][x];
        for (std::int64_t j = 1; j < k; ++j) {
            const std::int32_t v = rows[j][x];
            m = (largest ? m < v : v < m) ? v : m;
        }
        out[x] = m;
    }
}

}  // namespace VELMORA_ISA

#ifdef VELMORA_DISPATCH

bool selectLanes(const std::int32_t *const *rows, std::int64_t k, std::int64_t n,
                 const Exchange *network, std::int64_t count, std::int64_t pick, std::int32_t *work,
                 float *out, Isa isa) {
    return runBuild(
        isa, [&] { baseline::selectLanes(rows, k, n, network, count, pick, work, out); },
        [&] { avx2::selectLanes(rows, k, n, network, count, pick, work, out); },
        [&] { avx512::selectLanes(rows, k, n, network, count, pick, work, out); });
}

bool sortLanes(const std::int32_t *const *rows, std::int64_t k, std::int64_t n,
               const Exchange *network, std::int64_t count, const std::int32_t *order,
               std::int32_t *work, std::int32_t *const *sorted, Isa isa) {
    return runBuild(
        isa, [&] { baseline::sortLanes(rows, k, n, network, count, order, work, sorted); },
        [&] { avx2::sortLanes(rows, k, n, network, count, order, work, sorted); },
        [&] { avx512::sortLanes(rows, k, n, network, count, order, work, sorted); });
}

bool extremeLanes(const std::int32_t *const *rows, std::int64_t k, std::int64_t n, bool largest,
                  std::int32_t *out, Isa isa) {
    return runBuild(
        isa, [&] { baseline::extremeLanes(rows, k, n, largest, out); },
        [&] { avx2::extremeLanes(rows, k, n, largest, out); },
        [&] { avx512::extremeLanes(rows, k, n, largest, out); });
}

#endif  // VELMORA_DISPATCH

}  // namespace velmora
