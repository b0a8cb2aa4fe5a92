"""The mark of an output of this program and what --overwrite may replace:
a Zarr array or group, TIFF or NIfTI file carrying the mark, or a .npy file
of a 3-D float32 volume (its header has no room for a mark)."""

import gzip
import json
import os
import re
from typing import Any, Dict, Mapping, NoReturn, Optional

import numpy as np

# The entry of an output's attributes (Zarr), metadata (TIFF) or JSON header
# extension (NIfTI) that marks it as written by this program.
MARK = "velmora-filter"
# NIfTI's extension code of a comment, where the mark is written.
_NIFTI_COMMENT = 6
# What --overwrite may replace, by the output's kind.
REPLACEABLE = {
    "zarr": "a Zarr array or group that velmora-filter wrote, holding nothing else",
    "ome-zarr": "an OME-Zarr image that velmora-filter wrote, holding nothing else",
    "tiff": "a TIFF file that velmora-filter wrote",
    "nifti": "a NIfTI file that velmora-filter wrote",
    "npy": "a .npy file of a 3-D float32 volume",
}
# The nodes of a Zarr store this program writes, by their paths in it: the
# one array (""), a group's arrays, or an OME-Zarr image's levels (the main
# result's at the top, each other result's in a group of its name, the
# scale index a label image under labels/).
GROUP_ARRAYS = {"values", "vectors", "response", "scale", "direction"}
_NAMES = "|".join(sorted(GROUP_ARRAYS))
_ARRAY_PATH = re.compile(rf"|({_NAMES})|((labels/)?({_NAMES})/)?\d+")
_GROUP_PATH = re.compile(rf"|labels|(labels/)?({_NAMES})")
_ZARR_METADATA = {"zarr.json", ".zarray", ".zgroup", ".zattrs"}
_CHUNK_KEY = re.compile(r"(c[./])?\d+([./]\d+)*")


def attributes(
    options: Mapping[str, Any], resolved: Optional[Mapping[str, Any]] = None
) -> Dict[str, Any]:
    """The mark an output carries: the run's operation and options (but
    INPUT, OUTPUT and --overwrite), each as the run `resolved` it (the
    spacing's values for auto, the method a default gave, ...) or as the
    command line gave it."""
    given = {k: v for k, v in options.items() if k not in ("input", "output", "overwrite")}
    return {MARK: {**given, **(resolved or {})}}


def marked_extension(extension: Any) -> bool:
    """Whether a NIfTI header extension is the mark."""
    try:
        return bool(
            extension.get_code() == _NIFTI_COMMENT and MARK in json.loads(extension.get_content())
        )
    except (TypeError, ValueError):
        return False


def _node(folder: str) -> str:
    """ "array", "group" or "" (no node): what the folder of a Zarr store is."""
    if os.path.isfile(os.path.join(folder, ".zarray")):
        return "array"
    if os.path.isfile(os.path.join(folder, ".zgroup")):
        return "group"
    try:
        with open(os.path.join(folder, "zarr.json"), encoding="utf-8") as f:
            kind = json.load(f).get("node_type")
    except (OSError, ValueError, AttributeError):
        return ""
    return kind if kind in ("array", "group") else ""


def _raise(error: OSError) -> NoReturn:
    raise error


def _zarr_is_ours(path: str) -> bool:
    """A Zarr array or group carrying the mark whose folder holds only the
    metadata of the nodes this program writes and their arrays' chunks."""
    try:
        with open(os.path.join(path, "zarr.json"), encoding="utf-8") as f:
            attrs = json.load(f).get("attributes", {})
    except FileNotFoundError:
        try:
            with open(os.path.join(path, ".zattrs"), encoding="utf-8") as f:
                attrs = json.load(f)
        except (OSError, ValueError):
            return False
    except (OSError, ValueError, AttributeError):
        return False
    if not isinstance(attrs, dict) or MARK not in attrs:
        return False
    try:
        nodes: Dict[str, str] = {}
        for folder, dirs, files in os.walk(path, onerror=_raise):
            if any(os.path.islink(os.path.join(folder, d)) for d in dirs):
                return False
            rel = os.path.relpath(folder, path).replace(os.sep, "/")
            rel = "" if rel == "." else rel
            kind = _node(folder)
            if kind:
                if not (_ARRAY_PATH if kind == "array" else _GROUP_PATH).fullmatch(rel):
                    return False
                nodes[rel] = kind
            for name in files:
                entry = os.path.join(folder, name)
                if os.path.islink(entry) or not os.path.isfile(entry):
                    return False
                if kind and name in _ZARR_METADATA:
                    continue
                if not _is_chunk(f"{rel}/{name}".lstrip("/"), nodes):
                    return False
    except Exception:
        return False
    return "" in nodes


def _is_chunk(rel: str, nodes: Dict[str, str]) -> bool:
    """Whether the file `rel` is a chunk of one of the arrays in `nodes`
    (by their paths), as the nearest node above it."""
    parts = rel.split("/")
    for k in range(len(parts) - 1, -1, -1):
        above = "/".join(parts[:k])
        if above in nodes:
            return nodes[above] == "array" and bool(_CHUNK_KEY.fullmatch("/".join(parts[k:])))
    return False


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
    if kind in ("zarr", "ome-zarr"):
        return os.path.isdir(path) and _zarr_is_ours(path)
    return os.path.isfile(path) and _file_is_ours(path, kind)
