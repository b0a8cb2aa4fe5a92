"""What the command line says on stderr, and its refusal: a bad argument or
an unreadable input, reported in one line with exit status 2."""

import contextlib
import sys
import warnings
from typing import Iterator

PROG = "velmora-filter"


class Refusal(Exception):
    """A bad argument or an unreadable input: one line, exit status 2."""


def one_line(exc: BaseException) -> str:
    """An exception's text on one line (its type's name when it has none)."""
    text = " ".join(str(exc).split())
    return text or type(exc).__name__


def note(text: str) -> None:
    """A note on stderr: something the run did that the user did not ask for."""
    print(f"{PROG}: note: {text}", file=sys.stderr)


def warning(text: str) -> None:
    """A warning on stderr: the run goes on, but not as well as it could."""
    print(f"{PROG}: warning: {text}", file=sys.stderr)


@contextlib.contextmanager
def zarr_quiet() -> Iterator[None]:
    """Zarr's own warnings (a folder's other files are "not recognized",
    with its source's path) kept off stderr while a store is opened: the
    command reports what is wrong with it in its own line. For the main
    thread: the filter is the process's while it lasts."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", module=r"zarr(\.|$)")
        yield
