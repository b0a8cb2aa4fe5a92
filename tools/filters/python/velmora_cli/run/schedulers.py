"""Where the command line's tasks run: Dask's local threads, processes or
synchronous scheduler, or a cluster, with the memory each task may use."""

import os
import signal
import sys
import threading
import time
from concurrent.futures import Future, ProcessPoolExecutor, ThreadPoolExecutor, wait
from typing import Any, Callable, NoReturn, Optional, Set, Union

from velmora_core import resources

from ..messages import PROG, Refusal, one_line
from . import signals
from .progress import LocalBar, cluster_bar
from .stopping import Stop

# Seconds the running tasks of a stopped run get to finish; those still
# running then are left (processes killed), and the program leaves at once.
GRACE = 3.0
_abandoned = threading.Event()


def abandoned() -> bool:
    """Whether a stopped run left tasks running, so that the program must
    leave with os._exit (a normal exit waits for the pool's threads)."""
    return _abandoned.is_set()


def leave(status: int) -> NoReturn:
    """Ends the program at once with `status`, leaving abandoned tasks as
    they are (their processes killed), once multiprocessing's finalizers
    have freed the pool's semaphores."""
    import multiprocessing.util

    sys.stderr.flush()
    multiprocessing.util._run_finalizers()  # type: ignore[attr-defined,unused-ignore]
    os._exit(status)


def _tracked(futures: "Set[Future[Any]]", future: "Future[Any]") -> "Future[Any]":
    """`future`, kept in `futures` until it is done."""
    futures.add(future)
    future.add_done_callback(futures.discard)
    return future


class _Threads(ThreadPoolExecutor):
    """A thread pool that keeps the futures of its tasks until they are done."""

    def __init__(self, workers: int) -> None:
        super().__init__(workers)
        self.futures: "Set[Future[Any]]" = set()

    def submit(self, fn: Callable[..., Any], /, *args: Any, **kwargs: Any) -> "Future[Any]":
        return _tracked(self.futures, super().submit(fn, *args, **kwargs))


class _Processes(ProcessPoolExecutor):
    """A process pool that keeps the futures of its tasks until they are done."""

    def __init__(self, workers: int, **kwargs: Any) -> None:
        super().__init__(workers, **kwargs)
        self.futures: "Set[Future[Any]]" = set()

    def submit(self, fn: Callable[..., Any], /, *args: Any, **kwargs: Any) -> "Future[Any]":
        return _tracked(self.futures, super().submit(fn, *args, **kwargs))


def _stop(pool: Union[_Threads, _Processes]) -> None:
    """After a failure or an interruption: no task starts, the running ones
    get GRACE seconds (a second signal ends the wait), and those still
    running then are abandoned."""
    _abandoned.set()
    # shutdown() forgets the pool's processes.
    processes = list((getattr(pool, "_processes", None) or {}).values())
    try:
        pool.shutdown(wait=False, cancel_futures=True)
        # A second signal already taken (while the first one's exception
        # made its way here) ends the wait before it begins.
        grace = 0.0 if signals.received() >= 2 else GRACE
        if not wait(list(pool.futures), timeout=grace).not_done:
            _abandoned.clear()
    finally:
        if _abandoned.is_set():
            for process in processes:
                process.kill()


