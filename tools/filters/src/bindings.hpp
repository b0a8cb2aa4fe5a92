// Helpers shared by the binding files (velmora.cpp, parallelModule.cpp): text for
// error messages about NumPy arrays, and the test for shared memory.
#pragma once

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora {

// An array's shape as Python prints a tuple: "(4, 5)", "(7,)".
inline std::string shapeText(const pybind11::array &a) {
    std::string s = "(";
    for (pybind11::ssize_t d = 0; d < a.ndim(); ++d) {
        if (d) s += ", ";
        s += std::to_string(a.shape(d));
    }
    return s + (a.ndim() == 1 ? ",)" : ")");
}

// Whether the byte ranges [a, a + na) and [b, b + nb) share a byte (empty
// ranges share none).
inline bool bytesOverlap(const void *a, std::size_t na, const void *b, std::size_t nb) {
    const auto a0 = reinterpret_cast<std::uintptr_t>(a), b0 = reinterpret_cast<std::uintptr_t>(b);
    return na > 0 && nb > 0 && a0 < b0 + nb && b0 < a0 + na;
}

}  // namespace velmora
