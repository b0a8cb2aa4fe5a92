// The threaded module's correlations, correlate1d and correlate_yx: the 1-D
// correlation of every line along an axis (and the y then x passes as one),
// the lines extended by the border rule, a batch of arrays of one shape run
// by one team of threads.

#include "arrayChecks.hpp"
#include "border.hpp"
#include "callOptions.hpp"
#include "registrations.hpp"
#include "scratch.hpp"
#include "teamCall.hpp"
#include "velmora.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace velmora {
namespace {

// The checks every correlation makes of its input, output and borders:
// the strides of both arrays.
std::pair<Strides, Strides> correlationChecked(const char *function, const py::array &input,
                                               const py::array &output,
                                               std::initializer_list<Border> borders, int axis = -1,
                                               std::int64_t first = 0) {
    const Strides is = rowsChecked(function, "input", input, false);
    const Strides os = rowsChecked(function, "output", output, true);
    for (int d = 0; d < 3; ++d) {
        if (d == axis) {
            // Outputs first to first + m - 1 of each line along the axis.
            if (first < 0 || first + output.shape(d) > input.shape(d)) {
                throw py::value_error(std::string(function) + "(): first (" +
                                      std::to_string(first) + ") plus the output's extent " +
                                      std::to_string(output.shape(d)) + " along axis " +
                                      std::to_string(d) + " must lie within the input's " +
                                      std::to_string(input.shape(d)));
            }
        } else if (input.shape(d) != output.shape(d)) {
            throw py::value_error(std::string(function) +
                                  "(): output must have the input's shape " + shapeText(input) +
                                  "; got " + shapeText(output));
        }
    }
    for (const Border b : borders) {
        if (b == Border::keep || b == Border::interior) {
            throw py::value_error(
                std::string(function) +
                "(): border must extend the lines (reflect, mirror, nearest, wrap or constant)");
        }
    }
    const bool same = input.data() == output.data() && is.plane == os.plane && is.row == os.row;
    if (!same && shareMemory(input, output)) {
        throw py::value_error(std::string(function) +
                              "(): output must be the input itself or share no memory with it");
    }
    return {is, os};
}

// The border table of an axis of n samples for radius r (correlate1d's
// `source`).
std::vector<std::int64_t> sourceTable(std::int64_t n, std::int64_t r, Border border) {
    std::vector<std::int64_t> source(static_cast<std::size_t>(n + 2 * r));
    for (std::int64_t k = 0; k < n + 2 * r; ++k) {
        source[static_cast<std::size_t>(k)] = borderSource(k - r, n, border);
    }
    return source;
}

// The arrays of a correlation's `input`, `output` or `factor` argument: the
// array itself, or each array of a list (a batch run by one team).
std::vector<py::array> arraysOf(const char *function, const char *what, const py::object &arg) {
    std::vector<py::array> arrays;
    const auto add = [&](const py::handle item) {
        if (!py::isinstance<py::array>(item)) {
            throw py::type_error(std::string(function) + "(): " + what +
                                 " must be a numpy.ndarray or a list of them; got " +
                                 std::string(py::str(py::type::of(item))));
        }
        arrays.push_back(py::reinterpret_borrow<py::array>(item));
    };
    if (py::isinstance<py::list>(arg) || py::isinstance<py::tuple>(arg)) {
        for (const py::handle item : arg) add(item);
    } else {
        add(arg);
    }
    return arrays;
}

// The batch's arrays, k-th input with k-th output (and factor): as many of
// each, all of the first input's shape and strides (and the first output's),
// and no output sharing memory with another entry's arrays, since the team
// runs every entry at once.
void batchChecked(const char *function, const std::vector<py::array> &inputs,
                  const std::vector<py::array> &outputs, const std::vector<py::array> &factors) {
    const std::string f(function);
    if (inputs.empty() || outputs.size() != inputs.size() ||
        (!factors.empty() && factors.size() != inputs.size())) {
        throw py::value_error(
            f + "(): input, output (and factor) must be arrays, or lists of as many arrays; got " +
            std::to_string(inputs.size()) + " inputs and " + std::to_string(outputs.size()) +
            " outputs" +
            (factors.empty() ? std::string()
                             : " and " + std::to_string(factors.size()) + " factors"));
    }
    const auto sameLayout = [](const py::array &a, const py::array &b) {
        if (a.ndim() != b.ndim()) return false;
        for (py::ssize_t d = 0; d < a.ndim(); ++d) {
            if (a.shape(d) != b.shape(d) || a.strides(d) != b.strides(d)) return false;
        }
        return true;
    };
    for (std::size_t k = 1; k < inputs.size(); ++k) {
        if (!sameLayout(inputs[k], inputs[0]) || !sameLayout(outputs[k], outputs[0])) {
            throw py::value_error(f +
                                  "(): the inputs of a list must share one shape and strides, and "
                                  "so must the outputs; got input " +
                                  shapeText(inputs[k]) + " and output " + shapeText(outputs[k]) +
                                  " after " + shapeText(inputs[0]) + " and " +
                                  shapeText(outputs[0]));
        }
    }
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        for (std::size_t j = 0; j < inputs.size(); ++j) {
            if (j == k) continue;
            std::vector<const py::array *> others = {&inputs[j], &outputs[j]};
            if (!factors.empty()) others.push_back(&factors[j]);
            for (const py::array *other : others) {
                if (shareMemory(outputs[k], *other)) {
                    throw py::value_error(f + "(): output " + std::to_string(k) +
                                          " of the list must share no memory with entry " +
                                          std::to_string(j) + "'s arrays");
                }
            }
        }
    }
}

