"""The graphs of velmora_dask: one task per output chunk, which gathers the
chunk's window (the source indices its plans give along each axis) and
computes the chunk from it. The window comes straight from a source array
that the graph holds once, or else from the blocks of the input Dask array
that hold those indices (only the part of each block the window needs is
passed on), so both paths read every window by the same border rule."""

import functools
import itertools
import uuid
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

import dask.array as da
import numpy as np
from dask.delayed import Delayed
from dask.highlevelgraph import HighLevelGraph

from ._sources import meta
from ._windows import gather
from .chunk_cache import through_cache

Chunks = Sequence[Sequence[int]]
Box = Tuple[Tuple[int, int], ...]
# A plan: (c0, c1, n) of a chunk along an axis -> (source indices, the
# chunk's offset in them), as _windows' plans give them.
Plan = Callable[[int, int, int], Tuple[Any, int]]
# A chunk's computation: (window, offsets, lengths, *extra) -> its results
# (an array, or a tuple of them for `parts`).
Compute = Callable[..., Any]


def starts(chunks: Chunks) -> List[Tuple[int, ...]]:
    """The first index of every chunk, axis by axis."""
    return [tuple(int(s) for s in np.cumsum((0,) + tuple(c[:-1]))) for c in chunks]


def _boxes(chunks: Chunks) -> Iterator[Tuple[Tuple[int, ...], Box]]:
    """(chunk index, ((c0, c1) per axis)) of every chunk."""
    first = starts(chunks)
    for index in itertools.product(*(range(len(c)) for c in chunks)):
        yield index, tuple((s[i], s[i] + c[i]) for s, c, i in zip(first, chunks, index))


def _array(
    layer: Dict[Any, Any],
    out_name: str,
    chunks: Chunks,
    lead: Tuple[int, ...],
    dependencies: Sequence[Any],
    cells: bool = False,
) -> da.Array:
    """The tasks' results as one float32 Dask array: lead + the chunks, or
    with `cells` lead + one cell per chunk (a task's result of shape
    lead + (1, 1, 1) stands for its whole chunk)."""
    graph = HighLevelGraph.from_collections(out_name, layer, dependencies=dependencies)
    if cells:
        chunks = tuple((1,) * len(c) for c in chunks)
    return da.Array(
        graph,
        out_name,
        tuple((n,) for n in lead) + tuple(chunks),
        dtype=np.float32,
        meta=meta(len(lead) + 3),
    )


def _part(results: Tuple[Any, ...], k: int) -> Any:
    return results[k]


def parts(
    results: da.Array, outputs: Sequence[Tuple[Tuple[int, ...], Any]]
) -> Tuple[da.Array, ...]:
    """The outputs of tasks whose results are tuples of arrays (a graph
    made with lead=()): for each (lead, dtype) of `outputs`, the Dask array
    of the k-th arrays, of that dtype and of shape lead + the chunk's. All
    are taken from the one set of tasks, which computing them together runs
    once."""
    arrays = []
    for k, (lead, dtype) in enumerate(outputs):
        empty = np.empty((0,) * (len(lead) + 3), dtype)
        part: da.Array = results.map_blocks(
            _part,
            k,
            chunks=tuple((n,) for n in lead) + results.chunks,
            new_axis=list(range(len(lead))),
            dtype=dtype,
            meta=empty,
        )
        arrays.append(part)
    return tuple(arrays)


def _computed(
    arrays: Sequence[Any],
    indices: Sequence[Any],
    cval: Any,
    compute: Compute,
    offsets: Sequence[int],
    lengths: Sequence[int],
    extra: Sequence[Any],
) -> Any:
    """The chunk computed from the window of `arrays[0]` (float32, `cval`
    past the faces) and, where a mask array follows it, the same window of
    the mask (bool, False past the faces) as compute's `inside`."""
    window = gather(arrays[0], indices, cval)
    if len(arrays) == 1:
        return compute(window, offsets, lengths, *extra)
    inside = gather(arrays[1], indices, False, np.bool_)
    return compute(window, offsets, lengths, *extra, inside=inside)


