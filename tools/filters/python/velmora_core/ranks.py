"""The rank filters' rules, as scipy.ndimage states them: the footprint from
`size` or `footprint`, the cell over each voxel from `origin`, and the rank
that each statistic picks among a window's samples (from a percentile, from
a negative rank, the median's), for the whole footprint and, for masked
windows, for each count of samples in. Every layer takes its rank filters'
arguments through here and hands the result to `kernels.rank_filter`."""

import operator
import warnings
from dataclasses import dataclass
from typing import Any, Optional, Tuple

import numpy as np
import numpy.typing as npt

from . import checks

__all__ = ["STATISTICS", "Rank", "footprint", "anchor", "rank", "ranks", "plan"]

# The statistics of a window's samples: the median, the sample at a
# percentile, the sample of a rank, the smallest and the largest.
STATISTICS = ("median", "percentile", "rank", "minimum", "maximum")


def _ints(function: str, name: str, value: Any, minimum: int, what: str) -> Tuple[int, ...]:
    """(z, y, x) ints from one int or one per axis."""
    values = tuple(value) if isinstance(value, (tuple, list, np.ndarray)) else (value,) * 3
    if len(values) != 3:
        raise ValueError(
            f"{function}(): {name} must be {what} or one per axis (3); got {len(values)} values"
        )
    return tuple(checks.integer(function, name, v, minimum, what) for v in values)


def footprint(function: str, size: Any, footprint_: Optional[npt.ArrayLike]) -> np.ndarray:
    """The footprint as a C-contiguous 3-D bool array: `footprint_` (true
    cells are in), else a box of `size` (one int, or one per axis). As in
    scipy.ndimage, `size` is ignored, with a warning, beside a footprint."""
    if footprint_ is not None:
        if size is not None:
            warnings.warn(
                f"{function}(): ignoring size because footprint is set",
                UserWarning,
                stacklevel=checks._outside(),
            )
        try:
            array = np.asarray(footprint_)
        except (TypeError, ValueError) as exc:
            raise TypeError(
                f"{function}(): footprint must be an array of bool; got "
                f"{type(footprint_).__name__} ({exc})"
            ) from None
        if array.dtype.kind not in "biuf":
            raise TypeError(f"{function}(): footprint must be an array of bool; got {array.dtype}")
        if array.ndim != 3 or 0 in array.shape:
            raise ValueError(
                f"{function}(): footprint must be a 3-D array with no empty axis; got shape "
                f"{array.shape}"
            )
        cells = np.ascontiguousarray(array != 0)
    else:
        if size is None:
            raise TypeError(f"{function}(): give size or footprint; got neither")
        cells = np.ones(_ints(function, "size", size, 1, "an int >= 1"), bool)
    if not cells.any():
        raise ValueError(f"{function}(): footprint must have a cell that is in; got none")
    return cells


def anchor(function: str, shape: Tuple[int, ...], origin: Any) -> Tuple[int, int, int]:
    """The footprint's cell over each voxel, n // 2 + origin along each axis
    (scipy.ndimage's centre, shifted by `origin`: one int or one per axis),
    refused unless it lies in the footprint."""
    origins = _ints(function, "origin", origin, -(2**62), "an int")
    cells = []
    for n, o in zip(shape, origins):
        a = n // 2 + o
        if not 0 <= a < n:
            raise ValueError(
                f"{function}(): origin must lie in [{-(n // 2)}, {n - 1 - n // 2}] for a "
                f"footprint of shape {tuple(shape)}; got {tuple(origins)}"
            )
        cells.append(a)
    z, y, x = cells
    return z, y, x


def _percentile(function: str, value: Any) -> float:
    p = checks.real(function, "percentile", value)
    if not -100.0 <= p <= 100.0:
        raise ValueError(f"{function}(): percentile must lie in [-100, 100]; got {p}")
    return p + 100.0 if p < 0.0 else p


def rank(function: str, statistic: str, value: Any, count: int) -> int:
    """The rank in [0, count) that `statistic` (with its `value`: the
    percentile or the rank) picks among `count` samples, by scipy.ndimage's
    rule: count // 2 for the median; for a percentile p (p + 100 where
    negative) count - 1 at 100, else int(count * p / 100); a negative rank
    counts from the largest. A rank outside the footprint is refused."""
    if statistic == "median":
        return count // 2
    if statistic == "minimum":
        return 0
    if statistic == "maximum":
        return count - 1
    if statistic == "percentile":
        p = _percentile(function, value)
        return count - 1 if p == 100.0 else int(float(count) * p / 100.0)
    r = checks.integer(function, "rank", value, -(2**62), "an int")
    picked = r + count if r < 0 else r
    if not 0 <= picked < count:
        raise ValueError(
            f"{function}(): rank must lie in [{-count}, {count}) for a footprint of "
            f"{count} cells; got {r}"
        )
    return picked


def ranks(function: str, statistic: str, value: Any, count: int) -> np.ndarray:
    """For each count c = 0 ... `count` of the samples in a masked window,
    the rank `statistic` picks among them, -1 where it picks none (no sample
    in, or a rank beyond c): the rule of `rank` applied to c. The entry of
    the whole footprint, `count`, is checked as `rank` checks it."""
    table = np.full(count + 1, -1, np.int64)
    table[count] = rank(function, statistic, value, count)
    if statistic == "rank":
        r = operator.index(value)
        for c in range(1, count):
            picked = r + c if r < 0 else r
            table[c] = picked if 0 <= picked < c else -1
    else:
        for c in range(1, count):
            table[c] = rank(function, statistic, value, c)
    return table


@dataclass(frozen=True)
class Rank:
    """A rank filter's footprint (bool, 3-D), the cell of it over each voxel
    and the ranks by count of samples in (`ranks`)."""

    footprint: np.ndarray
    anchor: Tuple[int, int, int]
    ranks: np.ndarray

    @property
    def halo(self) -> Tuple[Tuple[int, int], ...]:
        """The samples a window reads before and after its voxel, per axis."""
        return tuple((a, n - 1 - a) for a, n in zip(self.anchor, self.footprint.shape))


def plan(
    function: str,
    statistic: str,
    value: Any,
    size: Any,
    footprint_: Optional[npt.ArrayLike],
    origin: Any,
) -> Rank:
    """The checked footprint, anchor and ranks of a rank filter."""
    cells = footprint(function, size, footprint_)
    centre = anchor(function, cells.shape, origin)
    return Rank(cells, centre, ranks(function, statistic, value, int(cells.sum())))
