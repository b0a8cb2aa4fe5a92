"""The readers of the command line's volumes: INPUT and the --mask file,
in any format, checked up front and read lazily by windows."""

import os
import threading
import types
from typing import Any, Callable, Dict, List, Optional, Protocol, Tuple

import numpy as np

from velmora_core import checks
from velmora_dask.chunk_cache import CachedArray, stored_grid

from ..messages import PROG, Refusal, one_line, zarr_quiet
from . import formats, nifti_files, npy_files, tiff_files, windows, zarr_files

OPENERS: Dict[str, Callable[[str], Any]] = {
    "zarr": zarr_files.open_input,
    "tiff": tiff_files.open_input,
    "nifti": nifti_files.open_input,
    "npy": npy_files.open_input,
}


class Volume(Protocol):
    """A 3-D volume read by windows: what the planners and writers take."""

    @property
    def shape(self) -> Tuple[int, ...]: ...

    @property
    def dtype(self) -> np.dtype: ...

    def __getitem__(self, key: Any) -> Any: ...


class ReadError(Exception):
    """A window of the input that could not be read during the run."""


class Reader:
    """A 3-D volume in a file, read lazily by windows: `shape`, `dtype`,
    `ndim` and `volume[z0:z1, y0:y1, x0:x1]`. The file is opened once per
    thread (readers of TIFF and NIfTI files hold file handles), but a .npy
    file once per process (one memory map, which threads share, so that the
    pages it brings in count once), and again in each process the reader is
    sent to, which receives the path only. `grid`: the unit a read of a
    chunked file decodes, or None."""

    def __init__(self, kind: str, path: str) -> None:
        self.kind, self.path = kind, os.path.abspath(path)
        self._fresh()
        array = self._array()
        probe = np.asarray(array[(slice(0, 1),) * len(array.shape)])
        self.shape: Tuple[int, ...] = tuple(int(n) for n in array.shape)
        self.ndim = len(self.shape)
        self.dtype: np.dtype = probe.dtype
        self.grid: Optional[Tuple[int, ...]] = stored_grid(array)
        if not self.gzipped():
            # The last window too: a truncated file fails here, not in the
            # run (a .nii.gz is read whole by `unpacked`).
            np.asarray(array[(slice(-1, None),) * len(array.shape)])

    def gzipped(self) -> bool:
        """Whether the file is a .nii.gz, which gzip cannot seek back in."""
        return self.kind == "nifti" and nifti_files.gzipped(self.path)

    def _array(self) -> Any:
        local = self._shared if self.kind == "npy" else self._local
        array = getattr(local, "array", None)
        if array is None:
            with self._opening:
                array = getattr(local, "array", None)
                if array is None:
                    array = local.array = OPENERS[self.kind](self.path)
        return array

    def __getitem__(self, key: Any) -> Any:
        """The window `key` (see windows.window): each file's array is read
        by a tuple of one slice per axis, an index array by its runs."""
        axes, dropped = windows.window(key, self.shape)
        data = self._read(axes)
        if dropped:
            data = data[tuple(0 if k in dropped else slice(None) for k in range(self.ndim))]
        return data

    def _read(self, axes: windows.Window) -> Any:
        for k, index in enumerate(axes):
            if not isinstance(index, slice):
                parts = [
                    self._read(axes[:k] + (run,) + axes[k + 1 :]) for run in windows.runs(index)
                ]
                return np.concatenate(parts, axis=k)
        try:
            return self._array()[axes]
        except Exception as exc:
            raise ReadError(
                f"INPUT {self.path}: cannot read {windows.text(axes)}: "
                f"{type(exc).__name__}: {one_line(exc)}"
            ) from None

    def _fresh(self) -> None:
        """No file opened yet in this process."""
        self._local: Any = threading.local()
        self._shared: Any = types.SimpleNamespace()
        self._opening = threading.Lock()

    def __getstate__(self) -> Dict[str, Any]:
        return {
            k: v for k, v in self.__dict__.items() if k not in ("_local", "_shared", "_opening")
        }

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._fresh()


