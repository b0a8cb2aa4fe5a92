"""The coarser levels of a result: each halves the finest axes (an axis
coarser than twice the finest stays until the others reach it), by the
block mean for intensities and by the most frequent value for an index;
a level's chunks each come from one block of the stored level before."""

from typing import Any, List, NamedTuple, Sequence, Tuple

import numpy as np

# The names of the downsampling, as an OME-Zarr image's "type" records it.
METHOD_MEAN = "mean"
METHOD_MODE = "mode"

Shape = Tuple[int, ...]


class Level(NamedTuple):
    """A level: its voxel size and shape (z, y, x), the factors it is made
    by from the level before (1 for level 0), and its chunks."""

    scale: Tuple[float, ...]
    shape: Shape
    factors: Shape
    chunks: Shape


def _halved(scale: Sequence[float], shape: Shape) -> Shape:
    """The factors of the next level: 2 along every axis of more than one
    voxel whose size is less than twice the finest such axis'."""
    open_axes = [s for s, n in zip(scale, shape) if n > 1]
    if not open_axes:
        return (1,) * len(shape)
    finest = min(open_axes)
    return tuple(2 if n > 1 and s < 2 * finest * (1 - 1e-9) else 1 for s, n in zip(scale, shape))


def levels(scale: Sequence[float], shape: Shape, chunks: Shape, count: int) -> List[Level]:
    """Level 0 (`scale`, `shape`, `chunks`) and `count` coarser levels."""
    found = [Level(tuple(float(s) for s in scale), tuple(shape), (1,) * len(shape), tuple(chunks))]
    for _ in range(count):
        last = found[-1]
        factors = _halved(last.scale, last.shape)
        found.append(
            Level(
                tuple(s * f for s, f in zip(last.scale, factors)),
                tuple(-(-n // f) for n, f in zip(last.shape, factors)),
                factors,
                tuple(max(1, c // f) for c, f in zip(last.chunks, factors)),
            )
        )
    return found


def _blocks(block: np.ndarray, factors: Shape) -> np.ndarray:
    """`block`'s last three axes cut into blocks of `factors` (those at the
    far faces padded with NaN), as axes of their own at the end."""
    lead = block.shape[:-3]
    space = block.shape[-3:]
    out = tuple(-(-n // f) for n, f in zip(space, factors))
    padded = np.full(lead + tuple(o * f for o, f in zip(out, factors)), np.nan)
    padded[(...,) + tuple(slice(0, n) for n in space)] = block
    shape = lead + tuple(x for o, f in zip(out, factors) for x in (o, f))
    cut = padded.reshape(shape)
    k = len(lead)
    order = list(range(k)) + [k, k + 2, k + 4, k + 1, k + 3, k + 5]
    return cut.transpose(order).reshape(lead + out + (-1,))


def block_mean(block: np.ndarray, factors: Shape) -> np.ndarray:
    """The mean (float64, stored float32) of each block of `factors` over
    the last three axes; a block at a far face averages the voxels it has."""
    cut = _blocks(block.astype(np.float64), factors)
    # The padding, told from NaN in the data (which stays NaN in its mean).
    present = ~np.isnan(_blocks(np.ones(block.shape), factors))
    total = np.where(present, cut, 0.0).sum(axis=-1)
    means: np.ndarray = (total / present.sum(axis=-1)).astype(np.float32)
    return means


def block_mode(block: np.ndarray, factors: Shape) -> np.ndarray:
    """The most frequent value (the smallest of equally frequent ones) of
    each block of `factors` of an integer volume."""
    cut = _blocks(block.astype(np.float64), factors)
    values = np.unique(block)
    counts = np.stack([(cut == v).sum(axis=-1) for v in values])
    modes: np.ndarray = values[np.argmax(counts, axis=0)].astype(block.dtype)
    return modes


def coarser(finer: Any, factors: Shape, label: bool) -> Any:
    """The next level of the Dask array `finer`, whose chunks along the last
    three axes are `factors` times the next level's: one chunk of it from
    each chunk of `finer`."""
    lead = finer.ndim - 3
    chunks = finer.chunks[:lead] + tuple(
        tuple(-(-c // f) for c in cs) for cs, f in zip(finer.chunks[lead:], factors)
    )
    reduce = block_mode if label else block_mean
    return finer.map_blocks(reduce, factors, chunks=chunks, dtype=finer.dtype)
