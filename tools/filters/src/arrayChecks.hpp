// The checks the binding files make of NumPy arrays before a kernel sees
// them (dtype, layout, writability, size), the one rule for arrays that
// share memory, and the text that shows an array's shape in their messages.
// A refusal names the function and the argument and says what it expected
// and what it got: TypeError for a dtype, ValueError for the rest.
#pragma once

#include "velmora.hpp"

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora {

// An array's shape as Python prints a tuple: "(4, 5)", "(7,)".
std::string shapeText(const pybind11::array &a);

// The bytes some elements cover, from the lowest address: [first, first + size).
struct Span {
    const char *first;
    std::size_t size;
};

// The bytes of the n floats from `data` (empty for n <= 0).
Span spanOf(const float *data, std::int64_t n);

// Whether two spans share a byte (an empty span shares none): the overlap
// rule of every binding file.
bool overlap(Span a, Span b);

// Whether two arrays share a byte by that rule, each covering the bytes from
// its lowest to its highest element by its strides (so that a view with gaps
// or negative strides is covered whole; an array of no elements covers none).
bool shareMemory(const pybind11::array &a, const pybind11::array &b);

// Refuses `a` (named `what` in messages of `function`) unless it has dtype
// `dtype` (in native byte order), is C-contiguous and, when `output`, writable.
void denseChecked(const char *function, const std::string &what, const pybind11::array &a,
                  const pybind11::dtype &dtype, bool output);

// The data of `a`, an array of T as denseChecked checks it, of at least n
// elements.
template <class T>
T *itemsData(const char *function, const std::string &what, const pybind11::array &a,
             pybind11::ssize_t n, bool output) {
    denseChecked(function, what, a, pybind11::dtype::of<T>(), output);
    if (a.size() < n) {
        throw pybind11::value_error(std::string(function) + "(): " + what + " must hold at least " +
                                    std::to_string(n) + " elements; got " +
                                    std::to_string(a.size()));
    }
    return static_cast<T *>(const_cast<void *>(a.data()));
}

// The row and plane strides of `a`, a float32 3-D array whose rows are dense
// and whose strides are whole floats (writable when `output`); a view such
// as a box cut from a larger volume passes.
Strides rowsChecked(const char *function, const std::string &what, const pybind11::array &a,
                    bool output);

// The radius r of `weights`, 2r + 1 float64 weights in a contiguous 1-D
// array.
std::int64_t weightsChecked(const char *function, const std::string &what,
                            const pybind11::array &weights);

}  // namespace velmora
