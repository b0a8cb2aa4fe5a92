"""The finish: a complete result moved under the output's name by renames
that never replace a name, so that nothing the run did not check is lost;
an output replaced under --overwrite is moved aside first and checked
again there, once nothing can change it under the run."""

import ctypes
import errno
import os
from typing import Any, Optional

from ..files import ownership
from .partial import remove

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
