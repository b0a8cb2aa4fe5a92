"""Vesselness streamed along z from a volume larger than memory: the core's
engine on every core, one block of planes per task, the
blocks one after another in z order. Each block holds its planes and the
halo of the largest scale as float32, the planes it shares with the block
before carried over, so every plane is read once per pass over the volume;
cutting the volume into chunks instead would read most of it again for
each chunk's halo, which at the scales vessels need is most of each window.
A measure with volume-wide constants reads the volume twice (its first pass
block by block, then the response), unless each block keeps its
eigenvalues from the first pass (`keeps`, where the memory limit holds
those of the whole volume beside the blocks), from which its response is
computed without reading its planes again. The results are equal bit for
bit to velmora_ndimage.vesselness."""

import threading
from typing import Any, List, Optional, Tuple

import numpy as np

from velmora_core import measures, resources
from velmora_core.engine import HeldPlanes
from velmora_core.jobs import vesselness as vessels

# What the memory limit is split into: the engine's scratch takes this
# share; the held planes and the block's results the rest.
ENGINE_SHARE = 3
# The results of a block are held twice: a block's are still being stored
# while the next one computes.
WRITE_MARGIN = 2


def block_planes(
    shape: Tuple[int, ...], halo: int, out_bytes: int, memory: int
) -> Optional[Tuple[int, int]]:
    """(planes per block, engine scratch bytes) within `memory` bytes: the
    held planes (the block and `halo` on each side, float32), the block's
    results (`out_bytes` a voxel, WRITE_MARGIN times) and the engine's
    scratch; None when not even a block of one plane fits."""
    nz, ny, nx = shape
    plane = ny * nx
    engine = memory // ENGINE_SHARE
    left = memory - engine - 2 * min(halo, nz) * plane * 4
    planes = int(left // (plane * (4 + out_bytes * WRITE_MARGIN)))
    if planes < 1:
        return None
    return min(nz, planes), engine


def keeps(shape: Tuple[int, ...], given: measures.Arguments, direction: bool, memory: int) -> int:
    """The bytes the blocks keep of their first pass (the whole volume's
    eigenvalues at every scale) within `memory` bytes: where the measure has
    volume-wide constants and they take at most 1 / SPARE_SHARE of it, as
    in memory; else 0 (two passes)."""
    nz, ny, nx = shape
    kept = vessels.kept_bytes(len(given.sigmas), nz * ny * nx, direction)
    if not measures.first_pass(given.measure) or kept > memory // resources.SPARE_SHARE:
        return 0
    return kept


def vesselness(
    source: Any,
    given: measures.Arguments,
    *,
    scale: bool,
    direction: bool,
    block: int,
    engine: int,
    threads: int,
    keep: bool = False,
) -> Tuple[Any, Any, Any, Any]:
    """Lazy Dask arrays (response, scale index or None, direction or None)
    and the lazy Frangi gamma (float) the response uses
    of velmora_ndimage.vesselness over `source` (any array read by z
    slices; `given` its checked arguments, as measures.arguments
    gives them), in blocks of `block` planes, each computed by the
    engine on `threads` threads within `engine` bytes of scratch. The tasks
    hold a lock while they compute, so they run one at a time whatever the
    scheduler's threads; each block's task waits for the one before. With
    `keep` each block keeps its first pass's eigenvalues for its response
    (as `keeps` allows)."""
    import dask.array as da
    from dask.delayed import delayed

    nz, ny, nx = (int(n) for n in source.shape)
    scales = vessels.ordered(given.sigmas, given.spacing)
    halo = min(nz, vessels.halos(scales, given.truncate)[0])
    held = HeldPlanes(source, min(nz, block + 2 * halo))
    lock = threading.Lock()
    common = (scales, given.modes, given.cval, given.truncate, given.spacing, given.measure)
    starts = range(0, nz, block)

    def hold(z0: int, z1: int) -> None:
        held.hold(max(0, z0 - halo), min(nz, z1 + halo))

    def block_maxima(z0: int, z1: int, before: Any) -> Tuple[List[List[float]], Any]:
        kept = vessels.Kept.empty(len(scales), (z1 - z0) * ny * nx, direction) if keep else None
        with lock:
            hold(z0, z1)
            found = vessels.maxima(held, *common, threads, (z0, z1), budget=engine, kept=kept)
        return found, kept

    def block_results(
        z0: int, z1: int, const: measures.Constants, before: Any, first: Any = None
    ) -> Tuple[Any, Any, Any]:
        shape = (z1 - z0, ny, nx)
        response = np.zeros(shape, np.float32)
        index = np.zeros(shape, np.uint8) if scale else None
        towards = np.zeros((3,) + shape, np.float32) if direction else None
        with lock:
            if first is not None and first[1] is not None:
                vessels.respond(
                    scales, given.measure, const, first[1], response, index, towards, threads
                )
            else:
                hold(z0, z1)
                vessels.vesselness(
                    held,
                    *common,
                    response,
                    index,
                    towards,
                    threads,
                    const,
                    (z0, z1),
                    budget=engine,
                )
        return response, index, towards

    def constants(*found: Tuple[List[List[float]], Any]) -> measures.Constants:
        return measures.constants(
            given.measure, [[m for f in found for m in f[0][k]] for k in range(len(scales))]
        )

    def done(*_: Any) -> None:
        return None

    const = measures.given_constants(given.measure)
    before = None
    found: List[Any] = [None for _ in starts]
    if measures.first_pass(given.measure):
        for k, z0 in enumerate(starts):
            before = delayed(block_maxima, pure=False)(z0, min(nz, z0 + block), before)
            found[k] = before
        const = delayed(constants)(*found)
        before = None
    parts: Tuple[List[Any], List[Any], List[Any]] = ([], [], [])
    for k, z0 in enumerate(starts):
        z1 = min(nz, z0 + block)
        results = delayed(block_results, nout=3, pure=False)(z0, z1, const, before, found[k])
        before = delayed(done)(results[0])
        for k, (kind, lead) in enumerate(((np.float32, ()), (np.uint8, ()), (np.float32, (3,)))):
            if (True, scale, direction)[k]:
                parts[k].append(da.from_delayed(results[k], lead + (z1 - z0, ny, nx), kind))
    response = da.concatenate(parts[0], axis=0)
    index = da.concatenate(parts[1], axis=0) if scale else None
    towards = da.concatenate(parts[2], axis=1) if direction else None
    return response, index, towards, delayed(_gamma, pure=True)(const)


def _gamma(const: measures.Constants) -> float:
    return float(const.gamma)
