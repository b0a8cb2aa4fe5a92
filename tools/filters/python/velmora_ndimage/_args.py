"""The arguments of velmora's Python layers, normalised once: the mode
vocabulary and the enums it becomes for the kernels, the checks and their
messages, how many threads, and the names and order of the matrix
components. velmora_ndimage, velmora_dask and the command line all take
their arguments through here.

Who checks what: this module raises the user's errors (the message names
the function, the argument, and what was expected and received) before any
output is touched. The compiled module ``_parallel`` re-checks only what
would let a kernel read or write out of bounds, for a caller that went
around these checks; the kernels trust their contracts.
"""

import math
import operator
import os
import sys
import types
import warnings
from typing import Any, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from ._parallel import Border, Moment

# scipy.ndimage's modes, which the Gaussian passes take, and with "interior"
# those of the moving filters. Each names the kernels' Border of that name.
SCIPY_MODES = ("reflect", "mirror", "nearest", "wrap", "constant")
MODES = SCIPY_MODES + ("interior",)
# scipy.ndimage's other names of those modes: for its filters (as opposed to
# its interpolation) each extends a volume exactly as the mode it names.
ALIASES = {"grid-wrap": "wrap", "grid-mirror": "reflect", "grid-constant": "constant"}

# What the moving filters do with NaN samples: count them as any other
# ("propagate": a NaN in a window makes its result NaN) or leave them out as
# if masked out ("omit").
NAN_POLICIES = ("propagate", "omit")

# The six distinct entries of a symmetric 3x3 matrix, row by row.
COMPONENTS = ("zz", "zy", "zx", "yy", "yx", "xx")

def cpu_count() -> int:
    """The CPUs this process may run on."""
    if hasattr(os, "sched_getaffinity"):
        return max(1, len(os.sched_getaffinity(0)))
    count = getattr(os, "process_cpu_count", os.cpu_count)()
    return max(1, count or 1)


def integer(function: str, name: str, value: Any, minimum: int, what: str) -> int:
    """`value` as an int of at least `minimum` (bools refused), else an
    error saying it must be `what`."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{function}(): {name} must be {what}; got {value!r}")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{function}(): {name} must be {what}; got "
                        f"{type(value).__name__}") from None
    if number < minimum:
        raise ValueError(f"{function}(): {name} must be {what}; got {number}")
    return number


def threads(function: str, threads: Optional[int]) -> int:
    """How many threads a call runs on: every CPU this process may use by
    default, and never more than those (a larger `threads` means them all).
    Each call also starts no more threads than it has work items."""
    cpus = cpu_count()
    if threads is None:
        return cpus
    return min(cpus, integer(function, "threads", threads, 1, "None or an integer >= 1"))


def _outside() -> int:
    """The stacklevel, for a warning raised in the caller of this function,
    of the first frame outside velmora's packages: the user's line."""
    level, frame = 2, sys._getframe(2)
    at: Optional[types.FrameType] = frame
    while at is not None and at.f_globals.get("__name__", "").startswith(
            ("velmora_ndimage", "velmora_dask")):
        at, level = at.f_back, level + 1
    return level


def float32(function: str, name: str, value: npt.ArrayLike) -> np.ndarray:
    """`value` as NumPy converts it to a C-contiguous float32 array (a copy
    only where it is not one already). A warning of the conversion (complex
    values losing their imaginary part) points at the caller's line."""
    if value is None:
        raise TypeError(f"{function}(): {name} must be an array NumPy converts to float32; "
                        f"got None")
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            array = np.asarray(value, dtype=np.float32)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"{function}(): {name} must be an array NumPy converts to float32; "
                        f"got {type(value).__name__} ({exc})") from None
    for w in caught:
        warnings.warn(w.message, w.category, stacklevel=_outside())
    # A 0-D array stays 0-D (ascontiguousarray would make it 1-D), so that
    # the shape check reports what the caller gave.
    return array if array.flags.c_contiguous else np.ascontiguousarray(array)


