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
// With a mask (one byte per sample, 1: the sample is in, 0: out), each
// accumulator takes only the products of samples that are in: the addition
// is selected per lane (a masked-out lane keeps its accumulator as it was,
// whatever the sample holds, NaN and Inf included), and the weight sum W is
// accumulated the same way per voxel, in the same order, instead of once.
// The same sequence of additions as the unmasked kernel with the masked-out
// cells left out: where every cell of a window is in, the same bits. Where
// the caller has zeroed the samples that are out (zeroedCopy), the samples
// are summed without selecting: adding a product of zero leaves a sum as it
// was, since a sum that starts at +0 is never -0.
//
// This file is compiled once per instruction set, with VELMORA_ISA naming the
// namespace of that build; the baseline build also holds the dispatcher.

#include "isaBuilds.hpp"
#include "velmora.hpp"

#include <cstring>

#if defined(__SSE2__)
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
    // The per-lane condition of a selection (-1 true, 0 false), W mask
    // bytes, and per-lane counts.
    typedef std::int32_t select __attribute__((vector_size(4 * W)));
    typedef std::int8_t bytes __attribute__((vector_size(W)));
    typedef select counts;
};
template <>
struct Lanes<1> {
    typedef float type;
    typedef bool select;
    typedef std::int8_t bytes;
    typedef std::int32_t counts;
};

// How a masked kernel sums W: not at all (no mask), in float as the
// samples, or, for an element of weights 0 and 1 only, by counting the cells
// of weight 1 that are in: the float sum of k ones is k exactly (k < 2**24),
// so the count converted is the same W, and integer lanes leave the floating
// point adders to the samples.
// kWeightBytes counts in bytes (one per lane, for elements of at most 255
// cells of weight 1), straight from the mask's bytes.
// kZeroed, added to any: the samples that are out hold zero already, and
// adding +0 or -0 (a product of zero) leaves every sum as it was (a sum,
// from +0, is never -0), so the samples are summed without selecting.
constexpr int kUnmasked = 0, kWeightSum = 1, kWeightCount = 2, kZeroed = 4, kWeightBytes = 8;

// Unaligned load and store of W consecutive floats.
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

// W mask bytes (each 0 or 1) as lanes: `one`, the bytes widened to 32-bit
// integers (1 or 0, for counting), and `in`, the condition of a selection.
// The bytes are widened by the instruction set's own widening load where it
// has one (the compiler would otherwise move them through general
// registers); AVX-512 selects with a mask register.
template <int W>
struct MaskLanes {
    typename Lanes<W>::select in;
    typename Lanes<W>::counts one;
};

template <int W>
inline MaskLanes<W> maskAt(const std::uint8_t *p) {
    using S = typename Lanes<W>::select;
    if constexpr (W == 1) {
        return {*p != 0, *p};
    } else {
        S one;
#if defined(__AVX2__)
        if constexpr (W == 8) {
            std::int64_t eight;
            std::memcpy(&eight, p, sizeof eight);
            one = S(_mm256_cvtepi8_epi32(_mm_cvtsi64_si128(eight)));
        } else
#endif
#if defined(__SSE2__)
        if constexpr (W == 4) {
            std::int32_t four;
            std::memcpy(&four, p, sizeof four);
            const __m128i zero = _mm_setzero_si128();
            const __m128i bytes = _mm_cvtsi32_si128(four);
            one = S(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero));
        } else
#endif
        {
            typename Lanes<W>::bytes b;
            std::memcpy(&b, p, sizeof b);
            one = __builtin_convertvector(b, S);
        }
        return {one != 0, one};
    }
}

#if defined(__AVX512F__)
struct Mask16 {
    __mmask16 in;
    __m512i one;
};
inline Mask16 mask16At(const std::uint8_t *p) {
    // The zero-masking form: the plain one reads an undefined register that
    // GCC 12 warns of.
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m512i one = _mm512_maskz_cvtepi8_epi32(__mmask16(0xFFFF), bytes);
    return {_mm512_test_epi32_mask(one, one), one};
}
#endif

