// velmora_ndimage._parallel: the threaded entry points behind
// velmora_ndimage, and the border rule and enums the Python layers share.
// The Python package converts and validates the user's arguments and
// allocates the results; the checks here only guard the kernels against a
// caller that did not (dtype, layout, shapes, overlap). Each call releases
// the interpreter lock while a team of threads runs the kernels over planes
// or voxel ranges (teamCall.hpp).

#include "border.hpp"
#include "borderFilter.hpp"
#include "bindings.hpp"
#include "maskedFilter.hpp"
#include "scratch.hpp"
#include "teamCall.hpp"
#include "velmora.hpp"
#include "vesselness.hpp"

#include <pybind11/native_enum.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace py = pybind11;

namespace velmora {
namespace {

// A float32 C-contiguous array (writable when `output`), else an error
// naming `what`.
const py::array &checked(const char *function, const std::string &what, const py::array &a,
                         bool output) {
    const std::string name = std::string(function) + "(): " + what;
    if (!a.dtype().equal(py::dtype::of<float>())) {
        throw py::type_error(name + " must have dtype float32 in native byte order; got " +
                             std::string(py::str(a.dtype())));
    }
    if (!(a.flags() & py::array::c_style)) {
        throw py::value_error(name + " must be C-contiguous; got a strided array of shape " +
                              shapeText(a));
    }
    if (output && !a.writeable()) throw py::value_error(name + " must be writable");
    return a;
}

bool overlaps(const py::array &a, const py::array &b) {
    return bytesOverlap(a.data(), static_cast<std::size_t>(a.nbytes()), b.data(),
                        static_cast<std::size_t>(b.nbytes()));
}

// The instruction set of that name, or an error for an unknown name.
Isa isaParsed(const char *function, const std::string &name) {
    Isa isa;
    if (!isaFromName(name, isa)) {
        throw py::value_error(std::string(function) +
                              "(): isa must be 'auto', 'baseline', 'avx2' or 'avx512'; got '" +
                              name + "'");
    }
    return isa;
}

// The same, also refusing one this CPU or build cannot run.
Isa isaNamed(const char *function, const std::string &name) {
    const Isa isa = isaParsed(function, name);
    if (!isaRuns(isa)) {
        throw py::value_error(std::string(function) + "(): isa '" + name +
                              "' names an instruction set this CPU or this build cannot run");
    }
    return isa;
}

void requireThreads(const char *function, int threads) {
    if (threads < 1) {
        throw py::value_error(std::string(function) + "(): threads must be at least 1; got " +
                              std::to_string(threads));
    }
}

// moving_filter(moment, volume, element, output, border, cval, threads, isa,
// origin, mask): `output` (dense) receives the filter of the box of the
// volume that starts at `origin` and has the output's shape (by default, of
// every voxel of the volume); with `mask` (bool, the volume's shape, dense)
// only the samples where it is true count.
void movingFilterCall(Moment m, const py::array &volume, const py::array &element,
                      const py::array &output, Border b, float cval, int threads,
                      const std::string &isa, const std::vector<std::int64_t> &origin,
                      const std::optional<py::array> &mask) {
    const char *f = "moving_filter";
    checked(f, "volume", volume, false);
    checked(f, "element", element, false);
    checked(f, "output", output, true);
    if (mask) {
        // A bool array holds bytes 0 and 1, as the kernels take them.
        if (!mask->dtype().equal(py::dtype::of<bool>())) {
            throw py::type_error("moving_filter(): mask must have dtype bool; got " +
                                 std::string(py::str(mask->dtype())));
        }
        if (!(mask->flags() & py::array::c_style)) {
            throw py::value_error("moving_filter(): mask must be C-contiguous");
        }
        bool same = mask->ndim() == volume.ndim();
        for (py::ssize_t d = 0; same && d < volume.ndim(); ++d) {
            same = mask->shape(d) == volume.shape(d);
        }
        if (!same) {
            throw py::value_error("moving_filter(): mask must have the volume's shape " +
                                  shapeText(volume) + "; got " + shapeText(*mask));
        }
        if (overlaps(output, *mask)) {
            throw py::value_error("moving_filter(): output must not share memory with the mask");
        }
    }
    if (volume.ndim() != 3 || element.ndim() != 3 || output.ndim() != 3) {
        throw py::value_error("moving_filter(): volume, element and output must be 3-D; got "
                              "shapes " + shapeText(volume) + ", " + shapeText(element) +
                              " and " + shapeText(output));
    }
    if (origin.size() != 3) throw py::value_error("moving_filter(): origin must have 3 entries");
    for (int d = 0; d < 3; ++d) {
        // Written so that no sum can overflow: origin + extent <= shape.
        if (origin[d] < 0 || origin[d] > volume.shape(d) - output.shape(d)) {
            throw py::value_error("moving_filter(): the output's box, of shape " +
                                  shapeText(output) + " from the origin, must lie in the volume "
                                  "of shape " + shapeText(volume));
        }
    }
    const Extents vol{volume.shape(0), volume.shape(1), volume.shape(2)};
    const Extents elx{element.shape(0), element.shape(1), element.shape(2)};
    if (elx.nz % 2 == 0 || elx.ny % 2 == 0 || elx.nx % 2 == 0) {
        throw py::value_error("moving_filter(): element must have odd extents; got shape " +
                              shapeText(element));
    }
    if (overlaps(output, volume) || overlaps(output, element)) {
        throw py::value_error("moving_filter(): output must not share memory with the volume "
                              "or the element");
    }
    requireThreads(f, threads);
    const Isa i = isaNamed(f, isa);

    const auto *in = static_cast<const float *>(volume.data());
    const auto *el = static_cast<const float *>(element.data());
    const auto *inMask = mask ? static_cast<const std::uint8_t *>(mask->data()) : nullptr;
    auto *out = static_cast<float *>(const_cast<void *>(output.data()));
    const Extents box{output.shape(0), output.shape(1), output.shape(2)};
    const Rect rect{origin[1], origin[1] + box.ny, origin[2], origin[2] + box.nx};
    const std::int64_t z0 = origin[0], plane = box.ny * box.nx;
    // One scratch buffer per worker; the team has at most one per item.
    const auto workers = [threads](std::int64_t items) {
        return static_cast<std::size_t>(
            std::max<std::int64_t>(1, std::min<std::int64_t>(threads, items)));
    };
    if (!inMask) {
        std::vector<Scratch> scratch(workers(box.nz));
        runTeam(threads, box.nz, [=, &scratch](std::int64_t k, int worker,
                                               const std::atomic<bool> &stop) {
            filterRect(m, in, vol, el, elx, b, cval, z0 + k, rect, out + k * plane, box.nx,
                       scratch[static_cast<std::size_t>(worker)], i, &stop);
        });
        return;
    }
    if (box.count() == 0) return;
    // The masked filter copies and counts each input plane once for a run of
    // consecutive output planes: one run for one thread; else one run of
    // planes per thread (as many as there are planes), cut into bands of rows
    // so that there are about two items per thread.
    const std::int64_t team = threads;
    const std::int64_t zRuns = team == 1 ? 1 : std::min(box.nz, team);
    const std::int64_t bands = team == 1 ? 1 : std::min(box.ny, (2 * team + zRuns - 1) / zRuns);
    // Item k: part k / bands of zRuns along z, part k % bands of bands along y.
    const auto part = [](std::int64_t k, std::int64_t n, std::int64_t length) {
        return k * length / n;
    };
    std::vector<MaskedScratch> scratch(workers(zRuns * bands));
    runTeam(threads, zRuns * bands, [=, &scratch](std::int64_t k, int worker,
                                                   const std::atomic<bool> &stop) {
        const std::int64_t zk = k / bands, yk = k % bands;
        const std::int64_t za = part(zk, zRuns, box.nz), zb = part(zk + 1, zRuns, box.nz);
        const std::int64_t ya = part(yk, bands, box.ny), yb = part(yk + 1, bands, box.ny);
        const Rect rows{rect.y0 + ya, rect.y0 + yb, rect.x0, rect.x1};
        maskedPlanes(m, in, inMask, vol, el, elx, b, cval, z0 + za, z0 + zb, rows,
                     out + za * plane + ya * box.nx, box.nx, plane,
                     scratch[static_cast<std::size_t>(worker)], i, &stop);
    });
}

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
            throw py::type_error("symmetric_eigen(): a vector array must be a numpy.ndarray or "
                                 "None; got " + std::string(py::str(py::type::of(v))));
        }
        vectors.push_back(py::reinterpret_borrow<py::array>(v));
    }
    if (inputs.size() != 9 || values.size() != 3 ||
        (vectorArgs.size() != 9 && !vectorArgs.empty()) ||
        (!vectorArgs.empty() && vectors.empty())) {
        throw py::value_error("symmetric_eigen(): expected 9 inputs, 3 value arrays and 9 or 0 "
                              "vector arrays; got " + std::to_string(inputs.size()) + ", " +
                              std::to_string(values.size()) + " and " +
                              std::to_string(vectorArgs.size()) +
                              " (of which at least one array)");
    }
    requireThreads(f, threads);
    const Isa path = isaNamed(f, isa);
    const py::ssize_t n = inputs[0].size();
    const float *in[9];
    float *out[12];
    for (std::size_t k = 0; k < 9; ++k) {
        checked(f, "input " + std::to_string(k), inputs[k], false);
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
        checked(f, "output " + std::to_string(slot[k]), outputs[k], true);
        out[slot[k]] = static_cast<float *>(const_cast<void *>(outputs[k].data()));
        for (const auto &a : inputs) {
            if (overlaps(outputs[k], a) && outputs[k].data() != a.data()) {
                throw py::value_error("symmetric_eigen(): an output overlaps an input");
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
        const auto count = static_cast<std::uint64_t>(std::min<std::int64_t>(kEigenChunk, n - start));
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

// The bytes a float32 array's elements span, from the lowest address:
// [first, first + size).
struct Span {
    const char *first;
    std::size_t size;
};

Span spanOf(const py::array &a) {
    const char *p = static_cast<const char *>(a.data());
    if (a.size() == 0) return {p, 0};
    std::ptrdiff_t low = 0, high = 0;
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        const std::ptrdiff_t reach = (a.shape(d) - 1) * a.strides(d);
        (reach < 0 ? low : high) += reach;
    }
    return {p + low, static_cast<std::size_t>(high - low) + sizeof(float)};
}

// A float32 3-D array whose rows are dense and whose strides are whole
// floats (writable when `output`), else an error naming `what`.
Strides rowsChecked(const char *function, const char *what, const py::array &a, bool output) {
    const std::string name = std::string(function) + "(): " + what;
    if (!a.dtype().equal(py::dtype::of<float>())) {
        throw py::type_error(name + " must have dtype float32 in native byte order; got " +
                             std::string(py::str(a.dtype())));
    }
    if (a.ndim() != 3) throw py::value_error(name + " must be 3-D; got shape " + shapeText(a));
    const auto f = static_cast<py::ssize_t>(sizeof(float));
    if ((a.shape(2) > 1 && a.strides(2) != f) || a.strides(0) % f || a.strides(1) % f) {
        throw py::value_error(name + " must have dense rows and strides of whole floats; got "
                              "strides (" + std::to_string(a.strides(0)) + ", " +
                              std::to_string(a.strides(1)) + ", " +
                              std::to_string(a.strides(2)) + ")");
    }
    if (output && !a.writeable()) throw py::value_error(name + " must be writable");
    return Strides{a.strides(0) / f, a.strides(1) / f};
}

// The radius of odd float64 weights, else an error naming them.
std::int64_t weightsChecked(const char *function, const char *what, const py::array &weights) {
    if (!weights.dtype().equal(py::dtype::of<double>()) || weights.ndim() != 1 ||
        !(weights.flags() & py::array::c_style) || weights.shape(0) % 2 == 0) {
        throw py::value_error(std::string(function) + "(): " + what + " must be a contiguous "
                              "1-D float64 array of odd length; got dtype " +
                              std::string(py::str(weights.dtype())) + " and shape " +
                              shapeText(weights));
    }
    return weights.shape(0) / 2;
}

// The checks every correlation makes of its input, output and borders:
// the strides of both arrays.
std::pair<Strides, Strides> correlationChecked(const char *function, const py::array &input,
                                               const py::array &output,
                                               std::initializer_list<Border> borders,
                                               int axis = -1, std::int64_t first = 0) {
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
            throw py::value_error(std::string(function) + "(): output must have the input's "
                                  "shape " + shapeText(input) + "; got " + shapeText(output));
        }
    }
    for (const Border b : borders) {
        if (b == Border::keep || b == Border::interior) {
            throw py::value_error(std::string(function) + "(): border must extend the lines "
                                  "(reflect, mirror, nearest, wrap or constant)");
        }
    }
    const Span in = spanOf(input), out = spanOf(output);
    const bool same = input.data() == output.data() && is.plane == os.plane && is.row == os.row;
    if (!same && bytesOverlap(in.first, in.size, out.first, out.size)) {
        throw py::value_error(std::string(function) + "(): output must be the input itself or "
                              "share no memory with it");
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

// One scratch buffer per worker of a team over `items`.
std::vector<Scratch> workerScratch(int threads, std::int64_t items) {
    const std::int64_t workers = std::max<std::int64_t>(1, std::min<std::int64_t>(threads, items));
    return std::vector<Scratch>(static_cast<std::size_t>(workers));
}

// The arrays of a correlation's `input`, `output` or `factor` argument: the
// array itself, or each array of a list (a batch run by one team).
std::vector<py::array> arraysOf(const char *function, const char *what, const py::object &arg) {
    std::vector<py::array> arrays;
    const auto add = [&](const py::handle item) {
        if (!py::isinstance<py::array>(item)) {
            throw py::type_error(std::string(function) + "(): " + what + " must be a "
                                 "numpy.ndarray or a list of them; got " +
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
        throw py::value_error(f + "(): input, output (and factor) must be arrays, or lists of "
                              "as many arrays; got " + std::to_string(inputs.size()) +
                              " inputs and " + std::to_string(outputs.size()) + " outputs" +
                              (factors.empty() ? std::string()
                                               : " and " + std::to_string(factors.size()) +
                                                     " factors"));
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
            throw py::value_error(f + "(): the inputs of a list must share one shape and "
                                  "strides, and so must the outputs; got input " +
                                  shapeText(inputs[k]) + " and output " + shapeText(outputs[k]) +
                                  " after " + shapeText(inputs[0]) + " and " +
                                  shapeText(outputs[0]));
        }
    }
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        const Span out = spanOf(outputs[k]);
        for (std::size_t j = 0; j < inputs.size(); ++j) {
            if (j == k) continue;
            std::vector<const py::array *> others = {&inputs[j], &outputs[j]};
            if (!factors.empty()) others.push_back(&factors[j]);
            for (const py::array *other : others) {
                const Span o = spanOf(*other);
                if (bytesOverlap(out.first, out.size, o.first, o.size)) {
                    throw py::value_error(f + "(): output " + std::to_string(k) + " of the "
                                          "list must share no memory with entry " +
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
        throw py::value_error(std::string(function) + "(): " + what + " must be one array, "
                              "or a list of one per input; got " +
                              std::to_string(e.weights.size()) + " for " +
                              std::to_string(entries) + " inputs");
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
        const Span fspan = spanOf(fa), ospan = spanOf(out);
        if (bytesOverlap(fspan.first, fspan.size, ospan.first, ospan.size)) {
            throw py::value_error("correlate1d(): factor must share no memory with output");
        }
        bys.push_back(static_cast<const float *>(fa.data()));
    }
    const py::array &in0 = inputs[0];
    const Extents e{in0.shape(0), in0.shape(1), in0.shape(2)};
    const EntryPasses lines = entryPasses(f, "weights", weights, inputs.size(),
                                          axis == 0 ? e.nz : axis == 1 ? e.ny : e.nx, border);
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
    std::vector<Scratch> scratch = workerScratch(threads, entries * items);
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
    std::vector<Scratch> scratch = workerScratch(threads, entries * e.nz);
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

// Float32 (or, for `index`, uint8) C-contiguous arrays of at least n items.
template <typename T>
T *itemsOf(const char *f, const std::string &what, const py::array &a, py::ssize_t n,
           bool output) {
    if (!a.dtype().equal(py::dtype::of<T>()) || !(a.flags() & py::array::c_style) ||
        (output && !a.writeable()) || a.size() < n) {
        throw py::value_error(std::string(f) + "(): " + what + " must be a C-contiguous " +
                              std::string(py::str(py::dtype::of<T>())) + " array of " +
                              std::to_string(n) + " items" + (output ? ", writable" : ""));
    }
    return static_cast<T *>(const_cast<void *>(a.data()));
}

VesselMeasure vesselMeasure(VesselMethod method, bool bright, const std::vector<double> &c) {
    if (c.size() != 6) throw py::value_error("vessel: expected 6 constants");
    return VesselMeasure{method, bright, c[0], c[1], c[2], c[3], c[4], c[5]};
}

// vessel_keep: vesselKeep over the n items of `best`, the lock released.
void vesselKeepCall(VesselMethod method, bool bright, const std::vector<double> &constants,
                    double s2, int place, const std::vector<py::array> &values,
                    const std::vector<py::array> &vectors, py::array best, py::object index,
                    const std::vector<py::array> &direction) {
    const char *f = "vessel_keep";
    const VesselMeasure m = vesselMeasure(method, bright, constants);
    if (values.size() != 3 || (direction.size() != 3 && !direction.empty()) ||
        vectors.size() != (direction.empty() ? vectors.size() : 9) || place < 0 || place > 255) {
        throw py::value_error("vessel_keep(): expected 3 value arrays, 9 vector arrays with 3 "
                              "direction arrays (or none), and a place of 0 to 255");
    }
    const py::ssize_t n = best.size();
    float *out = itemsOf<float>(f, "best", best, n, true);
    const float *vals[3];
    const float *vecs[9] = {};
    float *dir[3] = {};
    for (int k = 0; k < 3; ++k) vals[k] = itemsOf<float>(f, "values", values[k], n, false);
    for (std::size_t k = 0; k < direction.size(); ++k) {
        dir[k] = itemsOf<float>(f, "direction", direction[k], n, true);
    }
    for (std::size_t k = 0; k < (direction.empty() ? 0 : 9); ++k) {
        vecs[k] = itemsOf<float>(f, "vectors", vectors[k], n, false);
    }
    std::uint8_t *at = nullptr;
    if (!index.is_none()) at = itemsOf<std::uint8_t>(f, "index", index.cast<py::array>(), n, true);
    py::gil_scoped_release unlocked;
    vesselKeep(m, s2, static_cast<std::uint8_t>(place), vals, vecs, n, out, at,
               direction.empty() ? nullptr : dir);
}

// vessel_top: vesselTop over the n items of the inputs, the lock released.
double vesselTopCall(VesselMethod method, bool bright, double s2,
                     const std::vector<py::array> &inputs) {
    const char *f = "vessel_top";
    const VesselMeasure m = vesselMeasure(method, bright, {1, 1, 1, 1, 0, 0});
    const std::size_t count = method == VesselMethod::frangi ? 6 : 3;
    if (inputs.size() != count) {
        throw py::value_error("vessel_top(): expected 6 components (frangi) or 3 values");
    }
    const py::ssize_t n = inputs[0].size();
    const float *in[6] = {};
    for (std::size_t k = 0; k < count; ++k) in[k] = itemsOf<float>(f, "inputs", inputs[k], n, false);
    py::gil_scoped_release unlocked;
    return vesselTop(m, s2, in, n);
}

}  // namespace
}  // namespace velmora

PYBIND11_MODULE(_parallel, m) {
    using velmora::Border;
    using velmora::Moment;
    m.doc() = "The threaded kernels of velmora_core (private: use velmora_core.kernels).";
    velmora::watchInterpreterExit();
    py::native_enum<Moment>(m, "Moment", "enum.Enum", "What a moving filter computes.")
        .value("average", Moment::average)
        .value("variance", Moment::variance)
        .finalize();
    py::native_enum<Border>(m, "Border", "enum.Enum",
                            "How a volume extends past its faces: scipy.ndimage's modes, and "
                            "keep and interior.")
        .value("keep", Border::keep)
        .value("interior", Border::interior)
        .value("reflect", Border::reflect)
        .value("mirror", Border::mirror)
        .value("nearest", Border::nearest)
        .value("wrap", Border::wrap)
        .value("constant", Border::constant)
        .finalize();
    py::native_enum<velmora::VesselMethod>(m, "VesselMethod", "enum.Enum",
                                           "The measures of vesselness.")
        .value("frangi", velmora::VesselMethod::frangi)
        .value("sato", velmora::VesselMethod::sato)
        .value("meijering", velmora::VesselMethod::meijering)
        .value("jerman", velmora::VesselMethod::jerman)
        .finalize();
    m.def("vessel_keep", &velmora::vesselKeepCall, py::arg("method"), py::arg("bright"),
          py::arg("constants"), py::arg("s2"), py::arg("place"), py::arg("values"),
          py::arg("vectors"), py::arg("best"), py::arg("index"), py::arg("direction"),
          "The measure at one scale from the eigenvalues, kept where it beats `best`.");
    m.def("vessel_top", &velmora::vesselTopCall, py::arg("method"), py::arg("bright"),
          py::arg("s2"), py::arg("inputs"),
          "The largest value the first pass of vesselness takes over the inputs.");
    m.def("moving_filter", &velmora::movingFilterCall, py::arg("moment"), py::arg("volume"),
          py::arg("element"), py::arg("output"), py::arg("border"), py::arg("cval"),
          py::arg("threads"), py::arg("isa") = "auto",
          py::arg("origin") = std::vector<std::int64_t>{0, 0, 0}, py::arg("mask") = py::none(),
          "Moving average or variance of the box of `volume` at `origin` of the output's "
          "shape (by default the whole volume) into `output`; with `mask`, of the samples "
          "where the mask is true only.");
    m.def("symmetric_eigen", &velmora::symmetricEigenCall, py::arg("inputs"), py::arg("values"),
          py::arg("vectors"), py::arg("threads"), py::arg("isa") = "auto",
          "Eigenvalues (and eigenvectors) of the symmetric 3x3 matrix at every voxel; a vector "
          "component given as None is not stored.");
    m.def("correlate1d", &velmora::correlate1dCall, py::arg("input"), py::arg("weights"),
          py::arg("axis"), py::arg("output"), py::arg("border"), py::arg("cval"),
          py::arg("threads"), py::arg("isa") = "auto", py::arg("first") = 0,
          py::arg("factor") = py::none(),
          "Correlation of every line along `axis` of `input` with the odd float64 `weights`, "
          "as scipy.ndimage.correlate1d computes it for float32 arrays, into `output` (its "
          "outputs from position `first` along `axis`, as many as `output` holds there); with "
          "`factor` (float32, the input's shape and strides), of the float32 product of the "
          "two. Lists of inputs and outputs (and factors) of one shape are run by one team, "
          "with the weights, or a list of weights per input.");
    m.def("correlate_yx", &velmora::correlateYXCall, py::arg("input"), py::arg("weights_y"),
          py::arg("weights_x"), py::arg("output"), py::arg("border_y"), py::arg("border_x"),
          py::arg("cval"), py::arg("threads"), py::arg("isa") = "auto",
          "correlate1d along y, then along x on its result, as one pass over each plane. Lists "
          "of inputs and outputs of one shape are run by one team, with the weights, or a list "
          "of weights per input.");
    m.def("border_indices", &velmora::borderIndicesCall, py::arg("start"), py::arg("stop"),
          py::arg("n"), py::arg("border"),
          "Source indices of coordinates start to stop - 1 of an axis of n samples extended "
          "as `border` says; -1 where the constant stands.");
    m.def(
        "pool_threads",
        [] {
            const velmora::PoolCount c = velmora::poolCount();
            return py::make_tuple(c.threads, c.idle);
        },
        "(threads, idle): the worker threads the calls' teams take turns on, and how many of "
        "them wait for work.");
    m.def(
        "isa_runs",
        [](const std::string &name) { return velmora::isaRuns(velmora::isaParsed("isa_runs", name)); },
        py::arg("isa"), "Whether the moving-filter path `isa` runs on this CPU and build.");
    m.def(
        "best_isa", [] { return std::string(velmora::isaName(velmora::bestIsa())); },
        "The moving-filter path velmora runs on this CPU.");
}
