"""Progress bars with an ETA on stderr, for the local schedulers and for a
cluster."""

import sys


def _bar_text(frac, elapsed, width=40):
    from dask.utils import format_time

    eta = format_time(elapsed * (1 - frac) / frac) if frac > 0 else "?"
    return (f"\r[{'#' * int(width * frac):<{width}}] {int(100 * frac):3d}% | "
            f"{format_time(elapsed)} elapsed | ETA {eta} ")


def _local_bar_class():
    from dask.diagnostics import ProgressBar

    class Bar(ProgressBar):
        def _draw_bar(self, frac, elapsed):
            self._file.write(_bar_text(frac, elapsed))
            self._file.flush()

    return Bar


class LocalBar:
    """A progress bar with an ETA on stderr, when asked for."""

    def __init__(self, enabled):
        self.bar = _local_bar_class()(out=sys.stderr, minimum=0.5) if enabled else None

    def __enter__(self):
        if self.bar is not None:
            self.bar.__enter__()

    def __exit__(self, *exc):
        if self.bar is not None:
            self.bar.__exit__(*exc)


def cluster_bar(futures, scheduler):
    from distributed.diagnostics.progressbar import TextProgressBar

    class Bar(TextProgressBar):
        def _draw_bar(self, remaining, all, **kwargs):
            frac = (1 - remaining / all) if all else 1.0
            sys.stderr.write(_bar_text(frac, self.elapsed))
            sys.stderr.flush()

        def _draw_stop(self, **kwargs):
            sys.stderr.write("\n")
            sys.stderr.flush()

    return Bar(futures, scheduler=scheduler, complete=True)