// The mask of the W samples from p, as the lanes of the build select with.
template <int W>
inline auto lanesAt(const std::uint8_t *p) {
#if defined(__AVX512F__)
    if constexpr (W == 16) return mask16At(p);
    else
#endif
        return maskAt<W>(p);
}

// acc + v in the lanes that are in; acc as it was in the others.
template <class V, class M>
inline V addIf(V acc, const M &mask, V v) {
#if defined(__AVX512F__)
    if constexpr (sizeof(V) == 64) {
        return V(_mm512_mask_add_ps(__m512(acc), mask.in, __m512(acc), __m512(v)));
    } else
#endif
    {
        return mask.in ? acc + v : acc;
    }
}

// count + 1 in the lanes that are in.
template <class C, class M>
inline C countIf(C count, const M &mask) {
#if defined(__AVX512F__)
    if constexpr (sizeof(C) == 64) {
        return C(_mm512_add_epi32(__m512i(count), mask.one));
    } else
#endif
    {
        return count + mask.one;
    }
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

// U*W neighbouring output voxels of one row. `win` points at the input sample
// under the first element cell of the first voxel's window; `out` at that
// voxel's output. NX is the element's x extent when fixed at compile time
// (so the innermost loop unrolls), 0 when read from `g`. ONES: every weight
// is 1, and x * 1 is exactly x, so the products are the samples themselves.
template <int W, int U, int NX, Moment M, bool ONES>
inline void segment(const float *win, const float *el, const Geometry &g, float *out,
                    float weightSum) {
    using V = typename Lanes<W>::type;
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
                    const V x = load<V>(row + i + u * W);
                    const V p = ONES ? x : x * w;
                    sum[u] = sum[u] + p;
                    if (M == Moment::variance) sum2[u] = sum2[u] + p * p;
                }
            }
        }
    }
    const V ws = splat<V>(weightSum);
#pragma GCC unroll 16
    for (int u = 0; u < U; ++u) {
        if (M == Moment::average) {
            store(out + u * W, sum[u] / ws);
        } else {
            const V t1 = sum[u] * sum[u];
            const V t2 = t1 / ws;
            const V t3 = sum2[u] - t2;
            store(out + u * W, t3 / ws);
        }
    }
}

// m neighbouring vectors (1 <= m <= U) as one segment of m accumulators.
template <int W, int U, int NX, Moment M, bool ONES>
inline void segmentOf(int m, const float *win, const float *el, const Geometry &g, float *out,
                      float weightSum) {
    if constexpr (U > 1) {
        if (m < U) {
            segmentOf<W, U - 1, NX, M, ONES>(m, win, el, g, out, weightSum);
            return;
        }
    }
    segment<W, U, NX, M, ONES>(win, el, g, out, weightSum);
}

// The n interior voxels of one row. Full segments of U vectors first; the
// remainder is covered by one shorter segment ending at the row's last voxel
// (so it keeps several independent accumulators), which recomputes, and
// rewrites with the same values, a few voxels of the segment before it.
// Rows narrower than a vector go to the next narrower width.
template <int W, int U, int NX, Moment M, bool ONES>
void interiorRow(const float *win, const float *el, const Geometry &g, float *out,
                 std::int64_t n, float weightSum) {
    if constexpr (W > 1) {
        if (n < W) {
            interiorRow<W / 2, U, NX, M, ONES>(win, el, g, out, n, weightSum);
            return;
        }
    }
    std::int64_t x = 0;
    for (; x + U * W <= n; x += U * W) segment<W, U, NX, M, ONES>(win + x, el, g, out + x, weightSum);
    if (x == n) return;
    const int m = static_cast<int>((n - x + W - 1) / W);
    if (m * W <= n) {
        segmentOf<W, U, NX, M, ONES>(m, win + n - m * W, el, g, out + n - m * W, weightSum);
    } else {
        // A row of fewer than U vectors whose length is not a multiple of W.
        segmentOf<W, U, NX, M, ONES>(m - 1, win, el, g, out, weightSum);
        segment<W, 1, NX, M, ONES>(win + n - W, el, g, out + n - W, weightSum);
    }
}

