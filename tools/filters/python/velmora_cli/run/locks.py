"""The locks a run holds while it lives: on a file beside its partial
output, and on OUTPUT's name."""

import fcntl
import os
import stat
from typing import Optional

from ..messages import Refusal, one_line

# What a name holding no regular file is, by its type, for the messages.
_TYPES = (
    (stat.S_ISLNK, "a symbolic link"),
    (stat.S_ISDIR, "a folder"),
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISSOCK, "a socket"),
    (stat.S_ISCHR, "a device"),
    (stat.S_ISBLK, "a device"),
    (stat.S_ISREG, "a file of other names too"),
)


class NotALock(Exception):
    """The name of a lock file holding what no run of this program makes:
    a link, a folder, a FIFO, a socket or device, a file of other names too
    (`what` says which)."""

    def __init__(self, path: str, what: str) -> None:
        super().__init__(f"{path} is {what}")
        self.path, self.what = path, what


def _what(mode: int) -> str:
    return next((what for test, what in _TYPES if test(mode)), "no file")


def lock(path: str, flags: int = 0) -> Optional[int]:
    """A descriptor of the file `path` holding its exclusive lock, or None
    when another process holds it or it is gone (FileExistsError, with
    O_EXCL in `flags`, when it is there). The name itself is opened, never
    a link's target, and without waiting on a FIFO or device: NotALock for
    anything but a regular file of that one name, left as it is."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | flags, 0o644)
    except FileNotFoundError:
        return None
    except FileExistsError:
        raise
    except OSError as exc:
        # A link (ELOOP), a folder (EISDIR), a socket (ENXIO): said as such;
        # any other error is the folder's.
        try:
            mode = os.lstat(path).st_mode
        except OSError:
            raise exc from None
        if stat.S_ISREG(mode):
            raise
        raise NotALock(path, _what(mode)) from None
    found = os.fstat(fd)
    if not stat.S_ISREG(found.st_mode) or found.st_nlink != 1:
        os.close(fd)
        raise NotALock(path, _what(found.st_mode))
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None
    return fd


def inode(path: str) -> Optional[int]:
    """The inode of the name `path` (a link's own), or None when it is gone."""
    try:
        return os.lstat(path).st_ino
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
            except NotALock as exc:
                raise self._foreign(out, f" (it is {exc.what})") from None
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
            raise self._foreign(out, "")
        if not held:
            os.write(fd, MARK)
        self._fd: int = fd

    def _foreign(self, out: str, what: str) -> Refusal:
        return Refusal(
            f"OUTPUT {out}: {self.path} exists and is not a lock of this program{what};"
            " move it away or choose another OUTPUT"
        )

    def release(self) -> None:
        """Removes the lock file (unless another file took its name), then
        lets the lock go."""
        try:
            if inode(self.path) == os.fstat(self._fd).st_ino:
                os.remove(self.path)
        finally:
            os.close(self._fd)
