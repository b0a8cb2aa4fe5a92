"""Progress bars on stderr, for the local schedulers, for a cluster and for
a streamed run's loop: the tasks (the loop's blocks) done out of all, the
time elapsed and an estimate of what remains. tqdm draws them: it fits the
terminal's width as that changes, clears what a longer line left behind,
and formats its estimates as Python users know them from elsewhere."""

import sys
from typing import Any, Optional, TextIO

from ..messages import PROG

# tqdm's own bar, its rate in the words of `speed`.
FORMAT = "{l_bar}{bar}| {n_fmt}/{total_fmt} [{elapsed}<{remaining}, {speed}{postfix}]"


def speed(rate: Optional[float]) -> str:
    """A rate of tasks a second as the bar says it: "12.50 tasks/s", below
    one a second "4.00 s/task", "? tasks/s" before the first is done."""
    if not rate:
        return "? tasks/s"
    if rate >= 1:
        return f"{rate:.2f} tasks/s"
    return f"{1 / rate:.2f} s/task"


def _bar(total: int, file: Optional[TextIO] = None) -> Any:
    from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]

    class Bar(tqdm):  # type: ignore[misc,unused-ignore]
        @property
        def format_dict(self) -> Any:
            values = super().format_dict
            rate = values.get("rate")
            if rate is None and values.get("elapsed"):
                rate = values["n"] / values["elapsed"]
            return dict(values, speed=speed(rate))

    # Shown once a run has taken half a second; until the first tasks are
    # done the estimate is "?", and the count says that the run has started.
    return Bar(
        total=total,
        file=file or sys.stderr,
        bar_format=FORMAT,
        dynamic_ncols=True,
        delay=0.5,
        mininterval=0.2,
        desc=PROG,
    )


def _counting(file: Optional[TextIO]) -> Any:
    """A Dask callback that counts the tasks of the local schedulers."""
    from dask.callbacks import Callback

    class Counting(Callback):
        def _start_state(self, dsk: Any, state: Any) -> None:
            self.bar = _bar(
                sum(len(state[k]) for k in ("ready", "waiting", "running"))
                + len(state.get("finished", ())),
                file,
            )

        def _posttask(self, key: Any, result: Any, dsk: Any, state: Any, worker_id: Any) -> None:
            self.bar.update(1)

        def _finish(self, dsk: Any, state: Any, errored: Any) -> None:
            self.bar.close()

    # (Dask's callbacks are not annotated.)
    return Counting()  # type: ignore[no-untyped-call,unused-ignore]


class LocalBar:
    """The bar of a run on a local scheduler, when `enabled`."""

    def __init__(self, enabled: bool, file: Optional[TextIO] = None) -> None:
        self.callback = _counting(file) if enabled else None

    def __enter__(self) -> None:
        if self.callback is not None:
            self.callback.__enter__()

    def __exit__(self, *exc: Any) -> None:
        if self.callback is not None:
            self.callback.__exit__(*exc)


class Steps:
    """The bar of work that counts its own `total` steps (a streamed run's
    blocks), when `enabled`: `advance()` after each."""

    def __init__(self, total: int, enabled: bool, file: Optional[TextIO] = None) -> None:
        self.bar = _bar(total, file) if enabled else None

    def advance(self) -> None:
        if self.bar is not None:
            self.bar.update(1)

    def __enter__(self) -> "Steps":
        return self

    def __exit__(self, *exc: Any) -> None:
        if self.bar is not None:
            self.bar.close()


def cluster_bar(futures: Any, scheduler: str) -> Any:
    """Draws the bar of `futures` computing on a cluster until they are done."""
    from distributed.diagnostics.progressbar import TextProgressBar

    class Bar(TextProgressBar):
        def _draw_bar(self, remaining: int, all: int, **kwargs: Any) -> None:
            if not hasattr(self, "bar"):
                self.bar = _bar(all)
            self.bar.total = all
            self.bar.update(all - remaining - self.bar.n)

        def _draw_stop(self, **kwargs: Any) -> None:
            if hasattr(self, "bar"):
                self.bar.close()

    # (distributed's progress bars are not annotated.)
    return Bar(
        futures,
        scheduler=scheduler,  # type: ignore[no-untyped-call,unused-ignore]
        complete=True,
    )