template <Moment M, bool ONES, int U, int NX>
void run(const float *in, Extents vol, const Geometry &g, const float *el, OutputLayout out) {
    const Extents elx{g.enz, g.eny, g.enx};
    // The interior along an axis holds n1 - n3 + 1 voxels: none when the
    // volume is thinner than the element.
    if (vol.nz < elx.nz || vol.ny < elx.ny || vol.nx < elx.nx) return;

    const float weightSum = summedWeights(el, elx);

    const std::int64_t rows = vol.ny - elx.ny + 1, rowLength = vol.nx - elx.nx + 1;
    for (std::int64_t z = 0; z < vol.nz - elx.nz + 1; ++z) {
        for (std::int64_t y = 0; y < rows; ++y) {
            // The window of interior voxel (z + hz, y + hy, hx) starts at (z, y, 0).
            const float *win = in + z * g.planeStride + y * g.rowStride;
            float *o = out.first + z * out.planeStride + y * out.rowStride;
            interiorRow<kWidth, U, NX, M, ONES>(win, el, g, o, rowLength, weightSum);
        }
    }
}

// The common small x extents get an unrolled innermost loop.
template <Moment M, bool ONES, int U>
void runFor(const float *in, Extents vol, const Geometry &g, const float *el, OutputLayout out) {
    switch (g.enx) {
        case 1:
            return run<M, ONES, U, 1>(in, vol, g, el, out);
        case 3:
            return run<M, ONES, U, 3>(in, vol, g, el, out);
        case 5:
            return run<M, ONES, U, 5>(in, vol, g, el, out);
        case 7:
            return run<M, ONES, U, 7>(in, vol, g, el, out);
        default:
            return run<M, ONES, U, 0>(in, vol, g, el, out);
    }
}

