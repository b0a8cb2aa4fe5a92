"""What a call may use of the machine: how many CPUs this process may run
on and how many threads a call takes, and the memory it can still fill,
checked before anything large is allocated."""

import os
from typing import Any, Optional, Sequence, Tuple, Union

import numpy as np

from .checks import integer

__all__ = [
    "cpu_count",
    "threads",
    "available_memory",
    "SPARE_SHARE",
    "spare",
    "PASSES",
    "passes",
    "copy_bytes",
    "CHECKED_FROM",
    "require_memory",
]


def cpu_count() -> int:
    """The CPUs this process may run on."""
    if hasattr(os, "sched_getaffinity"):
        return max(1, len(os.sched_getaffinity(0)))
    count = getattr(os, "process_cpu_count", os.cpu_count)()
    return max(1, count or 1)


def threads(function: str, threads: Optional[int]) -> int:
    """How many threads a call runs on: every CPU this process may use by
    default, and never more than those (a larger `threads` means them all).
    Each call also starts no more threads than it has work items."""
    cpus = cpu_count()
    if threads is None:
        return cpus
    return min(cpus, integer(function, "threads", threads, 1, "None or an integer >= 1"))


def available_memory(swap: bool = True) -> Optional[int]:
    """Bytes this process can still fill: the machine's available memory and
    (with `swap`) free swap, within the address-space limit; None where
    unknown."""
    try:
        with open("/proc/meminfo") as f:
            info = {line.split(":")[0]: int(line.split()[1]) * 1024 for line in f}
        available = info["MemAvailable"] + (info.get("SwapFree", 0) if swap else 0)
    except (OSError, KeyError, ValueError, IndexError):
        return None
    try:
        import resource

        limit = resource.getrlimit(resource.RLIMIT_AS)[0]
        if limit != resource.RLIM_INFINITY:
            with open("/proc/self/status") as f:
                used = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
            available = min(available, max(0, limit - used))
    except (ImportError, OSError, ValueError, StopIteration):
        pass
    return available


# The share of the available memory that storage kept to save time (rather
# than needed) may take: a quarter, so that a process held to a small
# address space, or a volume near the machine's size, keeps the lean path.
SPARE_SHARE = 4


def spare(n: int) -> bool:
    """Whether `n` bytes kept to save time fit within 1 / SPARE_SHARE of
    the memory this process can still fill, swap aside (False where that is
    unknown)."""
    available = available_memory(swap=False)
    return available is not None and n <= available // SPARE_SHARE


# A job's passes over the volume: "auto" (one where what it keeps from the
# first is `spare`, else two), or 1 or 2 forced.
PASSES = ("auto", 1, 2)


def passes(function: str, value: Any) -> Union[str, int]:
    """The `passes` keyword checked: "auto", 1 or 2."""
    what = "'auto', 1 or 2"
    if isinstance(value, str):
        if value != "auto":
            raise ValueError(f"{function}(): passes must be {what}; got {value!r}")
        return value
    number = integer(function, "passes", value, 1, what)
    if number > 2:
        raise ValueError(f"{function}(): passes must be {what}; got {number}")
    return number


def copy_bytes(value: Any) -> int:
    """Bytes of the float32 C-contiguous copy that `float32` makes of an
    array (0 when it takes the array as it is, or for other objects)."""
    if not isinstance(value, np.ndarray):
        return 0
    if value.dtype == np.dtype(np.float32) and value.dtype.isnative and value.flags.c_contiguous:
        return 0
    return 4 * int(value.size)


def _gib(n: int) -> str:
    return f"{n / 2**30:.1f} GiB"


# Calls that need less than this are not checked: reading what the machine
# has costs more than they do.
CHECKED_FROM = 64 << 20


def require_memory(function: str, needs: Sequence[Tuple[str, int]]) -> None:
    """Raises MemoryError, before anything is allocated, when the sum of
    `needs` ((what, bytes) pairs) is more than this process can fill, rather
    than let the system end the process once the pages are touched."""
    total = sum(n for _, n in needs)
    if total < CHECKED_FROM:
        return
    available = available_memory()
    if available is not None and total > available:
        parts = ", ".join(f"{what} {_gib(n)}" for what, n in needs if n)
        raise MemoryError(
            f"{function}(): needs {_gib(total)} ({parts}) but this machine has "
            f"{_gib(available)} available"
        )
