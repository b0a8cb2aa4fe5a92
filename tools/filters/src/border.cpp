/*
 * Maps coordinates that may lie outside a volume to the samples that stand in for them:
 * borderSource settles one coordinate on one axis, and the other functions apply it to runs of
 * columns or to a row, passing on its -1.
 */
#include "border.hpp"

#include <algorithm>
#include <cstddef>

namespace velmora {

std::int64_t borderSource(std::int64_t c, std::int64_t n, Border border) {
    if (c >= 0 && c < n) return c;
    // The % operator keeps the dividend's sign, hence the second step: mod(-1, 6) is 5.
    const auto mod = [](std::int64_t a, std::int64_t m) { return ((a % m) + m) % m; };
    switch (border) {
        case Border::reflect: {
            // For n = 3 and c = -1, m is 5 and the source 6 - 1 - 5 = 0.
            const std::int64_t m = mod(c, 2 * n);
            return m < n ? m : 2 * n - 1 - m;
        }
        case Border::mirror: {
            // The period 2n - 2 would be 0 here, a division by zero.
            if (n == 1) return 0;
            const std::int64_t m = mod(c, 2 * n - 2);
            return m < n ? m : 2 * n - 2 - m;
        }
        case Border::nearest:
            return c < 0 ? 0 : n - 1;
        case Border::wrap:
            return mod(c, n);
        default:
            return -1;
    }
}

std::vector<std::int64_t> sourceColumns(std::int64_t c0, std::int64_t n, std::int64_t length,
                                        Border border) {
    std::vector<std::int64_t> sources(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) sources[i] = borderSource(c0 + i, length, border);
    return sources;
}

Columns columnsOf(std::int64_t c0, std::int64_t n, std::int64_t length, Border border) {
    const std::int64_t inLo = std::clamp<std::int64_t>(-c0, 0, n);
    // Bounded below by inLo, so a run wholly outside gives an empty range.
    const std::int64_t inHi = std::clamp<std::int64_t>(length - c0, inLo, n);
    return {sourceColumns(c0, n, length, border), inLo, inHi};
}

std::int64_t sourceRow(std::int64_t z, std::int64_t y, Extents vol, Border border) {
    const std::int64_t zs = borderSource(z, vol.nz, border);
    const std::int64_t ys = zs < 0 ? -1 : borderSource(y, vol.ny, border);
    return ys < 0 ? -1 : (zs * vol.ny + ys) * vol.nx;
}

}  // namespace velmora
