// The threaded module's eigen-decomposition, symmetric_eigen: the
// eigenvalues (and eigenvectors) of the symmetric 3x3 matrix at every voxel,
// a team of threads over runs of voxels.

#include "arrayChecks.hpp"
#include "callOptions.hpp"
#include "registrations.hpp"
#include "teamCall.hpp"
#include "velmora.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;

namespace velmora {
namespace {

// Voxels per work item of the eigen-decomposition: some milliseconds each.
constexpr std::int64_t kEigenChunk = 16384;

// symmetric_eigen(inputs, values, vectors, threads, isa): the nine components
// (hzz, hzy, ..., hxx) of equal size in, the three eigenvalues and (unless
// `vectors` is empty) the nine eigenvector components (valAz, ..., valCx)
// out, all float32 and dense, on the instruction-set path `isa`; a vector
// component given as None is computed but not stored.
void symmetricEigenCall(const std::vector<py::array> &inputs, const std::vector<py::array> &values,
                        const std::vector<py::object> &vectorArgs, int threads,
                        const std::string &isa) {
    const char *f = "symmetric_eigen";
    // The vector components asked for; None in their place: not stored.
    std::vector<py::array> vectors;
    std::vector<bool> stored;
    for (const py::object &v : vectorArgs) {
        stored.push_back(!v.is_none());
        if (v.is_none()) continue;
        if (!py::isinstance<py::array>(v)) {
            throw py::type_error(
                "symmetric_eigen(): a vector array must be a numpy.ndarray or None; got " +
                std::string(py::str(py::type::of(v))));
        }
        vectors.push_back(py::reinterpret_borrow<py::array>(v));
    }
    if (inputs.size() != 9 || values.size() != 3 ||
        (vectorArgs.size() != 9 && !vectorArgs.empty()) ||
        (!vectorArgs.empty() && vectors.empty())) {
        throw py::value_error(
            "symmetric_eigen(): expected 9 inputs, 3 value arrays and 9 or 0 vector arrays; got " +
            std::to_string(inputs.size()) + ", " + std::to_string(values.size()) + " and " +
            std::to_string(vectorArgs.size()) + " (of which at least one array)");
    }
    requireThreads(f, threads);
    const Isa path = isaNamed(f, isa);
    const py::ssize_t n = inputs[0].size();
    const float *in[9];
    float *out[12];
    for (std::size_t k = 0; k < 9; ++k) {
        denseChecked(f, "input " + std::to_string(k), inputs[k], py::dtype::of<float>(), false);
        in[k] = static_cast<const float *>(inputs[k].data());
    }
    std::vector<py::array> outputs(values);
    outputs.insert(outputs.end(), vectors.begin(), vectors.end());
    // Where each output goes among the 12 (a component not stored: null).
    std::vector<std::size_t> slot = {0, 1, 2};
    for (std::size_t k = 0; k < stored.size(); ++k) {
        if (stored[k]) slot.push_back(3 + k);
    }
    std::fill(out, out + 12, nullptr);
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        const std::string name = "output " + std::to_string(slot[k]);
        denseChecked(f, name, outputs[k], py::dtype::of<float>(), true);
        out[slot[k]] = static_cast<float *>(const_cast<void *>(outputs[k].data()));
        for (const auto &a : inputs) {
            if (shareMemory(outputs[k], a) && outputs[k].data() != a.data()) {
                throw py::value_error(
                    "symmetric_eigen(): " + name +
                    " must be an input itself or share no memory with the inputs");
            }
        }
    }
    for (const auto &a : inputs) {
        if (a.size() != n) throw py::value_error("symmetric_eigen(): inputs differ in size");
    }
    for (const auto &a : outputs) {
        if (a.size() != n) throw py::value_error("symmetric_eigen(): outputs differ in size");
    }
    const bool withVectors = !vectorArgs.empty();
    const std::int64_t items = (n + kEigenChunk - 1) / kEigenChunk;
    runTeam(threads, items, [=](std::int64_t item, int, const std::atomic<bool> &) {
        const std::int64_t start = item * kEigenChunk;
        const auto count =
            static_cast<std::uint64_t>(std::min<std::int64_t>(kEigenChunk, n - start));
        const float *inAt[9];
        float *outAt[12];
        for (int k = 0; k < 9; ++k) inAt[k] = in[k] + start;
        for (int k = 0; k < (withVectors ? 12 : 3); ++k) {
            outAt[k] = out[k] ? out[k] + start : nullptr;
        }
        if (withVectors) {
            hessianEigen(inAt, outAt, count, path);
        } else {
            hessianEigenValues(inAt, outAt, count, path);
        }
    });
}

}  // namespace

void registerEigen(py::module_ &m) {
    m.def("symmetric_eigen", &symmetricEigenCall, py::arg("inputs"), py::arg("values"),
          py::arg("vectors"), py::arg("threads"), py::arg("isa") = "auto",
          "Eigenvalues (and eigenvectors) of the symmetric 3x3 matrix at every voxel; a vector "
          "component given as None is not stored.");
}

}  // namespace velmora
