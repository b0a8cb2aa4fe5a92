"""Every refusal of average, variance and hessian in one table: the exception
type, a message naming the function and the argument, and every array the
caller passed left bit for bit as it was.

The rows include the inputs that make unchecked code crash or hang: 0-d and
1-d arrays, None, broadcast views far too large to copy, empty arrays, object
arrays and objects whose data cannot be had. Runs on Python 2.7 and 3."""

import copy
import re

import numpy as np
import pytest

import velmora

SENTINEL = np.float32(-7.25)
HUGE = (2**20,) * 3  # 2**60 voxels: a view costs nothing, a copy cannot be allocated


def vol(*shape, **dtype):
    """An array of SENTINEL of this shape (keyword dtype: default float32)."""
    return np.full(shape, SENTINEL, dtype.pop("dtype", np.float32))


def noisy(*shape):
    return np.random.RandomState(sum(shape)).standard_normal(shape).astype(np.float32)


def read_only(a):
    a.flags.writeable = False
    return a


class ArrayFails(object):
    """An object whose conversion to an array raises."""

    def __array__(self, *args, **kwargs):
        raise RuntimeError("no data here")


def released_memoryview():
    view = memoryview(bytearray(16))
    view.release()
    return view


def moving(**replace):
    """The three arguments of a valid moving-filter call, with some replaced."""
    args = {"arg0": noisy(4, 5, 6), "arg1": vol(4, 5, 6), "arg2": noisy(3, 3, 3)}
    args.update(replace)
    return [args["arg0"], args["arg1"], args["arg2"]]


def hessian_args(**replace):
    """The 21 arguments of a valid hessian call on 2x3x4 voxels, with some
    replaced (keys arg0 to arg20)."""
    args = [noisy(2, 3, 4) for _ in range(9)] + [vol(2, 3, 4) for _ in range(12)]
    for key, value in replace.items():
        args[int(key[3:])] = value
    return args


def mismatch(name):
    return ("mismatch", name)


