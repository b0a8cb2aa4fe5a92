"""A stop request to work running on a thread of its own (the streamed
loop, while the main thread takes the signals): the work checks it before
each step it computes, and a request made while it computes reaches the
compiled calls of its thread (velmora_core.kernels.request_cancel), which
stop within a fraction of a second and raise KeyboardInterrupt there. A
request made while the work writes waits for the next step: a write is
never cut short, so none goes on (in a Zarr store's own threads, say)
after the partial output is removed."""

import contextlib
import threading
from typing import Iterator, Optional

from velmora_core import kernels


class Stop:
    """`request()` from any thread; `computing()` around each step of the
    work, in the work's thread."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._asked = False
        self._computing: Optional[int] = None

    def request(self) -> None:
        with self._lock:
            self._asked = True
            if self._computing is not None:
                kernels.request_cancel(self._computing)

    @contextlib.contextmanager
    def computing(self) -> Iterator[None]:
        """A step that a request stops: raises KeyboardInterrupt at once
        when a stop was asked for, or inside when it is asked for meanwhile."""
        thread = threading.get_ident()
        with self._lock:
            if self._asked:
                raise KeyboardInterrupt()
            # A request left for an earlier thread of the same ident goes.
            kernels.clear_cancel(thread)
            self._computing = thread
        try:
            yield
        finally:
            with self._lock:
                self._computing = None
                # A request that came too late to stop the step's calls
                # goes, and with it the KeyboardInterrupt posted to the
                # thread, which would otherwise cut the write that follows.
                kernels.clear_cancel(thread)
