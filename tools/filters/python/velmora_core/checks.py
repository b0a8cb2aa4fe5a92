"""The checks of velmora's Python layers and their messages: arrays,
elements, masks, outputs, numbers per axis, scales and spacings.
velmora_ndimage, velmora_dask and the command line take their arguments
through here.

Who checks what: this module raises the user's errors (the message names
the function, the argument, and what was expected and received) before any
output is touched. The compiled module re-checks only what would let a
kernel read or write out of bounds, for a caller that went around these
checks; the kernels trust their contracts.
"""

import math
import operator
import sys
import types
import warnings
from typing import Any, Iterator, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

__all__ = [
    "LossyConversionWarning",
    "OneLossWarning",
    "integer",
    "real_dtype",
    "lossless",
    "volume",
    "float32",
    "shape3d",
    "element",
    "mask_values",
    "mask",
    "omitting_nan",
    "real",
    "cval",
    "truncate",
    "per_axis",
    "sigma",
    "axis",
    "sigmas",
    "spacing",
    "scales",
    "positive",
    "output",
    "rows",
    "rows_output",
    "apart",
]


def integer(function: str, name: str, value: Any, minimum: int, what: str) -> int:
    """`value` as an int of at least `minimum` (bools refused), else an
    error saying it must be `what`."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{function}(): {name} must be {what}; got {value!r}")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(
            f"{function}(): {name} must be {what}; got {type(value).__name__}"
        ) from None
    if number < minimum:
        raise ValueError(f"{function}(): {name} must be {what}; got {number}")
    return number


def _outside() -> int:
    """The stacklevel, for a warning raised in the caller of this function,
    of the first frame outside velmora's packages: the user's line."""
    level, frame = 2, sys._getframe(2)
    at: Optional[types.FrameType] = frame
    while at is not None and at.f_globals.get("__name__", "").startswith(
        ("velmora_ndimage", "velmora_dask", "velmora_core", "velmora_cli")
    ):
        at, level = at.f_back, level + 1
    return level


class LossyConversionWarning(UserWarning):
    """An integer input holds values that float32 does not hold exactly,
    which the conversion to float32 rounds."""


def real_dtype(
    function: str, name: str, dtype: Any, what: str = "hold real numbers (bool, integer or float)"
) -> None:
    """Refuses (TypeError) a dtype that does not hold real numbers: complex,
    object, strings and the like; the message says `name` must `what`.
    Bools, integers and floats pass."""
    dtype = np.dtype(dtype)
    if dtype.kind not in "biuf":
        raise TypeError(f"{function}(): {name} must {what}; got dtype {dtype}")


# Every integer of magnitude up to 2**24 is a float32.
_EXACT = 1 << 24


def lossless(function: str, name: str, array: np.ndarray) -> bool:
    """Whether float32 holds every value of `array` exactly; where it does
    not (an integer beyond 2**24 whose low bits are not zero), one
    LossyConversionWarning at the caller's line. Wide integer dtypes only
    are read: the minimum and maximum first, the values themselves only
    where they lie beyond +-2**24."""
    if array.dtype.kind not in "iu" or array.dtype.itemsize < 4 or array.size == 0:
        return True
    if int(array.min()) >= -_EXACT and int(array.max()) <= _EXACT:
        return True
    lost = sum(_rounded(block) for block in _blocks(array.reshape(array.shape or (1,))))
    if lost:
        warnings.warn(
            f"{function}(): {name} of dtype {array.dtype} holds {lost:,} values beyond "
            f"float32's integers (+-2**24) that the conversion to float32 rounds",
            LossyConversionWarning,
            stacklevel=_outside(),
        )
    return not lost


class OneLossWarning:
    """A block in which the LossyConversionWarnings of several arguments of
    one call (symmetric_eigen's six components, say) become one, at the
    caller's line, naming each; other warnings pass as they were."""

    def __init__(self, function: str) -> None:
        self.function = function
        self._catcher = warnings.catch_warnings(record=True)

    def __enter__(self) -> None:
        self._caught = self._catcher.__enter__()
        warnings.simplefilter("always")

    def __exit__(self, *exc: Any) -> None:
        self._catcher.__exit__(*exc)
        caught = self._caught or []
        lossy = [w for w in caught if issubclass(w.category, LossyConversionWarning)]
        prefix = f"{self.function}(): "
        for w in caught:
            message: Any = w.message
            if lossy and w is lossy[0]:
                parts = [str(x.message).replace(prefix, "", 1) for x in lossy]
                message = LossyConversionWarning(prefix + "; ".join(parts))
            elif any(w is x for x in lossy):
                continue
            warnings.warn_explicit(message, w.category, w.filename, w.lineno)


def _blocks(array: np.ndarray) -> Iterator[np.ndarray]:
    """`array` in slabs along its first axis of about 2**20 values each, so
    that the temporaries of a check stay small beside a large volume."""
    rows = max(1, (1 << 20) // max(1, array[0].size))
    return (array[i : i + rows] for i in range(0, array.shape[0], rows))


def _rounded(block: np.ndarray) -> int:
    """How many integers of `block` float32 does not hold. A magnitude m is
    a float32 where m <= 2**24 or m < low * 2**24, low its lowest set bit
    (always where low >= 2**40, as m < 2**64); negation in int64 wraps
    only for -2**63, which uint64 then reads as 2**63, its magnitude."""
    if block.dtype.kind == "u":
        magnitude = block.astype(np.uint64)
    else:
        wide = block.astype(np.int64, copy=False)
        magnitude = np.where(wide < 0, -wide, wide).astype(np.uint64)
    low = magnitude & (~magnitude + np.uint64(1))
    held = (
        (magnitude <= _EXACT) | (magnitude < (low << np.uint64(24))) | (low >= np.uint64(1 << 40))
    )
    return int(magnitude.size - np.count_nonzero(held))


def volume(function: str, name: str, array: np.ndarray) -> np.ndarray:
    """An array that the passes read as it is and convert to float32 as
    they go: refused unless it holds real numbers, and warned of where the
    conversion rounds its integers (`lossless`)."""
    real_dtype(function, name, array.dtype)
    lossless(function, name, array)
    return array


def float32(function: str, name: str, value: npt.ArrayLike) -> np.ndarray:
    """`value` as a C-contiguous float32 array (a copy only where it is not
    one already): real numbers only (`real_dtype`), with a warning where an
    integer does not survive the conversion (`lossless`)."""
    if value is None:
        raise TypeError(
            f"{function}(): {name} must be an array NumPy converts to float32; got None"
        )
    try:
        given = np.asarray(value)
    except (TypeError, ValueError) as exc:
        raise TypeError(
            f"{function}(): {name} must be an array NumPy converts to float32; "
            f"got {type(value).__name__} ({exc})"
        ) from None
    volume(function, name, given)
    # NumPy's own warnings of the cast (a float beyond float32's range) point
    # at the caller's line.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        array = given.astype(np.float32, copy=False)
    for w in caught:
        warnings.warn(w.message, w.category, stacklevel=_outside())
    # A 0-D array stays 0-D (ascontiguousarray would make it 1-D), so that
    # the shape check reports what the caller gave.
    return array if array.flags.c_contiguous else np.ascontiguousarray(array)


def shape3d(function: str, name: str, array: Any) -> None:
    """Refuses an array that is not 3-D."""
    if array.ndim != 3:
        hint = f" (a 2-D image is the volume {name}[None] of one plane)" if array.ndim == 2 else ""
        raise ValueError(
            f"{function}(): {name} must be a 3-D array; got a {array.ndim}-D array "
            f"of shape {tuple(array.shape)}{hint}"
        )


def element(function: str, value: npt.ArrayLike, name: str = "element") -> np.ndarray:
    """A structuring element as a C-contiguous float32 array: real weights,
    3-D with odd extents, all finite, whose sum W (in float32, in the
    element's C order, as the kernels form it) is finite and not 0, so that
    the mean sum(w * x) / W is finite."""
    try:
        given = np.asarray(value)
    except (TypeError, ValueError) as exc:
        raise TypeError(
            f"{function}(): {name} must be an array of float32 weights; got "
            f"{type(value).__name__} ({exc})"
        ) from None
    real_dtype(function, name, given.dtype, "be an array of float32 weights (real numbers)")
    # A weight beyond float32's range becomes Inf, which is refused below.
    with np.errstate(over="ignore"):
        array = np.ascontiguousarray(given, dtype=np.float32)
    if array.ndim != 3 or any(n % 2 == 0 for n in array.shape):
        raise ValueError(
            f"{function}(): {name} must be a 3-D array with odd extents; got "
            f"a {array.ndim}-D array of shape {array.shape}"
        )
    if not np.isfinite(array).all():
        raise ValueError(f"{function}(): {name} must hold finite weights; got NaN or Inf")
    with np.errstate(over="ignore"):
        total = np.cumsum(array, dtype=np.float32)[-1]
    if not (np.isfinite(total) and total != 0):
        raise ValueError(
            f"{function}(): {name} must have weights whose float32 sum is finite and "
            f"not 0 (the mean divides by it); got a sum of {float(total)!r}"
        )
    return array


def mask_values(function: str, dtype: np.dtype, has_other: Any) -> None:
    """Refuses a mask of a dtype that is not bool or a number (TypeError),
    or whose values are not all 0 or 1 (`has_other()` true; ValueError)."""
    if dtype == np.dtype(bool):
        return
    if dtype.kind not in "uif":
        raise TypeError(
            f"{function}(): mask must be an array of bool or of numbers 0 and 1; got dtype {dtype}"
        )
    if has_other():
        raise ValueError(
            f"{function}(): mask must hold only 0 and 1 (or True and False); got other values"
        )


def mask(function: str, value: Any, shape: Tuple[int, ...]) -> Optional[np.ndarray]:
    """The mask of a moving filter (true: the sample counts) as a
    C-contiguous bool array of the volume's `shape` (the array itself where
    it is one), or None."""
    if value is None:
        return None
    try:
        array = np.asarray(value)
    except (TypeError, ValueError) as exc:
        raise TypeError(
            f"{function}(): mask must be an array of bool or of 0 and 1; got "
            f"{type(value).__name__} ({exc})"
        ) from None
    if array.shape != shape:
        raise ValueError(
            f"{function}(): mask must have the volume's shape {shape}; got {array.shape}"
        )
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


def real(function: str, name: str, value: Any) -> float:
    """`value` as a float (a number, not a string), else a TypeError; a
    ValueError where it lies beyond the range of a float."""
    if isinstance(value, (str, bytes)):
        raise TypeError(
            f"{function}(): {name} must be a real number; got {type(value).__name__} {value!r}"
        )
    try:
        return float(value)
    except OverflowError:
        raise ValueError(
            f"{function}(): {name} must be a real number within the range of a "
            f"float; got {value!r:.40}"
        ) from None
    except (TypeError, ValueError):
        raise TypeError(
            f"{function}(): {name} must be a real number; got {type(value).__name__}"
        ) from None


def cval(function: str, cval: Any) -> float:
    return real(function, "cval", cval)


def truncate(function: str, value: Any) -> float:
    """The Gaussian's radius in sigmas: a finite number >= 0."""
    number = real(function, "truncate", value)
    if not (math.isfinite(number) and number >= 0):
        raise ValueError(f"{function}(): truncate must be a finite number >= 0; got {number!r}")
    return number


def per_axis(
    function: str, name: str, value: Any, what: str, positive: bool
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
        raise ValueError(
            f"{function}(): {name} must be {'> 0' if positive else '>= 0'} and "
            f"finite; got {value!r}"
        )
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


def positive(function: str, name: str, value: Any, upper: Optional[float] = None) -> float:
    """A finite number > 0 (and <= `upper` where given)."""
    number = real(function, name, value)
    if not (math.isfinite(number) and number > 0 and (upper is None or number <= upper)):
        bound = f" and <= {upper}" if upper is not None else ""
        raise ValueError(f"{function}(): {name} must be a finite number > 0{bound}; got {number!r}")
    return number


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
        raise TypeError(
            f"{function}(): output must be None, float32 or a numpy.ndarray of "
            f"float32; got {output!r}"
        )
    if not isinstance(output, np.ndarray):
        raise TypeError(
            f"{function}(): output must be None or a numpy.ndarray of float32; got "
            f"{type(output).__name__}"
        )
    if output.dtype != np.dtype(np.float32) or not output.dtype.isnative:
        raise TypeError(
            f"{function}(): output must have dtype float32 in native byte order; "
            f"got dtype "
            f"{output.dtype.str if not output.dtype.isnative else output.dtype}"
        )
    if output.shape != shape:
        raise ValueError(
            f"{function}(): output must have the volume's shape {shape}; got {output.shape}"
        )
    if not output.flags.c_contiguous:
        raise ValueError(
            f"{function}(): output must be C-contiguous; got a strided view of shape {output.shape}"
        )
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
    if (
        isinstance(value, np.ndarray)
        and value.dtype == _FLOAT32
        and value.ndim == 3
        and _dense_rows(value)
    ):
        return value
    array = float32(function, name, value)
    shape3d(function, name, array)
    return array


def rows_output(function: str, out: Optional[np.ndarray], shape: Tuple[int, ...]) -> np.ndarray:
    """As `output`, but a view whose rows are dense (volume[:, y0:y1], say)
    is taken as well as a C-contiguous array."""
    if (
        isinstance(out, np.ndarray)
        and out.dtype == _FLOAT32
        and out.shape == shape
        and len(shape) == 3
        and not out.flags.c_contiguous
    ):
        if not _dense_rows(out):
            raise ValueError(
                f"{function}(): output must have dense rows; got a view of strides {out.strides}"
            )
        if not out.flags.writeable:
            raise ValueError(f"{function}(): output must be writable; got a read-only array")
        return out
    return output(function, out, shape)


def apart(output: np.ndarray, array: np.ndarray) -> np.ndarray:
    """`array`, or a copy of it where it shares memory with `output`: an
    input would otherwise be read after the output overwrote it. (The
    kernels refuse such an overlap.)"""
    return array.copy() if np.may_share_memory(output, array) else array