// The masked kernels: the unmasked ones above (whose comments hold for these
// too) apart from them, so that those stay as they are. `mwin` is the mask
// byte of the sample under `win` (addressed with the same strides), and
// moves with it; MASKED says how W is summed (kWeightSum, kWeightCount,
// kWeightBytes), plus kZeroed where the samples that are out hold zero.
// Only samples that are in are summed, W with them.
template <int W, int U, int NX, Moment M, bool ONES, int MASKED>
inline void maskedSegment(const float *win, const std::uint8_t *mwin, const float *el,
                    const Geometry &g, float *out, float weightSum) {
    using V = typename Lanes<W>::type;
    using C = typename Lanes<W>::counts;
    using B = typename Lanes<W>::bytes;
    V sum[U], sum2[U], wsum[U];
    C count[U];
    B count8[U];
#pragma GCC unroll 16
    for (int u = 0; u < U; ++u) {
        sum[u] = V{};
        sum2[u] = V{};
        wsum[u] = V{};
        count[u] = C{};
        count8[u] = B{};
    }
    const std::int64_t enx = NX ? NX : g.enx;
    const float *e = el;
    for (std::int64_t k = 0; k < g.enz; ++k) {
        for (std::int64_t j = 0; j < g.eny; ++j, e += enx) {
            const float *row = win + k * g.planeStride + j * g.rowStride;
            {
                const std::uint8_t *mrow = mwin + k * g.planeStride + j * g.rowStride;
#pragma GCC unroll 8
                for (std::int64_t i = 0; i < enx; ++i) {
                    float weight;
                    std::memcpy(&weight, e + i, sizeof weight);
                    const V w = splat<V>(weight);
                    // W + 0 is W (W, from +0, is never -0): a cell of weight
                    // zero leaves W as it is, and is not added.
                    const bool weighs = ONES || weight != 0.0f;
#pragma GCC unroll 16
                    for (int u = 0; u < U; ++u) {
                        const auto in = lanesAt<W>(mrow + i + u * W);
                        const V x = load<V>(row + i + u * W);
                        const V p = ONES ? x : x * w;
                        if constexpr ((MASKED & kZeroed) != 0) {
                            sum[u] = sum[u] + p;
                            if (M == Moment::variance) sum2[u] = sum2[u] + p * p;
                        } else {
                            sum[u] = addIf(sum[u], in, p);
                            if (M == Moment::variance) sum2[u] = addIf(sum2[u], in, p * p);
                        }
                        if ((MASKED & kWeightSum) && weighs) wsum[u] = addIf(wsum[u], in, w);
                        // Weight 1 here: the cells that are in, counted.
                        if ((MASKED & kWeightCount) && weighs) count[u] = countIf(count[u], in);
                        if ((MASKED & kWeightBytes) && weighs) {
                            B bytes;
                            std::memcpy(&bytes, mrow + i + u * W, sizeof bytes);
                            count8[u] = count8[u] + bytes;
                        }
                    }
                }
            }
        }
    }
    const V ws0 = splat<V>(weightSum);
#pragma GCC unroll 16
    for (int u = 0; u < U; ++u) {
        // A masked window with no cell in has W = 0 and sums +0: 0 / 0, NaN.
        V ws = MASKED ? wsum[u] : ws0;
        if constexpr ((MASKED & kWeightCount) != 0) {
            if constexpr (W == 1) {
                ws = static_cast<float>(count[u]);
            } else {
                ws = __builtin_convertvector(count[u], V);
            }
        }
        if constexpr ((MASKED & kWeightBytes) != 0) {
            // The bytes count up to 255: read unsigned.
            if constexpr (W == 1) {
                ws = static_cast<float>(static_cast<std::uint8_t>(count8[u]));
            } else {
                typedef std::uint8_t Unsigned __attribute__((vector_size(W)));
                ws = __builtin_convertvector(
                    __builtin_convertvector(reinterpret_cast<Unsigned &>(count8[u]), C), V);
            }
        }
        if (M == Moment::average) {
            store(out + u * W, sum[u] / ws);
        } else {
            const V t1 = sum[u] * sum[u];
            const V t2 = t1 / ws;
            const V t3 = sum2[u] - t2;
            store(out + u * W, t3 / ws);
        }
    }
}

// segmentOf, masked.
template <int W, int U, int NX, Moment M, bool ONES, int MASKED>
inline void maskedSegmentOf(int m, const float *win, const std::uint8_t *mwin, const float *el,
                      const Geometry &g, float *out, float weightSum) {
    if constexpr (U > 1) {
        if (m < U) {
            maskedSegmentOf<W, U - 1, NX, M, ONES, MASKED>(m, win, mwin, el, g, out, weightSum);
            return;
        }
    }
    maskedSegment<W, U, NX, M, ONES, MASKED>(win, mwin, el, g, out, weightSum);
}

// interiorRow, masked.
template <int W, int U, int NX, Moment M, bool ONES, int MASKED>
void maskedRow(const float *win, const std::uint8_t *mwin, const float *el, const Geometry &g,
                 float *out, std::int64_t n, float weightSum) {
    if constexpr (W > 1) {
        if (n < W) {
            maskedRow<W / 2, U, NX, M, ONES, MASKED>(win, mwin, el, g, out, n, weightSum);
            return;
        }
    }
    // The mask pointer at offset d from `mwin` (never formed without a mask).
    const auto maskOf = [mwin](std::int64_t d) { return MASKED ? mwin + d : mwin; };
    std::int64_t x = 0;
    for (; x + U * W <= n; x += U * W) {
        maskedSegment<W, U, NX, M, ONES, MASKED>(win + x, maskOf(x), el, g, out + x, weightSum);
    }
    if (x == n) return;
    const int m = static_cast<int>((n - x + W - 1) / W);
    if (m * W <= n) {
        maskedSegmentOf<W, U, NX, M, ONES, MASKED>(m, win + n - m * W, maskOf(n - m * W), el, g,
                                             out + n - m * W, weightSum);
    } else {
        // A row of fewer than U vectors whose length is not a multiple of W.
        maskedSegmentOf<W, U, NX, M, ONES, MASKED>(m - 1, win, mwin, el, g, out, weightSum);
        maskedSegment<W, 1, NX, M, ONES, MASKED>(win + n - W, maskOf(n - W), el, g, out + n - W,
                                           weightSum);
    }
}

