"""The window of a chunk: the source indices it reads along each axis, by
the border rule of the compiled module for the moving filters and by the
extent of the Gaussian passes for the Hessian, and the gathering of those
indices from an array read by contiguous boxes only."""

import itertools
from typing import Any, List, Sequence, Tuple

import numpy as np

from velmora_core import engine, gaussian
from velmora_core.kernels import Border, border_indices


def moving_plan(c0: int, c1: int, n: int, h: int, border: Border) -> Tuple[Any, int]:
    """(source indices, offset of the chunk in them) of the window of chunk
    [c0, c1) along an axis of n for a half-width h: the axis extended as
    `border` extends it (-1 where the constant stands), or for `interior`
    the samples of the axis only."""
    if border is Border.interior:
        a, b = max(0, c0 - h), min(n, c1 + h)
        return np.arange(a, b), c0 - a
    return border_indices(c0 - h, c1 + h, n, border), h


def gaussian_plan(c0: int, c1: int, n: int, r: int, mode: str) -> Tuple[Any, int]:
    """The same for the Gaussian passes of radius r in scipy.ndimage's
    `mode`: the extent clipped at the volume's faces (where the passes
    extend it themselves), or, for "wrap", continued from the opposite face
    unless it is the whole axis."""
    a, b, _ = gaussian.extent(c0, c1, n, r, mode)
    return engine.indices(a, b, n), c0 - a


def tensor_plan(c0: int, c1: int, n: int, outer: int, inner: int, mode: str) -> Tuple[Any, int]:
    """The same for the structure tensor's passes, of radius `inner` on the
    samples and `outer` on the products of their results: the samples of
    `gaussian.nested_extent`."""
    s0, s1, _ = gaussian.nested_extent(c0, c1, n, outer, inner, mode)
    return engine.indices(s0, s1, n), c0 - s0


def gather(source: Any, indices: Sequence[Any], cval: Any, dtype: Any = np.float32) -> np.ndarray:
    """source[numpy.ix_(*indices)] as a C-contiguous array of `dtype`
    (float32, or bool for a mask), -1 in an index array giving `cval`; the
    source is read by contiguous boxes only."""
    uniques: List[Any] = []
    runs: List[List[Tuple[int, int, int]]] = []
    local: List[Any] = []
    for idx in indices:
        u = np.unique(idx[idx >= 0])
        cut = np.flatnonzero(np.diff(u) != 1) + 1
        bounds = zip(np.concatenate(([0], cut)), np.concatenate((cut, [u.size])))
        runs.append([(int(s), int(e), int(u[s])) for s, e in bounds if e > s])
        loc = np.searchsorted(u, idx)
        loc[idx < 0] = u.size
        uniques.append(u)
        local.append(loc)
    shape = tuple(u.size + int((idx < 0).any()) for u, idx in zip(uniques, indices))
    if any(u.size < n for u, n in zip(uniques, shape)):
        compact = np.full(shape, cval, dtype)
    else:
        compact = np.empty(shape, dtype)
    for combo in itertools.product(*runs):
        dst = tuple(slice(s, e) for s, e, _ in combo)
        src = tuple(slice(a, a + e - s) for s, e, a in combo)
        compact[dst] = source[src]
    if all(loc.size == n and (loc == np.arange(n)).all() for loc, n in zip(local, shape)):
        return compact
    # The window from the compact copy by runs of steps +1, -1 or 0 (the
    # index rules of every mode are made of them): slice copies, no gather.
    window = np.empty(tuple(loc.size for loc in local), dtype)
    for pairs in itertools.product(*(segments(loc) for loc in local)):
        window[tuple(d for d, _ in pairs)] = compact[tuple(s for _, s in pairs)]
    return window


def segments(loc: Any) -> List[Tuple[slice, slice]]:
    """(destination slice, source slice) pairs covering the index array
    `loc` with runs of step +1, -1 or 0 (a run of one repeated index is a
    one-voxel source broadcast over its destination)."""
    out: List[Tuple[slice, slice]] = []
    start = 0
    while start < loc.size:
        end = start + 1
        if end < loc.size:
            step = int(loc[end] - loc[start])
            if step in (-1, 0, 1):
                while end < loc.size and loc[end] - loc[end - 1] == step:
                    end += 1
            else:
                step = 1
        else:
            step = 1
        first, last = int(loc[start]), int(loc[end - 1])
        if step == 0:
            src = slice(first, first + 1)
        elif step == 1:
            src = slice(first, last + 1)
        else:
            src = slice(first, last - 1 if last > 0 else None, -1)
        out.append((slice(start, end), src))
        start = end
    return out


def crop(array: np.ndarray, offsets: Sequence[int], lengths: Sequence[int]) -> np.ndarray:
    return array[(...,) + tuple(slice(o, o + n) for o, n in zip(offsets, lengths))]


def rank_plan(c0: int, c1: int, n: int, before: int, after: int, border: Border) -> Tuple[Any, int]:
    """The same for a rank filter whose footprint reads `before` samples
    before each voxel and `after` after it: the axis extended as `border`
    extends it (-1 where the constant stands). Where that window would
    hold the whole axis or more, it is the axis itself, which the kernels
    extend by `border` as they extend the whole volume: a footprint longer
    than the axis reads no more than the axis."""
    if before + (c1 - c0) + after >= n:
        return np.arange(n), c0
    return border_indices(c0 - before, c1 + after, n, border), before
