"""The Hessian's eigen-decomposition slab by slab along z, on every core:
the Gaussian passes of scipy.ndimage over each slab and its halo, then the
decomposition of the slab's six components into the results, so that the
six derivative volumes are never held whole.

Threads and cancellation: the passes are scipy's (Python calls that release
the interpreter lock), so this engine runs them on a pool of Python threads
and calls the kernels with one thread each from there; the C++ team of the
compiled module (its own threads, cancelled from the waiting caller) is not
used. One mechanism stops the engine: an event that every task checks
before it starts. The calling thread waits in short joins, so it sees a
KeyboardInterrupt promptly; it, or an exception in any task, sets the
event, the tasks already running finish, and the exception is raised once
every thread has stopped.
"""

import math
import threading
from concurrent import futures
from typing import Any, Callable, Iterable, List, Optional, Tuple

import numpy as np

from . import _gaussian
from ._args import matrix_entries
from . import _parallel
from ._parallel import Border, border_indices

# Scratch beside the outputs: about three quarters of the input's float32
# size, and never less than this.
MIN_SCRATCH = 96 << 20

# What one more thread costs, in voxels of work: each step's tasks are cut
# by the number of threads, and every task costs the interpreter the same,
# so n voxels take least time on about sqrt(n / THREAD_COST) threads
# (measured: 2 for 32**3 voxels, 5 for 64**3, 8 for 80**3; 16**3 voxels
# took several times longer on 15 threads than on one).
THREAD_COST = 8192