def unpacked(reader: Reader, scratch: str, budget: int) -> Reader:
    """A .nii.gz input decompressed once into the .npy file `scratch` (its
    space reserved first: npy_files.create), then read memory-mapped: gzip
    cannot seek back, so each window read from the file itself decompressed
    the stream again up to it. Its z slabs, at most `budget` bytes each,
    are read in order through one open stream. Other inputs are returned
    as they are."""
    if not reader.gzipped():
        return reader
    npy_files.create(scratch, reader.shape, reader.dtype, f"INPUT {reader.path} decompressed")
    target = np.load(scratch, mmap_mode="r+")
    plane = reader.shape[1] * reader.shape[2] * reader.dtype.itemsize
    step = max(1, min(64 << 20, budget) // plane)
    try:
        nifti_files.copy_into(reader.path, target, step)
        target.flush()
    except Exception as exc:
        raise Refusal(f"INPUT {reader.path}: cannot read it as nifti: {one_line(exc)}") from None
    finally:
        del target
    return Reader("npy", scratch)


def cached(reader: Reader, cache: int) -> Volume:
    """`reader`, its windows cut from decoded chunks kept in a cache of
    `cache` bytes shared by the threads of this process when it is a chunked
    file and `cache` is not 0."""
    if cache and reader.grid is not None:
        array: Volume = CachedArray(reader, reader.grid, cache)
        return array
    return reader


class CheckedMask:
    """The --mask volume read by windows, each held to the core's rule for
    a mask (checks.mask_values), whose refusal names --mask."""

    def __init__(self, volume: Volume, path: str) -> None:
        self.volume, self.path = volume, path
        self.shape, self.dtype = tuple(volume.shape), np.dtype(volume.dtype)
        self.ndim = len(self.shape)
        self._check(lambda: False, [])

    def _check(self, has_other: Callable[[], bool], found: List[float]) -> None:
        try:
            checks.mask_values(PROG, self.dtype, has_other)
        except TypeError:
            raise Refusal(
                f"--mask {self.path}: must hold bool or numbers 0 and 1; it holds {self.dtype}"
            ) from None
        except ValueError:
            raise Refusal(
                f"--mask {self.path}: must hold only 0 and 1 (or True and False); it holds "
                f"other values such as {found[0]:g}"
            ) from None

    def __getitem__(self, key: Any) -> Any:
        window = np.asarray(self.volume[key])
        found: List[float] = []

        def has_other() -> bool:
            other = window[(window != 0) & (window != 1)]
            found.extend(float(v) for v in other[:1])
            return bool(other.size)

        self._check(has_other, found)
        return window


def open_input(path: str, what: str = "INPUT") -> Reader:
    """The reader of a volume file: INPUT, or the file of the option `what`
    names, whose refusals then name that option."""
    try:
        return _opened(path)
    except Refusal as exc:
        text = str(exc)
        if what == "INPUT" or not text.startswith("INPUT "):
            raise
        raise Refusal(what + text[len("INPUT") :]) from None


def _opened(path: str) -> Reader:
    kind = formats.input_kind(path)
    try:
        with zarr_quiet():
            reader = Reader(kind, path)
    except Refusal:
        raise
    except Exception as exc:
        raise Refusal(f"INPUT {path}: cannot read it as {kind}: {one_line(exc)}") from None
    if reader.ndim != 3:
        raise Refusal(
            f"INPUT {path}: must be a 3-D volume; it is {reader.ndim}-D of shape {reader.shape}"
        )
    if reader.dtype.kind not in "biuf":
        raise Refusal(f"INPUT {path}: must hold real numbers; it holds {reader.dtype}")
    if 0 in reader.shape:
        raise Refusal(f"INPUT {path}: is empty (shape {reader.shape})")
    return reader
