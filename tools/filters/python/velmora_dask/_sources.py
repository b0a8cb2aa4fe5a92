"""What a velmora_dask operation reads: its volume as a Dask array, and the
array under it that tasks may read windows from directly (a NumPy,
memory-mapped or Zarr array, or one that a Dask array was made straight
from), which spares the graph a task per input chunk."""

import itertools
from typing import Any, Optional, Tuple

import dask.array as da
import numpy as np

from velmora_core import checks, resources


def meta(ndim: int) -> np.ndarray:
    """The empty float32 array that tells Dask a result's type."""
    return np.empty((0,) * ndim, np.float32)


def slabs(shape: Tuple[int, ...]) -> Tuple[Tuple[int, ...], ...]:
    """Chunks for a volume held in memory: z slabs, about one per core and
    at most 128 MiB each, which the threaded scheduler spreads over every
    core."""
    plane = max(1, shape[1] * shape[2] * 4)
    slab = max(1, min(-(-shape[0] // resources.cpu_count()), (128 << 20) // plane))
    chunks: Tuple[Tuple[int, ...], ...] = da.core.normalize_chunks(
        (slab, -1, -1), shape, dtype=np.float32
    )
    return chunks


def dask_volume(function: str, name: str, volume: Any) -> da.Array:
    """`volume` as a 3-D Dask array (a NumPy volume in z slabs)."""
    if isinstance(volume, np.ndarray) and volume.ndim == 3:
        checks.volume(function, name, volume)
        # A random name: hashing the data for one would read it all.
        volume = da.from_array(volume, chunks=slabs(volume.shape), name=False)
    elif not isinstance(volume, da.Array):
        volume = da.asarray(volume)
    checks.shape3d(function, name, volume)
    checks.real_dtype(function, name, volume.dtype)
    array: da.Array = volume
    return array


def _strided_base(volume: da.Array) -> Optional[np.ndarray]:
    """The NumPy array a Dask array made by ``da.from_array`` from one holds
    chunk by chunk (views of one buffer with one set of strides), or None."""
    graph = dict(volume.__dask_graph__())
    if len(graph) != volume.npartitions:
        return None
    starts = [np.cumsum((0,) + c[:-1]) for c in volume.chunks]
    first: Optional[np.ndarray] = None
    for index in itertools.product(*(range(len(c)) for c in volume.chunks)):
        block = graph.get((volume.name,) + index)
        if not isinstance(block, np.ndarray) or block.base is None:
            return None
        if first is None:
            first = block
        offset = sum(int(s[i]) * st for s, i, st in zip(starts, index, first.strides))
        if (
            block.strides != first.strides
            or block.dtype != first.dtype
            or block.__array_interface__["data"][0] != first.__array_interface__["data"][0] + offset
        ):
            return None
    assert first is not None
    return np.lib.stride_tricks.as_strided(first, volume.shape, first.strides, writeable=False)


def direct_source(volume: Any) -> Any:
    """What a task may read windows from directly: the volume itself when it
    is a NumPy, memory-mapped, Zarr or like array; for a Dask array made
    directly from one, that array; else None."""
    if not isinstance(volume, da.Array):
        if all(hasattr(volume, a) for a in ("shape", "dtype", "ndim", "__getitem__")):
            return volume
        return None
    graph: Any = volume.__dask_graph__()
    layers = graph.layers
    if len(layers) == 2:
        # da.from_zarr, or da.from_array on a non-NumPy array: the array
        # under one key of an "original-" layer, read by plain getters.
        originals = [dict(layer) for name, layer in layers.items() if name.startswith("original-")]
        if len(originals) == 1 and len(originals[0]) == 1:
            (value,) = originals[0].values()
            value = getattr(value, "value", value) if type(value).__name__ == "DataNode" else value
            if (
                hasattr(value, "__getitem__")
                and tuple(getattr(value, "shape", ())) == volume.shape
                and np.dtype(getattr(value, "dtype", None)) == volume.dtype
            ):
                return value
        return None
    if len(layers) == 1:
        return _strided_base(volume)
    return None


def inside(block: Any, function: str) -> np.ndarray:
    """A block of a mask as bool, its values held to the core's mask rule
    (bool, or numbers 0 and 1) as it is read."""
    mask = np.asarray(block)
    checks.mask_values(function, mask.dtype, lambda: bool(((mask != 0) & (mask != 1)).any()))
    flags: np.ndarray = mask != 0
    return flags


class Inside:
    """A mask source read as checked bool blocks (`inside`), or with
    `mask` None every sample in: the mask whose windows a masked filter's
    tasks gather beside the volume's, by the same plans (False past the
    faces: under constant, the cells there are out)."""

    def __init__(self, mask: Any, shape: Tuple[int, ...], function: str) -> None:
        self.mask, self.function = mask, function
        self.shape = tuple(int(n) for n in shape)
        self.ndim, self.dtype = 3, np.dtype(np.bool_)

    def __getitem__(self, key: Any) -> np.ndarray:
        if self.mask is None:
            every: np.ndarray = np.broadcast_to(np.True_, self.shape)[key]
            return every
        return inside(self.mask[key], self.function)


def lazy_inside(function: str, mask: Optional[da.Array], volume: da.Array) -> da.Array:
    """The bool Dask array of the mask's blocks (`inside`) in the volume's
    chunks, or of True everywhere without a mask."""
    if mask is None:
        every: da.Array = da.ones(volume.shape, dtype=bool, chunks=volume.chunks)
        return every
    checked: da.Array = da.map_blocks(
        inside,
        mask.rechunk(volume.chunks),
        function=function,
        dtype=np.bool_,
        meta=np.empty((0, 0, 0), np.bool_),
    )
    return checked


def mask_and_source(function: str, mask: Any, shape: Tuple[int, ...]) -> Tuple[da.Array, Any]:
    """(mask as a Dask array, the array to read its windows from directly
    or None) for a mask of the volume's `shape`: any array or Dask array of
    bool or numbers (its values are checked to be 0 and 1 when read; a NumPy
    mask at once)."""
    if isinstance(mask, np.ndarray) or not hasattr(mask, "shape"):
        mask = checks.mask(function, mask, shape)
    if tuple(mask.shape) != tuple(shape):
        raise ValueError(
            f"{function}(): mask must have the volume's shape {tuple(shape)}; got "
            f"{tuple(mask.shape)}"
        )
    checks.mask_values(function, np.dtype(mask.dtype), lambda: False)
    source = direct_source(mask)
    if isinstance(mask, da.Array):
        return mask, source
    return da.from_array(mask, chunks=slabs(shape), name=False), source


def volume_and_source(function: str, volume: Any) -> Tuple[da.Array, Any]:
    """(volume as a Dask array, the array to read windows from directly or
    None). A NumPy or Zarr volume is not wrapped (no hashing of its data);
    its chunks are z slabs (NumPy) or Dask's automatic ones (other arrays)."""
    source = direct_source(volume)
    if isinstance(source, np.ndarray):
        # Values held in memory are checked at once; those of a lazy source
        # are read only by the tasks.
        checks.volume(function, "volume", source)
    if source is None or isinstance(volume, da.Array):
        return dask_volume(function, "volume", volume), source
    checks.shape3d(function, "volume", source)
    checks.real_dtype(function, "volume", source.dtype)
    shape = tuple(int(n) for n in source.shape)
    if isinstance(source, np.ndarray):
        chunks = slabs(shape)
    else:
        chunks = da.core.normalize_chunks("auto", shape, dtype=np.float32)
    return da.empty(shape, chunks=chunks, dtype=np.float32), source