// The weights of each of `entries` entries: one float64 array for all, or
// a list of one per entry (each checked as weightsChecked checks it), with
// their passes along an axis of n samples extended as `border` says.
struct EntryPasses {
    std::vector<py::array> weights;  // what the passes' pointers read
    std::vector<Pass> passes;
    std::vector<std::vector<std::int64_t>> tables;
    std::int64_t widest = 0;  // the largest radius
};

EntryPasses entryPasses(const char *function, const char *what, const py::object &weights,
                        std::size_t entries, std::int64_t n, Border border) {
    EntryPasses e;
    e.weights = arraysOf(function, what, weights);
    if (!py::isinstance<py::list>(weights) && !py::isinstance<py::tuple>(weights)) {
        const py::array one = e.weights.front();
        e.weights.assign(entries, one);
    } else if (e.weights.size() != entries) {
        throw py::value_error(std::string(function) + "(): " + what +
                              " must be one array, or a list of one per input; got " +
                              std::to_string(e.weights.size()) + " for " + std::to_string(entries) +
                              " inputs");
    }
    for (const py::array &w : e.weights) {
        const std::int64_t r = weightsChecked(function, what, w);
        e.tables.push_back(sourceTable(n, r, border));
        const auto *p = static_cast<const double *>(w.data());
        e.passes.push_back(Pass{p, r, weightPairing(p, r), nullptr});
        e.widest = std::max(e.widest, r);
    }
    for (std::size_t k = 0; k < entries; ++k) e.passes[k].source = e.tables[k].data();
    return e;
}

