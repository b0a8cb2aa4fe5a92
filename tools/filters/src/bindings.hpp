// Helpers shared by the binding files (velmora.cpp, parallel.cpp): text for
// error messages about NumPy arrays.
#pragma once

#include <pybind11/numpy.h>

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

}  // namespace velmora
