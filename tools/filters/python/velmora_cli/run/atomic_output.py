"""An output that appears whole or not at all.

A run writes its result beside OUTPUT under a private name and moves it
under OUTPUT's name only once it is complete. In order:

1. The lock on OUTPUT's name (`OutputLock`): the file `.NAME.lock` beside
   OUTPUT, marked and locked while the run lives, so that a second run for
   the same OUTPUT is refused up front. A killed run's lock, no longer
   locked, is taken by the next run; a file of that name that is not one of
   these locks is never taken or removed.
2. The partial output (`PartialOutput`): a private name
   `.NAME.partial-XXXXXXXX` beside OUTPUT, and the names made from it
   (`SUFFIXES`), under which the run writes its result. Its own lock file,
   `.NAME.partial-XXXXXXXX.lock`, is locked while the run lives, so that a
   later run tells a live run's partial output from what a killed run left.
   The tasks write into it through `Writes`, which stops them once the
   partial output is removed: a run that fails or is stopped removes it,
   and nothing appears under OUTPUT.
3. What killed runs left (`remove_stale`): every partial output beside
   OUTPUT whose lock is free is removed, but for an output a killed run was
   replacing when OUTPUT is missing; what is not safe to remove is reported
   and left as it is. `beside` names all of them, so that the checks of
   where OUTPUT may go cover what the run removes.
4. The finish (`finalize`): the complete result moved under OUTPUT's name by
   renames that never replace a name (`rename_new`), so that nothing the run
   did not check is lost. Under --overwrite the output being replaced is
   first moved aside to a private name and checked again there, once nothing
   can change it under the run, then removed; it is moved back if the
   result's rename fails.

Every lock file is opened as its name itself, never a link's target nor a
FIFO or device, and only a regular file of that one name is a lock
(`lock`, `NotALock`)."""

import ctypes
import errno
import fcntl
import os
import re
import shutil
import stat
import threading
import uuid
from typing import Any, Dict, List, Optional, Tuple

from ..files import ownership
from ..messages import Refusal, one_line

# The names beside OUTPUT.

# What a run writing under a partial name P may leave beside P's lock: P
# itself (the result), P.npy (a TIFF or NIfTI result before it is written
# in its format), P.in.npy (a .nii.gz input decompressed), P.old (the output
# being replaced, during the rename), P.scale, P.scale.npy and P.scale.old
# (the second file of a NIfTI output, its scratch copy, and the one being
# replaced).
SUFFIXES = ("", ".npy", ".in.npy", ".old", ".scale", ".scale.npy", ".scale.old")


def remove(path: str) -> None:
    """Removes the file or folder `path` (a link as itself), if there."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.lexists(path):
        os.remove(path)


def leftovers(path: str) -> List[str]:
    """Which of the names a run writing under `path` writes are there."""
    return [path + s for s in SUFFIXES if os.path.lexists(path + s)]


# The lock files.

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
        # A link (ELOOP), a folder (EISDIR), a socket (ENXIO): named as such;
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


# The lock on OUTPUT's name.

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


# The partial output.


class Writes:
    """The tasks' writes into a partial output, let through until `stop`,
    which waits a little for the writes under way: once the partial output
    is removed, no task writes (or creates folders) under its name."""

    def __init__(self) -> None:
        self._changed = threading.Condition()
        self._open, self._writing = True, 0

    def store(self, target: Any, key: Any, value: Any) -> None:
        with self._changed:
            if not self._open:
                raise RuntimeError("the run was stopped")
            self._writing += 1
        try:
            target[key] = value
        finally:
            with self._changed:
                self._writing -= 1
                self._changed.notify_all()

    def stop(self, timeout: float = 10) -> None:
        with self._changed:
            self._open = False
            self._changed.wait_for(lambda: self._writing == 0, timeout)


class Guarded:
    """A target of Dask's store written through `Writes` (in this process;
    a task in another one writes directly, and is killed if abandoned)."""

    def __init__(self, target: Any, writes: Optional[Writes]) -> None:
        self.target, self.writes, self._token = target, writes, uuid.uuid4().hex

    def __setitem__(self, key: Any, value: Any) -> None:
        if self.writes is None:
            self.target[key] = value
        else:
            self.writes.store(self.target, key, value)

    def __getstate__(self) -> Dict[str, Any]:
        return {**self.__dict__, "writes": None}

    def __dask_tokenize__(self) -> Tuple[str, str]:
        return (type(self).__name__, self._token)


class PartialOutput:
    """The names a run writes beside `out` until its result is complete:
    `path` (the result), `scratch` (a TIFF or NIfTI result, memory-mapped,
    before it is written in its format), `unpacked` (a .nii.gz input
    decompressed), the companions of a NIfTI output, and `path + ".old"`
    (the output replaced, during the rename). `path + ".lock"` is locked
    while the run lives, so that a later run tells them from what a killed
    run left."""

    def __init__(self, out: str) -> None:
        folder, name = os.path.split(out)
        fd: Optional[int]
        while True:
            self.path = os.path.join(folder, f".{name}.partial-{uuid.uuid4().hex[:8]}")
            self.scratch, self._lock = f"{self.path}.npy", f"{self.path}.lock"
            self.unpacked = f"{self.path}.in.npy"
            try:
                fd = lock(self._lock, os.O_CREAT | os.O_EXCL)
            except FileExistsError:
                continue
            except OSError as exc:
                raise Refusal(f"OUTPUT {out}: cannot write in {folder}: {one_line(exc)}") from None
            # Unless a run removed the new lock as stale before it was taken.
            if fd is not None and os.fstat(fd).st_ino == inode(self._lock):
                self._fd: int = fd
                break
            if fd is not None:
                os.close(fd)
        self._writes = Writes()

    def companion(self, name: str) -> str:
        """The partial name of the file `name` beside a NIfTI output."""
        return f"{self.path}.{name}"

    def companion_scratch(self, name: str) -> str:
        """The scratch copy of the companion `name`."""
        return f"{self.companion(name)}.npy"

    def guard(self, target: Any) -> Guarded:
        """`target`, written only until the partial output is removed."""
        return Guarded(target, self._writes)

    def remove(self) -> None:
        """Stops the tasks' writes, then removes what the run wrote but the
        output being replaced, which `finalize` moves back if it moved it."""
        self._writes.stop()
        for path in leftovers(self.path):
            if not path.endswith(".old"):
                remove(path)

    def release(self) -> None:
        """Removes the decompressed input and, once nothing else of the run
        is left, the lock file; then lets the lock go."""
        remove(self.unpacked)
        if not leftovers(self.path):
            os.remove(self._lock)
        os.close(self._fd)


# What killed runs left.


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


# The finish.

# renameat2's flag and the descriptor of the current folder (Linux).
RENAME_NOREPLACE = 1
AT_FDCWD = -100


class Taken(Exception):
    """OUTPUT's name taken, during the run, by what the run did not check."""


