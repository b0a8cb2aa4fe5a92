// The array kernels of the masked moving filters: samples copied with those
// outside the mask zeroed, and counts of the mask's cells that are in, in
// 8- or 16-bit lanes. Plain C++ over raw pointers, one build per instruction set
// like the filters; each returns false, writing nothing, when `isa` is not
// compiled in or the CPU cannot run it.
#pragma once

#include "velmora.hpp"

#include <cstdint>

namespace velmora {

// out[i] = in[i] where mask[i] is 1, else +0, for i < n (`mask` bytes 0 or
// 1; `out` may be `in`, else must not overlap it).
bool zeroedCopy(const float *in, const std::uint8_t *mask, std::int64_t n, float *out, Isa isa);

// Counts in lanes of T, 8 or 16 bits (std::uint8_t or std::uint16_t), each
// sum modulo 2**bits:
// For each of `rows` rows r: out[r * n + x] = mask[r * maskRow + x + a] +
// ... + mask[r * maskRow + x + b] for x < n (0 <= a <= b, bytes 0 or 1): the
// cells that are in of the run [x + a, x + b] of the row.
bool runCounts(const std::uint8_t *mask, std::int64_t maskRow, std::int64_t rows, std::int64_t n,
               std::int64_t a, std::int64_t b, std::uint8_t *out, Isa isa);
bool runCounts(const std::uint8_t *mask, std::int64_t maskRow, std::int64_t rows, std::int64_t n,
               std::int64_t a, std::int64_t b, std::uint16_t *out, Isa isa);

// out[i] = terms[0][i] + ... + terms[t - 1][i] for i < n (t >= 1); `out`
// may be terms[0].
bool sumCounts(const std::uint8_t *const *terms, std::int64_t t, std::int64_t n, std::uint8_t *out,
               Isa isa);
bool sumCounts(const std::uint16_t *const *terms, std::int64_t t, std::int64_t n,
               std::uint16_t *out, Isa isa);

// The same sum, as floats (exact).
bool sumCountsAsFloats(const std::uint8_t *const *terms, std::int64_t t, std::int64_t n, float *out,
                       Isa isa);
bool sumCountsAsFloats(const std::uint16_t *const *terms, std::int64_t t, std::int64_t n,
                       float *out, Isa isa);

}  // namespace velmora