// correlate1d(input, weights, axis, output, border, cval, threads, isa,
// first, factor): the correlation of every line along `axis` of `input`
// (with `factor`, of its float32 product with `factor`) with the odd number
// of float64 `weights`, as scipy.ndimage.correlate1d computes it, the lines
// extended as `border` says, into `output` (the input's shape; the input
// itself, or no memory shared with it; never sharing memory with `factor`).
// Lists of inputs, outputs (and factors) of one shape are run by one team.
void correlate1dCall(const py::object &input, const py::object &weights, int axis,
                     const py::object &output, Border border, double cval, int threads,
                     const std::string &isa, std::int64_t first, const py::object &factor) {
    const char *f = "correlate1d";
    if (axis < 0 || axis > 2) {
        throw py::value_error("correlate1d(): axis must be 0, 1 or 2; got " + std::to_string(axis));
    }
    const std::vector<py::array> inputs = arraysOf(f, "input", input);
    const std::vector<py::array> outputs = arraysOf(f, "output", output);
    const std::vector<py::array> factors =
        factor.is_none() ? std::vector<py::array>() : arraysOf(f, "factor", factor);
    batchChecked(f, inputs, outputs, factors);
    Strides is{}, os{};
    std::vector<const float *> srcs, bys;
    std::vector<float *> dsts;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const py::array &in = inputs[k], &out = outputs[k];
        const auto strides = correlationChecked(f, in, out, {border}, axis, first);
        is = strides.first, os = strides.second;
        srcs.push_back(static_cast<const float *>(in.data()));
        dsts.push_back(static_cast<float *>(const_cast<void *>(out.data())));
        if (factors.empty()) {
            bys.push_back(nullptr);
            continue;
        }
        const py::array &fa = factors[k];
        const Strides fs = rowsChecked(f, "factor", fa, false);
        if (fa.ndim() != 3 || fa.shape(0) != in.shape(0) || fa.shape(1) != in.shape(1) ||
            fa.shape(2) != in.shape(2) || fs.plane != is.plane || fs.row != is.row) {
            throw py::value_error("correlate1d(): factor must have the input's shape " +
                                  shapeText(in) + " and strides; got " + shapeText(fa));
        }
        if (shareMemory(fa, out)) {
            throw py::value_error("correlate1d(): factor must share no memory with output");
        }
        bys.push_back(static_cast<const float *>(fa.data()));
    }
    const py::array &in0 = inputs[0];
    const Extents e{in0.shape(0), in0.shape(1), in0.shape(2)};
    const EntryPasses lines = entryPasses(f, "weights", weights, inputs.size(),
                                          axis == 0   ? e.nz
                                          : axis == 1 ? e.ny
                                                      : e.nx,
                                          border);
    const std::int64_t count = outputs[0].shape(axis);
    requireThreads(f, threads);
    const Isa path = isaNamed(f, isa);
    if (e.count() == 0 || count == 0) return;

    // Work items: rows y for a pass along z, planes z otherwise, of every
    // entry of the batch, the entries' same row or plane one after another
    // (entries that read the same arrays, as the products of a few
    // gradients do, find them in the shared cache).
    const std::int64_t items = axis == 0 ? e.ny : e.nz;
    const Extents part = axis == 0 ? Extents{e.nz, 1, e.nx} : Extents{1, e.ny, e.nx};
    const std::int64_t inStep = axis == 0 ? is.row : is.plane;
    const std::int64_t outStep = axis == 0 ? os.row : os.plane;
    const std::int64_t scratchSize = correlateScratch(part, axis, lines.widest);
    const auto entries = static_cast<std::int64_t>(inputs.size());
    std::vector<Scratch> scratch = perWorker<Scratch>(threads, entries * items);
    runTeam(threads, entries * items,
            [=, &scratch, &srcs, &bys, &dsts, &lines](std::int64_t job, int worker,
                                                      const std::atomic<bool> &) {
                const auto k = static_cast<std::size_t>(job % entries);
                const std::int64_t item = job / entries;
                const Pass &pass = lines.passes[k];
                double *buffer = scratch[static_cast<std::size_t>(worker)].doubles(scratchSize);
                correlate1d(srcs[k] + item * inStep, bys[k] ? bys[k] + item * inStep : nullptr,
                            part, is, dsts[k] + item * outStep, os, axis, first, count, pass.w,
                            pass.r, pass.pairing, pass.source, cval, buffer, path);
            });
}

