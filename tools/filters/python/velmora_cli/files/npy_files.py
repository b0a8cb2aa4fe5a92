"""NumPy array files (.npy): an input memory-mapped, and an output filled
chunk by chunk through a memory map by tasks in any process."""

import errno
import math
import os
from typing import Any, Dict, Tuple

import numpy as np
import numpy.typing as npt

from ..messages import Refusal

MAGIC = b"\x93NUMPY"


def open_input(path: str) -> np.ndarray:
    """The array of the .npy file `path`, memory-mapped read-only."""
    with open(path, "rb") as f:
        if f.read(len(MAGIC)) != MAGIC:
            raise Refusal(f"INPUT {path}: is not a NumPy array file (.npy)")
    array: np.ndarray = np.load(path, mmap_mode="r", allow_pickle=False)
    return array


class NoRoom(Exception):
    """A file to be written through a memory map that the disk has no room
    for: one line, exit status 1, before anything is written into it."""


def create(path: str, shape: Tuple[int, ...], dtype: npt.DTypeLike, what: str) -> None:
    """A .npy file of `shape` and `dtype` at `path`, its values to be
    written through a memory map, with the disk space for all of them
    reserved: a store into a map of a file the disk cannot hold kills the
    process (SIGBUS) without a word. `what`: the file as messages name it
    ("OUTPUT vessels.npy"). Raises NoRoom, the file removed, where the disk
    holds too little."""
    size = math.prod(shape) * np.dtype(dtype).itemsize
    try:
        np.lib.format.open_memmap(path, mode="w+", dtype=dtype, shape=shape)
        with open(path, "r+b") as f:
            end = os.fstat(f.fileno()).st_size
            _reserve(f.fileno(), end - size, end)
    except OSError as exc:
        if os.path.lexists(path):
            os.remove(path)
        if exc.errno not in (errno.ENOSPC, errno.EDQUOT, errno.EFBIG):
            raise
        folder = os.path.dirname(os.path.abspath(path))
        raise NoRoom(
            f"{what}: no room for its {size:,} bytes in {folder}: {os.strerror(exc.errno)}"
        ) from None


def _reserve(fd: int, start: int, end: int) -> None:
    """The disk blocks of the file `fd`'s bytes `start` to `end` (its
    values, past the header) allocated: by posix_fallocate, or where the
    file system or platform has none by writing them (zeros, as they read
    already)."""
    if end <= start:
        return
    try:
        os.posix_fallocate(fd, start, end - start)
        return
    except AttributeError:
        pass
    except OSError as exc:
        if exc.errno not in (errno.EOPNOTSUPP, errno.EINVAL, errno.ENOSYS):
            raise
    zeros = bytes(1 << 20)
    for at in range(start, end, len(zeros)):
        os.pwrite(fd, zeros[: min(len(zeros), end - at)], at)


class Target:
    """The array of a .npy file as a target of Dask's store, written by
    tasks in any process: each opens the file (memory-mapped) from its path."""

    def __init__(self, path: str) -> None:
        self.path = path
        self._array: Any = None

    def __setitem__(self, key: Any, value: Any) -> None:
        if self._array is None:
            self._array = np.load(self.path, mmap_mode="r+")
        self._array[key] = value

    def __getstate__(self) -> Dict[str, Any]:
        return {"path": self.path, "_array": None}

    def __dask_tokenize__(self) -> Tuple[str, str]:
        return (type(self).__name__, self.path)
