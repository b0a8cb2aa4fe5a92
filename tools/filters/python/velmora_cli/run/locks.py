"""The locks a run holds while it lives: on a file beside its partial
output, and on OUTPUT's name."""

import fcntl
import os
from typing import Optional

from ..messages import Refusal, one_line


def lock(path: str, flags: int = 0) -> Optional[int]:
    """A descriptor of the file `path` holding its exclusive lock, or None
    when another process holds it or it is gone."""
    try:
        fd = os.open(path, os.O_RDWR | flags, 0o644)
    except FileNotFoundError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None
    return fd


def inode(path: str) -> Optional[int]:
    """The inode of `path`, or None when it is gone."""
    try:
        return os.stat(path).st_ino
    except FileNotFoundError:
        return None


# What a run writes into its lock on OUTPUT's name: a file of that name
# holding anything else is not this program's and is never taken or removed.
# An empty one is a lock whose run has not written its mark yet (or died
# before it did).
MARK = b"velmora-filter: a run is writing the output beside this file\n"


class OutputLock:
    """The lock on OUTPUT's name, held while a run writes it, so that a
    second run for the same OUTPUT is refused up front: the file `.NAME.lock`
    beside it, marked, locked (flock) and removed at the end; a killed run's
    file, no longer locked, is taken by the next run."""

    def __init__(self, out: str) -> None:
        folder, name = os.path.split(out)
        self.path = os.path.join(folder, f".{name}.lock")
        while True:
            try:
                fd = lock(self.path, os.O_CREAT)
            except OSError as exc:
                raise Refusal(f"OUTPUT {out}: cannot write in {folder}: {one_line(exc)}") from None
            if fd is None:
                raise Refusal(f"OUTPUT {out}: another run is writing it ({self.path} is locked)")
            # Unless the run that held it removed it before it was taken.
            if os.fstat(fd).st_ino == inode(self.path):
                break
            os.close(fd)
        held = os.read(fd, len(MARK) + 1)
        if held not in (b"", MARK):
            os.close(fd)
            raise Refusal(
                f"OUTPUT {out}: {self.path} exists and is not a lock of this program;"
                " move it away or choose another OUTPUT"
            )
        if not held:
            os.write(fd, MARK)
        self._fd: int = fd

    def release(self) -> None:
        """Removes the lock file, then lets the lock go."""
        try:
            os.remove(self.path)
        finally:
            os.close(self._fd)
