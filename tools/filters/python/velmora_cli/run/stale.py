"""What runs killed while writing an output left beside it: removed when
their lock is free, reported and left as it is where that is not safe."""

import os
import re
from typing import List, Tuple

from .locks import NotALock, lock
from .partial import leftovers, remove


def _pattern(name: str) -> "re.Pattern[str]":
    """The names a run writing the output `name` gives its partial output."""
    return re.compile(re.escape(f".{name}.partial-") + "[0-9a-f]{8}")


def beside(out: str) -> List[str]:
    """Everything beside `out` named as a run's partial output, which
    remove_stale may remove: what killed runs left and their locks (none
    found in a folder that cannot be listed, which remove_stale reports)."""
    folder, name = os.path.split(out)
    pattern = _pattern(name)
    try:
        names = sorted(os.listdir(folder))
    except OSError:
        return []
    return [os.path.join(folder, n) for n in names if pattern.match(n)]


def remove_stale(out: str) -> List[Tuple[str, str]]:
    """Removes what runs killed while writing `out` left beside it (their
    lock is free), but for the output one was replacing when `out` is
    missing; returns (name, why) of each leftover it leaves as it is."""
    folder, name = os.path.split(out)
    pattern = _pattern(name)
    kept = []
    for base in sorted({m[0] for m in map(pattern.match, os.listdir(folder)) if m}):
        path = os.path.join(folder, base)
        try:
            fd = lock(f"{path}.lock")
        except NotALock as exc:
            why = f"its lock {base}.lock is {exc.what}, not a file of this program"
            kept += [(os.path.basename(p), why) for p in leftovers(path)]
            continue
        except OSError:
            continue
        if fd is None:
            if not os.path.lexists(f"{path}.lock"):
                kept += [
                    (os.path.basename(p), "it has no lock, so a run may still be writing it")
                    for p in leftovers(path)
                ]
            continue
        try:
            if os.path.lexists(f"{path}.old") and not os.path.lexists(out):
                kept.append(
                    (
                        f"{base}.old",
                        f"{name} is missing, and this may be its former "
                        f"content (a run was killed while replacing it)",
                    )
                )
                continue
            for leftover in leftovers(path):
                remove(leftover)
            if not leftovers(path):
                os.remove(f"{path}.lock")
        finally:
            os.close(fd)
    return kept
