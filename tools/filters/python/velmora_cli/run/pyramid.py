"""The coarser levels of a result: each halves the finest axes (an axis
coarser than twice the finest stays until the others reach it), by the
block mean for intensities, by the most frequent value for an index, and
for vectors by the vector of the block's strongest voxel; a level's chunks
each come from one block of the stored level before.

Vectors (vesselness's direction, the eigenvectors of hessian-eigen and
structure-tensor) have an arbitrary sign, so a mean of them cancels out:
each block of a coarser level takes instead, whole, the vector (or the
three vectors) of one voxel of the block of the level before, the one
where the output's main image is strongest, its largest magnitude over its
channels there: the vesselness response, the eigenvalue of largest
magnitude. The main image's level before is its block mean from level 1
on; the first voxel of the block in z, y, x order wins among equally
strong ones, and a NaN strength is weaker than any other. So every
vector of a coarser level is a vector of level 0: unit vectors stay unit
vectors, and a frame of three stays orthonormal."""

import math
from typing import Any, List, NamedTuple, Sequence, Tuple

import numpy as np

# The names of the downsampling, as an OME-Zarr image's "type" records it.
METHOD_MEAN = "mean"
METHOD_MODE = "mode"
METHOD_STRONGEST = "strongest"

# The results whose levels are made by the most frequent value (an index)
# and by the strongest voxel's vector (vectors); the others by the mean.
INDICES = ("scale",)
VECTORS = ("direction", "vectors")

Shape = Tuple[int, ...]
# Bytes a reduction holds beside its blocks and sums: the blocks' starts
# and counts along each axis, NumPy's buffers.
SLACK = 1 << 16


class Level(NamedTuple):
    """A level: its voxel size and shape (z, y, x), the factors it is made
    by from the level before (1 for level 0), and its chunks."""

    scale: Tuple[float, ...]
    shape: Shape
    factors: Shape
    chunks: Shape


def method_of(name: object) -> str:
    """How the coarser levels of the result `name` are made."""
    if name in INDICES:
        return METHOD_MODE
    if name in VECTORS:
        return METHOD_STRONGEST
    return METHOD_MEAN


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


def _starts(n: int, f: int) -> np.ndarray:
    """Where the blocks of `f` along an axis of `n` begin."""
    return np.arange(0, n, f)


def block_mean(block: np.ndarray, factors: Shape) -> np.ndarray:
    """The mean (summed in float64, stored float32) of each block of
    `factors` over the last three axes; a block at a far face averages the
    voxels it has, and NaN stays NaN in its block. Each axis is summed in
    turn, so that no copy of the whole block is made."""
    total: np.ndarray = block
    counts = np.ones((1, 1, 1))
    lead = block.ndim - 3
    for k, f in enumerate(factors):
        if f == 1:
            continue
        axis = lead + k
        n = block.shape[axis]
        starts = _starts(n, f)
        total = np.add.reduceat(total, starts, axis=axis, dtype=np.float64)
        shape = [1, 1, 1]
        shape[k] = len(starts)
        counts = counts * np.diff(np.append(starts, n)).reshape(shape)
    means: np.ndarray = (total / counts).astype(np.float32, copy=False)
    return means


def block_mode(block: np.ndarray, factors: Shape) -> np.ndarray:
    """The most frequent value (the smallest of equally frequent ones) of
    each block of `factors` of an integer volume, counted value by value."""
    values = np.unique(block)
    best = np.zeros(1, np.int64)
    modes = np.zeros(1, block.dtype)
    for v in values:
        count = np.asarray(block_mean((block == v).astype(np.float32), factors))
        if v == values[0]:
            best, modes = count, np.full(count.shape, v, block.dtype)
        else:
            wins = count > best
            best, modes = np.where(wins, count, best), np.where(wins, v, modes)
    return modes.astype(block.dtype)


def _strength(main: np.ndarray) -> np.ndarray:
    """The main image's magnitude at each voxel of the last three axes,
    the largest over its channels, NaN (as weaker than 0) -1."""
    magnitude = np.abs(main)
    if magnitude.ndim > 3:
        magnitude = np.fmax.reduce(magnitude.reshape((-1,) + magnitude.shape[-3:]), axis=0)
    found: np.ndarray = np.where(np.isnan(magnitude), np.float32(-1), magnitude)
    return found


