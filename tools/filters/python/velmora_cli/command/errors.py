"""How errors end the command: the core's refusals of a value (ValueError,
TypeError, MemoryError) become the command's refusal, and every error
maps to one line on stderr and an exit status."""

import contextlib
from typing import Iterator, Optional, Tuple

from ..files.npy_files import NoRoom
from ..files.readers import ReadError
from ..messages import PROG, Refusal, one_line
from ..run import signals
from ..run.atomic_output import Taken
from ..run.signals import Terminated

# What velmora_core and velmora_dask raise for a value they refuse.
CORE_ERRORS = (ValueError, TypeError, MemoryError)
# Exit statuses.
DONE, FAILED, REFUSED, INTERRUPTED = 0, 1, 2, 130


@contextlib.contextmanager
def refused(message: Optional[str] = None) -> Iterator[None]:
    """Turns a refusal of a value raised inside (the core's, or a text that
    does not parse as what it must be) into a Refusal: its text in one
    line, or `message` in its place (an option's own words for what it
    must be)."""
    try:
        yield
    except CORE_ERRORS as exc:
        raise Refusal(one_line(exc) if message is None else message) from None


def outcome(exc: BaseException) -> Tuple[int, str]:
    """The exit status of a run that raised `exc`, and the line it prints."""
    if isinstance(exc, Refusal):
        return REFUSED, f"{PROG}: error: {exc}"
    if isinstance(exc, (ReadError, Taken, NoRoom)):
        return FAILED, f"{PROG}: failed: {exc}; no output written"
    # A stop signal may land inside a library's own cleanup of the first
    # one and surface as another error (an interrupted lock's RuntimeError):
    # the run was interrupted all the same.
    if isinstance(exc, (KeyboardInterrupt, Terminated)) or signals.received() > 0:
        return INTERRUPTED, f"\n{PROG}: interrupted; no output written"
    return FAILED, f"{PROG}: failed: {type(exc).__name__}: {one_line(exc)}; no output written"
