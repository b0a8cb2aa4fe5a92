"""The partial output: the names a run writes beside OUTPUT until its
result is complete, held under a lock while the run lives."""

import os
import shutil
import uuid
from typing import Any, List, Optional

from ..messages import Refusal, one_line
from .gate import Gate, Guarded
from .locks import inode, lock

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


class Pending:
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
        self._gate = Gate()

    def companion(self, name: str) -> str:
        """The partial name of the file `name` beside a NIfTI output."""
        return f"{self.path}.{name}"

    def companion_scratch(self, name: str) -> str:
        """The scratch copy of the companion `name`."""
        return f"{self.companion(name)}.npy"

    def guard(self, target: Any) -> Guarded:
        """`target`, written only until the partial output is removed."""
        return Guarded(target, self._gate)

    def remove(self) -> None:
        """Closes the gate, then removes what the run wrote but the output
        being replaced, which `finish.finalize` moves back if it moved it."""
        self._gate.close()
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