# Rows: id -> (function names, builder of the positional arguments, keyword
# arguments, exception type, the argument named in the message or a mismatch,
# a fragment of the message). Rows for the moving filters run for both.
MOVING = ("average", "variance")
HESSIAN = ("hessian",)
ROWS = {
    # Inputs and elements that are not 3-D.
    "input-0d": (MOVING, lambda: moving(arg0=np.float32(2)), {}, ValueError, 0,
                 "must be a 3-D array; got a 0-D array"),
    "input-1d": (MOVING, lambda: moving(arg0=noisy(120)), {}, ValueError, 0,
                 r"must be a 3-D array; got a 1-D array of shape \(120,\)"),
    "input-2d": (MOVING, lambda: moving(arg0=noisy(20, 6)), {}, ValueError, 0,
                 r"must be a 3-D array; got a 2-D array of shape \(20, 6\)"),
    "input-4d": (MOVING, lambda: moving(arg0=noisy(1, 4, 5, 6)), {}, ValueError, 0,
                 "must be a 3-D array; got a 4-D array"),
    "input-none": (MOVING, lambda: moving(arg0=None), {}, ValueError, 0,
                   "must be a 3-D array; got a 0-D array .*NoneType"),
    "element-1d": (MOVING, lambda: moving(arg2=noisy(3)), {}, ValueError, 2,
                   "must be a 3-D array; got a 1-D array"),
    "element-2d": (MOVING, lambda: moving(arg2=noisy(3, 3)), {}, ValueError, 2,
                   "must be a 3-D array; got a 2-D array"),
    "element-none": (MOVING, lambda: moving(arg2=None), {}, ValueError, 2,
                     "must be a 3-D array; got a 0-D array .*NoneType"),
    # Elements with an even or zero extent.
    "element-even-z": (MOVING, lambda: moving(arg2=noisy(2, 3, 3)), {}, ValueError, 2,
                       r"must have odd extents; got a 3-D array of shape \(2, 3, 3\)"),
    "element-even-x": (MOVING, lambda: moving(arg2=noisy(1, 1, 4)), {}, ValueError, 2,
                       "must have odd extents"),
    "element-empty": (MOVING, lambda: moving(arg2=noisy(0, 1, 1)), {}, ValueError, 2,
                      r"must have odd extents; got a 3-D array of shape \(0, 1, 1\)"),
    # Outputs that cannot receive the results in place.
    "output-float64": (MOVING, lambda: moving(arg1=vol(4, 5, 6, dtype=np.float64)), {},
                       TypeError, 1, "must have dtype float32 in native byte order.*float64"),
    "output-int32": (MOVING, lambda: moving(arg1=vol(4, 5, 6, dtype=np.int32)), {},
                     TypeError, 1, "must have dtype float32.*int32"),
    "output-big-endian": (MOVING, lambda: moving(arg1=vol(4, 5, 6, dtype=">f4")), {},
                          TypeError, 1, "must have dtype float32 in native byte order"),
    "output-object-array": (MOVING, lambda: moving(arg1=vol(4, 5, 6, dtype=object)), {},
                            TypeError, 1, "must have dtype float32.*object"),
    "output-list": (MOVING, lambda: moving(arg1=vol(4, 5, 6).tolist()), {}, TypeError, 1,
                    "must be a numpy.ndarray of float32 .*; got list"),
    "output-none": (MOVING, lambda: moving(arg1=None), {}, TypeError, 1,
                    "must be a numpy.ndarray of float32 .*; got NoneType"),
    "output-strided": (MOVING, lambda: moving(arg1=vol(4, 5, 12)[:, :, ::2]), {}, ValueError,
                       1, "must be C-contiguous; got a strided view"),
    "output-fortran-order": (MOVING, lambda: moving(arg1=np.asfortranarray(vol(4, 5, 6))), {},
                             ValueError, 1, "must be C-contiguous"),
    "output-read-only": (MOVING, lambda: moving(arg1=read_only(vol(4, 5, 6))), {}, ValueError,
                         1, "must be writable; got a read-only array"),
    "output-broadcast-huge": (MOVING, lambda: moving(arg1=np.broadcast_to(SENTINEL, HUGE)), {},
                              ValueError, 1, "must be C-contiguous"),
    "output-too-small": (MOVING, lambda: moving(arg1=vol(4, 5, 5)), {}, ValueError, 1,
                         "must hold at least 120 elements .*; got 100"),
    "output-0d": (MOVING, lambda: moving(arg1=vol()), {}, ValueError, 1,
                  "must hold at least 120 elements .*; got 1"),
    "output-empty": (MOVING, lambda: moving(arg1=vol(0)), {}, ValueError, 1,
                     "must hold at least 120 elements .*; got 0"),
    # Strided inputs whose contiguous copy cannot be allocated.
    "input-broadcast-huge": (MOVING, lambda: moving(arg0=np.broadcast_to(np.float32(1), HUGE)),
                             {}, MemoryError, 0, "no contiguous copy .* could be allocated"),
    "element-broadcast-huge": (MOVING, lambda: moving(
        arg2=np.broadcast_to(np.float32(1), (2**20 + 1,) * 3)), {}, MemoryError, 2,
        "no contiguous copy .* could be allocated"),
    # The argument-mismatch TypeError: wrong count, keywords, and arguments that
    # NumPy cannot make a float32 array of (the failed cast of a float64
    # broadcast view too large to convert counts as one).
    "too-few": (MOVING, lambda: moving()[:2], {}, TypeError, "mismatch", ""),
    "too-many": (MOVING, lambda: moving() + [vol(1, 1, 1)], {}, TypeError, "mismatch", ""),
    "keyword-only": (MOVING, lambda: [], dict(zip(["imInNumpy", "imOuNumpy", "stElNumpy"],
                                                  moving())), TypeError, "mismatch", ""),
    "extra-keyword": (MOVING, moving, {"arg0": vol(1, 1, 1)}, TypeError, "mismatch", ""),
    "input-object": (MOVING, lambda: moving(arg0=object()), {}, TypeError, "mismatch", ""),
    "input-object-array": (MOVING, lambda: moving(arg0=np.array([[[object()]]])), {},
                           TypeError, "mismatch", ""),
    "input-array-fails": (MOVING, lambda: moving(arg0=ArrayFails()), {}, TypeError,
                          "mismatch", ""),
    "output-unconvertible": (MOVING, lambda: moving(arg1="not a number"), {}, TypeError,
                             "mismatch", ""),
    "input-float64-broadcast-huge": (MOVING, lambda: moving(
        arg0=np.broadcast_to(1.0, (2**19,) * 3)), {}, TypeError, "mismatch", ""),

    # hessian: a first argument that is not 3-D.
    "hessian-arg0-0d": (HESSIAN, lambda: hessian_args(arg0=np.float32(1)), {}, ValueError, 0,
                        "must be a 3-D array; got a 0-D array"),
    "hessian-arg0-1d": (HESSIAN, lambda: hessian_args(arg0=noisy(24)), {}, ValueError, 0,
                        "must be a 3-D array; got a 1-D array"),
    "hessian-arg0-2d": (HESSIAN, lambda: hessian_args(arg0=noisy(6, 4)), {}, ValueError, 0,
                        "must be a 3-D array; got a 2-D array"),
    "hessian-arg0-none": (HESSIAN, lambda: hessian_args(arg0=None), {}, ValueError, 0,
                          "must be a 3-D array; got a 0-D array .*NoneType"),
    # Arrays with fewer elements than arg0 has voxels.
    "hessian-input-short": (HESSIAN, lambda: hessian_args(arg5=noisy(23)), {}, ValueError, 5,
                            "must hold at least 24 elements .*; got 23"),
    "hessian-input-empty": (HESSIAN, lambda: hessian_args(arg8=noisy(0, 3, 4)), {},
                            ValueError, 8, "must hold at least 24 elements .*; got 0"),
    "hessian-input-none": (HESSIAN, lambda: hessian_args(arg1=None), {}, ValueError, 1,
                           "must hold at least 24 elements .*; got 1"),
    "hessian-output-short": (HESSIAN, lambda: hessian_args(arg20=vol(2, 3, 3)), {},
                             ValueError, 20, "must hold at least 24 elements .*; got 18"),
    "hessian-output-empty": (HESSIAN, lambda: hessian_args(arg11=vol(0)), {}, ValueError, 11,
                             "must hold at least 24 elements .*; got 0"),
    # Outputs that cannot receive the results in place.
    "hessian-output-float64": (HESSIAN, lambda: hessian_args(
        arg9=vol(2, 3, 4, dtype=np.float64)), {}, TypeError, 9, "must have dtype float32"),
    "hessian-output-big-endian": (HESSIAN, lambda: hessian_args(
        arg14=vol(2, 3, 4, dtype=">f4")), {}, TypeError, 14, "native byte order"),
    "hessian-output-object-array": (HESSIAN, lambda: hessian_args(
        arg17=vol(2, 3, 4, dtype=object)), {}, TypeError, 17, "must have dtype float32"),
    "hessian-output-list": (HESSIAN, lambda: hessian_args(arg12=vol(24).tolist()), {},
                            TypeError, 12, "must be a numpy.ndarray .*; got list"),
    "hessian-output-none": (HESSIAN, lambda: hessian_args(arg10=None), {}, TypeError, 10,
                            "must be a numpy.ndarray .*; got NoneType"),
    "hessian-output-strided": (HESSIAN, lambda: hessian_args(arg15=vol(48)[::2]), {},
                               ValueError, 15, "must be C-contiguous"),
    "hessian-output-read-only": (HESSIAN, lambda: hessian_args(arg20=read_only(vol(2, 3, 4))),
                                 {}, ValueError, 20, "must be writable"),
    "hessian-output-broadcast-huge": (HESSIAN, lambda: hessian_args(
        arg13=np.broadcast_to(SENTINEL, HUGE)), {}, ValueError, 13, "must be C-contiguous"),
    # Strided inputs whose contiguous copy cannot be allocated.
    "hessian-arg0-broadcast-huge": (HESSIAN, lambda: hessian_args(
        arg0=np.broadcast_to(np.float32(1), HUGE)), {}, MemoryError, 0,
        "no contiguous copy .* could be allocated"),
    "hessian-input-broadcast-huge": (HESSIAN, lambda: hessian_args(
        arg3=np.broadcast_to(np.float32(1), HUGE)), {}, MemoryError, 3,
        "no contiguous copy .* could be allocated"),
    # The argument-mismatch TypeError.
    "hessian-twenty": (HESSIAN, lambda: hessian_args()[:20], {}, TypeError, "mismatch", ""),
    "hessian-twenty-two": (HESSIAN, lambda: hessian_args() + [vol(2, 3, 4)], {}, TypeError,
                           "mismatch", ""),
    "hessian-keyword": (HESSIAN, hessian_args, {"valA": vol(2, 3, 4)}, TypeError,
                        "mismatch", ""),
    "hessian-input-object": (HESSIAN, lambda: hessian_args(arg4=object()), {}, TypeError,
                             "mismatch", ""),
    "hessian-output-array-fails": (HESSIAN, lambda: hessian_args(arg19=ArrayFails()), {},
                                   TypeError, "mismatch", ""),
}
if hasattr(memoryview, "release"):  # Python 3: a buffer that has been released
    ROWS["element-released-buffer"] = (MOVING, lambda: moving(arg2=released_memoryview()), {},
                                       TypeError, "mismatch", "")
    ROWS["hessian-input-released-buffer"] = (HESSIAN, lambda: hessian_args(
        arg7=released_memoryview()), {}, TypeError, "mismatch", "")

