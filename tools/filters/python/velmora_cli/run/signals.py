"""The signals of a run: SIGTERM ends it as Ctrl-C does, and once it is
stopping, further signals do not stop the removal of its partial output."""

import signal
import threading
from types import FrameType
from typing import Any, Optional, Tuple


class Terminated(BaseException):
    """SIGTERM received: the run stops as on Ctrl-C."""


# How many times Ctrl-C or SIGTERM reached the run, counted by the handlers
# themselves: a second one may land while the first one's exception is
# still on its way (inside Dask's own handling), before the stop's wait
# could see it, so the stop reads the count.
_received = [0]


def _on_sigterm(signum: int, frame: Optional[FrameType]) -> None:
    _received[0] += 1
    raise Terminated()


def _on_sigint(signum: int, frame: Optional[FrameType]) -> None:
    _received[0] += 1
    raise KeyboardInterrupt()


def received() -> int:
    """How many stop signals (Ctrl-C, SIGTERM) the run has taken."""
    return _received[0]


def new_run() -> None:
    """Counts the stop signals of a new run from 0."""
    _received[0] = 0


def in_main_thread() -> bool:
    """Whether this is the main thread, the only one that may set handlers."""
    return threading.current_thread() is threading.main_thread()


def take_sigterm() -> Tuple[Any, Any]:
    """Makes SIGTERM raise Terminated and Ctrl-C KeyboardInterrupt in this
    thread, each counted; returns the handlers of SIGINT and SIGTERM to put
    back with `restore`."""
    handlers = signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)
    signal.signal(signal.SIGTERM, _on_sigterm)
    signal.signal(signal.SIGINT, _on_sigint)
    return handlers


def restore(handlers: Tuple[Any, Any]) -> None:
    """Puts back the handlers `take_sigterm` returned."""
    signal.signal(signal.SIGINT, handlers[0])
    signal.signal(signal.SIGTERM, handlers[1])


def ignore_interrupts() -> None:
    """A second Ctrl-C or SIGTERM must not stop the removal of the partial
    output."""
    if in_main_thread():
        for signum in (signal.SIGINT, signal.SIGTERM):
            signal.signal(signum, signal.SIG_IGN)
