// The threaded module's border_indices: the border rule (border.hpp) as the
// Python layers read it, the source index of each coordinate of an axis.

#include "border.hpp"
#include "registrations.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace py = pybind11;

namespace velmora {
namespace {

// border_indices(start, stop, n, border): the source index of each
// coordinate start to stop - 1 of an axis of n samples extended as `border`
// says (-1 where the constant stands), as an int64 array.
py::array_t<std::int64_t> borderIndicesCall(std::int64_t start, std::int64_t stop, std::int64_t n,
                                            Border border) {
    if (n < 1 || stop < start) {
        throw py::value_error("border_indices(): needs n >= 1 and stop >= start; got start " +
                              std::to_string(start) + ", stop " + std::to_string(stop) + ", n " +
                              std::to_string(n));
    }
    py::array_t<std::int64_t> indices(static_cast<py::ssize_t>(stop - start));
    std::int64_t *out = indices.mutable_data();
    for (std::int64_t c = start; c < stop; ++c) out[c - start] = borderSource(c, n, border);
    return indices;
}

}  // namespace

void registerBorder(py::module_ &m) {
    m.def("border_indices", &borderIndicesCall, py::arg("start"), py::arg("stop"), py::arg("n"),
          py::arg("border"),
          "Source indices of coordinates start to stop - 1 of an axis of n samples extended as "
          "`border` says; -1 where the constant stands.");
}

}  // namespace velmora
