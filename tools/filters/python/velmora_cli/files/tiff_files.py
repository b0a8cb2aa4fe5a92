"""TIFF files: a multi-page file or a folder of slices as an input array,
and a volume written as a multi-page file."""

import os
import re
from fractions import Fraction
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


def resolution(space: Any) -> Dict[str, Any]:
    """tifffile's resolution arguments for `space` (voxel_size.Recorded):
    pixels per unit across x and y, in pixels per centimetre when it has a
    unit (none for None)."""
    import tifffile

    from . import ome_zarr

    if space is None:
        return {}
    _, y, x = space.sizes
    per = 1.0
    unit = tifffile.RESUNIT.NONE
    if space.unit in ome_zarr.LENGTHS:
        per, unit = CENTIMETRE / ome_zarr.LENGTHS[space.unit], tifffile.RESUNIT.CENTIMETER
    return {"resolution": (per / x, per / y), "resolutionunit": unit}


# How close the rational a TIFF file stores must be to a resolution, and
# the largest of its two integers.
RESOLUTION_TOLERANCE = 1e-6
UINT32 = 2**32 - 1


def _held(value: float) -> bool:
    """Whether the resolution `value` > 0 is held by a ratio of two 32-bit
    unsigned integers within RESOLUTION_TOLERANCE (the nearest ratio, with
    the numerator's bound as the writer keeps it)."""
    if not 0 < value <= UINT32:
        return False
    ratio = Fraction(value).limit_denominator(min(UINT32, int(UINT32 / value)))
    return ratio > 0 and abs(ratio / Fraction(value) - 1) <= RESOLUTION_TOLERANCE


def check_space(out: str, space: Any) -> None:
    """Refuses, before the run computes anything, a voxel size whose
    resolution the TIFF output `out` cannot hold (_held)."""
    import tifffile

    found = resolution(space)
    for axis, value in zip("xy", found.get("resolution", ())):
        if not _held(value):
            per = "centimetre" if found["resolutionunit"] != tifffile.RESUNIT.NONE else "unit"
            raise Refusal(
                f"OUTPUT {out}: its voxel size {tuple(space.sizes)} {space.unit or ''} (z, y, x) "
                f"is {value:.6g} pixels per {per} across {axis}, which a TIFF resolution (a "
                f"ratio of 32-bit integers) cannot hold; write a Zarr or OME-Zarr OUTPUT, or "
                f"give --spacing Z,Y,X"
            )


def write(path: str, data: Any, attributes: Dict[str, Any], space: Any = None) -> None:
    """`data` (z, y, x) as a multi-page TIFF file, `attributes` in its
    metadata; `space` (voxel_size.Recorded) gives its resolution across y
    and x (resolution())."""
    import tifffile

    extra = resolution(space)
    tifffile.imwrite(path, data, photometric="minisblack", metadata=attributes, **extra)
