// The velmora Python module: argument conversion, validation and the
// registration of `average`, `variance` and `hessian`. Everything here runs
// with the interpreter lock held; the kernels it calls (velmora.hpp) know
// nothing of Python.
//
// Every argument is first converted by NumPy to a float32 array (a float32
// array in native byte order is taken as it is, without a copy; anything else
// NumPy can convert is cast). Then, before any output element is written:
// inputs that are not C-contiguous are read through a contiguous copy,
// outputs must be float32 NumPy arrays in native byte order, C-contiguous,
// writable and large enough, and an input whose memory overlaps an output is
// read through a copy, so results never depend on aliasing.

#include "arrayChecks.hpp"
#include "velmora.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <vector>

namespace py = pybind11;

namespace velmora {

// One positional argument as the dispatcher converted it: the caller's object
// and the float32 array NumPy made of it (the same object when it already was
// a float32 array in native byte order).
struct Volume {
    py::object source;
    py::object array;
};

}  // namespace velmora

namespace pybind11 {
namespace detail {

template <>
struct type_caster<velmora::Volume> {
    PYBIND11_TYPE_CASTER(velmora::Volume, const_name("numpy.ndarray[float32]"));

    // NumPy's conversion to float32 with casting forced and no other
    // requirement; an object it cannot convert is not loaded, which gives the
    // dispatcher's argument-mismatch TypeError.
    bool load(handle src, bool) {
        auto converted = array_t<float, array::forcecast>::ensure(src);
        if (!converted) return false;
        value.source = reinterpret_borrow<object>(src);
        value.array = std::move(converted);
        return true;
    }

    static handle cast(const velmora::Volume &v, return_value_policy, handle) {
        return v.source.inc_ref();
    }
};

}  // namespace detail
}  // namespace pybind11

namespace velmora {
namespace {

using CArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Names an argument in messages: "average(): arg1 (output volume)".
struct Arg {
    const char *function;
    int position;
    const char *role;

    std::string name() const {
        return std::string(function) + "(): arg" + std::to_string(position) + " (" + role + ")";
    }
};

std::string typeName(const py::handle &h) {
    return py::str(py::type::handle_of(h).attr("__name__"));
}

// The caller's argument, for messages: "a 2-D array of shape (4, 5)", or for
// objects NumPy converted, what it made of them.
std::string describe(const Volume &v) {
    const auto a = py::reinterpret_borrow<py::array>(v.array);
    std::string s = "a " + std::to_string(a.ndim()) + "-D array of shape " + shapeText(a);
    if (!py::isinstance<py::array>(v.source)) s += " converted from " + typeName(v.source);
    return s;
}

// A C-contiguous float32 array with the values the input shows; a strided
// input is copied.
CArray contiguousInput(const Arg &arg, const Volume &v) {
    const auto a = py::reinterpret_borrow<py::array>(v.array);
    if (a.flags() & py::array::c_style) return py::reinterpret_borrow<CArray>(a);
    try {
        return CArray(a);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_MemoryError)) throw;
        const std::string message = arg.name() + " is not C-contiguous and no contiguous copy of " +
                                    describe(v) + " could be allocated";
        PyErr_SetString(PyExc_MemoryError, message.c_str());
        throw py::error_already_set();
    }
}

void require3d(const Arg &arg, const Volume &v) {
    const auto a = py::reinterpret_borrow<py::array>(v.array);
    if (a.ndim() != 3) {
        throw py::value_error(arg.name() + " must be a 3-D array; got " + describe(v));
    }
}

std::int64_t extent(const CArray &a, int axis) { return static_cast<std::int64_t>(a.shape(axis)); }

Extents extentsOf(const CArray &a) { return {extent(a, 0), extent(a, 1), extent(a, 2)}; }

// Refuses an argument of `size` elements (described by `what`) that needs
// at least `needed`.
[[noreturn]] void refuseCount(const Arg &arg, py::ssize_t size, std::int64_t needed,
                              const char *why, const std::string &what) {
    throw py::value_error(arg.name() + " must hold at least " + std::to_string(needed) +
                          " elements (" + why + "); got " + std::to_string(size) + " in " + what);
}

// An input that must hold at least `needed` elements.
void requireSize(const Arg &arg, const Volume &v, std::int64_t needed, const char *why) {
    const auto a = py::reinterpret_borrow<py::array>(v.array);
    if (a.size() < needed) refuseCount(arg, a.size(), needed, why, describe(v));
}

// The data pointer of an output that receives results in place: the caller's
// own float32 NumPy array (or subclass instance), native byte order,
// C-contiguous, writable, with at least `needed` elements.
float *outputData(const Arg &arg, const Volume &v, std::int64_t needed, const char *why) {
    if (!py::isinstance<py::array>(v.source)) {
        throw py::type_error(
            arg.name() +
            " must be a numpy.ndarray of float32 that receives the results in place; got " +
            typeName(v.source));
    }
    auto a = py::reinterpret_borrow<py::array>(v.source);
    if (!a.dtype().equal(py::dtype::of<float>())) {
        throw py::type_error(arg.name() +
                             " must have dtype float32 in native byte order to receive the results "
                             "in place; got dtype " +
                             std::string(py::str(a.dtype())));
    }
    if (!(a.flags() & py::array::c_style)) {
        throw py::value_error(arg.name() + " must be C-contiguous; got a strided view of shape " +
                              shapeText(a));
    }
    if (!a.writeable()) {
        throw py::value_error(arg.name() + " must be writable; got a read-only array of shape " +
                              shapeText(a));
    }
    if (a.size() < needed) {
        refuseCount(arg, a.size(), needed, why, "an array of shape " + shapeText(a));
    }
    return static_cast<float *>(a.mutable_data());
}