def shape3d(function: str, name: str, array: Any) -> None:
    """Refuses an array that is not 3-D."""
    if array.ndim != 3:
        hint = (f" (a 2-D image is the volume {name}[None] of one plane)"
                if array.ndim == 2 else "")
        raise ValueError(f"{function}(): {name} must be a 3-D array; got a {array.ndim}-D array "
                         f"of shape {tuple(array.shape)}{hint}")


def element(function: str, value: npt.ArrayLike) -> np.ndarray:
    """A structuring element as a C-contiguous float32 array, 3-D with odd
    extents."""
    try:
        array = np.asarray(value, dtype=np.float32)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"{function}(): element must be an array of float32 weights; got "
                        f"{type(value).__name__} ({exc})") from None
    if array.ndim != 3 or any(n % 2 == 0 for n in array.shape):
        raise ValueError(f"{function}(): element must be a 3-D array with odd extents; got "
                         f"a {array.ndim}-D array of shape {array.shape}")
    return np.ascontiguousarray(array)


def nan_policy(function: str, value: Any) -> str:
    """`value`, one of NAN_POLICIES, else an error listing them."""
    if not isinstance(value, str) or value not in NAN_POLICIES:
        choices = ", ".join(repr(p) for p in NAN_POLICIES)
        raise ValueError(f"{function}(): nan_policy must be one of {choices}; got {value!r}")
    return value


def mask_values(function: str, dtype: np.dtype, has_other: Any) -> None:
    """Refuses a mask of a dtype that is not bool or a number (TypeError),
    or whose values are not all 0 or 1 (`has_other()` true; ValueError)."""
    if dtype == np.dtype(bool):
        return
    if dtype.kind not in "uif":
        raise TypeError(f"{function}(): mask must be an array of bool or of numbers 0 and 1; "
                        f"got dtype {dtype}")
    if has_other():
        raise ValueError(f"{function}(): mask must hold only 0 and 1 (or True and False); "
                         f"got other values")


def mask(function: str, value: Any, shape: Tuple[int, ...]) -> Optional[np.ndarray]:
    """The mask of a moving filter (true: the sample counts) as a
    C-contiguous bool array of the volume's `shape` (the array itself where
    it is one), or None."""
    if value is None:
        return None
    try:
        array = np.asarray(value)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"{function}(): mask must be an array of bool or of 0 and 1; got "
                        f"{type(value).__name__} ({exc})") from None
    if array.shape != shape:
        raise ValueError(f"{function}(): mask must have the volume's shape {shape}; got "
                         f"{array.shape}")
    mask_values(function, array.dtype, lambda: bool(((array != 0) & (array != 1)).any()))
    if array.dtype == np.dtype(bool) and array.flags.c_contiguous:
        return array
    return np.ascontiguousarray(array != 0)


def omitting_nan(volume: np.ndarray, mask_: Optional[np.ndarray]) -> np.ndarray:
    """The mask with the NaN samples of `volume` out: nan_policy "omit"."""
    numbers: np.ndarray = ~np.isnan(volume)
    if mask_ is not None:
        np.logical_and(mask_, numbers, out=numbers)
    return numbers


def mode(function: str, mode: Any, allowed: Sequence[str] = MODES) -> str:
    """`mode`, one of `allowed` (or an alias of one), else an error listing
    them."""
    mode = ALIASES.get(mode, mode) if isinstance(mode, str) else mode
    if not isinstance(mode, str) or mode not in allowed:
        choices = ", ".join(repr(m) for m in allowed)
        raise ValueError(f"{function}(): mode must be one of {choices}; got {mode!r}")
    return mode


def modes(function: str, mode_: Any) -> Tuple[str, str, str]:
    """scipy.ndimage modes along (z, y, x) from one mode or one per axis."""
    given = tuple(mode_) if isinstance(mode_, (tuple, list)) else (mode_,) * 3
    if len(given) != 3:
        raise ValueError(f"{function}(): mode must be a mode or one per axis (3); got "
                         f"{len(given)} values")
    z, y, x = (mode(function, m, SCIPY_MODES) for m in given)
    return z, y, x


def border(function: str, mode_: Any, allowed: Sequence[str] = MODES) -> Border:
    """The kernels' Border for the mode `mode_`, one of `allowed`."""
    return Border[mode(function, mode_, allowed)]


