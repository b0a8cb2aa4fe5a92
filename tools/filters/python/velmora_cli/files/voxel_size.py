"""The physical size of an input file's voxels, (z, y, x), as its format
records it: a NIfTI header's zooms, an OME-Zarr image's scale, an OME-TIFF's
or ImageJ TIFF's spacing. The command line's `--spacing auto` reads it here;
a file that records none is refused."""

import io
import math
import os
from typing import Any, Callable, Dict, NamedTuple, Optional, Sequence, Tuple

from ..messages import Refusal, one_line, zarr_quiet
from . import formats, nifti_files, ome_zarr, ownership

Sizes = Tuple[float, float, float]


class Recorded(NamedTuple):
    """What an input file records of its voxels: their size (z, y, x), the
    unit of it as NGFF names lengths (None when unknown) and the position
    of the first voxel's centre (None when not recorded)."""

    sizes: Sizes
    unit: Optional[str]
    translation: Optional[Sizes]


def _checked(path: str, sizes: Sequence[Any], where: str) -> Sizes:
    try:
        numbers = tuple(float(s) for s in sizes)
    except (TypeError, ValueError):
        numbers = ()
    if len(numbers) != 3 or not all(math.isfinite(s) and s > 0 for s in numbers):
        shown = numbers if len(numbers) == len(sizes) else tuple(sizes)
        raise Refusal(
            f"INPUT {path}: its voxel size ({where}) is {shown}, not three "
            f"numbers > 0; give --spacing Z,Y,X"
        )
    return numbers[0], numbers[1], numbers[2]


# NIfTI's length units (xyzt_units, as nibabel names them) in NGFF's words;
# an unknown one is NIfTI's usual millimetre.
NIFTI_UNITS = {
    **{nifti: ngff for ngff, nifti in nifti_files.UNITS.items()},
    "unknown": nifti_files.DEFAULT_UNIT,
}
# The zooms taken as lengths, in the header's unit: beyond them a Gaussian
# in physical units is nothing or everything of one voxel.
NIFTI_ZOOMS = (1e-6, 1e6)


def _nifti_header(path: str) -> Any:
    """The NIfTI-1 or NIfTI-2 header of `path` as stored (nibabel's load
    replaces a zoom of 0 by 1 and a negative one by its size, saying so)."""
    import nibabel

    with nibabel.openers.ImageOpener(path) as f:
        raw = f.read(540)
    for klass in (nibabel.Nifti1Header, nibabel.Nifti2Header):
        if klass.may_contain_header(raw):
            return klass.from_fileobj(io.BytesIO(raw[: klass.sizeof_hdr]), check=False)
    raise Refusal(f"INPUT {path}: its header is neither NIfTI-1 nor NIfTI-2")


def _nifti(path: str) -> Recorded:
    header = _nifti_header(path)
    pixdim = [float(p) for p in header["pixdim"][1:4]]
    low, high = NIFTI_ZOOMS
    for axis, zoom in zip("ijk", pixdim):
        if not (math.isfinite(zoom) and low <= zoom <= high):
            k = "ijk".index(axis) + 1
            raise Refusal(
                f"INPUT {path}: the header's pixdim[{k}] (the voxel size along {axis}) is "
                f"{zoom:g}, not a length from {low:g} to {high:g}; give --spacing Z,Y,X"
            )
    unit = NIFTI_UNITS.get(header.get_xyzt_units()[0], nifti_files.DEFAULT_UNIT)
    # NIfTI stores (i, j, k), the command line reads (k, j, i) = (z, y, x).
    sizes = (pixdim[2], pixdim[1], pixdim[0])
    return Recorded(sizes, unit, None)


def _ome_zarr(path: str, level: Optional[int]) -> Recorded:
    with zarr_quiet():
        found = ome_zarr.find(path, level)
    if found is None:
        raise Refusal(
            f"INPUT {path}: records no voxel size (it is no level of an OME-Zarr image); "
            f"give --spacing Z,Y,X"
        )
    at = found.image.levels[found.level]
    sizes = _checked(path, at.scale, "the OME-Zarr scale")
    return Recorded(sizes, found.image.unit, at.translation)


# The units of OME-TIFF and ImageJ in NGFF's words.
TIFF_UNITS = {
    "µm": "micrometer",
    "um": "micrometer",
    "micron": "micrometer",
    "\\u00B5m": "micrometer",
    "nm": "nanometer",
    "mm": "millimeter",
    "cm": "centimeter",
    "m": "meter",
}


