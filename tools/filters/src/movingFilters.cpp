// Weighted moving average and variance over the interior of a 3-D volume.
//
// Each output voxel is a fixed sequence of single-precision operations: every
// product sample * weight is rounded to float and added, in the element's C
// order, into one float accumulator (for the variance the rounded product is
// also squared and added into a second one); then the final division(s).
// The kernels vectorise across neighbouring output voxels along x: each lane
// is one voxel with its own accumulators, fed its products one by one in that
// same order, so every lane performs exactly the scalar sequence and the
// results are identical whatever the vector width.
//
// The division is by the element's sum of weights W, or, voxel by voxel, by
// divisors the caller gives (the masked filter's W of each window).
//
// A caller whose output is written once and not read back soon may have it
// stored past the cache (non-temporal stores of whole cache lines, fenced
// before the call returns): the voxels are computed as above, and only how
// they reach memory differs.
//
// This file is compiled once per instruction set, with VELMORA_ISA naming the
// namespace of that build; the baseline build also holds the dispatcher.

#include "isaBuilds.hpp"
#include "velmora.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__SSE__)
#include <immintrin.h>
#endif

#ifndef VELMORA_ISA
#error "VELMORA_ISA must name the instruction-set build (baseline, avx2, avx512)"
#endif

namespace velmora {
namespace VELMORA_ISA {
// Everything but the entry point stays in this unnamed namespace: an inline
// function shared by the builds would be emitted in each with that build's
// instructions, and the linker could keep the AVX-512 copy for all of them.
namespace {

// Vector width in floats and register blocking (vectors per row segment) for
// this build; the blocking keeps all accumulators of a segment in registers,
// and enough of them independent to cover the latency of an addition on the
// two add pipes. With 16 vector registers (AVX2) the variance of an element
// wider than 3 along x blocks less: its unrolled x loop keeps that many
// weights in registers beside the two accumulators per vector.
#if defined(__AVX512F__)
constexpr int kWidth = 16;
constexpr int kBlockAverage = 8;
constexpr int kBlockVariance = 6;
constexpr int kBlockVarianceWide = 6;
#elif defined(__AVX__)
constexpr int kWidth = 8;
constexpr int kBlockAverage = 8;
constexpr int kBlockVariance = 6;
constexpr int kBlockVarianceWide = 4;
#else
constexpr int kWidth = 4;
constexpr int kBlockAverage = 4;
constexpr int kBlockVariance = 3;
constexpr int kBlockVarianceWide = 3;
#endif

template <int W>
struct Lanes {
    typedef float type __attribute__((vector_size(4 * W)));
};
template <>
struct Lanes<1> {
    typedef float type;
};

// The weights of an element summed once, in its stored order.
inline float summedWeights(const float *el, Extents elx) {
    float sum = 0.0f;
    for (std::int64_t c = 0; c < elx.count(); ++c) {
        float w;
        std::memcpy(&w, el + c, sizeof w);
        sum = sum + w;
    }
    return sum;
}

// Unaligned load and store of W consecutive floats.
template <class V>
inline V load(const float *p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class V>
inline void store(float *p, V v) {
    std::memcpy(p, &v, sizeof v);
}
// The same past the cache (a non-temporal store; p aligned to sizeof v),
// for output that is written once and not read back soon.
template <class V>
inline void streamed(float *p, V v) {
#if defined(__AVX512F__)
    if constexpr (sizeof v == 64) return _mm512_stream_ps(p, reinterpret_cast<__m512 &>(v));
#endif
#if defined(__AVX__)
    if constexpr (sizeof v == 32) return _mm256_stream_ps(p, reinterpret_cast<__m256 &>(v));
#endif
#if defined(__SSE__)
    if constexpr (sizeof v == 16) return _mm_stream_ps(p, reinterpret_cast<__m128 &>(v));
#endif
    store(p, v);
}

// Every lane set to s. s - 0 is exactly s for every s (unlike s + 0, which
// turns -0 into +0), and the compiler folds it into a plain broadcast.
template <class V>
inline V splat(float s) {
    return s - V{};
}

// The input's strides and the element's extents.
struct Geometry {
    std::int64_t rowStride, planeStride;  // in floats
    std::int64_t enz, eny, enx;
};

// How a segment stores its vectors: plainly, past the cache (non-temporal
// stores; the output aligned to a vector), or each vector at its own place
// and in its own way (`Places`).
enum class Stores { plain, streamed, placed };

// The places of a segment's vectors, in voxels from its first one (in
// increasing order), and which are stored past the cache (bit u: vector u).
struct Places {
    std::int64_t at[16];
    unsigned streamed = 0;
};

// U*W neighbouring output voxels of one row (U vectors of W; with
// Stores::placed, vector u at places->at[u]). `win` points at the input
// sample under the first element cell of the first voxel's window; `out` at
// that voxel's output; `div` at that voxel's divisor, or null: every voxel
// divides by `weightSum`. NX is the element's x extent when fixed at compile
// time (so the innermost loop unrolls), 0 when read from `g`. ONES: every
// weight is 1, and x * 1 is exactly x, so the products are the samples
// themselves.
template <int W, int U, int NX, Moment M, bool ONES, Stores S = Stores::plain>
inline void segment(const float *win, const float *el, const Geometry &g, float *out,
                    const float *div, float weightSum, const Places *places = nullptr) {
    using V = typename Lanes<W>::type;
    // Vector u's place: u * W but where Stores::placed gives it, spelled at
    // each use so that the plain segments compile to constant offsets.
    const auto at = [places](int u) -> std::int64_t {
        if constexpr (S == Stores::placed) return places->at[u];
        return static_cast<std::int64_t>(u) * W;
    };
    V sum[U], sum2[U];
#pragma GCC unroll 16
    for (int u = 0; u < U; ++u) {
        sum[u] = V{};
        sum2[u] = V{};
    }
    const std::int64_t enx = NX ? NX : g.enx;
    const float *e = el;
    for (std::int64_t k = 0; k < g.enz; ++k) {
        for (std::int64_t j = 0; j < g.eny; ++j, e += enx) {
            const float *row = win + k * g.planeStride + j * g.rowStride;
#pragma GCC unroll 8
            for (std::int64_t i = 0; i < enx; ++i) {
                float weight;
                std::memcpy(&weight, e + i, sizeof weight);
                const V w = splat<V>(weight);
#pragma GCC unroll 16
                for (int u = 0; u < U; ++u) {
                    const V x = load<V>(row + i + at(u));
                    const V p = ONES ? x : x * w;
                    sum[u] = sum[u] + p;
                    if (M == Moment::variance) sum2[u] = sum2[u] + p * p;
                }
            }
        }
    }
    const V common = splat<V>(weightSum);
#pragma GCC unroll 16
    for (int u = 0; u < U; ++u) {
        const V ws = div ? load<V>(div + at(u)) : common;
        V result;
        if (M == Moment::average) {
            result = sum[u] / ws;
        } else {
            const V t1 = sum[u] * sum[u];
            const V t2 = t1 / ws;
            const V t3 = sum2[u] - t2;
            result = t3 / ws;
        }
        if constexpr (S == Stores::streamed) {
            streamed(out + at(u), result);
        } else if constexpr (S == Stores::placed) {
            if ((places->streamed >> u) & 1u) {
                streamed(out + at(u), result);
            } else {
                store(out + at(u), result);
            }
        } else {
            store(out + at(u), result);
        }
    }
}

// m neighbouring vectors (1 <= m <= U) as one segment of m accumulators.
template <int W, int U, int NX, Moment M, bool ONES, Stores S = Stores::plain>
inline void segmentOf(int m, const float *win, const float *el, const Geometry &g, float *out,
                      const float *div, float weightSum, const Places *places = nullptr) {
    if constexpr (U > 1) {
        if (m < U) {
            segmentOf<W, U - 1, NX, M, ONES, S>(m, win, el, g, out, div, weightSum, places);
            return;
        }
    }
    segment<W, U, NX, M, ONES, S>(win, el, g, out, div, weightSum, places);
}

// The n interior voxels of one row (`div`: their divisors, or null). Full
// segments of U vectors first; the remainder is covered by one shorter
// segment ending at the row's last voxel (so it keeps several independent
// accumulators), which recomputes, and rewrites with the same values, a few
// voxels of the segment before it. Rows narrower than a vector go to the
// next narrower width.
template <int W, int U, int NX, Moment M, bool ONES>
void interiorRow(const float *win, const float *el, const Geometry &g, float *out, const float *div,
                 std::int64_t n, float weightSum) {
    if constexpr (W > 1) {
        if (n < W) {
            interiorRow<W / 2, U, NX, M, ONES>(win, el, g, out, div, n, weightSum);
            return;
        }
    }
    // The divisors from voxel x on (never formed without divisors).
    const auto divAt = [div](std::int64_t x) { return div ? div + x : div; };
    std::int64_t x = 0;
    for (; x + U * W <= n; x += U * W) {
        segment<W, U, NX, M, ONES>(win + x, el, g, out + x, divAt(x), weightSum);
    }
    if (x == n) return;
    const int m = static_cast<int>((n - x + W - 1) / W);
    if (m * W <= n) {
        segmentOf<W, U, NX, M, ONES>(m, win + n - m * W, el, g, out + n - m * W, divAt(n - m * W),
                                     weightSum);
    } else {
        // A row of fewer than U vectors whose length is not a multiple of W.
        segmentOf<W, U, NX, M, ONES>(m - 1, win, el, g, out, div, weightSum);
        segment<W, 1, NX, M, ONES>(win + n - W, el, g, out + n - W, divAt(n - W), weightSum);
    }
}

// Floats in a cache line: streamed stores fill whole lines, as a line
// written partly past the cache and partly through it costs more than
// either.
constexpr std::int64_t kLine = 16;

// The same, the whole cache lines of the row stored past the cache: the
// vectors of the row's head (up to its first line boundary, or the one
// after where the head is shorter than a vector) and of its end (likewise)
// are stored plainly, the last of each ending at the line boundary or at
// the row's end; the vectors are taken U at a time, so that every segment
// keeps U accumulators but the last. Every voxel is computed once, but for
// the fewer than W that the head's and the end's last vectors share with
// the vectors before them. A row too short for that, or an output not
// aligned to a float, is stored plainly.
template <int W, int U, int NX, Moment M, bool ONES>
void streamedRow(const float *win, const float *el, const Geometry &g, float *out, const float *div,
                 std::int64_t n, float weightSum) {
    const auto address = reinterpret_cast<std::uintptr_t>(out);
    std::int64_t head = static_cast<std::int64_t>((0 - address) % (4 * kLine) / 4);
    if (head > 0 && head < W) head += kLine;
    if (address % sizeof(float) != 0 || n - head < U * W + kLine + W) {
        interiorRow<W, U, NX, M, ONES>(win, el, g, out, div, n, weightSum);
        return;
    }
    std::int64_t end = head + (n - head) / kLine * kLine;
    if (n > end && n - end < W) end -= kLine;
    // Vector k of the row: the head's hv, the streamed sv, the end's ev.
    const std::int64_t hv = (head + W - 1) / W, sv = (end - head) / W;
    const std::int64_t total = hv + sv + (n - end + W - 1) / W;
    const auto place = [&](std::int64_t k) {
        if (k < hv) return k == hv - 1 ? head - W : k * W;
        if (k < hv + sv) return head + (k - hv) * W;
        return k == total - 1 ? n - W : end + (k - hv - sv) * W;
    };
    const auto divAt = [div](std::int64_t x) { return div ? div + x : div; };
    for (std::int64_t k = 0; k < total;) {
        const std::int64_t x = place(k);
        if (k >= hv && k + U <= hv + sv) {
            segment<W, U, NX, M, ONES, Stores::streamed>(win + x, el, g, out + x, divAt(x),
                                                         weightSum);
            k += U;
            continue;
        }
        const int m = static_cast<int>(std::min<std::int64_t>(U, total - k));
        Places places;
        for (int u = 0; u < m; ++u) {
            places.at[u] = place(k + u) - x;
            if (k + u >= hv && k + u < hv + sv) places.streamed |= 1u << u;
        }
        segmentOf<W, U, NX, M, ONES, Stores::placed>(m, win + x, el, g, out + x, divAt(x),
                                                     weightSum, &places);
        k += m;
    }
}

// STREAM: the rows are streamedRow's, else interiorRow's (each its own
// instantiation, so that the plain rows' code is all their own).
template <Moment M, bool ONES, int U, int NX, bool STREAM>
void run(const float *in, Extents vol, const Geometry &g, const float *el, OutputLayout out,
         Divisors d) {
    const Extents elx{g.enz, g.eny, g.enx};
    // The interior along an axis holds n1 - n3 + 1 voxels: none when the
    // volume is thinner than the element.
    if (vol.nz < elx.nz || vol.ny < elx.ny || vol.nx < elx.nx) return;

    // With divisors, the weights' sum is not used.
    const float weightSum = d.first ? 0.0f : summedWeights(el, elx);

    const std::int64_t rows = vol.ny - elx.ny + 1, rowLength = vol.nx - elx.nx + 1;
    for (std::int64_t z = 0; z < vol.nz - elx.nz + 1; ++z) {
        for (std::int64_t y = 0; y < rows; ++y) {
            // The window of interior voxel (z + hz, y + hy, hx) starts at (z, y, 0).
            const float *win = in + z * g.planeStride + y * g.rowStride;
            float *o = out.first + z * out.planeStride + y * out.rowStride;
            const float *div = d.first ? d.first + z * d.planeStride + y * d.rowStride : nullptr;
            if constexpr (STREAM) {
                streamedRow<kWidth, U, NX, M, ONES>(win, el, g, o, div, rowLength, weightSum);
            } else {
                interiorRow<kWidth, U, NX, M, ONES>(win, el, g, o, div, rowLength, weightSum);
            }
        }
    }
}

// The common small x extents get an unrolled innermost loop.
template <Moment M, bool ONES, int U, bool STREAM>
void runFor(const float *in, Extents vol, const Geometry &g, const float *el, OutputLayout out,
            Divisors d) {
    switch (g.enx) {
        case 1:
            return run<M, ONES, U, 1, STREAM>(in, vol, g, el, out, d);
        case 3:
            return run<M, ONES, U, 3, STREAM>(in, vol, g, el, out, d);
        case 5:
            return run<M, ONES, U, 5, STREAM>(in, vol, g, el, out, d);
        case 7:
            return run<M, ONES, U, 7, STREAM>(in, vol, g, el, out, d);
        default:
            return run<M, ONES, U, 0, STREAM>(in, vol, g, el, out, d);
    }
}

template <bool STREAM>
void filter(Moment moment, const float *in, Extents vol, const Geometry &g, const float *el,
            Extents elx, OutputLayout out, Divisors d) {
    if (moment == Moment::variance) {
        if (elx.nx <= 3 || kBlockVarianceWide == kBlockVariance) {
            runFor<Moment::variance, false, kBlockVariance, STREAM>(in, vol, g, el, out, d);
        } else {
            runFor<Moment::variance, false, kBlockVarianceWide, STREAM>(in, vol, g, el, out, d);
        }
        return;
    }
    // A box of ones (the plain moving mean) skips the multiplications. The
    // variance keeps them: without, the compiler reads each sample twice.
    bool ones = true;
    for (std::int64_t c = 0; c < elx.count() && ones; ++c) {
        float w;
        std::memcpy(&w, el + c, sizeof w);
        ones = w == 1.0f;
    }
    if (ones) {
        runFor<Moment::average, true, kBlockAverage, STREAM>(in, vol, g, el, out, d);
    } else {
        runFor<Moment::average, false, kBlockAverage, STREAM>(in, vol, g, el, out, d);
    }
}

// Orders the streamed stores before the stores that follow.
inline void fenceStores() {
#if defined(__SSE__)
    _mm_sfence();
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

}  // namespace

void movingFilter(Moment moment, const float *in, Extents vol, std::int64_t inRow,
                  std::int64_t inPlane, const float *el, Extents elx, OutputLayout out, Divisors d,
                  bool stream) {
    const Geometry g{inRow, inPlane, elx.nz, elx.ny, elx.nx};
    if (stream) {
        filter<true>(moment, in, vol, g, el, elx, out, d);
    } else {
        filter<false>(moment, in, vol, g, el, elx, out, d);
    }
    // Streamed stores are ordered with no other store: fenced here, they are
    // in memory before whatever hands the output over (a team's join, say).
    if (stream) fenceStores();
}

}  // namespace VELMORA_ISA

#ifdef VELMORA_DISPATCH

bool movingFilterOver(Moment moment, const float *in, Extents vol, std::int64_t inRow,
                      std::int64_t inPlane, const float *el, Extents elx, OutputLayout out,
                      Divisors d, Isa isa) {
    return runBuild(
        isa,
        [&] { baseline::movingFilter(moment, in, vol, inRow, inPlane, el, elx, out, d, false); },
        [&] { avx2::movingFilter(moment, in, vol, inRow, inPlane, el, elx, out, d, false); },
        [&] { avx512::movingFilter(moment, in, vol, inRow, inPlane, el, elx, out, d, false); });
}

bool movingFilterStreamed(Moment moment, const float *in, Extents vol, std::int64_t inRow,
                          std::int64_t inPlane, const float *el, Extents elx, OutputLayout out,
                          Isa isa) {
    const Divisors d{};
    return runBuild(
        isa,
        [&] { baseline::movingFilter(moment, in, vol, inRow, inPlane, el, elx, out, d, true); },
        [&] { avx2::movingFilter(moment, in, vol, inRow, inPlane, el, elx, out, d, true); },
        [&] { avx512::movingFilter(moment, in, vol, inRow, inPlane, el, elx, out, d, true); });
}

bool movingFilterInto(Moment moment, const float *in, Extents vol, std::int64_t inRow,
                      std::int64_t inPlane, const float *el, Extents elx, OutputLayout out,
                      Isa isa) {
    return movingFilterOver(moment, in, vol, inRow, inPlane, el, elx, out, Divisors{}, isa);
}

bool movingFilter(Moment moment, const float *in, Extents vol, const float *el, Extents elx,
                  float *out, Isa isa) {
    if (vol.nz < elx.nz || vol.ny < elx.ny || vol.nx < elx.nx) return isaRuns(isa);
    const std::int64_t first = ((elx.nz / 2) * vol.ny + elx.ny / 2) * vol.nx + elx.nx / 2;
    return movingFilterInto(moment, in, vol, vol.nx, vol.ny * vol.nx, el, elx,
                            OutputLayout{out + first, vol.nx, vol.ny * vol.nx}, isa);
}

#endif  // VELMORA_DISPATCH

}  // namespace velmora