def _renameat2() -> Any:
    try:
        function = ctypes.CDLL(None, use_errno=True).renameat2
    except (OSError, AttributeError):
        return None
    function.argtypes = [
        ctypes.c_int,
        ctypes.c_char_p,
        ctypes.c_int,
        ctypes.c_char_p,
        ctypes.c_uint,
    ]
    function.restype = ctypes.c_int
    return function


_RENAMEAT2 = _renameat2()


def rename_new(source: str, target: str) -> None:
    """Moves `source` to the name `target`, which must not exist
    (FileExistsError), in one step: renameat2 with RENAME_NOREPLACE; where
    the system lacks it, a file by a hard link then the unlink of `source`,
    a folder onto an empty folder made for it (a rename fails over a
    folder that holds anything)."""
    if _RENAMEAT2 is not None:
        flags = RENAME_NOREPLACE
        if _RENAMEAT2(AT_FDCWD, os.fsencode(source), AT_FDCWD, os.fsencode(target), flags) == 0:
            return
        code = ctypes.get_errno()
        if code not in (errno.ENOSYS, errno.EINVAL):
            raise OSError(code, os.strerror(code), source, None, target)
    if not os.path.isdir(source) or os.path.islink(source):
        os.link(source, target, follow_symlinks=False)
        os.unlink(source)
        return
    os.mkdir(target)
    try:
        os.rename(source, target)
    except OSError as exc:
        if exc.errno in (errno.ENOTEMPTY, errno.EEXIST, errno.ENOTDIR):
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), target) from None
        # Only the empty folder made for it (rmdir removes no other).
        os.rmdir(target)
        raise


def finalize(
    temp: Optional[str], out: str, aside: str, kind: str, overwrite: bool, keep: bool = False
) -> bool:
    """Moves the complete result `temp` (None: none, so that what is at
    `out` goes) under the name `out`, an output of `kind`. What is at
    `out` is replaced only under `overwrite` and only if it is an output
    of this program once moved aside to the private name `aside`; then it
    is removed (`keep`: left at `aside`, for `move_back`). Returns whether
    it moved something aside. Raises Taken, leaving it as it is, where it
    is not, or where a name is taken during the finish; what it moved
    aside is moved back if the result's rename fails."""
    moved = False
    if overwrite and os.path.lexists(out):
        try:
            rename_new(out, aside)
            moved = True
        except FileNotFoundError:
            pass
        if moved and not ownership.is_ours(aside, kind):
            move_back(aside, out)
            raise Taken(
                f"OUTPUT {out}: changed during the run and is not an output of this "
                f"program; left as it is"
            )
    try:
        if temp is not None:
            rename_new(temp, out)
    except FileExistsError:
        where = f" (the output it replaced is at {aside})" if moved else ""
        raise Taken(f"OUTPUT {out}: appeared during the run; left as it is{where}") from None
    except BaseException:
        if moved:
            move_back(aside, out)
        raise
    if moved and not keep:
        remove(aside)
    return moved


def move_back(aside: str, out: str) -> None:
    """`aside` moved back to `out` unless its name is taken again."""
    try:
        rename_new(aside, out)
    except FileExistsError:
        pass
