"""The mark of an output of this program and what --overwrite may replace:
a Zarr array or group, TIFF or NIfTI file carrying the mark, or a .npy file
of a 3-D float32 volume (its header has no room for a mark)."""

import gzip
import json
import os
import re
from typing import Any, Dict, Mapping, NoReturn, Set

import numpy as np

from ..messages import zarr_quiet

# The entry of an output's attributes (Zarr), metadata (TIFF) or JSON header
# extension (NIfTI) that marks it as written by this program.
MARK = "velmora-filter"
# NIfTI's extension code of a comment, where the mark is written.
_NIFTI_COMMENT = 6
# What --overwrite may replace, by the output's kind.
REPLACEABLE = {
    "zarr": "a Zarr array or group that velmora-filter wrote, holding nothing else",
    "tiff": "a TIFF file that velmora-filter wrote",
    "nifti": "a NIfTI file that velmora-filter wrote",
    "npy": "a .npy file of a 3-D float32 volume",
}
# The arrays of a group this program writes.
GROUP_ARRAYS = {"values", "vectors", "response", "scale", "direction"}
_ZARR_METADATA = {"zarr.json", ".zarray", ".zgroup", ".zattrs"}
_CHUNK_KEY = re.compile(r"(c[./])?\d+([./]\d+)*")


def attributes(options: Mapping[str, Any]) -> Dict[str, Any]:
    """The mark an output carries: the run's operation and options (but
    INPUT, OUTPUT and --overwrite), as the command line gave them."""
    return {MARK: {k: v for k, v in options.items() if k not in ("input", "output", "overwrite")}}


def marked_extension(extension: Any) -> bool:
    """Whether a NIfTI header extension is the mark."""
    try:
        return bool(
            extension.get_code() == _NIFTI_COMMENT and MARK in json.loads(extension.get_content())
        )
    except (TypeError, ValueError):
        return False


def _in_zarr(rel: str, arrays: Set[str]) -> bool:
    """Whether the file `rel` (a path in a Zarr store with `arrays`: {""}
    for an array, else its members' names) is one of the store's metadata
    or chunk files."""
    head, _, rest = rel.partition("/")
    if rest and head in arrays:
        rel = rest
    elif "" not in arrays:
        return rel in _ZARR_METADATA
    return rel in _ZARR_METADATA or _CHUNK_KEY.fullmatch(rel) is not None


def _raise(error: OSError) -> NoReturn:
    raise error


def _zarr_is_ours(path: str) -> bool:
    """A Zarr array or group carrying the mark (a group of GROUP_ARRAYS)
    whose folder holds only the store's files."""
    import zarr

    try:
        with zarr_quiet():
            node: Any = zarr.open(path, mode="r")
            if MARK not in node.attrs:
                return False
            arrays = (
                {""}
                if hasattr(node, "shape")
                else {name for name, _ in node.arrays()} & GROUP_ARRAYS
            )
        for folder, dirs, files in os.walk(path, onerror=_raise):
            if any(os.path.islink(os.path.join(folder, d)) for d in dirs):
                return False
            for name in files:
                entry = os.path.join(folder, name)
                rel = os.path.relpath(entry, path).replace(os.sep, "/")
                if os.path.islink(entry) or not os.path.isfile(entry) or not _in_zarr(rel, arrays):
                    return False
    except Exception:
        return False
    return True


def _nifti_header(path: str) -> Any:
    """The header and extensions of a NIfTI file, compressed or not, known
    by its bytes whatever its name (an output moved aside has no suffix)."""
    import nibabel

    with open(path, "rb") as raw:
        compressed = raw.read(2) == b"\x1f\x8b"
    with gzip.open(path, "rb") if compressed else open(path, "rb") as f:
        size = int(np.frombuffer(f.read(4), "<i4")[0])
        f.seek(0)
        header = nibabel.Nifti2Header if size in (540, 540 << 24) else nibabel.Nifti1Header
        return header.from_fileobj(f)


def _file_is_ours(path: str, kind: str) -> bool:
    """A TIFF or NIfTI file carrying the mark, or a .npy file of a 3-D
    float32 volume."""
    try:
        if kind == "tiff":
            import tifffile

            with tifffile.TiffFile(path) as tif:
                return any(MARK in m for m in tif.shaped_metadata or ())
        if kind == "nifti":
            return any(map(marked_extension, _nifti_header(path).extensions))
        array = np.load(path, mmap_mode="r", allow_pickle=False)
        return bool(array.ndim == 3 and array.dtype == np.float32)
    except Exception:
        return False


def is_ours(path: str, kind: str) -> bool:
    """Whether `path` is an output of `kind` this program writes, the only
    thing --overwrite replaces (a link named as OUTPUT is not)."""
    if os.path.islink(path):
        return False
    if kind == "zarr":
        return os.path.isdir(path) and _zarr_is_ours(path)
    return os.path.isfile(path) and _file_is_ours(path, kind)
