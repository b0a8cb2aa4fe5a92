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


def paired(samples: Any, mask: Any, function: str) -> np.ndarray:
    """A block of samples and the same block of the mask as one complex64
    block: the samples, cast to float32 as velmora_ndimage casts them, in the
    real part (bit for bit), 1 where the mask is true (everywhere without a
    mask) and 0 where it is false in the imaginary part. A window gathered
    from such blocks carries its mask, and the imaginary part of the
    constant (0) leaves the cells past the faces out."""
    out = np.empty(samples.shape, np.complex64)
    out.real = np.asarray(samples, np.float32)
    if mask is None:
        out.imag = 1
    else:
        mask = np.asarray(mask)
        checks.mask_values(function, mask.dtype, lambda: bool(((mask != 0) & (mask != 1)).any()))
        out.imag = mask != 0
    return out


class Paired:
    """A volume source and a mask source (or None: every sample in) read
    as one array of paired blocks (see `paired`)."""

    def __init__(self, samples: Any, mask: Any, function: str) -> None:
        self.samples, self.mask, self.function = samples, mask, function
        self.shape = tuple(int(n) for n in samples.shape)
        self.ndim, self.dtype = 3, np.dtype(np.complex64)

    def __getitem__(self, key: Any) -> np.ndarray:
        return paired(
            self.samples[key], None if self.mask is None else self.mask[key], self.function
        )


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
