/*
 * Turns a NumPy array that a kernel could not take into a Python exception, and tells whether two
 * arrays touch the same memory. The public checks test the dtype first, then the layout, then
 * writability where they are asked for it, so a caller hears of the first mismatch alone. The
 * memory test reduces each array to one byte range and compares the two ranges.
 */
#include "arrayChecks.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace velmora {
namespace {

std::string named(const char *function, const std::string &what) {
    return std::string(function) + "(): " + what;
}

// A dtype as messages name it: "float32 in native byte order", "bool".
std::string dtypeText(const py::dtype &dtype) {
    const std::string name = py::str(static_cast<const py::object &>(dtype));
    // Single-byte types such as bool have no byte order, so the suffix would mean nothing for
    // them.
    return dtype.itemsize() > 1 ? name + " in native byte order" : name;
}

void dtypeChecked(const char *function, const std::string &what, const py::array &a,
                  const py::dtype &dtype) {
    // The comparison covers byte order too: a byte-swapped float32 array is refused although its
    // kind and size match.
    if (!a.dtype().equal(dtype)) {
        throw py::type_error(named(function, what) + " must have dtype " + dtypeText(dtype) +
                             "; got " + std::string(py::str(a.dtype())));
    }
}

void writableChecked(const char *function, const std::string &what, const py::array &a,
                     bool output) {
    if (output && !a.writeable()) {
        throw py::value_error(named(function, what) + " must be writable");
    }
}

// The bytes an array covers, as shareMemory takes them.
Span spanOf(const py::array &a) {
    const char *p = static_cast<const char *>(a.data());
    // Without this return, an extent of 0 would give a reach of -1 stride below and a range for an
    // array that has no elements.
    if (a.size() == 0) return {p, 0};
    std::ptrdiff_t low = 0, high = 0;
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        // Signed distance in bytes from the first to the last index of this axis. Shape (3, 4)
        // with strides (-16, 4) gives -32, added to low, and 12, added to high; the span then
        // starts 32 bytes before p and holds 12 + 32 + 4 = 48 bytes.
        const std::ptrdiff_t reach = (a.shape(d) - 1) * a.strides(d);
        (reach < 0 ? low : high) += reach;
    }
    // The reaches end at the start of the highest element, so its own size is added.
    return {p + low, static_cast<std::size_t>(high - low) + static_cast<std::size_t>(a.itemsize())};
}

}  // namespace

std::string shapeText(const py::array &a) {
    std::string s = "(";
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        if (d) s += ", ";
        s += std::to_string(a.shape(d));
    }
    return s + (a.ndim() == 1 ? ",)" : ")");
}

Span spanOf(const float *data, std::int64_t n) {
    // The size is computed for positive n alone, since a negative n cast to size_t would become
    // huge.
    return {reinterpret_cast<const char *>(data),
            n > 0 ? sizeof(float) * static_cast<std::size_t>(n) : 0};
}

bool overlap(Span a, Span b) {
    // Compared as integers because ordering pointers into unrelated arrays is unspecified in C++.
    const auto a0 = reinterpret_cast<std::uintptr_t>(a.first);
    const auto b0 = reinterpret_cast<std::uintptr_t>(b.first);
    return a.size > 0 && b.size > 0 && a0 < b0 + b.size && b0 < a0 + a.size;
}

// Errs towards true: x[::2] and x[1::2] have no element in common, yet their ranges interleave and
// count as shared.
bool shareMemory(const py::array &a, const py::array &b) { return overlap(spanOf(a), spanOf(b)); }

void denseChecked(const char *function, const std::string &what, const py::array &a,
                  const py::dtype &dtype, bool output) {
    dtypeChecked(function, what, a, dtype);
    if (!(a.flags() & py::array::c_style)) {
        throw py::value_error(named(function, what) +
                              " must be C-contiguous; got a strided array of shape " +
                              shapeText(a));
    }
    writableChecked(function, what, a, output);
}

Strides rowsChecked(const char *function, const std::string &what, const py::array &a,
                    bool output) {
    dtypeChecked(function, what, a, py::dtype::of<float>());
    const std::string name = named(function, what);
    if (a.ndim() != 3) throw py::value_error(name + " must be 3-D; got shape " + shapeText(a));
    const auto f = static_cast<py::ssize_t>(sizeof(float));
    // The stride of a one-column row is never stepped along, so it may be anything; the other two
    // are divided below and must leave no remainder whatever their extent.
    if ((a.shape(2) > 1 && a.strides(2) != f) || a.strides(0) % f || a.strides(1) % f) {
        throw py::value_error(name +
                              " must have dense rows and strides of whole floats; got strides (" +
                              std::to_string(a.strides(0)) + ", " + std::to_string(a.strides(1)) +
                              ", " + std::to_string(a.strides(2)) + ")");
    }
    writableChecked(function, what, a, output);
    // Bytes to floats: strides of 80 and 20 bytes become 20 and 5. Negative strides keep their
    // sign.
    return Strides{a.strides(0) / f, a.strides(1) / f};
}

std::int64_t weightsChecked(const char *function, const std::string &what,
                            const py::array &weights) {
    dtypeChecked(function, what, weights, py::dtype::of<double>());
    // The rank is tested first, so shape(0) is read from a 1-D array. The parity test also refuses
    // an empty array, as 0 is even.
    if (weights.ndim() != 1 || !(weights.flags() & py::array::c_style) ||
        weights.shape(0) % 2 == 0) {
        throw py::value_error(named(function, what) +
                              " must be a contiguous 1-D float64 array of odd length; got dtype " +
                              std::string(py::str(weights.dtype())) + " and shape " +
                              shapeText(weights));
    }
    return weights.shape(0) / 2;
}

}  // namespace velmora