template <Moment M, bool ONES, int MASKED, int U, int NX>
void maskedRun(const float *in, const std::uint8_t *mask, Extents vol, const Geometry &g,
         const float *el, OutputLayout out) {
    const Extents elx{g.enz, g.eny, g.enx};
    // The interior along an axis holds n1 - n3 + 1 voxels: none when the
    // volume is thinner than the element.
    if (vol.nz < elx.nz || vol.ny < elx.ny || vol.nx < elx.nx) return;

    const float weightSum = summedWeights(el, elx);

    const std::int64_t rows = vol.ny - elx.ny + 1, rowLength = vol.nx - elx.nx + 1;
    for (std::int64_t z = 0; z < vol.nz - elx.nz + 1; ++z) {
        for (std::int64_t y = 0; y < rows; ++y) {
            // The window of interior voxel (z + hz, y + hy, hx) starts at (z, y, 0).
            const std::int64_t at = z * g.planeStride + y * g.rowStride;
            float *o = out.first + z * out.planeStride + y * out.rowStride;
            maskedRow<kWidth, U, NX, M, ONES, MASKED>(in + at, MASKED ? mask + at : mask, el,
                                                        g, o, rowLength, weightSum);
        }
    }
}

// runFor, masked, in fewer builds (the element's x extent read at run time,
// and no ONES: x * 1 is x), which keeps the compile time of this file near
// what it was without masks; they measured as fast as unrolled ones.
template <Moment M, int MASKED, int U>
void maskedRunFor(const float *in, const std::uint8_t *mask, Extents vol, const Geometry &g,
                  const float *el, OutputLayout out) {
    maskedRun<M, false, MASKED, U, 0>(in, mask, vol, g, el, out);
}

// The filter, unmasked (mask null) or masked (`zeroed`: the samples that
// are out hold zero).
template <Moment M, bool ONES, int U>
void runWith(const float *in, const std::uint8_t *mask, bool zeroed, Extents vol,
             const Geometry &g, const float *el, OutputLayout out) {
    if (!mask) return runFor<M, ONES, U>(in, vol, g, el, out);
    const std::int64_t cells = g.enz * g.eny * g.enx;
    bool zeroOne = cells < (std::int64_t{1} << 24);
    std::int64_t ones = 0;
    for (std::int64_t c = 0; c < cells && zeroOne; ++c) {
        float w;
        std::memcpy(&w, el + c, sizeof w);
        zeroOne = w == 0.0f || w == 1.0f;
        ones += w == 1.0f;
    }
    // Zeroed, W is counted in bytes up to 255 ones, else summed (a sum of
    // ones in float is their count); selecting, the mask's lanes are widened
    // anyway, and W counts from them.
    if (zeroed) {
        if (zeroOne && ones <= 255) {
            return maskedRunFor<M, kWeightBytes + kZeroed, U>(in, mask, vol, g, el, out);
        }
        return maskedRunFor<M, kWeightSum + kZeroed, U>(in, mask, vol, g, el, out);
    }
    if (zeroOne) return maskedRunFor<M, kWeightCount, U>(in, mask, vol, g, el, out);
    maskedRunFor<M, kWeightSum, U>(in, mask, vol, g, el, out);
}

}  // namespace

void zeroOut(const float *in, const std::uint8_t *mask, std::int64_t n, float *out) {
    std::int64_t i = 0;
#if defined(__AVX512F__)
    for (; i + 16 <= n; i += 16) {
        const Mask16 m = mask16At(mask + i);
        _mm512_storeu_ps(out + i, _mm512_maskz_loadu_ps(m.in, in + i));
    }
#endif
    for (; i < n; ++i) out[i] = mask[i] ? in[i] : 0.0f;
}