// correlate_yx(input, weights_y, weights_x, output, border_y, border_x, cval,
// threads, isa): correlate1d along y with `weights_y`, then along x with
// `weights_x` on its result, as one pass over each plane. Lists of inputs
// and outputs of one shape are run by one team.
void correlateYXCall(const py::object &input, const py::object &weightsY,
                     const py::object &weightsX, const py::object &output, Border borderY,
                     Border borderX, double cval, int threads, const std::string &isa) {
    const char *f = "correlate_yx";
    const std::vector<py::array> inputs = arraysOf(f, "input", input);
    const std::vector<py::array> outputs = arraysOf(f, "output", output);
    batchChecked(f, inputs, outputs, {});
    Strides is{}, os{};
    std::vector<const float *> srcs;
    std::vector<float *> dsts;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const auto strides = correlationChecked(f, inputs[k], outputs[k], {borderY, borderX});
        is = strides.first, os = strides.second;
        srcs.push_back(static_cast<const float *>(inputs[k].data()));
        dsts.push_back(static_cast<float *>(const_cast<void *>(outputs[k].data())));
    }
    const py::array &in0 = inputs[0];
    const Extents e{in0.shape(0), in0.shape(1), in0.shape(2)};
    const EntryPasses ys = entryPasses(f, "weights_y", weightsY, inputs.size(), e.ny, borderY);
    const EntryPasses xs = entryPasses(f, "weights_x", weightsX, inputs.size(), e.nx, borderX);
    requireThreads(f, threads);
    const Isa path = isaNamed(f, isa);
    if (e.count() == 0) return;

    const Extents plane{1, e.ny, e.nx};
    const std::int64_t scratchSize = correlateYXScratch(plane, xs.widest);
    const auto entries = static_cast<std::int64_t>(inputs.size());
    std::vector<Scratch> scratch = perWorker<Scratch>(threads, entries * e.nz);
    // The entries' same plane one after another (entries that read the same
    // input find it in the shared cache).
    runTeam(threads, entries * e.nz,
            [=, &scratch, &srcs, &dsts, &ys, &xs](std::int64_t job, int worker,
                                                  const std::atomic<bool> &) {
                const auto k = static_cast<std::size_t>(job % entries);
                const std::int64_t z = job / entries;
                double *buffer = scratch[static_cast<std::size_t>(worker)].doubles(scratchSize);
                correlateYX(srcs[k] + z * is.plane, plane, is, dsts[k] + z * os.plane, os,
                            ys.passes[k], xs.passes[k], cval, buffer, path);
            });
}

}  // namespace

void registerCorrelate(py::module_ &m) {
    m.def("correlate1d", &correlate1dCall, py::arg("input"), py::arg("weights"), py::arg("axis"),
          py::arg("output"), py::arg("border"), py::arg("cval"), py::arg("threads"),
          py::arg("isa") = "auto", py::arg("first") = 0, py::arg("factor") = py::none(),
          "Correlation of every line along `axis` of `input` with the odd float64 `weights`, as "
          "scipy.ndimage.correlate1d computes it for float32 arrays, into `output` (its outputs "
          "from position `first` along `axis`, as many as `output` holds there); with `factor` "
          "(float32, the input's shape and strides), of the float32 product of the two. Lists of "
          "inputs and outputs (and factors) of one shape are run by one team, with the weights, or "
          "a list of weights per input.");
    m.def("correlate_yx", &correlateYXCall, py::arg("input"), py::arg("weights_y"),
          py::arg("weights_x"), py::arg("output"), py::arg("border_y"), py::arg("border_x"),
          py::arg("cval"), py::arg("threads"), py::arg("isa") = "auto",
          "correlate1d along y, then along x on its result, as one pass over each plane. Lists of "
          "inputs and outputs of one shape are run by one team, with the weights, or a list of "
          "weights per input.");
}

}  // namespace velmora