// `data` itself, or a private copy of its first n floats when they overlap
// the n_out floats written at `out` (other than at exactly `out` when
// `sameAddressIsSafe`).
const float *separated(const float *data, std::int64_t n, const float *out, std::int64_t nOut,
                       bool sameAddressIsSafe, std::vector<float> &copy) {
    if (!overlap(spanOf(data, n), spanOf(out, nOut)) || (sameAddressIsSafe && data == out)) {
        return data;
    }
    copy.resize(static_cast<std::size_t>(n));
    std::memcpy(copy.data(), data, sizeof(float) * n);
    return copy.data();
}

void movingFilterCall(const char *function, Moment moment, const Volume &volumeArg,
                      const Volume &outputArg, const Volume &elementArg) {
    const Arg inArg{function, 0, "input volume"}, outArg{function, 1, "output volume"},
        elArg{function, 2, "structuring element"};

    require3d(inArg, volumeArg);
    const CArray input = contiguousInput(inArg, volumeArg);
    const Extents vol = extentsOf(input);
    float *output = outputData(outArg, outputArg, vol.count(), "one per input voxel");
    require3d(elArg, elementArg);
    const CArray element = contiguousInput(elArg, elementArg);
    const Extents elx = extentsOf(element);
    if (elx.nz % 2 == 0 || elx.ny % 2 == 0 || elx.nx % 2 == 0) {
        throw py::value_error(elArg.name() + " must have odd extents; got " + describe(elementArg));
    }

    std::vector<float> inCopy, elCopy;
    const float *in = separated(input.data(), vol.count(), output, vol.count(), false, inCopy);
    const float *el = separated(element.data(), elx.count(), output, vol.count(), false, elCopy);
    // The widest instruction set the CPU runs; every path gives the same bits.
    movingFilter(moment, in, vol, el, elx, output, Isa::automatic);
}

void average(velmora::Volume volumeArg, velmora::Volume outputArg, velmora::Volume elementArg) {
    movingFilterCall("average", Moment::average, volumeArg, outputArg, elementArg);
}

void variance(velmora::Volume volumeArg, velmora::Volume outputArg, velmora::Volume elementArg) {
    movingFilterCall("variance", Moment::variance, volumeArg, outputArg, elementArg);
}

void hessianCall(const Volume *const args[21]) {
    static const char *const names[21] = {"hzz",   "hzy",   "hzx",   "hyz",   "hyy",   "hyx",
                                          "hxz",   "hxy",   "hxx",   "valA",  "valB",  "valC",
                                          "valAz", "valAy", "valAx", "valBz", "valBy", "valBx",
                                          "valCz", "valCy", "valCx"};
    const auto arg = [&](int k) { return Arg{"hessian", k, names[k]}; };

    require3d(arg(0), *args[0]);
    const auto first = py::reinterpret_borrow<py::array>(args[0]->array);
    const std::int64_t nPoints = first.shape(0) * first.shape(1) * first.shape(2);
    const char *why = "one per voxel of arg0";

    CArray inputs[9];
    for (int k = 0; k < 9; ++k) {
        requireSize(arg(k), *args[k], nPoints, why);
        inputs[k] = contiguousInput(arg(k), *args[k]);
    }
    float *out[12];
    for (int k = 0; k < 12; ++k) out[k] = outputData(arg(9 + k), *args[9 + k], nPoints, why);

    // An output at exactly an input's address is safe (each voxel reads all
    // its inputs before writing); any other overlap is read from a copy.
    std::vector<float> copies[9];
    const float *in[9];
    for (int k = 0; k < 9; ++k) {
        in[k] = inputs[k].data();
        for (int o = 0; o < 12 && in[k] == inputs[k].data(); ++o) {
            in[k] = separated(in[k], nPoints, out[o], nPoints, true, copies[k]);
        }
    }
    hessianEigen(in, out, static_cast<std::uint64_t>(nPoints), Isa::automatic);
}

void hessian(Volume hzz, Volume hzy, Volume hzx, Volume hyz, Volume hyy, Volume hyx, Volume hxz,
             Volume hxy, Volume hxx, Volume valA, Volume valB, Volume valC, Volume valAz,
             Volume valAy, Volume valAx, Volume valBz, Volume valBy, Volume valBx, Volume valCz,
             Volume valCy, Volume valCx) {
    const Volume *const args[21] = {&hzz,   &hzy,   &hzx,   &hyz,   &hyy,   &hyx,   &hxz,
                                    &hxy,   &hxx,   &valA,  &valB,  &valC,  &valAz, &valAy,
                                    &valAx, &valBz, &valBy, &valBx, &valCz, &valCy, &valCx};
    hessianCall(args);
}

}  // namespace
}  // namespace velmora

PYBIND11_MODULE(velmora, m) {
    m.def("average", &velmora::average, "average c++ function moving filters");
    m.def("variance", &velmora::variance, "variance c++ function moving filters");
    m.def("hessian", &velmora::hessian, "hessian c++ function not moving filters");
}