def block_strongest(main: np.ndarray, vectors: np.ndarray, factors: Shape) -> np.ndarray:
    """The vectors (over the last three axes of `vectors`) of each block
    of `factors` at the voxel where `main` (the main image, with or
    without channels first) is strongest (see the module's docstring),
    taken block offset by block offset, so that beside the blocks only
    arrays of the next level's size are held."""
    out = tuple(-(-n // f) for n, f in zip(main.shape[-3:], factors))
    best = np.full(out, -np.inf, np.float32)
    picked = np.empty(vectors.shape[:-3] + out, vectors.dtype)
    # The first offset covers every block, and any strength beats -inf.
    for offset in np.ndindex(*factors):
        view = (Ellipsis,) + tuple(slice(o, None, f) for o, f in zip(offset, factors))
        part = _strength(main[view])
        where = (Ellipsis,) + tuple(slice(0, n) for n in part.shape)
        wins = part > best[where]
        best[where] = np.where(wins, part, best[where])
        picked[where] = np.where(wins, vectors[view], picked[where])
    return picked


def _sums_bytes(voxels: int, factors: Shape) -> int:
    """The most bytes `block_mean`'s sums of a block of `voxels` hold at
    once beside the block: the block cast to float64 with the first sum,
    then two successive float64 sums while an axis is summed, and at the
    end the sums with their counts and float32 means; SLACK for the
    small arrays beside them."""
    peak, last, left = 0, 8 * voxels, voxels
    for f in factors:
        if f == 1:
            continue
        left = -(-left // f)
        peak, last = max(peak, last + 8 * left), 8 * left
    return max(peak, 20 * left) + SLACK


def task_bytes(
    read: Shape, itemsize: int, factors: Shape, method: str, main_channels: int = 1
) -> int:
    """The most bytes a task of `coarser` holds: the block it reads
    (`read`, all axes, of `itemsize` bytes a voxel) and the stored chunk
    decoded for it, and at its peak, for the mean, the sums of the block;
    for the mode, np.unique's values, one value's comparison and float32
    counts with the sums of these, and the running best counts and modes
    of the next level's chunk; for the strongest, the main image's block
    of `main_channels` float32 channels and its decoded chunk, and arrays
    of the next level's chunk: the best strengths, the vectors picked, and
    one offset's magnitudes, comparison and choices."""
    voxels = math.prod(read)
    out = voxels // max(1, math.prod(factors)) + 1
    held = 2 * voxels * itemsize
    if method == METHOD_MEAN:
        return held + _sums_bytes(voxels, factors)
    if method == METHOD_STRONGEST:
        channels, space = math.prod(read[:-3]), math.prod(read[-3:])
        beside = 2 * main_channels * space * 4
        picked = space // max(1, math.prod(factors)) + 1
        picking = picked * (2 * channels * itemsize + 4 * main_channels + 18)
        return held + beside + picking + SLACK
    counting = voxels * itemsize + 7 * voxels + _sums_bytes(voxels, factors)
    return held + counting + out * (17 + 2 * itemsize)


def coarser(finer: Any, factors: Shape, method: str, main: Any = None) -> Any:
    """The next level of the Dask array `finer`, whose chunks along the last
    three axes are `factors` times the next level's: one chunk of it from
    each chunk of `finer` (and for the strongest, of `main`, the main
    image's level before, chunked as `finer` along those axes)."""
    lead = finer.ndim - 3
    chunks = finer.chunks[:lead] + tuple(
        tuple(-(-c // f) for c in cs) for cs, f in zip(finer.chunks[lead:], factors)
    )
    if method == METHOD_STRONGEST:
        import dask.array as da

        spatial = "zyx"
        vectors = "abc"[:lead] + spatial
        channels = "mno"[: main.ndim - 3] + spatial
        main = main.rechunk(main.shape[:-3] + main.chunks[-3:])
        return da.blockwise(
            block_strongest,
            vectors,
            main,
            channels,
            finer,
            vectors,
            factors=factors,
            adjust_chunks=dict(zip(spatial, chunks[lead:])),
            dtype=finer.dtype,
            concatenate=True,
        )
    reduce = block_mode if method == METHOD_MODE else block_mean
    return finer.map_blocks(reduce, factors, chunks=chunks, dtype=finer.dtype)
