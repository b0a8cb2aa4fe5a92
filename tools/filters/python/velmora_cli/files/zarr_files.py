"""Zarr stores (v2 and v3): recognising one, opening an input array, and
making the arrays of an output."""

import os
from typing import Any, Dict, Optional, Sequence, Tuple

from ..messages import Refusal

# The files that make a folder a Zarr array or group.
METADATA = (".zarray", ".zgroup", "zarr.json")


def is_store(path: str) -> bool:
    """Whether the folder `path` is a Zarr array or group."""
    return any(os.path.exists(os.path.join(path, m)) for m in METADATA)


def open_input(path: str) -> Any:
    """The Zarr array at `path`, read-only; a group is refused, naming one
    of its arrays as an example."""
    import zarr

    node = zarr.open(path, mode="r")
    if not hasattr(node, "shape"):
        arrays = sorted(name for name, _ in node.arrays())
        example = os.path.join(path, arrays[0]) if arrays else "none: it holds no array"
        raise Refusal(f"INPUT {path} is a Zarr group; give one of its arrays as INPUT ({example})")
    return node


def create_array(
    store: Any,
    name: Optional[str],
    shape: Tuple[int, ...],
    chunks: Tuple[int, ...],
    attributes: Dict[str, Any],
    dtype: str = "float32",
    zarr_format: Optional[int] = None,
    dimension_names: Optional[Sequence[str]] = None,
) -> Any:
    """A Zarr array (float32 unless told) in `store` (a path, or a group
    with `name`), with `attributes`, for zarr-python 2 and 3; with
    `zarr_format` 2, its chunk keys nested (0/0/0), as OME-Zarr 0.4 needs,
    with 3 its axes' `dimension_names`, as 0.5 needs."""
    import zarr

    nested: Dict[str, Any] = {}
    if hasattr(zarr, "create_array"):
        if zarr_format == 2:
            nested = {"chunk_key_encoding": {"name": "v2", "separator": "/"}}
        elif zarr_format == 3 and dimension_names is not None:
            nested = {"dimension_names": list(dimension_names)}
        if name is None:
            fmt: Dict[str, Any] = {} if zarr_format is None else {"zarr_format": zarr_format}
            array = zarr.create_array(
                store, shape=shape, chunks=chunks, dtype=dtype, **fmt, **nested
            )
        else:
            array = store.create_array(name, shape=shape, chunks=chunks, dtype=dtype, **nested)
    else:
        if zarr_format == 2:
            nested = {"dimension_separator": "/"}
        if name is None:
            array = zarr.open_array(
                store, mode="w", shape=shape, chunks=chunks, dtype=dtype, **nested
            )
        else:
            array = store.create_dataset(name, shape=shape, chunks=chunks, dtype=dtype, **nested)
    array.attrs.update(attributes)
    return array


def create_group(path: str, attributes: Dict[str, Any], zarr_format: Optional[int] = None) -> Any:
    """An empty Zarr group at `path`, with `attributes` (of `zarr_format`
    where zarr-python 3 is given one)."""
    import zarr

    fmt: Dict[str, Any] = (
        {}
        if zarr_format is None or not hasattr(zarr, "create_array")
        else {"zarr_format": zarr_format}
    )
    group = zarr.open_group(path, mode="w", **fmt)
    group.attrs.update(attributes)
    return group
