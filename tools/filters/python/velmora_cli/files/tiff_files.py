"""TIFF files: a multi-page file or a folder of slices as an input array,
and a volume written as a multi-page file."""

import os
import re
from typing import Any, Dict, List, Union

from ..messages import Refusal

SUFFIXES = (".tif", ".tiff")


def _natural_key(name: str) -> List[Union[int, str]]:
    return [int(t) if t.isdigit() else t.lower() for t in re.split(r"(\d+)", name)]


def _regular_file(path: str) -> bool:
    """Whether `path` is a file that INPUT's rule takes (a regular file,
    never a FIFO or a device, whose open would block or never end)."""
    # formats names the kinds of file by this module's suffixes.
    from .formats import input_kind

    if os.path.isdir(path):
        return False
    try:
        input_kind(path)
    except Refusal:
        return False
    return True


def slices(folder: str) -> List[str]:
    """The TIFF slices of `folder`, one per z, in natural order of their
    names (slice_2 before slice_10); hidden files, and entries that are no
    regular file (a FIFO, a folder) however named, are left out."""
    names = [
        n
        for n in os.listdir(folder)
        if n.lower().endswith(SUFFIXES)
        and not n.startswith(".")
        and _regular_file(os.path.join(folder, n))
    ]
    return [os.path.join(folder, n) for n in sorted(names, key=_natural_key)]


def open_input(path: str) -> Any:
    """The volume of a multi-page TIFF file (its first series, full
    resolution) or of a folder of slices, as a read-only Zarr array."""
    import logging

    import tifffile
    import zarr

    # A damaged file is reported by the error it raises, in one line.
    logging.getLogger("tifffile").setLevel(logging.CRITICAL)
    store: Any
    if os.path.isdir(path):
        store = tifffile.TiffSequence(slices(path), sort=False).aszarr()
    else:
        store = tifffile.imread(path, aszarr=True, series=0, level=0)
    return zarr.open(store, mode="r")


# A centimetre in metres: TIFF's resolution unit where the voxel size has one.
CENTIMETRE = 1e-2


def write(path: str, data: Any, attributes: Dict[str, Any], space: Any = None) -> None:
    """`data` (z, y, x) as a multi-page TIFF file, `attributes` in its
    metadata; `space` (voxel_size.Recorded) gives its resolution across y
    and x, in pixels per centimetre when it has a unit."""
    import tifffile

    from . import ome_zarr

    extra: Dict[str, Any] = {}
    if space is not None:
        _, y, x = space.sizes
        per = 1.0
        unit = tifffile.RESUNIT.NONE
        if space.unit in ome_zarr.LENGTHS:
            per, unit = CENTIMETRE / ome_zarr.LENGTHS[space.unit], tifffile.RESUNIT.CENTIMETER
        extra = {"resolution": (per / x, per / y), "resolutionunit": unit}
    tifffile.imwrite(path, data, photometric="minisblack", metadata=attributes, **extra)
