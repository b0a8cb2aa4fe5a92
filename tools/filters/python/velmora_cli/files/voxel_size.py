"""The physical size of an input file's voxels, (z, y, x), as its format
records it: a NIfTI header's zooms, an OME-Zarr image's scale, an OME-TIFF's
or ImageJ TIFF's spacing. The command line's `--spacing auto` reads it here;
a file that records none is refused."""

import json
import math
import os
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from ..messages import Refusal, one_line
from . import formats

Sizes = Tuple[float, float, float]


def _checked(path: str, sizes: Sequence[Any], where: str) -> Sizes:
    numbers = tuple(float(s) for s in sizes)
    if len(numbers) != 3 or not all(math.isfinite(s) and s > 0 for s in numbers):
        raise Refusal(
            f"INPUT {path}: its voxel size ({where}) is {numbers}, not three "
            f"numbers > 0; give --spacing Z,Y,X"
        )
    return numbers[0], numbers[1], numbers[2]


def _nifti(path: str) -> Sizes:
    import nibabel

    image: Any = nibabel.load(path)
    zooms = image.header.get_zooms()[:3]
    # NIfTI stores (i, j, k), the command line reads (k, j, i) = (z, y, x).
    return _checked(path, tuple(zooms)[::-1], "the header's zooms")


def _attributes(folder: str) -> Dict[str, Any]:
    """The attributes of a Zarr group (version 2 or 3), or {}."""
    for name in (".zattrs", "zarr.json"):
        try:
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                meta = json.load(f)
        except (OSError, ValueError):
            continue
        attrs = meta.get("attributes", {}) if name == "zarr.json" else meta
        # OME-Zarr 0.5 keeps its metadata under "ome".
        found: Dict[str, Any] = attrs.get("ome", attrs) if isinstance(attrs, dict) else {}
        return found
    return {}


def _scale(transformations: Any) -> Optional[List[float]]:
    scale = None
    for t in transformations or ():
        if t.get("type") == "scale":
            scale = [float(s) for s in t["scale"]]
    return scale


def _ome_zarr(path: str) -> Sizes:
    array = os.path.realpath(path)
    group, name = os.path.dirname(array), os.path.basename(array)
    for multiscale in _attributes(group).get("multiscales", ()):
        for dataset in multiscale.get("datasets", ()):
            if dataset.get("path") != name:
                continue
            scale = _scale(dataset.get("coordinateTransformations"))
            if scale is None:
                break
            overall = _scale(multiscale.get("coordinateTransformations"))
            if overall is not None:
                scale = [a * b for a, b in zip(scale, overall)]
            axes = multiscale.get("axes")
            if axes and len(axes) == len(scale) and all(isinstance(a, dict) for a in axes):
                scale = [s for s, a in zip(scale, axes) if a.get("type") == "space"]
            return _checked(path, scale[-3:], "the OME-Zarr scale")
    raise Refusal(
        f"INPUT {path}: records no voxel size (no OME-Zarr multiscales entry for "
        f"it in {group}); give --spacing Z,Y,X"
    )


def _ome_tiff(path: str, xml: str) -> Optional[Sizes]:
    import xml.etree.ElementTree as ET

    for element in ET.fromstring(xml).iter():
        if element.tag.endswith("}Pixels") or element.tag == "Pixels":
            sizes = [element.get(f"PhysicalSize{a}") for a in "ZYX"]
            if all(s is not None for s in sizes):
                return _checked(path, sizes, "the OME metadata's PhysicalSize")
    return None


def _imagej_tiff(path: str, tif: Any) -> Optional[Sizes]:
    meta = tif.imagej_metadata or {}
    page = tif.pages[0]
    resolution = [page.tags.get(name) for name in ("YResolution", "XResolution")]
    if "spacing" not in meta or any(r is None for r in resolution):
        return None
    # A resolution is pixels per unit, as a rational (numerator, denominator).
    y, x = (r.value[1] / r.value[0] if r.value[0] else 0.0 for r in resolution)
    return _checked(path, (meta["spacing"], y, x), "the ImageJ spacing and resolution")


def _tiff(path: str) -> Sizes:
    import tifffile

    if os.path.isdir(path):
        raise Refusal(
            f"INPUT {path}: a folder of TIFF slices records no voxel size; give --spacing Z,Y,X"
        )
    with tifffile.TiffFile(path) as tif:
        sizes = None
        if tif.is_ome and tif.ome_metadata:
            sizes = _ome_tiff(path, tif.ome_metadata)
        if sizes is None and tif.is_imagej:
            sizes = _imagej_tiff(path, tif)
    if sizes is None:
        raise Refusal(
            f"INPUT {path}: records no voxel size (no OME PhysicalSizeZ/Y/X and no "
            f"ImageJ spacing); give --spacing Z,Y,X"
        )
    return sizes


def _npy(path: str) -> Sizes:
    raise Refusal(f"INPUT {path}: a .npy file records no voxel size; give --spacing Z,Y,X")


READERS: Dict[str, Callable[[str], Sizes]] = {
    "nifti": _nifti,
    "zarr": _ome_zarr,
    "tiff": _tiff,
    "npy": _npy,
}


def voxel_size(path: str) -> Sizes:
    """The voxel size (z, y, x) that the input file `path` records."""
    kind = formats.input_kind(path)
    try:
        return READERS[kind](path)
    except Refusal:
        raise
    except Exception as exc:
        raise Refusal(f"INPUT {path}: cannot read its voxel size: {one_line(exc)}") from None