class Scheduler:
    """Where the tasks run: `workers` at once, each task allowed `budget`
    bytes, and `cache` bytes of decoded input chunks shared by the tasks of
    this process (a quarter of the memory limit with threads; none where
    tasks run in other processes); `run(task)` computes a Dask collection."""

    def __init__(self, kind: str, memory_limit: Optional[int]) -> None:
        self.kind, self.cache = kind, 0
        self.client: Any = None
        self.workers = 1
        self.budget = 0
        self.memory_limit: Optional[int] = None
        if "://" in kind:
            self._connect(kind, memory_limit)
            return
        if kind not in ("threads", "processes", "synchronous"):
            raise Refusal(
                f"--scheduler must be threads, processes, synchronous or an address "
                f"such as tcp://HOST:PORT; got {kind!r}"
            )
        self.workers = 1 if kind == "synchronous" else resources.cpu_count()
        from distributed.system import MEMORY_LIMIT

        if memory_limit is None:
            memory_limit = MEMORY_LIMIT // 2
        elif memory_limit > MEMORY_LIMIT:
            # More than the machine has would let the chunk cache hold it all.
            print(
                f"{PROG}: --memory-limit {memory_limit} bytes is more than this "
                f"machine's {MEMORY_LIMIT}; using {MEMORY_LIMIT}",
                file=sys.stderr,
            )
            memory_limit = MEMORY_LIMIT
        self.memory_limit = memory_limit
        self.budget = memory_limit // self.workers // 2
        self.cache = 0 if kind == "processes" else memory_limit // 4

    def _fitting(self, budget: int) -> int:
        """The most tasks of `budget` bytes each that the tasks' half of the
        memory limit holds, at most the workers (0: not even one)."""
        assert self.memory_limit is not None
        return min(self.workers, self.memory_limit // 2 // max(budget, 1))

    def workers_for(self, budget: int) -> int:
        """How many tasks of `budget` bytes each run at once: as many as the
        tasks' half of the memory limit holds, at least one; every worker on
        a cluster, whose workers are its own."""
        if self.client is not None or self.memory_limit is None:
            return self.workers
        return max(1, self._fitting(budget))

    def fewer_workers(self, budget: int) -> bool:
        """Runs fewer tasks at once, the most whose share of the memory limit
        is at least `budget` bytes each; false (nothing changed) on a
        cluster, whose workers are its own, or when not even one task gets it."""
        if self.client is not None or self.memory_limit is None:
            return False
        workers = self._fitting(budget)
        if workers < 1:
            return False
        self.workers, self.budget = workers, self.memory_limit // workers // 2
        return True

    def _connect(self, address: str, memory_limit: Optional[int]) -> None:
        from urllib.parse import urlsplit

        try:
            port = urlsplit(address).port
        except ValueError:
            port = None
        if port is None:
            raise Refusal(
                f"--scheduler {address}: must be an address such as tcp://HOST:PORT "
                f"with a port number"
            )
        from distributed import Client

        try:
            self.client = Client(address, timeout="10s", set_as_default=False)
        except Exception as exc:
            raise Refusal(f"--scheduler {address}: cannot connect: {one_line(exc)}") from None
        workers = self.client.scheduler_info(n_workers=-1)["workers"].values()
        if not workers:
            self.client.close()
            raise Refusal(f"--scheduler {address}: the cluster has no workers")
        self.workers = sum(w["nthreads"] for w in workers)
        per_task = []
        for w in workers:
            limit = memory_limit or w.get("memory_limit") or 0
            if limit:
                per_task.append(limit // w["nthreads"])
        self.memory_limit = memory_limit
        self.budget = (min(per_task) if per_task else 2**31) // 2

    def run(self, task: Any, progress: bool, workers: Optional[int] = None) -> Any:
        """Computes the Dask collection `task` (or a tuple of them) and
        returns its value; `progress`: draw a bar; `workers`: at most this
        many tasks at once on this machine (as `workers_for` gives it), else
        all the workers."""
        if self.client is not None:
            return self._run_cluster(task, progress)
        workers = self.workers if workers is None else max(1, min(workers, self.workers))
        from dask.base import compute

        if self.kind == "processes":
            import multiprocessing

            # Workers ignore Ctrl-C (the terminal sends it to them too): the
            # main process stops them and removes the partial output.
            pool: Union[_Threads, _Processes] = _Processes(
                workers,
                mp_context=multiprocessing.get_context("spawn"),
                initializer=signal.signal,
                initargs=(signal.SIGINT, signal.SIG_IGN),
            )
        else:
            pool = _Threads(workers)
        with LocalBar(progress):
            try:
                if self.kind == "synchronous":
                    # In a thread of its own, so that the main thread takes
                    # signals while a task runs.
                    found = pool.submit(compute, task, scheduler="synchronous").result()
                else:
                    found = compute(task, scheduler=self.kind, pool=pool)
            except BaseException:
                _stop(pool)
                raise
        pool.shutdown()
        return found[0]

    def call(self, work: Callable[[Stop], Any]) -> Any:
        """Returns work(stop), run on a thread of its own so that the main
        thread takes signals while it runs (a streamed run's loop, whatever
        the scheduler); after a failure or an interruption, `stop` is asked
        for, and the work gets GRACE seconds to end, as a stopped run's
        tasks do."""
        stop = Stop()
        pool = _Threads(1)
        try:
            found = pool.submit(work, stop).result()
        except BaseException:
            stop.request()
            _stop(pool)
            raise
        pool.shutdown()
        return found

    def _run_cluster(self, task: Any, progress: bool) -> Any:
        many = isinstance(task, (list, tuple))
        tasks = list(task) if many else [task]
        futures = self.client.compute(tasks)
        try:
            if progress:
                cluster_bar(futures, scheduler=self.client.scheduler.address)
            found = self.client.gather(futures)
        except BaseException:
            self.client.cancel(futures, force=True)
            # Tasks already running on workers finish on their own; wait for
            # them before the partial output is removed.
            keys = {str(k) for t in tasks for k in t.__dask_graph__()}
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                busy = {str(k) for ks in self.client.processing().values() for k in ks}
                if not busy & keys:
                    break
                time.sleep(0.2)
            raise
        return tuple(found) if many else found[0]

    def close(self) -> None:
        if self.client is not None:
            self.client.close()
