"""velmora's operations on Dask arrays, for volumes larger than memory and
for every core of the machine.

Every function here returns lazy ``dask.array`` results whose chunks are
computed by the lock-free kernels of ``velmora_ndimage`` with one thread per
task, so Dask's threaded scheduler runs as many chunks at once as it has
threads. Every value equals, bit for bit, what ``velmora_ndimage`` computes
on the whole volume held in memory, for any chunking:

- ``average(volume, element, mode="reflect", cval=0.0)`` and ``variance``:
  each output chunk is computed from its window extended by the element's
  half-widths, gathered from the volume as the mode extends it past its faces
  (numpy.pad's index rules), and the voxels of a chunk depend only on the
  values of their windows. ``fill=x`` (the older form) is
  ``mode="interior", cval=x``.
- ``symmetric_eigen(zz, zy, zx, yy, yx, xx)``: eigenvalues ``(3, ...)`` and
  eigenvectors ``(3, 3, ...)`` chunk by chunk.
- ``hessian_eigen(volume, sigma, mode=..., ...)``: each output chunk reads
  its extent plus the Gaussian's radius along every axis (clipped at the
  volume's faces, where scipy.ndimage's mode then applies, or taken from the
  opposite face for ``"wrap"``), runs the three Gaussian passes and
  decomposes the chunk.
- ``hessian(hzz, ..., hxx)``: the older nine-input form with twelve outputs.

A volume that is a NumPy array (memory-mapped or not), a Zarr array, or a
Dask array made directly from one of them (``da.from_array``,
``da.from_zarr``) is read straight from the source: one task per output
chunk reads its window; a chunked source (Zarr) is read, on the threaded
and synchronous schedulers, through a cache of its decoded chunks shared by
the tasks. Any other Dask array goes through ``map_overlap``.
Inputs are cast to float32 as ``velmora_ndimage`` casts them.
"""

import collections
import functools
import itertools
import os
import threading
import uuid
from concurrent.futures import Future

import numpy as np
import dask.array as da
from dask.highlevelgraph import HighLevelGraph

import velmora_ndimage as vn
from velmora_ndimage import _parallel

__all__ = ["average", "variance", "symmetric_eigen", "hessian_eigen", "hessian"]

_HESSIAN_INPUTS = ("hzz", "hzy", "hzx", "hyz", "hyy", "hyx", "hxz", "hxy", "hxx")
_COMPONENTS = ("zz", "zy", "zx", "yy", "yx", "xx")
# The Hessian's components as Gaussian derivative orders along (z, y, x).
_ORDERS = ((2, 0, 0), (1, 1, 0), (1, 0, 1), (0, 2, 0), (0, 1, 1), (0, 0, 2))


def _meta(ndim):
    return np.empty((0,) * ndim, np.float32)


# ----------------------------------------------------------------------------
# Arguments

