"""NIfTI files (.nii, .nii.gz): an image's data seen as (z, y, x), a
.nii.gz decompressed once, a volume written with the affine and header of
a NIfTI input, and the name of a second file beside an output."""

import gzip
import json
from typing import Any, Dict, Optional, Tuple

import numpy as np
import numpy.typing as npt

from ..messages import Refusal
from . import ownership

# The lengths a NIfTI header names (xyzt_units, as nibabel names them), by
# NGFF's words; a voxel size in another length is written in millimetres.
UNITS = {"micrometer": "micron", "millimeter": "mm", "meter": "meter"}
DEFAULT_UNIT = "millimeter"
# The range of a header's float32 lengths: from the smallest normal number
# to the largest finite one.
FLOAT32 = np.finfo(np.float32)


class ReversedAxes:
    """A NIfTI image's data (i, j, k) seen as (z, y, x) = (k, j, i), which
    is also the order of its voxels on disk."""

    def __init__(self, dataobj: Any) -> None:
        self.dataobj = dataobj
        self.shape: Tuple[int, ...] = tuple(dataobj.shape)[::-1]

    def __getitem__(self, key: Any) -> np.ndarray:
        return np.asarray(self.dataobj[tuple(key)[::-1]]).transpose()


def quiet() -> None:
    """nibabel's notes on the headers it corrects (a zoom of 0 set to 1)
    left unsaid: the voxel size is read from the header as stored, and
    refused in one line where it is no length (voxel_size)."""
    import logging

    logging.getLogger("nibabel.global").setLevel(logging.ERROR)


def open_input(path: str, keep_file_open: bool = False) -> ReversedAxes:
    """The data of the NIfTI file `path` as (z, y, x)."""
    import nibabel

    quiet()
    image: Any = nibabel.load(path, keep_file_open=keep_file_open)
    return ReversedAxes(image.dataobj)


def gzipped(path: str) -> bool:
    """Whether `path` names a compressed NIfTI file, which gzip cannot
    seek back in."""
    return path.lower().endswith(".nii.gz")


def copy_into(path: str, target: np.ndarray, step: int) -> None:
    """The image of `path` as (z, y, x) copied into `target`, `step` planes
    of z at a time read in order through one open stream (gzip cannot seek
    back, so each read from a fresh stream decompresses it again)."""
    volume = open_input(path, keep_file_open=True)
    for z in range(0, target.shape[0], step):
        target[z : z + step] = volume[z : z + step, :, :]


def beside(out: str, name: str) -> str:
    """The file `name` beside a NIfTI output `out`: "name" before the NIfTI
    suffix (vessels.nii.gz, scale: vessels.scale.nii.gz)."""
    suffix = next(x for x in (".nii.gz", ".nii") if out.lower().endswith(x))
    return f"{out[: len(out) - len(suffix)]}.{name}{out[len(out) - len(suffix) :]}"


def affine_of(space: Any) -> Tuple[np.ndarray, Optional[str]]:
    """The affine of an output written without a NIfTI template, from
    `space` (voxel_size.Recorded, or None: voxels of 1), and the unit of its
    lengths as nibabel names it (None where `space` has none): the unit of
    `space` where NIfTI names it, else millimetres."""
    from . import ome_zarr

    affine = np.eye(4)
    if space is None:
        return affine, None
    factor, unit = 1.0, None
    if space.unit is not None:
        named = space.unit if space.unit in UNITS else DEFAULT_UNIT
        if space.unit in ome_zarr.LENGTHS:
            factor = ome_zarr.LENGTHS[space.unit] / ome_zarr.LENGTHS[named]
        unit = UNITS[named]
    affine[:3, :3] = np.diag([s * factor for s in space.sizes[::-1]])
    affine[:3, 3] = [t * factor for t in (space.translation or (0.0,) * 3)[::-1]]
    return affine, unit


def check_space(out: str, template: Optional[str], space: Any) -> None:
    """Refuses, before the run computes anything, a voxel size or position
    that the header of the NIfTI output `out` (`template`'s, or else one of
    affine_of(space)) cannot hold in its float32 numbers: a size beyond
    them or too small for them (0 once stored), a position beyond them."""
    if space is None:
        return
    sizes, position, unit = list(space.sizes), list(space.translation or (0.0,) * 3), ""
    if template is None:
        affine, named = affine_of(space)
        sizes, position = list(np.diag(affine)[2::-1]), list(affine[2::-1, 3])
        unit = "" if named is None else f" {named}"
    tiny, huge = float(FLOAT32.tiny), float(FLOAT32.max)
    if not all(tiny <= s <= huge for s in sizes) or not all(abs(t) <= huge for t in position):
        raise Refusal(
            f"OUTPUT {out}: its voxel size {tuple(sizes)} and position {tuple(position)}"
            f"{unit} (z, y, x) are beyond the float32 numbers of a NIfTI header (sizes "
            f"from {tiny:.3g} to {huge:.3g}); write a Zarr or OME-Zarr OUTPUT, or give "
            f"--spacing Z,Y,X"
        )


def write(
    path: str,
    data: npt.ArrayLike,
    template: Optional[str],
    attributes: Dict[str, Any],
    compressed: bool,
    dtype: npt.DTypeLike = np.float32,
    space: Any = None,
) -> None:
    """`data` (z, y, x) as the NIfTI file's (k, j, i), of `dtype`, with the
    affine and header of the NIfTI file `template` (its own marks left out),
    its zooms those of `space` (voxel_size.Recorded) where they differ;
    else the affine of `space` (affine_of); and `attributes` in a JSON comment extension."""
    import nibabel

    quiet()
    volume = np.asarray(data)
    image: Any
    if template is not None:
        source: Any = nibabel.load(template)
        affine = np.array(source.affine, dtype=np.float64)
        if space is not None:
            for axis, (old, new) in enumerate(
                zip(source.header.get_zooms()[:3], space.sizes[::-1])
            ):
                if old > 0 and abs(new / old - 1) > 1e-6:
                    affine[:3, axis] *= new / old
        image = type(source)(volume.T, affine, source.header)
        extensions = image.header.extensions
        extensions[:] = [e for e in extensions if not ownership.marked_extension(e)]
    else:
        affine, unit = affine_of(space)
        image = nibabel.Nifti1Image(volume.T, affine)
        if unit is not None:
            image.header.set_xyzt_units(unit)
    image.set_data_dtype(dtype)
    image.header.extensions.append(
        nibabel.nifti1.Nifti1Extension("comment", json.dumps(attributes).encode())
    )
    if compressed:
        with gzip.open(path, "wb", compresslevel=1) as f:
            image.to_stream(f)
    else:
        with open(path, "wb") as f:
            image.to_stream(f)
