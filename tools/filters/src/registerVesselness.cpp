// The threaded module's vesselness entry points, vessel_keep and
// vessel_top: the measures of vesselness.hpp over ranges of voxels, the
// interpreter lock released; and VesselMeasure, a measure's constants by name.

#include "arrayChecks.hpp"
#include "registrations.hpp"
#include "vesselness.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

namespace py = pybind11;

namespace velmora {
namespace {

// vessel_keep: vesselKeep over the n items of `best`, the lock released.
void vesselKeepCall(const VesselMeasure &m, double s2, int place,
                    const std::vector<py::array> &values, const std::vector<py::array> &vectors,
                    py::array best, py::object index, const std::vector<py::array> &direction) {
    const char *f = "vessel_keep";
    // Vectors are counted only when directions are asked for; otherwise their size is compared
    // with itself and whatever was given is ignored. `place` is limited to 0 to 255 because it is
    // narrowed to one byte below.
    if (values.size() != 3 || (direction.size() != 3 && !direction.empty()) ||
        vectors.size() != (direction.empty() ? vectors.size() : 9) || place < 0 || place > 255) {
        throw py::value_error("vessel_keep(): expected 3 value arrays, 9 vector arrays with 3 "
                              "direction arrays (or none), and a place of 0 to 255");
    }
    // The size of `best` sets n, the item count that each other array is then requested with.
    const py::ssize_t n = best.size();
    float *out = itemsData<float>(f, "best", best, n, true);
    const float *vals[3];
    // Entries start as null, so without directions the two loops below run zero times and no
    // indeterminate pointer is passed on.
    const float *vecs[9] = {};
    float *dir[3] = {};
    for (int k = 0; k < 3; ++k) vals[k] = itemsData<float>(f, "values", values[k], n, false);
    for (std::size_t k = 0; k < direction.size(); ++k) {
        dir[k] = itemsData<float>(f, "direction", direction[k], n, true);
    }
    for (std::size_t k = 0; k < (direction.empty() ? 0 : 9); ++k) {
        vecs[k] = itemsData<float>(f, "vectors", vectors[k], n, false);
    }
    // `at` stays null when `index` is None.
    std::uint8_t *at = nullptr;
    if (!index.is_none()) {
        at = itemsData<std::uint8_t>(f, "index", index.cast<py::array>(), n, true);
    }
    // From here on only raw pointers and plain C++ values are used; Python objects must not be
    // touched until the destructor takes the lock back, also when an exception leaves the scope.
    // The arguments keep their references to the arrays meanwhile.
    py::gil_scoped_release unlocked;
    vesselKeep(m, s2, static_cast<std::uint8_t>(place), vals, vecs, n, out, at,
               direction.empty() ? nullptr : dir);
}

// vessel_top: vesselTop over the n items of the inputs, the lock released.
double vesselTopCall(VesselMethod method, bool bright, double s2,
                     const std::vector<py::array> &inputs) {
    const char *f = "vessel_top";
    // The first pass reads the method and the sign alone.
    const VesselMeasure m{method, bright, 1, 1, 1, 1, 0, 0};
    // Frangi's first pass takes six matrix components, the other methods three values. The test
    // below must precede inputs[0], which an empty list would not have.
    const std::size_t count = method == VesselMethod::frangi ? 6 : 3;
    if (inputs.size() != count) {
        throw py::value_error("vessel_top(): expected 6 components (frangi) or 3 values");
    }
    const py::ssize_t n = inputs[0].size();
    // With three inputs the last three entries remain null.
    const float *in[6] = {};
    for (std::size_t k = 0; k < count; ++k) {
        in[k] = itemsData<float>(f, "inputs", inputs[k], n, false);
    }
    // The result is a plain double, so it can be computed and returned unlocked; pybind11 makes
    // the Python float after this function has ended and the lock is held again.
    py::gil_scoped_release unlocked;
    return vesselTop(m, s2, in, n);
}

}  // namespace

void registerVesselness(py::module_ &m) {
    // The fields are read-only to Python, so no other Python thread can change a measure while
    // vessel_keep, which holds it by reference, reads it with the lock released.
    py::class_<VesselMeasure>(m, "VesselMeasure",
                              "A measure of vesselness and its constants, each by its name.")
        .def(py::init([](VesselMethod method, bool bright, double alpha, double beta, double gamma,
                         double tau, double top, double norm) {
                 // The braces fill the struct by position, so this order must match its
                 // declaration: swapping two of the doubles would still compile and mix up the
                 // constants. Python callers are spared this, as each argument is keyword-only.
                 return VesselMeasure{method, bright, alpha, beta, gamma, tau, top, norm};
             }),
             py::kw_only(), py::arg("method"), py::arg("bright"), py::arg("alpha"), py::arg("beta"),
             py::arg("gamma"), py::arg("tau"), py::arg("top"), py::arg("norm"))
        .def_readonly("method", &VesselMeasure::method)
        .def_readonly("bright", &VesselMeasure::bright)
        .def_readonly("alpha", &VesselMeasure::alpha)
        .def_readonly("beta", &VesselMeasure::beta)
        .def_readonly("gamma", &VesselMeasure::gamma)
        .def_readonly("tau", &VesselMeasure::tau)
        .def_readonly("top", &VesselMeasure::top)
        .def_readonly("norm", &VesselMeasure::norm);
    // No argument has a default: a caller without use for them passes None for `index` and empty
    // sequences for `vectors` and `direction`.
    m.def("vessel_keep", &vesselKeepCall, py::arg("measure"), py::arg("s2"), py::arg("place"),
          py::arg("values"), py::arg("vectors"), py::arg("best"), py::arg("index"),
          py::arg("direction"),
          "The measure at one scale from the eigenvalues, kept where it beats `best`.");
    m.def("vessel_top", &vesselTopCall, py::arg("method"), py::arg("bright"), py::arg("s2"),
          py::arg("inputs"),
          "The largest value the first pass of vesselness takes over the inputs.");
}

}  // namespace velmora