void movingFilter(Moment moment, const float *in, const std::uint8_t *mask, bool zeroed,
                  Extents vol, std::int64_t inRow, std::int64_t inPlane, const float *el,
                  Extents elx, OutputLayout out) {
    const Geometry g{inRow, inPlane, elx.nz, elx.ny, elx.nx};
    if (moment == Moment::variance) {
        if (elx.nx <= 3 || kBlockVarianceWide == kBlockVariance) {
            runWith<Moment::variance, false, kBlockVariance>(in, mask, zeroed, vol, g, el, out);
        } else {
            runWith<Moment::variance, false, kBlockVarianceWide>(in, mask, zeroed, vol, g, el,
                                                                 out);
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
        runWith<Moment::average, true, kBlockAverage>(in, mask, zeroed, vol, g, el, out);
    } else {
        runWith<Moment::average, false, kBlockAverage>(in, mask, zeroed, vol, g, el, out);
    }
}

}  // namespace VELMORA_ISA

#ifdef VELMORA_DISPATCH

namespace {

bool cpuRuns(Isa isa) {
#ifdef VELMORA_X86_TARGETS
    __builtin_cpu_init();
    switch (isa) {
        case Isa::avx512:
            return __builtin_cpu_supports("avx512f");
        case Isa::avx2:
            return __builtin_cpu_supports("avx2");
        default:
            return isa == Isa::baseline;
    }
#else
    return isa == Isa::baseline;
#endif
}

}  // namespace

Isa bestIsa() {
#ifdef VELMORA_FORCE_ISA
    // A test build that always takes one path (CMake option VELMORA_FORCE_ISA).
    return Isa::VELMORA_FORCE_ISA;
#else
    static const Isa best = cpuRuns(Isa::avx512) ? Isa::avx512
                            : cpuRuns(Isa::avx2) ? Isa::avx2
                                                 : Isa::baseline;
    return best;
#endif
}

bool isaRuns(Isa isa) { return isa == Isa::automatic || cpuRuns(isa); }

bool isaFromName(const std::string &name, Isa &isa) {
    static const struct {
        const char *name;
        Isa isa;
    } names[] = {{"auto", Isa::automatic},
                 {"baseline", Isa::baseline},
                 {"avx2", Isa::avx2},
                 {"avx512", Isa::avx512}};
    for (const auto &entry : names) {
        if (name == entry.name) {
            isa = entry.isa;
            return true;
        }
    }
    return false;
}

const char *isaName(Isa isa) {
    switch (isa) {
        case Isa::avx512:
            return "avx512";
        case Isa::avx2:
            return "avx2";
        default:
            return "baseline";
    }
}

bool maskedFilterInto(Moment moment, const float *in, const std::uint8_t *mask, Extents vol,
                      std::int64_t inRow, std::int64_t inPlane, const float *el, Extents elx,
                      OutputLayout out, Isa isa, bool zeroed) {
    const bool z = zeroed && mask;
    return runBuild(
        isa,
        [&] { baseline::movingFilter(moment, in, mask, z, vol, inRow, inPlane, el, elx, out); },
        [&] { avx2::movingFilter(moment, in, mask, z, vol, inRow, inPlane, el, elx, out); },
        [&] { avx512::movingFilter(moment, in, mask, z, vol, inRow, inPlane, el, elx, out); });
}

bool zeroedCopy(const float *in, const std::uint8_t *mask, std::int64_t n, float *out, Isa isa) {
    return runBuild(
        isa, [&] { baseline::zeroOut(in, mask, n, out); }, [&] { avx2::zeroOut(in, mask, n, out); },
        [&] { avx512::zeroOut(in, mask, n, out); });
}

bool movingFilterInto(Moment moment, const float *in, Extents vol, std::int64_t inRow,
                      std::int64_t inPlane, const float *el, Extents elx, OutputLayout out,
                      Isa isa) {
    return maskedFilterInto(moment, in, nullptr, vol, inRow, inPlane, el, elx, out, isa);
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