def _direct_task(
    sources: Sequence[Any],
    *extra: Any,
    box: Box,
    plans: Sequence[Plan],
    cval: Any,
    compute: Compute,
) -> Any:
    windows = [plan(c0, c1, n) for (c0, c1), n, plan in zip(box, sources[0].shape, plans)]
    indices, offsets = [w[0] for w in windows], [w[1] for w in windows]
    lengths = [c1 - c0 for c0, c1 in box]
    return _computed(sources, indices, cval, compute, offsets, lengths, extra)


def _extra(extra: Optional[Delayed]) -> Tuple[Tuple[Any, ...], Tuple[Delayed, ...]]:
    """The task arguments and graph dependencies of `extra`: None, or a lazy
    value that every task receives after its window."""
    if extra is None:
        return (), ()
    return (extra.key,), (extra,)


def direct(
    name: str,
    source: Any,
    chunks: Chunks,
    plans: Optional[Sequence[Plan]],
    cval: Any,
    compute: Optional[Compute],
    lead: Tuple[int, ...],
    box_task: Optional[Callable[..., np.ndarray]] = None,
    extra: Optional[Delayed] = None,
    cells: bool = False,
    mask: Any = None,
) -> da.Array:
    """One task per output chunk of `chunks`, each reading its window from
    `source`, which the graph holds once under its own key (or, with
    `box_task`, computing its box of `source` with that); with `extra` (a
    lazy value) compute takes that value as its last argument; `cells` as
    for `_array`. With `mask` (an array of bool blocks of the volume's
    shape, held once too), compute takes the same window of it as
    `inside`."""
    token = uuid.uuid4().hex
    out_name, src_key = f"{name}-{token}", f"{name}-source-{token}"
    layer: Dict[Any, Any] = {src_key: source}
    keys = [src_key]
    if mask is not None:
        layer[f"{name}-mask-{token}"] = mask
        keys.append(f"{name}-mask-{token}")
    more, dependencies = _extra(extra)
    for index, box in _boxes(chunks):
        task: Callable[..., np.ndarray]
        if box_task is not None:
            task = functools.partial(box_task, box=box)
            layer[(out_name,) + (0,) * len(lead) + index] = (task, src_key) + more
            continue
        assert plans is not None and compute is not None
        task = functools.partial(_direct_task, box=box, plans=plans, cval=cval, compute=compute)
        layer[(out_name,) + (0,) * len(lead) + index] = (task, list(keys)) + more
    return _array(layer, out_name, chunks, lead, dependencies, cells)


def _pieces_task(
    pieces: Sequence[Any],
    *extra: Any,
    indices: Sequence[Any],
    cval: Any,
    compute: Compute,
    offsets: Sequence[int],
    lengths: Sequence[int],
) -> Any:
    """The chunk computed from its window, gathered from `pieces`: for the
    volume (and the mask), nested lists (z, y, x) of the parts of the input
    blocks it reads, which laid side by side hold the samples `indices`
    index (given in that layout)."""
    arrays = [np.block(p) for p in pieces]
    return _computed(arrays, indices, cval, compute, offsets, lengths, extra)


def _needs(indices: Any, first: Any) -> Tuple[List[int], List[Tuple[int, int]], Any]:
    """Along one axis: the blocks (numbers) that hold the source `indices`
    (-1, the constant, needs none), the range of each block they need, and
    the indices renumbered for those ranges laid side by side."""
    inside = indices[indices >= 0]
    held = np.searchsorted(first, inside, side="right") - 1
    blocks = [int(b) for b in np.unique(held)]
    ranges, at = [], []
    offset = 0
    for b in blocks:
        mine = inside[held == b]
        lo, hi = int(mine.min()), int(mine.max()) + 1
        ranges.append((lo - first[b], hi - first[b]))
        at.append(offset - lo)
        offset += hi - lo
    local = np.full(indices.shape, -1, np.int64)
    if blocks:
        which = np.searchsorted(np.array([first[b] for b in blocks]), inside, side="right") - 1
        local[indices >= 0] = inside + np.array(at)[which]
    return blocks, ranges, local