def _slabs(shape):
    """Chunks for a volume held in memory: z slabs, about one per core and
    at most 128 MiB each, which the threaded scheduler spreads over every
    core."""
    plane = max(1, shape[1] * shape[2] * 4)
    slab = max(1, min(-(-shape[0] // vn._cpu_count()), (128 << 20) // plane))
    return da.core.normalize_chunks((slab, -1, -1), shape, dtype=np.float32)


def _dask_volume(function, name, volume):
    if isinstance(volume, np.ndarray) and volume.ndim == 3:
        # A random name: hashing the data for one would read it all.
        volume = da.from_array(volume, chunks=_slabs(volume.shape), name=False)
    elif not isinstance(volume, da.Array):
        volume = da.asarray(volume)
    if volume.ndim != 3:
        raise ValueError(f"{function}(): {name} must be a 3-D array; got a {volume.ndim}-D "
                         f"array of shape {volume.shape}")
    return volume


def _element(function, element):
    try:
        element = np.asarray(element, dtype=np.float32)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"{function}(): element must be an array of float32 weights; got "
                        f"{type(element).__name__} ({exc})") from None
    if element.ndim != 3 or any(n % 2 == 0 for n in element.shape):
        raise ValueError(f"{function}(): element must be a 3-D array with odd extents; got "
                         f"a {element.ndim}-D array of shape {element.shape}")
    return np.ascontiguousarray(element)


def _strided_base(volume):
    """The NumPy array a Dask array made by ``da.from_array`` from one holds
    chunk by chunk (views of one buffer with one set of strides), or None."""
    graph = dict(volume.__dask_graph__())
    if len(graph) != volume.npartitions:
        return None
    starts = [np.cumsum((0,) + c[:-1]) for c in volume.chunks]
    first = None
    for index in itertools.product(*(range(len(c)) for c in volume.chunks)):
        block = graph.get((volume.name,) + index)
        if not isinstance(block, np.ndarray) or block.base is None:
            return None
        if first is None:
            first = block
        offset = sum(int(s[i]) * st for s, i, st in zip(starts, index, first.strides))
        if (block.strides != first.strides or block.dtype != first.dtype
                or block.__array_interface__["data"][0]
                != first.__array_interface__["data"][0] + offset):
            return None
    return np.lib.stride_tricks.as_strided(first, volume.shape, first.strides, writeable=False)


def _source(volume):
    """What a task may read windows from directly: the volume itself when it
    is a NumPy, memory-mapped, Zarr or like array; for a Dask array made
    directly from one, that array; else None."""
    if not isinstance(volume, da.Array):
        if all(hasattr(volume, a) for a in ("shape", "dtype", "ndim", "__getitem__")):
            return volume
        return None
    layers = volume.__dask_graph__().layers
    if len(layers) == 2:
        # da.from_zarr, or da.from_array on a non-NumPy array: the array
        # under one key of an "original-" layer, read by plain getters.
        originals = [dict(layer) for name, layer in layers.items()
                     if name.startswith("original-")]
        if len(originals) == 1 and len(originals[0]) == 1:
            (value,) = originals[0].values()
            value = getattr(value, "value", value) if type(value).__name__ == "DataNode" \
                else value
            if (hasattr(value, "__getitem__") and tuple(getattr(value, "shape", ())) ==
                    volume.shape and np.dtype(getattr(value, "dtype", None)) == volume.dtype):
                return value
        return None
    if len(layers) == 1:
        return _strided_base(volume)
    return None


# ----------------------------------------------------------------------------
# Windows

class _StoredChunks:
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

    def __init__(self, grid, limit):
        self.grid, self.limit = grid, limit
        self._lock = threading.Lock()
        self._chunks = collections.OrderedDict()  # decoded, least recently used first
        self._pending = {}  # being decoded: index -> Future
        self._bytes = 0

    def get(self, index, decode):
        with self._lock:
            chunk = self._chunks.get(index)
            if chunk is not None:
                self._chunks.move_to_end(index)
                return chunk
            pending = self._pending.get(index)
            mine = pending is None
            if mine:
                pending = self._pending[index] = Future()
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

    def read(self, key, dtype, decode):
        """volume[key] for a tuple of slices of step 1 within the volume."""
        out = np.empty(tuple(k.stop - k.start for k in key), dtype)
        spans = [range(k.start // c, (k.stop - 1) // c + 1) for k, c in zip(key, self.grid)]
        for index in itertools.product(*spans):
            chunk = self.get(index, decode)
            lo = [max(k.start, i * c) for k, i, c in zip(key, index, self.grid)]
            hi = [min(k.stop, (i + 1) * c) for k, i, c in zip(key, index, self.grid)]
            out[tuple(slice(a - k.start, b - k.start) for a, b, k in zip(lo, hi, key))] = chunk[
                tuple(slice(a - i * c, b - i * c) for a, b, i, c in zip(lo, hi, index, self.grid))]
        return out



def _stored_grid(array):
    """The shape of the unit a read of `array` decodes (a sharded Zarr
    array's shards, else its chunks), or None for an array without a regular
    3-D chunk grid (NumPy, memory-mapped)."""
    if isinstance(array, np.ndarray):
        return None
    grid = getattr(array, "shards", None) or getattr(array, "chunks", None)
    if (isinstance(grid, tuple) and len(grid) == 3
            and all(isinstance(c, (int, np.integer)) and c > 0 for c in grid)):
        return tuple(int(c) for c in grid)
    return None


def _box(key, shape):
    """`key` as a tuple of three slices of step 1 with bounds in the volume,
    or None for another key or an empty box."""
    if not (isinstance(key, tuple) and len(key) == 3
            and all(isinstance(k, slice) and k.step in (None, 1) for k in key)):
        return None
    box = tuple(slice(*k.indices(n)[:2]) for k, n in zip(key, shape))
    return box if all(k.stop > k.start for k in box) else None


class _Decoded:
    """A chunked array read by windows through a cache of `limit` bytes of
    its decoded chunks, shared by the tasks of a graph run in the process
    that made it (threaded or synchronous scheduler). A copy sent to another
    process reads the array directly: its memory is the workers' to share."""

    def __init__(self, array, grid, limit):
        self.array, self.grid, self.limit = array, grid, limit
        self.shape = tuple(int(n) for n in array.shape)
        self.ndim, self.dtype = 3, np.dtype(array.dtype)
        self._stored = _StoredChunks(grid, limit)

    def _decode(self, key):
        return np.asarray(self.array[key])

    def __getitem__(self, key):
        box = _box(key, self.shape) if self._stored is not None else None
        if box is None:
            return np.asarray(self.array[key])
        return self._stored.read(box, self.dtype, self._decode)

    def __getstate__(self):
        return {k: v for k, v in self.__dict__.items() if k != "_stored"}

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._stored = None


def _memory():
    """This machine's physical memory in bytes (4 GiB where unknown)."""
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, OSError, ValueError):
        return 4 << 30


def _decoded(source, chunks, halos):
    """`source` read through a cache of its decoded chunks when it has a
    chunk grid: enough for the stored layers along z that one row of
    windows (the largest chunk along z plus the halo on both sides) spans,
    and one more, but at most an eighth of the machine's memory; else
    `source` itself."""
    grid = _stored_grid(source)
    if grid is None:
        return source
    shape = tuple(int(n) for n in source.shape)
    layer = int(np.prod([-(-n // g) * g for n, g in zip(shape[1:], grid[1:])])) * grid[0]
    layers = -(-(max(chunks[0]) + 2 * halos[0]) // grid[0]) + 1
    limit = min(layers * layer * np.dtype(source.dtype).itemsize, _memory() // 8)
    return _Decoded(source, grid, limit)


def _pad_index(lo, hi, n, border):
    """The source indices of positions lo..hi-1 along an axis of n voxels
    extended past its faces as numpy.pad's mode `border` extends it; -1 where
    "constant" pads with the constant."""
    i = np.arange(lo, hi)
    if border == "symmetric":
        i = i % (2 * n)
        return np.where(i >= n, 2 * n - 1 - i, i)
    if border == "reflect":
        if n == 1:
            return np.zeros_like(i)
        i = i % (2 * n - 2)
        return np.where(i >= n, 2 * n - 2 - i, i)
    if border == "edge":
        return np.clip(i, 0, n - 1)
    if border == "wrap":
        return i % n
    return np.where((i >= 0) & (i < n), i, -1)


def _moving_plan(c0, c1, n, h, border):
    """(source indices, offset of the chunk in them) of the window of chunk
    [c0, c1) along an axis for a half-width h."""
    if border == "interior":
        a, b = max(0, c0 - h), min(n, c1 + h)
        return np.arange(a, b), c0 - a
    return _pad_index(c0 - h, c1 + h, n, border), h


def _gaussian_plan(c0, c1, n, r, mode):
    """The same for the Gaussian passes of radius r: the extent clipped at the
    volume's faces (where scipy.ndimage's mode extends it), or, for "wrap",
    continued from the opposite face unless it is the whole axis."""
    a, b, wrapped = vn._gaussian_extent(c0, c1, n, r, mode)
    return (np.arange(a, b) % n if wrapped else np.arange(a, b)), c0 - a


def _gather(source, indices, cval):
    """source[numpy.ix_(*indices)] as a C-contiguous float32 array, -1 in an
    index array giving `cval`; the source is read by contiguous boxes only."""
    uniques, runs, local = [], [], []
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
        compact = np.full(shape, np.float32(cval), np.float32)
    else:
        compact = np.empty(shape, np.float32)
    for combo in itertools.product(*runs):
        dst = tuple(slice(s, e) for s, e, _ in combo)
        src = tuple(slice(a, a + e - s) for s, e, a in combo)
        compact[dst] = source[src]
    if all(loc.size == n and (loc == np.arange(n)).all() for loc, n in zip(local, shape)):
        return compact
    # The window from the compact copy by runs of steps +1, -1 or 0 (the
    # index rules of every mode are made of them): slice copies, no gather.
    window = np.empty(tuple(loc.size for loc in local), np.float32)
    for combo in itertools.product(*(_segments(loc) for loc in local)):
        window[tuple(d for d, _ in combo)] = compact[tuple(s for _, s in combo)]
    return window


def _segments(loc):
    """(destination slice, source slice) pairs covering the index array
    `loc` with runs of step +1, -1 or 0 (a run of one repeated index is a
    one-voxel source broadcast over its destination)."""
    out, start = [], 0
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


def _crop(array, offsets, lengths):
    return array[(...,) + tuple(slice(o, o + n) for o, n in zip(offsets, lengths))]


# ----------------------------------------------------------------------------
# What one chunk computes from its window

def _moving_window(window, offsets, lengths, function, element, border, cval):
    out = np.empty(window.shape, np.float32)
    if border == "interior":
        _parallel.moving_filter(function, window, element, out, "interior", cval, 1)
    else:
        _parallel.moving_filter(function, window, element, out, "keep", 0.0, 1)
    return np.ascontiguousarray(_crop(out, offsets, lengths))


def _eigen_into(parts, out, eigenvectors):
    """Decomposes the six components `parts` (zz, zy, zx, yy, yx, xx) into
    `out`: the three values, then (with eigenvectors) the nine vector
    components, vector by vector."""
    zz, zy, zx, yy, yx, xx = (np.ascontiguousarray(p, np.float32) for p in parts)
    outs = list(out)
    _parallel.symmetric_eigen([zz, zy, zx, zy, yy, yx, zx, yx, xx], outs[:3],
                              outs[3:] if eigenvectors else [], 1)
    return out


def _hessian_window(window, offsets, lengths, sigmas, mode, cval, truncate, eigenvectors):
    """The Hessian's eigen-decomposition of the chunk at `offsets` in
    `window`, with the passes of scipy.ndimage.gaussian_filter (z, then y,
    then x, float32 between passes, an axis of sigma <= 1e-15 skipped)."""
    from scipy.ndimage import gaussian_filter1d

    skip = [s <= 1e-15 for s in sigmas]
    (oz, oy, ox), (lz, ly, lx) = offsets, lengths
    z_passes = {}
    for order in sorted({o[0] for o in _ORDERS}):
        if skip[0]:
            z_passes[order] = window[oz:oz + lz]
        else:
            out = np.empty(window.shape, np.float32)
            gaussian_filter1d(window, sigmas[0], 0, order, out, mode, cval, truncate)
            z_passes[order] = out[oz:oz + lz]
    parts = []
    for orders in _ORDERS:
        data = z_passes[orders[0]]
        if not skip[1]:
            out = np.empty(data.shape, np.float32)
            gaussian_filter1d(data, sigmas[1], 1, orders[1], out, mode, cval, truncate)
            data = out
        data = data[:, oy:oy + ly]
        if not skip[2]:
            out = np.empty(data.shape, np.float32)
            gaussian_filter1d(data, sigmas[2], 2, orders[2], out, mode, cval, truncate)
            data = out
        # The chunk's own voxels, dense (as the decomposition takes them):
        # the y and x passes' larger arrays are dropped once cut.
        parts.append(np.ascontiguousarray(data[:, :, ox:ox + lx]))
        data = out = None
    out = np.empty((12 if eigenvectors else 3, lz, ly, lx), np.float32)
    return _eigen_into(parts, out, eigenvectors)


# ----------------------------------------------------------------------------
# Graphs

def _starts(chunks):
    return [tuple(int(s) for s in np.cumsum((0,) + tuple(c[:-1]))) for c in chunks]


def _direct_task(source, *, box, plans, cval, compute):
    windows = [plan(c0, c1, n) for (c0, c1), n, plan in zip(box, source.shape, plans)]
    window = _gather(source, [w[0] for w in windows], cval)
    return compute(window, [w[1] for w in windows], [c1 - c0 for c0, c1 in box])


def _filtered_box(source, *, box, function, element, border, cval):
    """The moving filter of one chunk of a float32 C-contiguous NumPy source,
    read where it lies: the kernels take the chunk's box of the whole volume
    and write the chunk, with no window copied."""
    out = np.empty(tuple(c1 - c0 for c0, c1 in box), np.float32)
    _parallel.moving_filter(function, source, element, out, border, cval, 1,
                            origin=[c0 for c0, _ in box])
    return out


def _in_place(source):
    """Whether the kernels can read `source` where it lies."""
    return (isinstance(source, np.ndarray) and source.dtype == np.dtype(np.float32)
            and source.dtype.isnative and source.flags.c_contiguous)


def _direct(name, source, chunks, plans, cval, compute, lead, box_task=None):
    """One task per output chunk of `chunks`, each reading its window from
    `source`, which the graph holds once under its own key (or, with
    `box_task`, computing its box of `source` with that)."""
    token = uuid.uuid4().hex
    out_name, src_key = f"{name}-{token}", f"{name}-source-{token}"
    layer = {src_key: source}
    starts = _starts(chunks)
    for index in itertools.product(*(range(len(c)) for c in chunks)):
        box = tuple((s[i], s[i] + c[i]) for s, c, i in zip(starts, chunks, index))
        task = (functools.partial(box_task, box=box) if box_task is not None else
                functools.partial(_direct_task, box=box, plans=plans, cval=cval, compute=compute))
        layer[(out_name,) + (0,) * len(lead) + index] = (task, src_key)
    graph = HighLevelGraph.from_collections(out_name, layer, dependencies=())
    return da.Array(graph, out_name, tuple((n,) for n in lead) + tuple(chunks),
                    dtype=np.float32, meta=_meta(len(lead) + 3))


def _overlap_block(block, block_info=None, *, starts, lengths, shape, depths, periodic,
                   plans, cval, compute):
    loc = block_info[0]["chunk-location"][-3:]
    indices, offsets, sizes = [], [], []
    for axis, i in enumerate(loc):
        c0, c1 = starts[axis][i], starts[axis][i] + lengths[axis][i]
        sizes.append(c1 - c0)
        if periodic[axis]:
            # Dask continued the block from the opposite face: it is the window.
            indices.append(np.arange(block.shape[axis]))
            offsets.append(depths[axis])
            continue
        idx, off = plans[axis](c0, c1, shape[axis])
        first = c0 - (depths[axis] if i > 0 else 0)
        indices.append(np.where(idx >= 0, idx - first, -1))
        offsets.append(off)
    window = _gather(block, indices, cval)
    return compute(window, offsets, sizes)


def _at_least(chunks, size):
    """Chunks along one axis merged so that each holds at least `size`
    voxels (the axis as a whole must hold that many): a chunk too small is
    joined to the ones after it, a small remainder to the last chunk."""
    merged, run = [], 0
    for c in chunks:
        run += c
        if run >= size:
            merged.append(run)
            run = 0
    if run:
        merged[-1] += run
    return tuple(merged)


def _overlap(volume, halos, wrap, plans, cval, compute, lead):
    """The same results through map_overlap: each block extended by the
    halo from its neighbours (from the opposite face where `wrap`), an axis
    no longer than its halo taken whole."""
    chunks, depths, periodic = [], [], []
    for n, c, h in zip(volume.shape, volume.chunks, halos):
        if h == 0:
            chunks.append(c), depths.append(0), periodic.append(False)
        elif n <= h:
            chunks.append((n,)), depths.append(0), periodic.append(False)
        else:
            chunks.append(_at_least(c, h)), depths.append(h), periodic.append(wrap)
    volume = volume.rechunk(tuple(chunks))
    boundary = {a: "periodic" if p else "none" for a, p in enumerate(periodic)}
    block = functools.partial(_overlap_block, starts=_starts(volume.chunks), lengths=volume.chunks,
                     shape=volume.shape, depths=depths, periodic=periodic, plans=plans,
                     cval=cval, compute=compute)
    return da.map_overlap(block, volume, depth=dict(enumerate(depths)), boundary=boundary,
                          trim=False, chunks=tuple((n,) for n in lead) + volume.chunks,
                          new_axis=list(range(len(lead))) or None, dtype=np.float32,
                          meta=_meta(len(lead) + 3))


def _input(function, volume):
    """(volume as a Dask array, the array to read windows from directly or
    None). A NumPy or Zarr volume is not wrapped (no hashing of its data);
    its chunks are z slabs (NumPy) or Dask's automatic ones (other arrays)."""
    source = _source(volume)
    if source is None or isinstance(volume, da.Array):
        return _dask_volume(function, "volume", volume), source
    if source.ndim != 3:
        raise ValueError(f"{function}(): volume must be a 3-D array; got a {source.ndim}-D "
                         f"array of shape {tuple(source.shape)}")
    shape = tuple(int(n) for n in source.shape)
    if isinstance(source, np.ndarray):
        chunks = _slabs(shape)
    else:
        chunks = da.core.normalize_chunks("auto", shape, dtype=np.float32)
    return da.empty(shape, chunks=chunks, dtype=np.float32), source


def _windowed(name, volume, source, halos, wrap, plans, cval, compute, lead=()):
    if source is not None:
        return _direct(name, _decoded(source, volume.chunks, halos), volume.chunks, plans, cval,
                       compute, lead)
    return _overlap(volume, halos, wrap, plans, cval, compute, lead)


# ----------------------------------------------------------------------------
# The operations

def _moving(function, volume, element, fill, mode, cval):
    if fill is not None:
        if mode not in (None, "interior") or cval is not None:
            raise TypeError(f"{function}(): fill is mode='interior' with cval=fill; give fill "
                            f"or mode and cval, not both")
        mode, cval = "interior", fill
    mode = "reflect" if mode is None else mode
    border = vn._BORDERS[vn._mode(function, mode, tuple(vn._BORDERS))]
    cval = np.float32(vn._cval(function, 0.0 if cval is None else cval))
    volume, source = _input(function, volume)
    element = _element(function, element)
    halos = tuple(e // 2 for e in element.shape)
    plans = tuple(functools.partial(_moving_plan, h=h, border=border) for h in halos)
    compute = functools.partial(_moving_window, function=function, element=element, border=border,
                       cval=float(cval))
    if source is not None and _in_place(source):
        box_task = functools.partial(_filtered_box, function=function, element=element,
                                     border=border, cval=float(cval))
        return _direct(function, source, volume.chunks, plans, cval, compute, (), box_task)
    return _windowed(function, volume, source, halos, border == "wrap", plans, cval, compute)


def average(volume, element, fill=None, *, mode=None, cval=None):
    """Weighted moving average of a 3-D volume under `element` (odd extents),
    as a lazy float32 Dask array of the volume's shape, equal bit for bit to
    velmora_ndimage.average(volume, element, mode=mode, cval=cval).

    mode: "reflect" (the default), "mirror", "nearest", "wrap", "constant" or
    "interior", as in velmora_ndimage; cval: the constant (default 0.0).
    fill: the older form, the same as mode="interior", cval=fill.
    """
    return _moving("average", volume, element, fill, mode, cval)


def variance(volume, element, fill=None, *, mode=None, cval=None):
    """Weighted moving variance of a 3-D volume under `element`, as a lazy
    float32 Dask array equal bit for bit to velmora_ndimage.variance.
    Arguments as for `average`."""
    return _moving("variance", volume, element, fill, mode, cval)


def _eigen_block(*blocks, eigenvectors, nine):
    out = np.empty((12 if eigenvectors else 3,) + blocks[0].shape, np.float32)
    if not nine:
        return _eigen_into(blocks, out, eigenvectors)
    # The nine matrix entries row by row, as velmora.hessian takes them.
    outs = list(out)
    _parallel.symmetric_eigen([np.ascontiguousarray(b, np.float32) for b in blocks], outs[:3],
                              outs[3:], 1)
    return out


def _split(stacked, eigenvectors):
    values = stacked[:3]
    if not eigenvectors:
        return values, None
    return values, da.stack([stacked[3 + 3 * k:6 + 3 * k] for k in range(3)])


def _stacked_eigen(function, names, volumes, eigenvectors, nine=False):
    inputs = [_dask_volume(function, name, v) for name, v in zip(names, volumes)]
    shape = inputs[0].shape
    for name, v in zip(names[1:], inputs[1:]):
        if v.shape != shape:
            raise ValueError(f"{function}(): {name} must have the shape of {names[0]} {shape}; "
                             f"got {v.shape}")
    inputs = [v.rechunk(inputs[0].chunks) for v in inputs]
    pairs = [p for v in inputs for p in (v, "zyx")]
    return da.blockwise(_eigen_block, "czyx", *pairs, new_axes={"c": 12 if eigenvectors else 3},
                        dtype=np.float32, meta=_meta(4), eigenvectors=eigenvectors, nine=nine)


def symmetric_eigen(zz, zy, zx, yy, yx, xx, *, eigenvectors=True):
    """Eigen-decomposition of the symmetric 3x3 matrix
    [[zz, zy, zx], [zy, yy, yx], [zx, yx, xx]] at every voxel, as lazy
    float32 Dask arrays (values (3, ...), largest first; vectors (3, 3, ...),
    vectors[k] the z, y, x components of the unit eigenvector of values[k],
    or None without `eigenvectors`), equal bit for bit to
    velmora_ndimage.symmetric_eigen. All six are brought to the chunks of
    zz; compute values and vectors together so each chunk is decomposed once.
    """
    stacked = _stacked_eigen("symmetric_eigen", _COMPONENTS, (zz, zy, zx, yy, yx, xx),
                             bool(eigenvectors))
    return _split(stacked, bool(eigenvectors))


def hessian_eigen(volume, sigma, *, mode="reflect", cval=0.0, truncate=4.0, eigenvectors=True):
    """Eigen-decomposition of the Hessian of a 3-D volume at scale `sigma`
    (a number or one per axis), as lazy float32 Dask arrays (values, vectors)
    as `symmetric_eigen` returns them, equal bit for bit to
    velmora_ndimage.hessian_eigen(volume, sigma, mode=mode, cval=cval,
    truncate=truncate, eigenvectors=eigenvectors)."""
    mode = vn._mode("hessian_eigen", mode, vn._SCIPY_MODES)
    cval = vn._cval("hessian_eigen", cval)
    sigmas = vn._sigmas(sigma)
    try:
        truncate = float(truncate)
    except (TypeError, ValueError):
        raise TypeError(f"hessian_eigen(): truncate must be a real number; got "
                        f"{type(truncate).__name__}") from None
    eigenvectors = bool(eigenvectors)
    volume, source = _input("hessian_eigen", volume)
    radii = tuple(0 if s <= 1e-15 else int(truncate * s + 0.5) for s in sigmas)
    plans = tuple(functools.partial(_gaussian_plan, r=r, mode=mode) for r in radii)
    compute = functools.partial(_hessian_window, sigmas=sigmas, mode=mode, cval=cval, truncate=truncate,
                       eigenvectors=eigenvectors)
    stacked = _windowed("hessian_eigen", volume, source, radii, mode == "wrap", plans, cval, compute,
                        lead=(12 if eigenvectors else 3,))
    return _split(stacked, eigenvectors)


def hessian(hzz, hzy, hzx, hyz, hyy, hyx, hxz, hxy, hxx):
    """Per-voxel eigen-decomposition of the symmetric 3x3 matrix given by
    nine 3-D volumes of one shape (hzz, hyz, hxz, hyy, hxy, hxx are used, as
    in velmora.hessian). Returns the twelve lazy float32 Dask arrays valA,
    valB, valC, valAz, valAy, valAx, valBz, valBy, valBx, valCz, valCy,
    valCx, each equal bit for bit to velmora.hessian's output on the whole
    volume. All nine inputs are brought to the chunks of hzz; compute or
    store the twelve together so each chunk is decomposed once."""
    stacked = _stacked_eigen("hessian", _HESSIAN_INPUTS,
                             (hzz, hzy, hzx, hyz, hyy, hyx, hxz, hxy, hxx), True, nine=True)
    return tuple(stacked[k] for k in range(12))