def moment(function: str) -> Moment:
    """The kernels' Moment of a moving filter, "average" or "variance"."""
    return Moment[function]


def real(function: str, name: str, value: Any) -> float:
    """`value` as a float (a number, not a string), else a TypeError; a
    ValueError where it lies beyond the range of a float."""
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{function}(): {name} must be a real number; got {type(value).__name__} "
                        f"{value!r}")
    try:
        return float(value)
    except OverflowError:
        raise ValueError(f"{function}(): {name} must be a real number within the range of a "
                         f"float; got {value!r:.40}") from None
    except (TypeError, ValueError):
        raise TypeError(f"{function}(): {name} must be a real number; got "
                        f"{type(value).__name__}") from None


def cval(function: str, cval: Any) -> float:
    return real(function, "cval", cval)


def truncate(function: str, value: Any) -> float:
    """The Gaussian's radius in sigmas: a finite number >= 0."""
    number = real(function, "truncate", value)
    if not (math.isfinite(number) and number >= 0):
        raise ValueError(f"{function}(): truncate must be a finite number >= 0; got {number!r}")
    return number


def per_axis(function: str, name: str, value: Any, what: str, positive: bool
             ) -> Tuple[float, float, float]:
    """(z, y, x) from one number or one per axis, each finite and >= 0 (or
    > 0 when `positive`); `what` is what the message says `name` may be."""
    values = tuple(value) if isinstance(value, (tuple, list, np.ndarray)) else (value,) * 3
    if len(values) != 3:
        raise ValueError(f"{function}(): {name} must be {what} (3); got {len(values)} values")
    try:
        numbers = tuple(real(function, name, v) for v in values)
    except TypeError:
        raise TypeError(f"{function}(): {name} must be {what}; got {value!r}") from None
    if not all(math.isfinite(v) and (v > 0 if positive else v >= 0) for v in numbers):
        raise ValueError(f"{function}(): {name} must be {'> 0' if positive else '>= 0'} and "
                         f"finite; got {value!r}")
    return numbers[0], numbers[1], numbers[2]


def sigma(function: str, value: Any) -> float:
    """One Gaussian scale: a finite number >= 0."""
    number = real(function, "sigma", value)
    if not (math.isfinite(number) and number >= 0):
        raise ValueError(f"{function}(): sigma must be >= 0 and finite; got {value!r}")
    return number


