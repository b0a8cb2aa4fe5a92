"""The one window type every reader of a volume file takes: a key (a
slice, an index, an index array, Ellipsis, or a tuple of them) made into
one entry per axis, each a slice with its bounds resolved or an array of
indices, and its text in messages ([0:16, 0:384, 0:384])."""

import operator
from typing import Any, List, Tuple

import numpy as np

# Per axis: a slice with start, stop and step resolved, or an index array.
Window = Tuple[Any, ...]


def window(key: Any, shape: Tuple[int, ...]) -> Tuple[Window, Tuple[int, ...]]:
    """`key` over a volume of `shape` as a Window, and the axes an index
    (not a slice) names, which the read drops."""
    keys = list(key) if isinstance(key, tuple) else [key]
    if any(k is Ellipsis for k in keys):
        at = next(i for i, k in enumerate(keys) if k is Ellipsis)
        keys[at : at + 1] = [slice(None)] * (len(shape) - len(keys) + 1)
    if len(keys) > len(shape):
        raise IndexError(f"{len(keys)} indices for a volume of {len(shape)} axes")
    keys += [slice(None)] * (len(shape) - len(keys))
    axes: List[Any] = []
    dropped = []
    for axis, (k, n) in enumerate(zip(keys, shape)):
        if isinstance(k, slice):
            axes.append(slice(*k.indices(n)))
        elif isinstance(k, (list, np.ndarray)):
            index = np.asarray(k)
            if index.dtype == bool:
                index = np.flatnonzero(index)
            if index.ndim != 1 or (index.size and index.dtype.kind not in "iu"):
                raise IndexError(f"axis {axis}: an index array must be 1-D integers")
            axes.append(np.where(index < 0, index + n, index).astype(np.intp))
        else:
            i = operator.index(k)
            i = i + n if i < 0 else i
            if not 0 <= i < n:
                raise IndexError(f"index {k} is out of bounds for axis {axis} of {n}")
            axes.append(slice(i, i + 1, 1))
            dropped.append(axis)
    return tuple(axes), tuple(dropped)


def runs(index: np.ndarray) -> List[slice]:
    """An index array as the slices of its runs of consecutive indices."""
    if index.size == 0:
        return [slice(0, 0, 1)]
    breaks = np.flatnonzero(np.diff(index) != 1) + 1
    starts = np.concatenate(([0], breaks))
    stops = np.concatenate((breaks, [index.size]))
    return [slice(int(index[a]), int(index[b - 1]) + 1, 1) for a, b in zip(starts, stops)]


def text(axes: Window) -> str:
    """The window as a message prints it: [0:16, 0:384, 0:384]."""

    def one(k: Any) -> str:
        if isinstance(k, slice):
            step = "" if k.step in (None, 1) else f":{k.step}"
            return f"{k.start}:{k.stop}{step}"
        return " ".join(f"{r.start}:{r.stop}" for r in runs(np.asarray(k)))

    return "[" + ", ".join(one(k) for k in axes) + "]"
