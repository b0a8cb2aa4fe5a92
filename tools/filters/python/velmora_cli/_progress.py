"""Progress bars on stderr, for the local schedulers and for a cluster: the
tasks done out of all, the time elapsed and an estimate of what remains.
tqdm draws them: it fits the terminal's width as that changes, clears what a
longer line left behind, and formats its estimates as Python users know them
from elsewhere, which a hand-written bar did not."""

import sys


def _bar(total, file=None):
    from tqdm import tqdm

    # Shown once a run has taken half a second; until the first tasks are
    # done the estimate is "?", and the count says that the run has started.
    return tqdm(total=total, file=file or sys.stderr, unit=" tasks", dynamic_ncols=True,
                delay=0.5, mininterval=0.2, desc="velmora-filter")


class _LocalCallback:
    """A Dask callback that counts the tasks of the local schedulers."""

    def __new__(cls, file):
        from dask.callbacks import Callback

        class Counting(Callback):
            def _start_state(self, dsk, state):
                self.bar = _bar(sum(len(state[k]) for k in ("ready", "waiting", "running"))
                                + len(state.get("finished", ())), file)

            def _posttask(self, key, result, dsk, state, worker_id):
                self.bar.update(1)

            def _finish(self, dsk, state, errored):
                self.bar.close()

        return Counting()


class LocalBar:
    """The bar of a run on a local scheduler, when `enabled`."""

    def __init__(self, enabled, file=None):
        self.callback = _LocalCallback(file) if enabled else None

    def __enter__(self):
        if self.callback is not None:
            self.callback.__enter__()

    def __exit__(self, *exc):
        if self.callback is not None:
            self.callback.__exit__(*exc)


def cluster_bar(futures, scheduler):
    """Draws the bar of `futures` computing on a cluster until they are done."""
    from distributed.diagnostics.progressbar import TextProgressBar

    class Bar(TextProgressBar):
        def _draw_bar(self, remaining, all, **kwargs):
            if not hasattr(self, "bar"):
                self.bar = _bar(all)
            self.bar.total = all
            self.bar.update(all - remaining - self.bar.n)

        def _draw_stop(self, **kwargs):
            if hasattr(self, "bar"):
                self.bar.close()

    return Bar(futures, scheduler=scheduler, complete=True)