def axis(function: str, value: Any) -> int:
    """An axis of a 3-D volume, -3 to 2, as 0, 1 or 2."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{function}(): axis must be an integer; got {value!r}")
    number = integer(function, "axis", value, -3, "an integer from -3 to 2")
    if number > 2:
        raise ValueError(f"{function}(): axis must be an integer from -3 to 2; got {number}")
    return number % 3


def sigmas(function: str, sigma: Union[float, Sequence[float]]) -> Tuple[float, float, float]:
    """Gaussian scales along (z, y, x) from one number or one per axis, each
    finite and >= 0."""
    return per_axis(function, "sigma", sigma, "a number or one per axis", False)


def spacing(function: str, spacing: Any) -> Optional[Tuple[float, float, float]]:
    """Physical size of a voxel along (z, y, x) from None (sizes in voxels),
    one number or one per axis, each finite and > 0; None stays None."""
    if spacing is None:
        return None
    return per_axis(function, "spacing", spacing, "None, a number or one per axis", True)


# The measures of vesselness (velmora_ndimage.vesselness).
VESSEL_METHODS = ("frangi", "sato", "meijering", "jerman")


def scales(function: str, sigmas: Any) -> Tuple[float, ...]:
    """A list of Gaussian scales: 1 to 255 finite numbers > 0."""
    if isinstance(sigmas, (str, bytes)) or not hasattr(sigmas, "__len__"):
        sigmas = (sigmas,)
    values = tuple(sigmas)
    if not 1 <= len(values) <= 255:
        raise ValueError(f"{function}(): sigmas must hold 1 to 255 scales; got {len(values)}")
    numbers = tuple(real(function, "sigmas", v) for v in values)
    if not all(math.isfinite(v) and v > 0 for v in numbers):
        raise ValueError(f"{function}(): sigmas must be > 0 and finite; got {values!r}")
    return numbers


def vessel_method(function: str, method: Any) -> str:
    if not isinstance(method, str) or method not in VESSEL_METHODS:
        choices = ", ".join(repr(m) for m in VESSEL_METHODS)
        raise ValueError(f"{function}(): method must be one of {choices}; got {method!r}")
    return method


def positive(function: str, name: str, value: Any, upper: Optional[float] = None) -> float:
    """A finite number > 0 (and <= `upper` where given)."""
    number = real(function, name, value)
    if not (math.isfinite(number) and number > 0 and (upper is None or number <= upper)):
        bound = f" and <= {upper}" if upper is not None else ""
        raise ValueError(f"{function}(): {name} must be a finite number > 0{bound}; got "
                         f"{number!r}")
    return number
# What the structure tensor returns of its eigenvectors: all three, the one
# of the smallest eigenvalue, that of the largest, or none (None).
EIGENVECTORS = ("all", "smallest", "largest")


def eigenvectors(function: str, value: Any) -> Optional[str]:
    """One of EIGENVECTORS, or None, else an error listing them."""
    if value is None or (isinstance(value, str) and value in EIGENVECTORS):
        return value
    choices = ", ".join(repr(m) for m in EIGENVECTORS)
    raise ValueError(f"{function}(): eigenvectors must be one of {choices} or None; got "
                     f"{value!r}")


def structure_tensor(function: str, sigma: Any, rho: Any, spacing_: Any, mode_: Any,
                     cval_: Any, truncate_: Any, eigenvectors_: Any
                     ) -> Tuple[Tuple[float, float, float], Tuple[float, float, float],
                                Optional[Tuple[float, float, float]], Tuple[str, str, str],
                                float, float, Optional[str]]:
    """The structure tensor's arguments checked, in the order of the
    result: (sigmas, rhos, spacing, modes, cval, truncate, eigenvectors),
    sigma and rho per axis in the units of `spacing`."""
    modes_ = modes(function, mode_)
    number = cval(function, cval_)
    sigmas_ = sigmas(function, sigma)
    rhos = per_axis(function, "rho", rho, "a number or one per axis", False)
    radius = truncate(function, truncate_)
    return (sigmas_, rhos, spacing(function, spacing_), modes_, number, radius,
            eigenvectors(function, eigenvectors_))


def output(function: str, output: Optional[np.ndarray], shape: Tuple[int, ...]) -> np.ndarray:
    """The array that receives a result: `output` when it can (float32,
    native byte order, the volume's shape, C-contiguous, writable), else an
    error; a new array when it is None."""
    if output is None:
        return np.empty(shape, np.float32)
    if isinstance(output, (type, np.dtype, str)):
        # A dtype, as scipy.ndimage takes one: float32 is the only result type.
        try:
            dtype: Optional[np.dtype[Any]] = np.dtype(output)
        except TypeError:
            dtype = None
        if dtype == np.dtype(np.float32):
            return np.empty(shape, np.float32)
        raise TypeError(f"{function}(): output must be None, float32 or a numpy.ndarray of "
                        f"float32; got {output!r}")
    if not isinstance(output, np.ndarray):
        raise TypeError(f"{function}(): output must be None or a numpy.ndarray of float32; got "
                        f"{type(output).__name__}")
    if output.dtype != np.dtype(np.float32) or not output.dtype.isnative:
        raise TypeError(f"{function}(): output must have dtype float32 in native byte order; "
                        f"got dtype "
                        f"{output.dtype.str if not output.dtype.isnative else output.dtype}")
    if output.shape != shape:
        raise ValueError(f"{function}(): output must have the volume's shape {shape}; got "
                         f"{output.shape}")
    if not output.flags.c_contiguous:
        raise ValueError(f"{function}(): output must be C-contiguous; got a strided view of "
                         f"shape {output.shape}")
    if not output.flags.writeable:
        raise ValueError(f"{function}(): output must be writable; got a read-only array")
    return output


_FLOAT32 = np.dtype(np.float32)


def _dense_rows(array: np.ndarray) -> bool:
    """Whether a 3-D float32 array's rows are dense and its strides whole
    floats, as the compiled passes read and write arrays."""
    sz, sy, sx = array.strides
    return (sx == 4 or array.shape[2] <= 1) and sz % 4 == 0 and sy % 4 == 0


def rows(function: str, name: str, value: npt.ArrayLike) -> np.ndarray:
    """`value` as a 3-D float32 array with dense rows: a view such as
    volume[:, y0:y1] as it is, anything else as `float32` converts it."""
    if (isinstance(value, np.ndarray) and value.dtype == _FLOAT32 and value.ndim == 3
            and _dense_rows(value)):
        return value
    array = float32(function, name, value)
    shape3d(function, name, array)
    return array


def rows_output(function: str, out: Optional[np.ndarray], shape: Tuple[int, ...]) -> np.ndarray:
    """As `output`, but a view whose rows are dense (volume[:, y0:y1], say)
    is taken as well as a C-contiguous array."""
    if (isinstance(out, np.ndarray) and out.dtype == _FLOAT32 and out.shape == shape
            and len(shape) == 3 and not out.flags.c_contiguous):
        if not _dense_rows(out):
            raise ValueError(f"{function}(): output must have dense rows; got a view of "
                             f"strides {out.strides}")
        if not out.flags.writeable:
            raise ValueError(f"{function}(): output must be writable; got a read-only array")
        return out
    return output(function, out, shape)


def available_memory() -> Optional[int]:
    """Bytes this process can still fill: the machine's available memory and
    free swap, within the address-space limit; None where unknown."""
    try:
        with open("/proc/meminfo") as f:
            info = {line.split(":")[0]: int(line.split()[1]) * 1024 for line in f}
        available = info["MemAvailable"] + info.get("SwapFree", 0)
    except (OSError, KeyError, ValueError, IndexError):
        return None
    try:
        import resource

        limit = resource.getrlimit(resource.RLIMIT_AS)[0]
        if limit != resource.RLIM_INFINITY:
            with open("/proc/self/status") as f:
                used = next(int(line.split()[1]) * 1024 for line in f
                            if line.startswith("VmSize:"))
            available = min(available, max(0, limit - used))
    except (ImportError, OSError, ValueError, StopIteration):
        pass
    return available


def copy_bytes(value: Any) -> int:
    """Bytes of the float32 C-contiguous copy that `float32` makes of an
    array (0 when it takes the array as it is, or for other objects)."""
    if not isinstance(value, np.ndarray):
        return 0
    if value.dtype == np.dtype(np.float32) and value.dtype.isnative and value.flags.c_contiguous:
        return 0
    return 4 * int(value.size)


def _gib(n: int) -> str:
    return f"{n / 2**30:.1f} GiB"


# Calls that need less than this are not checked: reading what the machine
# has costs more than they do.
CHECKED_FROM = 64 << 20


def require_memory(function: str, needs: Sequence[Tuple[str, int]]) -> None:
    """Raises MemoryError, before anything is allocated, when the sum of
    `needs` ((what, bytes) pairs) is more than this process can fill, rather
    than let the system end the process once the pages are touched."""
    total = sum(n for _, n in needs)
    if total < CHECKED_FROM:
        return
    available = available_memory()
    if available is not None and total > available:
        parts = ", ".join(f"{what} {_gib(n)}" for what, n in needs if n)
        raise MemoryError(f"{function}(): needs {_gib(total)} ({parts}) but this machine has "
                          f"{_gib(available)} available")


def apart(output: np.ndarray, array: np.ndarray) -> np.ndarray:
    """`array`, or a copy of it where it shares memory with `output`: an
    input would otherwise be read after the output overwrote it. (The
    kernels refuse such an overlap.)"""
    return array.copy() if np.may_share_memory(output, array) else array


def matrix_entries(six: Sequence[Any]) -> List[Any]:
    """The nine entries of the symmetric matrix, row by row, from its six
    components in the order of COMPONENTS."""
    zz, zy, zx, yy, yx, xx = six
    return [zz, zy, zx, zy, yy, yx, zx, yx, xx]
