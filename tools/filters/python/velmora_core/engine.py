"""The engine of the Gaussian jobs (`velmora_core.jobs`): it runs a job
over a window's range of planes slab by slab along z, on n threads. A
window is any array sliced along z (the whole volume held in memory, the
planes a `HeldPlanes` holds, a Dask task's gathered window); the job
computes its planes `planes` and, of their rows and columns, the `Box`
(by default the whole planes). Here: the lanes and their slabs within a
scratch budget (`plan`), the wrap-aware read of a slab's planes
(`read_planes`), and the threads that run the lanes (`run_lanes`).

Threads and cancellation: a job runs a step of a slab either as one
compiled call on all the job's threads (the compiled module's pool of
workers, the interpreter lock taken once for the step), or as tasks on a
pool of Python threads, each running the kernels on one thread (the lock
taken once a task, which with many short tasks is what the threads wait
for). Slabs go to lanes that take turns: while one lane waits for the end
of a step, the other's keep the threads busy. One mechanism stops a job: an
event that every lane checks between steps and every task before it
starts. A compiled call made on a lane's thread cannot see signals: the
calling thread, once interrupted, asks the compiled calls of the lanes'
threads to stop (`kernels.request_cancel`), so that a step stops within a
fraction of a second however long it is (a slab's decomposition takes
seconds under a sanitizer), and the lane ends with it. The calling thread
waits in short joins, so it sees a KeyboardInterrupt promptly; it, or an
exception in any task, sets the event, the steps and tasks already running
finish (or stop, when asked), and the exception is raised once every
thread has stopped. A job of one lane on one thread runs in the calling
thread.
"""

import math
import threading
from concurrent import futures
from typing import Any, Callable, Iterable, List, NamedTuple, Optional, Tuple

import numpy as np

from .kernels import Border, border_indices, clear_cancel, request_cancel

__all__ = [
    "MIN_SCRATCH",
    "THREAD_COST",
    "Box",
    "cropped",
    "pieces",
    "thread_count",
    "plan",
    "indices",
    "read_planes",
    "HeldPlanes",
    "Lane",
    "run_lanes",
]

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