CASES = [(name, row) for row, entry in ROWS.items() for name in entry[0]]


def snapshot(args):
    """Copies of every array and list the caller passed that a copy can be had of
    (broadcast views are read-only and stay so)."""
    kept = []
    for a in args:
        if isinstance(a, np.ndarray) and a.nbytes < 2**24:
            kept.append((a, a.tobytes(), a.dtype, a.shape))
        elif isinstance(a, list):
            kept.append((a, copy.deepcopy(a), None, None))
    return kept


@pytest.mark.parametrize("name,row", CASES, ids=[n + "-" + r for n, r in CASES])
def test_refusal(name, row):
    _, build, kwargs, error, argument, fragment = ROWS[row]
    args = build()
    before = snapshot(list(args) + list(kwargs.values()))
    with pytest.raises(Exception) as info:
        getattr(velmora, name)(*args, **kwargs)
    assert type(info.value) is error
    message = str(info.value)
    if argument == "mismatch":
        assert message.startswith(name + "(): incompatible function arguments. The following "
                                  "argument types are supported:\n    1. (arg0: ")
        assert "\nInvoked with: " in message
    else:
        assert message.startswith("%s(): arg%d (" % (name, argument)), message
        assert re.search(fragment, message), message
    for a, old, dtype, shape in before:
        if dtype is None:
            assert a == old
        else:
            assert (a.dtype, a.shape) == (dtype, shape) and a.tobytes() == old


# Inputs of the same kinds that are not refused: what they give instead.
def test_edge_inputs_that_are_accepted():
    # An empty input has an empty interior: nothing is written, even to an
    # empty output.
    for out in (vol(0, 5, 5), vol(0)):
        assert velmora.average(noisy(0, 5, 5), out, noisy(3, 3, 3)) is None
    out = vol(2, 2)
    assert velmora.variance(noisy(1, 2, 2), out, noisy(3, 3, 3)) is None
    assert (out == SENTINEL).all()
    # A 0-d output holds the one voxel of a 1x1x1 input; an object array of
    # numbers is cast like any other input.
    out = vol()
    velmora.average(np.array([[[3.0]]], dtype=object), out, np.full((1, 1, 1), 2, np.float32))
    assert out == 3
    # hessian with an empty first argument touches nothing, whatever the
    # sizes of the other twenty.
    args = hessian_args(arg0=noisy(2, 0, 4), arg3=None, arg9=vol(0), arg20=vol(1))
    before = snapshot(args)
    assert velmora.hessian(*args) is None
    assert all(a.tobytes() == old for a, old, _, _ in before)