def pieces(n: int, parts: int) -> List[Tuple[int, int]]:
    """[0, n) in at most `parts` ranges of nearly equal length."""
    parts = max(1, min(parts, n))
    edges = [n * k // parts for k in range(parts + 1)]
    return [(a, b) for a, b in zip(edges, edges[1:]) if b > a]


def eigen_into(parts: List[np.ndarray], values: np.ndarray, vectors: Optional[np.ndarray],
               threads: int) -> None:
    """The decomposition of the six components `parts` (dense, one shape)
    into `values` and `vectors` (their first axes; any further axes match
    the parts)."""
    _parallel.symmetric_eigen(matrix_entries(parts), list(values),
                    [] if vectors is None else [v for row in vectors for v in row], threads)


def hessian_eigen(source: Any, sigmas: Tuple[float, float, float],
                  modes: Tuple[str, str, str], cval: float,
                  truncate: float, values: np.ndarray, vectors: Optional[np.ndarray],
                  count: int) -> None:
    """Fills `values` (3, *shape) and `vectors` (3, 3, *shape, or None) with
    the decomposition of the Hessian of the 3-D `source` (any array NumPy
    reads, cast to float32 slab by slab) on at most `count` threads (fewer
    for a small volume), the passes along each axis in scipy.ndimage's mode
    of that axis."""
    from scipy.ndimage import gaussian_filter1d  # type: ignore[import-untyped,unused-ignore]

    nz, ny, nx = (int(n) for n in source.shape)
    sz, sy, sx = sigmas
    count = max(1, min(count, nz * ny, math.isqrt(nz * ny * nx // THREAD_COST)))
    skip = [_gaussian.skipped(s) for s in sigmas]
    # The z pass is the only one that reads other planes, over its radius
    # (never more than the axis: a slab that reaches both faces reads it
    # whole).
    radius = _gaussian.radius(sz, truncate)
    halo = min(radius, nz)
    # Slabs go to two lanes that take turns: while one waits for the last
    # tasks of a step, the other's tasks keep the threads busy. Scratch per
    # lane, for slabs of s planes: the three z passes over at most
    # s + 2 * halo planes and the six components of s planes.
    lanes = 2 if nz > 1 else 1
    plane = ny * nx * 4
    budget = max(MIN_SCRATCH, 3 * nz * plane // 4) // max(plane, 1) // lanes
    slab = int(max(1, min(-(-nz // lanes), (budget - 6 * halo) // 9)))
    starts = range(0, nz, slab)
    longest = max(b - a for a, b, _ in
                  (_gaussian.extent(z0, min(nz, z0 + slab), nz, radius, modes[0]) for z0 in starts))
    pool = futures.ThreadPoolExecutor(max_workers=count)
    cancelled = threading.Event()

    def smooth(data: np.ndarray, s: float, axis: int, order: int, out: np.ndarray) -> None:
        gaussian_filter1d(data, s, axis, order, out, modes[axis], cval, truncate)

    def guarded(work: Callable[..., None], *args: Any) -> None:
        if not cancelled.is_set():
            work(*args)

    def run(tasks: Iterable[Tuple[Any, ...]]) -> None:
        """Runs (work, *args) tasks on the pool and waits for them."""
        for f in [pool.submit(guarded, *task) for task in tasks]:
            f.result()

    def z_pass(src: np.ndarray, out: np.ndarray, order: int, y0: int, y1: int) -> None:
        if skip[0]:
            out[:, y0:y1] = src[:, y0:y1]
        else:
            smooth(src[:, y0:y1], sz, 0, order, out[:, y0:y1])

    def yx_pass(data: np.ndarray, out: np.ndarray, orders: Tuple[int, int, int]) -> None:
        _, oy, ox = orders
        if skip[1]:
            out[...] = data
        else:
            smooth(data, sy, 1, oy, out)
        if not skip[2]:
            smooth(out, sx, 2, ox, out)

    def eigen(parts: np.ndarray, z0: int, z1: int, v0: int, v1: int) -> None:
        # Voxels v0 to v1 of planes z0 to z1, each array seen flat.
        vals = values[:, z0:z1].reshape(3, -1)[:, v0:v1]
        vecs = None if vectors is None else vectors[:, :, z0:z1].reshape(3, 3, -1)[:, :, v0:v1]
        eigen_into([c.reshape(-1)[v0:v1] for c in parts], vals, vecs, 1)

    def lane(first: int) -> None:
        z_passes = np.empty((3, longest, ny, nx), np.float32)
        components = np.empty((6, slab, ny, nx), np.float32)
        for z0 in range(first * slab, nz, lanes * slab):
            if cancelled.is_set():
                return
            z1 = min(nz, z0 + slab)
            a, b, wrapped = _gaussian.extent(z0, z1, nz, radius, modes[0])
            if wrapped:
                src = np.asarray(source[border_indices(a, b, nz, Border.wrap)], dtype=np.float32)
            else:
                src = np.ascontiguousarray(source[a:b], dtype=np.float32)
            z_out = z_passes[:, :b - a]
            run((z_pass, src, z_out[order], order, y0, y1) for order in range(3)
                for y0, y1 in pieces(ny, max(1, count // 3)))
            kept = z_passes[:, z0 - a:z1 - a]
            target = components[:, :z1 - z0]
            run((yx_pass, kept[o[0], p0:p1], target[c, p0:p1], o)
                for c, o in enumerate(_gaussian.ORDERS)
                for p0, p1 in pieces(z1 - z0, max(1, count // 6)))
            run((eigen, target, z0, z1, v0, v1)
                for v0, v1 in pieces((z1 - z0) * ny * nx, 2 * count))

    errors: List[BaseException] = []

    def lane_thread(first: int) -> None:
        try:
            lane(first)
        except BaseException as exc:  # handed to the calling thread
            errors.append(exc)
            cancelled.set()

    orchestrators = [threading.Thread(target=lane_thread, args=(k,)) for k in range(lanes)]
    try:
        for t in orchestrators:
            t.start()
        for t in orchestrators:
            # Short joins, so that the calling thread sees a KeyboardInterrupt.
            while t.is_alive():
                t.join(0.1)
    except BaseException:
        cancelled.set()
        for t in orchestrators:
            t.join()
        pool.shutdown(wait=True, cancel_futures=True)
        raise
    pool.shutdown(wait=True)
    if errors:
        raise errors[0]