def thread_count(shape: Tuple[int, int, int], count: int) -> int:
    """The threads worth starting for a volume of `shape`, at most `count`."""
    nz, ny, nx = shape
    return max(1, min(count, nz * ny, math.isqrt(nz * ny * nx // THREAD_COST)))


class Box(NamedTuple):
    """Rows y0 to y0 + ny and columns x0 to x0 + nx of a window's planes:
    the part of them that a job computes."""

    y0: int
    ny: int
    x0: int
    nx: int


def cropped(box: Optional[Box], ny: int, nx: int) -> Optional[Box]:
    """`box` of planes of ny rows and nx columns, or None where it is the
    whole planes (which the jobs pass in one compiled call)."""
    if box is None or tuple(box) == (0, ny, 0, nx):
        return None
    return box


def plan(
    shape: Tuple[int, int, int],
    count: int,
    per_plane: int,
    fixed: int,
    thinnest: int = 0,
    budget: Optional[int] = None,
) -> Tuple[int, int]:
    """(lanes, planes per slab) of a job over `shape` (the planes it
    computes, and its window's rows and columns) on `count` threads: two
    lanes for more than one thread and plane, one where two would make
    slabs thinner than `thinnest` planes (a slab's passes then mostly
    halo). Each lane holds `per_plane` float32 planes for every plane of
    its slab and `fixed` planes more, within `budget` bytes of scratch (by
    default MIN_SCRATCH or three quarters of the float32 size of `shape`,
    whichever is more)."""
    nz, ny, nx = shape
    plane = max(1, ny * nx * 4)
    if budget is None:
        budget = max(MIN_SCRATCH, 3 * nz * plane // 4)

    def slab(lanes: int) -> int:
        room = budget // plane // lanes
        return int(max(1, min(-(-nz // lanes), (room - fixed) // per_plane)))

    lanes = 2 if count > 1 and nz > 1 else 1
    if lanes > 1 and slab(lanes) < min(thinnest, -(-nz // lanes)):
        lanes = 1
    return lanes, slab(lanes)


def indices(a: int, b: int, n: int) -> np.ndarray:
    """Positions a to b of an axis of n as indices: where they pass a face
    (a < 0 or b > n, as `gaussian.extent` gives them for "wrap"), modulo n."""
    if a < 0 or b > n:
        return border_indices(a, b, n, Border.wrap)
    return np.arange(a, b)


def read_planes(source: Any, a: int, b: int) -> np.ndarray:
    """Planes a to b of the window `source` (by `indices`) as float32: a
    view where they lie inside and are float32 already."""
    nz = int(source.shape[0])
    if a < 0 or b > nz:
        return np.asarray(source[indices(a, b, nz)], dtype=np.float32)
    return np.ascontiguousarray(source[a:b], dtype=np.float32)


class HeldPlanes:
    """A volume read from `source` (any array sliced along z) as float32,
    a range of planes at a time: `hold(a, b)` keeps planes a to b, carrying
    over those it already holds when the range moves forward, and a slice of
    held planes is a view of them, which the jobs take as they take a
    float32 volume's; any other read goes to the source."""

    def __init__(self, source: Any, capacity: int) -> None:
        self.source = source
        self.shape = tuple(int(n) for n in source.shape)
        self.dtype = np.dtype(np.float32)
        self._planes = np.empty((capacity,) + self.shape[1:], np.float32)
        self._a = self._b = 0

    def hold(self, a: int, b: int, step: int = 16) -> None:
        """Holds planes a to b, reading at most `step` planes at a time."""
        if b - a > len(self._planes):
            raise ValueError(f"hold: {b - a} planes asked for, {len(self._planes)} held")
        if self._a <= a < self._b and a > self._a:
            kept = min(b, self._b)
            # Plane by plane, each copy between distinct planes.
            for i in range(kept - a):
                self._planes[i] = self._planes[a - self._a + i]
        elif self._a == a:
            kept = min(b, self._b)
        else:
            kept = a
        self._a, self._b = a, a
        for z in range(kept, b, step):
            top = min(b, z + step)
            self._planes[z - a : top - a] = self.source[z:top]
        self._a, self._b = a, b

    def __getitem__(self, key: Any) -> Any:
        if (
            isinstance(key, slice)
            and key.step in (None, 1)
            and key.start is not None
            and self._a <= key.start <= key.stop <= self._b
        ):
            return self._planes[key.start - self._a : key.stop - self._a]
        if isinstance(key, slice):
            return np.asarray(self.source[key], np.float32)
        return np.stack([self[int(z) : int(z) + 1][0] for z in key])


class Lane:
    """What a lane's work sees: `run` for its tasks, `stopped` to end early."""

    def __init__(
        self, pool: Optional[futures.ThreadPoolExecutor], cancelled: threading.Event
    ) -> None:
        self._pool = pool
        self._cancelled = cancelled

    def stopped(self) -> bool:
        return self._cancelled.is_set()

    def run(self, tasks: Iterable[Tuple[Any, ...]]) -> None:
        """Runs (work, *args) tasks on the pool (without one, in turn on
        this thread) and waits for them."""
        if self._pool is None:
            for task in tasks:
                task[0](*task[1:])
            return
        for f in [self._pool.submit(self._guarded, *task) for task in tasks]:
            f.result()

    def _guarded(self, work: Callable[..., None], *args: Any) -> None:
        if not self._cancelled.is_set():
            work(*args)


def run_lanes(count: int, lanes: int, work: Callable[[Lane, int], None]) -> None:
    """Runs work(lane, k) for k in range(lanes), each on its own thread,
    their tasks on a pool of `count` threads; returns when all have ended,
    raising the first exception (or the caller's KeyboardInterrupt) once
    every thread has stopped. One lane on one thread runs here."""
    if count == 1 and lanes == 1:
        work(Lane(None, threading.Event()), 0)
        return
    pool = futures.ThreadPoolExecutor(max_workers=count)
    cancelled = threading.Event()
    lane = Lane(pool, cancelled)
    errors: List[BaseException] = []
    # Set when a lane's thread has left its work. The calling thread waits
    # on these, not on Thread.join: a join that a KeyboardInterrupt breaks
    # may mark the thread stopped while it still runs (CPython 3.11's
    # _wait_for_tstate_lock), and a later join would then return at once.
    finished = [threading.Event() for _ in range(lanes)]
    # Held by the calling thread while it asks the lanes' compiled calls to
    # stop, and by a lane while it takes away what is left of such a request
    # and ends, so that no request outlives the lane's thread (whose id a
    # later thread may take).
    asking = threading.Lock()

    def lane_thread(first: int) -> None:
        try:
            work(lane, first)
        except BaseException as exc:  # handed to the calling thread
            errors.append(exc)
            cancelled.set()
        finally:
            with asking:
                clear_cancel(threading.get_ident())
                finished[first].set()

    orchestrators = [threading.Thread(target=lane_thread, args=(k,)) for k in range(lanes)]
    try:
        for t in orchestrators:
            t.start()
        for done in finished:
            # Short waits, so that the calling thread sees a KeyboardInterrupt.
            while not done.wait(0.1):
                pass
    except BaseException:
        cancelled.set()
        with asking:
            for t, done in zip(orchestrators, finished):
                if t.ident is not None and not done.is_set():
                    # The compiled calls only: the lane's Python code sees
                    # the event.
                    request_cancel(t.ident, post=False)
        for t, done in zip(orchestrators, finished):
            if t.ident is not None:
                done.wait()
        pool.shutdown(wait=True, cancel_futures=True)
        raise
    for t in orchestrators:
        t.join()
    pool.shutdown(wait=True)
    if errors:
        raise errors[0]
