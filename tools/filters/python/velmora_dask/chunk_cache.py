"""A cache of the decoded chunks of a chunked array (Zarr, or TIFF through
its Zarr store), so that the overlapping windows of neighbouring tasks
decode each stored chunk about once."""

import collections
import itertools
import os
import threading
from concurrent.futures import Future
from typing import Any, Callable, Dict, Optional, Sequence, Tuple

import numpy as np

Index = Tuple[int, ...]
Key = Tuple[slice, ...]
Decode = Callable[[Key], np.ndarray]


class StoredChunks:
    """Decoded chunks of a chunked array (Zarr, or TIFF through its Zarr
    store), shared by the threads of one process and kept, least recently
    used first out, while they take at most `limit` bytes. Neighbouring
    windows overlap the same stored chunks (a window with its halo touches
    up to eight of them, 27 when chunks and windows are aligned), and such an
    array decodes a whole chunk for every read, so without it each chunk is
    decoded several times; the tasks run in chunk order, and a cache of the
    stored layers along z that one row of windows spans decodes nearly each
    one once. A chunk being decoded by one thread is waited for by the
    others."""

    def __init__(self, grid: Tuple[int, ...], limit: int) -> None:
        self.grid, self.limit = grid, limit
        self._lock = threading.Lock()
        # decoded, least recently used first
        self._chunks: "collections.OrderedDict[Index, np.ndarray]" = collections.OrderedDict()
        self._pending: Dict[Index, "Future[np.ndarray]"] = {}  # being decoded
        self._bytes = 0

    def get(self, index: Index, decode: Decode) -> np.ndarray:
        with self._lock:
            chunk = self._chunks.get(index)
            if chunk is not None:
                self._chunks.move_to_end(index)
                return chunk
            pending = self._pending.get(index)
            mine = pending is None
            if mine:
                pending = self._pending[index] = Future()
        assert pending is not None
        if not mine:
            return pending.result()
        try:
            chunk = decode(tuple(slice(i * c, (i + 1) * c) for i, c in zip(index, self.grid)))
        except BaseException as exc:
            # Not kept: a later read decodes the chunk again.
            with self._lock:
                del self._pending[index]
            pending.set_exception(exc)
            raise
        with self._lock:
            del self._pending[index]
            self._chunks[index] = chunk
            self._bytes += chunk.nbytes
            while self._bytes > self.limit and len(self._chunks) > 1:
                _, old = self._chunks.popitem(last=False)
                self._bytes -= old.nbytes
        pending.set_result(chunk)
        return chunk

    def read(self, key: Key, dtype: Any, decode: Decode) -> np.ndarray:
        """volume[key] for a tuple of slices of step 1 within the volume."""
        out = np.empty(tuple(k.stop - k.start for k in key), dtype)
        spans = [range(k.start // c, (k.stop - 1) // c + 1) for k, c in zip(key, self.grid)]
        for index in itertools.product(*spans):
            chunk = self.get(index, decode)
            lo = [max(k.start, i * c) for k, i, c in zip(key, index, self.grid)]
            hi = [min(k.stop, (i + 1) * c) for k, i, c in zip(key, index, self.grid)]
            out[tuple(slice(a - k.start, b - k.start) for a, b, k in zip(lo, hi, key))] = chunk[
                tuple(slice(a - i * c, b - i * c) for a, b, i, c in zip(lo, hi, index, self.grid))
            ]
        return out


def stored_grid(array: Any) -> Optional[Tuple[int, ...]]:
    """The shape of the unit a read of `array` decodes (a sharded Zarr
    array's shards, else its chunks), or None for an array without a regular
    3-D chunk grid (NumPy, memory-mapped)."""
    if isinstance(array, np.ndarray):
        return None
    grid = getattr(array, "shards", None) or getattr(array, "chunks", None)
    if (
        isinstance(grid, tuple)
        and len(grid) == 3
        and all(isinstance(c, (int, np.integer)) and c > 0 for c in grid)
    ):
        return tuple(int(c) for c in grid)
    return None


def _box_of(key: Any, shape: Sequence[int]) -> Optional[Key]:
    """`key` as a tuple of three slices of step 1 with bounds in the volume,
    or None for another key or an empty box."""
    if not (
        isinstance(key, tuple)
        and len(key) == 3
        and all(isinstance(k, slice) and k.step in (None, 1) for k in key)
    ):
        return None
    box = tuple(slice(*k.indices(n)[:2]) for k, n in zip(key, shape))
    return box if all(k.stop > k.start for k in box) else None


class CachedArray:
    """A chunked array read by windows through a cache of `limit` bytes of
    its decoded chunks, shared by the tasks of a graph run in the process
    that made it (threaded or synchronous scheduler). A copy sent to another
    process reads the array directly: its memory is the workers' to share."""

    def __init__(self, array: Any, grid: Tuple[int, ...], limit: int) -> None:
        self.array, self.grid, self.limit = array, grid, limit
        self.shape = tuple(int(n) for n in array.shape)
        self.ndim, self.dtype = 3, np.dtype(array.dtype)
        self._stored: Optional[StoredChunks] = StoredChunks(grid, limit)

    def _decode(self, key: Key) -> np.ndarray:
        return np.asarray(self.array[key])

    def __getitem__(self, key: Any) -> np.ndarray:
        box = _box_of(key, self.shape) if self._stored is not None else None
        if box is None or self._stored is None:
            return np.asarray(self.array[key])
        return self._stored.read(box, self.dtype, self._decode)

    def __getstate__(self) -> Dict[str, Any]:
        return {k: v for k, v in self.__dict__.items() if k != "_stored"}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._stored = None


def _memory() -> int:
    """This machine's physical memory in bytes (4 GiB where unknown)."""
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, OSError, ValueError):
        return 4 << 30


def through_cache(source: Any, chunks: Sequence[Sequence[int]], halos: Sequence[int]) -> Any:
    """`source` read through a cache of its decoded chunks when it has a
    chunk grid: enough for the stored layers along z that one row of
    windows (the largest chunk along z plus the halo on both sides) spans,
    and one more, but at most an eighth of the machine's memory; else
    `source` itself."""
    grid = stored_grid(source)
    if grid is None:
        return source
    shape = tuple(int(n) for n in source.shape)
    layer = int(np.prod([-(-n // g) * g for n, g in zip(shape[1:], grid[1:])])) * grid[0]
    layers = -(-(max(chunks[0]) + 2 * halos[0]) // grid[0]) + 1
    limit = min(layers * layer * np.dtype(source.dtype).itemsize, _memory() // 8)
    return CachedArray(source, grid, limit)
