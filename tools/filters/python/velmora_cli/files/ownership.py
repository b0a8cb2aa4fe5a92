"""The mark of an output of this program and what --overwrite may replace:
a Zarr array or group, TIFF or NIfTI file carrying the mark, or a .npy file
of a 3-D float32 volume (its header has no room for a mark)."""

import gzip
import json
import os
import re
from typing import Any, Dict, List, Mapping, NoReturn, Optional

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
# The entry of the mark that lists, by their paths in the store, the nodes
# (arrays and groups) a run wrote below the node that carries the mark: a
# Zarr group's arrays, an OME-Zarr image's levels and the images and label
# image beside them. A mark without it (an array's, or one from before the
# mark listed them) owns its own node alone.
NODES = "nodes"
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


def list_nodes(attributes: Dict[str, Any], nodes: List[str]) -> None:
    """Lists `nodes`, the paths of the nodes a run wrote in a Zarr store
    below the one carrying the mark of `attributes`, in that mark."""
    attributes[MARK][NODES] = list(nodes)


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


def _zarr_mark(path: str) -> Optional[Dict[str, Any]]:
    """The mark of the Zarr node at `path` (v3's zarr.json, else v2's
    .zattrs), None where it carries none or its list of nodes is not one
    of paths."""
    try:
        with open(os.path.join(path, "zarr.json"), encoding="utf-8") as f:
            attrs = json.load(f).get("attributes", {})
    except FileNotFoundError:
        try:
            with open(os.path.join(path, ".zattrs"), encoding="utf-8") as f:
                attrs = json.load(f)
        except (OSError, ValueError):
            return None
    except (OSError, ValueError, AttributeError):
        return None
    mark = attrs.get(MARK) if isinstance(attrs, dict) else None
    if not isinstance(mark, dict):
        return None
    nodes = mark.get(NODES, [])
    if not isinstance(nodes, list) or not all(isinstance(n, str) for n in nodes):
        return None
    return mark


def _zarr_refusal(path: str, kind: str) -> Optional[str]:
    """None for a Zarr array or group carrying the mark whose folder holds
    only the nodes its mark lists, their metadata and their arrays'
    chunks; else why --overwrite refuses it."""
    refused = f"--overwrite replaces only {REPLACEABLE[kind]}"
    mark = _zarr_mark(path)
    if mark is None:
        return refused
    listed = set(mark.get(NODES, []))
    try:
        nodes: Dict[str, str] = {}
        for folder, dirs, files in os.walk(path, onerror=_raise):
            if any(os.path.islink(os.path.join(folder, d)) for d in dirs):
                return refused
            rel = os.path.relpath(folder, path).replace(os.sep, "/")
            rel = "" if rel == "." else rel
            node = _node(folder)
            if node:
                if rel and rel not in listed:
                    unlisted = (
                        "which is not among the nodes its mark lists"
                        if NODES in mark
                        else "and its mark lists no nodes below it (as an earlier "
                        "velmora-filter's does not), so none is known to be its run's"
                    )
                    return f"holds the {node} {rel}, {unlisted}; {refused}"
                nodes[rel] = node
            for name in files:
                entry = os.path.join(folder, name)
                if os.path.islink(entry) or not os.path.isfile(entry):
                    return refused
                if node and name in _ZARR_METADATA:
                    continue
                if not _is_chunk(f"{rel}/{name}".lstrip("/"), nodes):
                    return refused
    except Exception:
        return refused
    return None if "" in nodes else refused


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


def refusal(path: str, kind: str) -> Optional[str]:
    """None where `path` is an output of `kind` this program writes, the
    only thing --overwrite replaces (a link named as OUTPUT is not); else
    why --overwrite refuses it, to follow "OUTPUT PATH: exists, and "."""
    refused = f"--overwrite replaces only {REPLACEABLE[kind]}"
    if os.path.islink(path):
        return refused
    if kind in ("zarr", "ome-zarr"):
        return _zarr_refusal(path, kind) if os.path.isdir(path) else refused
    return None if os.path.isfile(path) and _file_is_ours(path, kind) else refused


def is_ours(path: str, kind: str) -> bool:
    """Whether `path` is an output of `kind` this program writes."""
    return refusal(path, kind) is None
