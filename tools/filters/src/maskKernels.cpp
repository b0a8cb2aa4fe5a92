// The masked moving filters' array kernels (maskKernels.hpp): integer
// arithmetic and exact conversions, lane by lane, so every build gives the
// same results. Bytes and counts are widened with the instruction set's own
// widening loads and unpacks (GCC's generic vector conversions move them
// through general registers one by one).
//
// This file is compiled once per instruction set, with VELMORA_ISA naming the
// namespace of that build; the baseline build also holds the dispatchers.

#include "isaBuilds.hpp"
#include "maskKernels.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#ifndef VELMORA_ISA
#error "VELMORA_ISA must name the instruction-set build (baseline, avx2, avx512)"
#endif

namespace velmora {
namespace VELMORA_ISA {
namespace {

// The vectors of this build, for counts of type T (8 or 16 bits): Lanes<T>
// has `count` lanes per vector, their sum (modulo 2**bits), the mask bytes
// from p as counts, and a vector stored as `count` floats.
template <class T>
struct Lanes;
#if defined(__AVX2__)
// A build with AVX-512 enabled defines __AVX2__ too, so it takes this branch and works in 256-bit
// vectors.
constexpr int kFloats = 8;
typedef __m256i Vec;
// Unaligned, since the kernels load from any byte offset: a run's successive loads start one mask
// byte apart.
inline Vec vload(const void *p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); }
inline void vstore(void *p, Vec v) { _mm256_storeu_si256(static_cast<__m256i *>(p), v); }
inline void store8(float *p, __m128i counts) {  // the 8 counts of 16 bits in `counts`
    // Zero extension keeps counts of 32768 and more positive in the signed conversion, and
    // anything up to 65535 is below 2**24, hence exact as a float.
    _mm256_storeu_ps(p, _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(counts)));
}
template <>
struct Lanes<std::uint8_t> {
    static constexpr int count = 32;
    static Vec add(Vec a, Vec b) { return _mm256_add_epi8(a, b); }
    static Vec fromBytes(const std::uint8_t *p) { return vload(p); }
    // The unpacks interleave within each 128-bit half, so the halves are taken apart first;
    // unpacking the whole vector would store lanes 0-7, 16-23, 8-15, 24-31. This way lanes 0-15 go
    // to p and lanes 16-31 to p + 16.
    static void storeFloats(float *p, Vec v) {
        for (int half = 0; half < 2; ++half) {
            const __m128i h = half ? _mm256_extracti128_si256(v, 1) : _mm256_castsi256_si128(v);
            const __m128i zero = _mm_setzero_si128();
            store8(p + 16 * half, _mm_unpacklo_epi8(h, zero));
            store8(p + 16 * half + 8, _mm_unpackhi_epi8(h, zero));
        }
    }
};
template <>
struct Lanes<std::uint16_t> {
    static constexpr int count = 16;
    static Vec add(Vec a, Vec b) { return _mm256_add_epi16(a, b); }
    static Vec fromBytes(const std::uint8_t *p) {
        // Loads 16 bytes, one per lane, so the last vector of a row reads no byte beyond those it
        // counts.
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    }
    static void storeFloats(float *p, Vec v) {
        store8(p, _mm256_castsi256_si128(v));
        store8(p + 8, _mm256_extracti128_si256(v, 1));
    }
};
// kFloats samples from `in`, those whose mask byte is 0 as +0.
inline Vec zeroedAt(const float *in, const std::uint8_t *mask) {
    // Takes 8 mask bytes, as many as there are floats, each widened to a 32-bit 0 or 1.
    const Vec one = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(mask)));
    // 0 - 1 is all ones and keeps the sample's bits; 0 - 0 is zero and gives +0 even for a
    // negative or NaN sample. This needs mask bytes of exactly 0 or 1: a 2 would give 0xFFFFFFFE
    // and clear only the lowest bit.
    return _mm256_and_si256(vload(in), _mm256_sub_epi32(_mm256_setzero_si256(), one));
}
#elif defined(__SSE2__)
constexpr int kFloats = 4;
typedef __m128i Vec;
inline Vec vload(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
inline void vstore(void *p, Vec v) { _mm_storeu_si128(static_cast<__m128i *>(p), v); }
inline void store8(float *p, __m128i counts) {  // the 8 counts of 16 bits in `counts`
    const __m128i zero = _mm_setzero_si128();
    // SSE2 has no widening conversion, so zeros are interleaved as the high halves: the low four
    // counts go to p, the high four to p + 4.
    _mm_storeu_ps(p, _mm_cvtepi32_ps(_mm_unpacklo_epi16(counts, zero)));
    _mm_storeu_ps(p + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(counts, zero)));
}
template <>
struct Lanes<std::uint8_t> {
    static constexpr int count = 16;
    static Vec add(Vec a, Vec b) { return _mm_add_epi8(a, b); }
    static Vec fromBytes(const std::uint8_t *p) { return vload(p); }
    // With a single 128-bit register the two unpacks already yield lanes 0-7 and 8-15 in order.
    static void storeFloats(float *p, Vec v) {
        const __m128i zero = _mm_setzero_si128();
        store8(p, _mm_unpacklo_epi8(v, zero));
        store8(p + 8, _mm_unpackhi_epi8(v, zero));
    }
};
template <>
struct Lanes<std::uint16_t> {
    static constexpr int count = 8;
    static Vec add(Vec a, Vec b) { return _mm_add_epi16(a, b); }
    static Vec fromBytes(const std::uint8_t *p) {
        // Reads 8 bytes only, one per 16-bit lane.
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                                 _mm_setzero_si128());
    }
    static void storeFloats(float *p, Vec v) { store8(p, v); }
};
inline Vec zeroedAt(const float *in, const std::uint8_t *mask) {
    std::int32_t four;
    // Copies exactly four mask bytes, with no demand on their alignment.
    std::memcpy(&four, mask, sizeof four);
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero), zero);
    // As in the wider build, 0 - 1 gives a mask of all ones and 0 - 0 one of zeros.
    return _mm_and_si128(vload(in), _mm_sub_epi32(zero, one));
}
#else
// No vectors: the scalar loops do all.
constexpr int kFloats = 0;
template <class T>
struct Lanes {
    static constexpr int count = 0;
};
#endif