def _at_least(chunks: Sequence[int], size: int) -> Tuple[int, ...]:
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


def from_blocks(
    name: str,
    volume: da.Array,
    halos: Sequence[int],
    plans: Sequence[Plan],
    cval: Any,
    compute: Compute,
    lead: Tuple[int, ...],
    extra: Optional[Delayed] = None,
    cells: bool = False,
    mask: Optional[da.Array] = None,
) -> da.Array:
    """One task per chunk of the Dask array `volume`, each gathering its
    window from the parts of the blocks of `volume` it reads (and with
    `mask`, a bool Dask array of its shape, the same window of the mask as
    compute's `inside`). Blocks are first merged to at least the halo along
    each axis (an axis no longer than its halo is taken whole), so that a
    window reads few of them."""
    volume = volume.rechunk(
        tuple(
            c if h == 0 else (n,) if n <= h else _at_least(c, h)
            for n, c, h in zip(volume.shape, volume.chunks, halos)
        )
    )
    inputs = [volume] if mask is None else [volume, mask.rechunk(volume.chunks)]
    token = uuid.uuid4().hex
    out_name = f"{name}-{token}"
    part_names = [f"{name}-part-{token}", f"{name}-mask-part-{token}"][: len(inputs)]
    firsts = [np.array(s) for s in starts(volume.chunks)]
    more, dependencies = _extra(extra)
    layer: Dict[Any, Any] = {}
    for index, box in _boxes(volume.chunks):
        windows = [plan(c0, c1, n) for (c0, c1), n, plan in zip(box, volume.shape, plans)]
        needs = [_needs(w[0], f) for w, f in zip(windows, firsts)]

        def parts(
            part_name: str,
            axis: int,
            block: List[int],
            index: Tuple[int, ...] = index,
            needs: List[Any] = needs,
        ) -> Any:
            # Nested lists of part keys, one level per axis, of this chunk.
            if axis == 3:
                return (part_name,) + index + tuple(block)
            return [parts(part_name, axis + 1, block + [b]) for b in range(len(needs[axis][0]))]

        for picks in itertools.product(*(range(len(n[0])) for n in needs)):
            cut = tuple(slice(*n[1][p]) for n, p in zip(needs, picks))
            for array, part_name in zip(inputs, part_names):
                source = (array.name,) + tuple(n[0][p] for n, p in zip(needs, picks))
                layer[(part_name,) + index + picks] = (_cut, source, cut)
        task = functools.partial(
            _pieces_task,
            indices=[n[2] for n in needs],
            cval=cval,
            compute=compute,
            offsets=[w[1] for w in windows],
            lengths=[c1 - c0 for c0, c1 in box],
        )
        pieces = [parts(part_name, 0, []) for part_name in part_names]
        layer[(out_name,) + (0,) * len(lead) + index] = (task, pieces) + more
    return _array(layer, out_name, volume.chunks, lead, tuple(inputs) + dependencies, cells)


def _cut(block: np.ndarray, key: Tuple[slice, ...]) -> np.ndarray:
    return block[key]


def windowed(
    name: str,
    volume: da.Array,
    source: Any,
    halos: Sequence[int],
    plans: Sequence[Plan],
    cval: Any,
    compute: Compute,
    lead: Tuple[int, ...] = (),
    extra: Optional[Delayed] = None,
    cells: bool = False,
) -> da.Array:
    """The chunks of `volume` computed from their windows: read from
    `source` (through a cache of its decoded chunks where it has them) when
    there is one, else from the blocks of `volume`. With `extra` (a lazy
    value), compute takes that value after the window; `cells` as for
    `_array`."""
    if source is not None:
        return direct(
            name,
            through_cache(source, volume.chunks, halos),
            volume.chunks,
            plans,
            cval,
            compute,
            lead,
            extra=extra,
            cells=cells,
        )
    return from_blocks(name, volume, halos, plans, cval, compute, lead, extra=extra, cells=cells)