def _ome_tiff(path: str, xml: str) -> Optional[Recorded]:
    import xml.etree.ElementTree as ET

    for element in ET.fromstring(xml).iter():
        if element.tag.endswith("}Pixels") or element.tag == "Pixels":
            sizes = [element.get(f"PhysicalSize{a}") for a in "ZYX"]
            if all(s is not None for s in sizes):
                units = {element.get(f"PhysicalSize{a}Unit", "µm") for a in "ZYX"}
                unit = TIFF_UNITS.get(units.pop()) if len(units) == 1 else None
                return Recorded(
                    _checked(path, sizes, "the OME metadata's PhysicalSize"), unit, None
                )
    return None


def _imagej_tiff(path: str, tif: Any) -> Optional[Recorded]:
    meta = tif.imagej_metadata or {}
    page = tif.pages[0]
    resolution = [page.tags.get(name) for name in ("YResolution", "XResolution")]
    if "spacing" not in meta or any(r is None for r in resolution):
        return None
    # A resolution is pixels per unit, as a rational (numerator, denominator).
    y, x = (r.value[1] / r.value[0] if r.value[0] else 0.0 for r in resolution)
    sizes = _checked(path, (meta["spacing"], y, x), "the ImageJ spacing and resolution")
    return Recorded(sizes, TIFF_UNITS.get(str(meta.get("unit"))), None)


def _tiff(path: str, level: Optional[int]) -> Recorded:
    import tifffile

    if os.path.isdir(path):
        raise Refusal(
            f"INPUT {path}: a folder of TIFF slices records no voxel size; give --spacing Z,Y,X"
        )
    with tifffile.TiffFile(path) as tif:
        found = None
        if tif.is_ome and tif.ome_metadata:
            found = _ome_tiff(path, tif.ome_metadata)
        if found is None and tif.is_imagej:
            found = _imagej_tiff(path, tif)
        if found is None:
            found = _marked_tiff(tif)
    if found is None:
        raise Refusal(
            f"INPUT {path}: records no voxel size (no OME PhysicalSizeZ/Y/X and no "
            f"ImageJ spacing); give --spacing Z,Y,X"
        )
    return found


def _marked_tiff(tif: Any) -> Optional[Recorded]:
    """The voxel size an output of this program records in its mark."""
    for meta in tif.shaped_metadata or ():
        run = meta.get(ownership.MARK)
        if isinstance(run, dict) and isinstance(run.get("voxel_size"), list):
            size = run["voxel_size"]
            return Recorded(_checked(tif.filehandle.path, size, "its mark"), run.get("unit"), None)
    return None


def _npy(path: str, level: Optional[int]) -> Recorded:
    raise Refusal(f"INPUT {path}: a .npy file records no voxel size; give --spacing Z,Y,X")


def _nifti_at(path: str, level: Optional[int]) -> Recorded:
    return _nifti(path)


READERS: Dict[str, Callable[[str, Optional[int]], Recorded]] = {
    "nifti": _nifti_at,
    "zarr": _ome_zarr,
    "tiff": _tiff,
    "npy": _npy,
}


def recorded(path: str, level: Optional[int] = None) -> Recorded:
    """What the input file `path` records of its voxels (of its level
    `level`, for an OME-Zarr image); refused when it records no size."""
    kind = formats.input_kind(path)
    try:
        return READERS[kind](path, level)
    except Refusal:
        raise
    except Exception as exc:
        raise Refusal(f"INPUT {path}: cannot read its voxel size: {one_line(exc)}") from None


def voxel_size(path: str, level: Optional[int] = None) -> Sizes:
    """The voxel size (z, y, x) that the input file `path` records."""
    return recorded(path, level).sizes


def output_space(path: str, spacing: Optional[Sequence[float]]) -> Recorded:
    """The voxels of a run's output from the input `path`: the voxel size
    the run used (`spacing`), else the one the input records, else 1; the
    input's unit and translation, where it records them."""
    try:
        found: Optional[Recorded] = recorded(path)
    except Refusal:
        found = None
    if spacing is not None:
        sizes = _checked(path, spacing, "--spacing")
    else:
        sizes = (1.0, 1.0, 1.0) if found is None else found.sizes
    if found is None:
        return Recorded(sizes, None, None)
    return Recorded(sizes, found.unit, found.translation)