#if defined(__SSE2__)
// The sum of the t terms from i on.
template <class T>
inline Vec termsAt(const T *const *terms, std::int64_t t, std::int64_t i) {
    // The sum starts from the first term, not from zero, so t must be at least 1. Every term is
    // loaded before the caller stores at i, which is what lets the output be terms[0].
    Vec sum = vload(terms[0] + i);
    for (std::int64_t k = 1; k < t; ++k) sum = Lanes<T>::add(sum, vload(terms[k] + i));
    return sum;
}
#endif

// The scalar counterpart of termsAt, for the cells after the last whole vector. The cast wraps
// each step as the vector add does: for bytes, 200 + 100 gives 44 in both.
template <class T>
inline T termAt(const T *const *terms, std::int64_t t, std::int64_t i) {
    T sum = terms[0][i];
    for (std::int64_t k = 1; k < t; ++k) sum = static_cast<T>(sum + terms[k][i]);
    return sum;
}

// The end of the whole vectors of `lanes` below n (0 when there are none).
inline std::int64_t vectorsEnd(std::int64_t n, int lanes) {
    // For n = 70 and 32 lanes this is 70 - 6 = 64, leaving cells 64 to 69 to the scalar loop; for
    // n = 20 it is 0. Testing lanes first keeps the remainder from dividing by 0.
    return lanes > 0 && n >= lanes ? n - n % lanes : 0;
}

// Adds up b - a + 1 copies of the mask row, each shifted by one more cell, so the work grows with
// the run's length. A row 1 1 0 1 with a = 0, b = 1 and n = 3 gives 2 1 1. Each mask row must have
// n + b readable bytes.
template <class T>
void runCountsOf(const std::uint8_t *mask, std::int64_t maskRow, std::int64_t rows, std::int64_t n,
                 std::int64_t a, std::int64_t b, T *out) {
    // Input rows are maskRow bytes apart, while output rows are packed n apart.
    for (std::int64_t r = 0; r < rows; ++r, mask += maskRow, out += n) {
        std::int64_t x = 0;
#if defined(__SSE2__)
        using L = Lanes<T>;
        // The furthest load ends at byte end - 1 + b, within the n + b bytes of the row.
        for (const std::int64_t end = vectorsEnd(n, L::count); x < end; x += L::count) {
            Vec sum = L::fromBytes(mask + x + a);
            for (std::int64_t i = a + 1; i <= b; ++i) sum = L::add(sum, L::fromBytes(mask + x + i));
            vstore(out + x, sum);
        }
#endif
        for (; x < n; ++x) {
            T sum = 0;
            for (std::int64_t i = a; i <= b; ++i) sum = static_cast<T>(sum + mask[x + i]);
            out[x] = sum;
        }
    }
}

// Cell i of the output depends on cell i of the terms alone, so overwriting terms[0] on the way
// spoils no later sum.
template <class T>
void sumCountsOf(const T *const *terms, std::int64_t t, std::int64_t n, T *out) {
    std::int64_t i = 0;
#if defined(__SSE2__)
    for (const std::int64_t end = vectorsEnd(n, Lanes<T>::count); i < end; i += Lanes<T>::count) {
        vstore(out + i, termsAt(terms, t, i));
    }
#endif
    for (; i < n; ++i) out[i] = termAt(terms, t, i);
}

