"""NumPy array files (.npy): an input memory-mapped, and an output filled
chunk by chunk through a memory map by tasks in any process."""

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


def create(path: str, shape: Tuple[int, ...], dtype: npt.DTypeLike = np.float32) -> None:
    """A .npy file of `shape` and `dtype` at `path`, its values to be
    written through a memory map."""
    np.lib.format.open_memmap(path, mode="w+", dtype=dtype, shape=shape)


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