// The sum is made in T and converted afterwards, so it wraps before it becomes a float: 256 ones
// in bytes would give 0. The caller must choose T to hold the largest sum; maskedPlanes takes
// bytes only for elements of at most 255 ones.
template <class T>
void sumCountsAsFloatsOf(const T *const *terms, std::int64_t t, std::int64_t n, float *out) {
    std::int64_t i = 0;
#if defined(__SSE2__)
    for (const std::int64_t end = vectorsEnd(n, Lanes<T>::count); i < end; i += Lanes<T>::count) {
        Lanes<T>::storeFloats(out + i, termsAt(terms, t, i));
    }
#endif
    for (; i < n; ++i) out[i] = static_cast<float>(termAt(terms, t, i));
}

}  // namespace

// Each step loads its samples before it stores them at the same index, so `out` may be `in`, but a
// shifted overlap would read samples already overwritten.
void zeroOut(const float *in, const std::uint8_t *mask, std::int64_t n, float *out) {
    std::int64_t i = 0;
#if defined(__SSE2__)
    for (const std::int64_t end = vectorsEnd(n, kFloats); i < end; i += kFloats) {
        vstore(out + i, zeroedAt(in + i, mask + i));
    }
#endif
    for (; i < n; ++i) {
        // The sample's bits and'ed with all ones (in) or zero (out).
        std::uint32_t bits;
        // Moving the bits through an integer keeps a sample that is in exactly as it was, -0 and
        // NaN payloads included.
        std::memcpy(&bits, in + i, sizeof bits);
        bits &= 0u - mask[i];
        std::memcpy(out + i, &bits, sizeof bits);
    }
}

// Gives the templates above plain names in this build's namespace, matching the declarations in
// isaBuilds.hpp. The two expansions overload each other on the pointer types of T.
#define VELMORA_COUNT_BODIES(T)                                                                 \
    void runCounts(const std::uint8_t *mask, std::int64_t maskRow, std::int64_t rows,           \
                   std::int64_t n, std::int64_t a, std::int64_t b, T *out) {                    \
        runCountsOf(mask, maskRow, rows, n, a, b, out);                                         \
    }                                                                                           \
    void sumCounts(const T *const *terms, std::int64_t t, std::int64_t n, T *out) {             \
        sumCountsOf(terms, t, n, out);                                                          \
    }                                                                                           \
    void sumCountsAsFloats(const T *const *terms, std::int64_t t, std::int64_t n, float *out) { \
        sumCountsAsFloatsOf(terms, t, n, out);                                                  \
    }
VELMORA_COUNT_BODIES(std::uint8_t)
VELMORA_COUNT_BODIES(std::uint16_t)
#undef VELMORA_COUNT_BODIES

}  // namespace VELMORA_ISA

#ifdef VELMORA_DISPATCH

// VELMORA_DISPATCH must be set for one compilation only, since these definitions lie in velmora
// itself and a second set would clash at link time. It belongs to the baseline because this code
// runs before the CPU is checked. The lambdas may capture by reference, as runBuild calls the
// chosen one before it returns.
bool zeroedCopy(const float *in, const std::uint8_t *mask, std::int64_t n, float *out, Isa isa) {
    return runBuild(
        isa, [&] { baseline::zeroOut(in, mask, n, out); }, [&] { avx2::zeroOut(in, mask, n, out); },
        [&] { avx512::zeroOut(in, mask, n, out); });
}

// The trailing `isa` and the outer namespace tell these from the builds' functions of the same
// names. The CPU check is made once per call, not per row or vector, so callers gain by passing
// many cells at a time.
#define VELMORA_COUNT_DISPATCH(T)                                                             \
    bool runCounts(const std::uint8_t *mask, std::int64_t maskRow, std::int64_t rows,         \
                   std::int64_t n, std::int64_t a, std::int64_t b, T *out, Isa isa) {         \
        return runBuild(                                                                      \
            isa, [&] { baseline::runCounts(mask, maskRow, rows, n, a, b, out); },             \
            [&] { avx2::runCounts(mask, maskRow, rows, n, a, b, out); },                      \
            [&] { avx512::runCounts(mask, maskRow, rows, n, a, b, out); });                   \
    }                                                                                         \
    bool sumCounts(const T *const *terms, std::int64_t t, std::int64_t n, T *out, Isa isa) {  \
        return runBuild(                                                                      \
            isa, [&] { baseline::sumCounts(terms, t, n, out); },                              \
            [&] { avx2::sumCounts(terms, t, n, out); },                                       \
            [&] { avx512::sumCounts(terms, t, n, out); });                                    \
    }                                                                                         \
    bool sumCountsAsFloats(const T *const *terms, std::int64_t t, std::int64_t n, float *out, \
                           Isa isa) {                                                         \
        return runBuild(                                                                      \
            isa, [&] { baseline::sumCountsAsFloats(terms, t, n, out); },                      \
            [&] { avx2::sumCountsAsFloats(terms, t, n, out); },                               \
            [&] { avx512::sumCountsAsFloats(terms, t, n, out); });                            \
    }
VELMORA_COUNT_DISPATCH(std::uint8_t)
VELMORA_COUNT_DISPATCH(std::uint16_t)
#undef VELMORA_COUNT_DISPATCH

#endif  // VELMORA_DISPATCH

}  // namespace velmora
