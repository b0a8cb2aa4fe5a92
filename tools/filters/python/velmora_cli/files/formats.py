"""Which format a path names: an input by what it is on disk (a Zarr
store, TIFF slices, or its suffix), an output by its suffix alone."""

import os

from ..messages import Refusal
from . import tiff_files, zarr_files

TIFF_SUFFIXES = tiff_files.SUFFIXES
NIFTI_SUFFIXES = (".nii", ".nii.gz")
# The formats of an output, by the words `output_kind` gives.
OUTPUT_KINDS = ("zarr", "ome-zarr", "tiff", "nifti", "npy")
# The outputs that are Zarr stores: a plain array or group, an OME-Zarr image.
ZARR_KINDS = ("zarr", "ome-zarr")


def input_kind(path: str) -> str:
    """ "zarr", "tiff", "nifti" or "npy": the format of the input `path`."""
    if not os.path.exists(path):
        raise Refusal(f"INPUT {path}: no such file or directory")
    if not os.path.isdir(path) and not os.path.isfile(path):
        # A FIFO or a device would block the open or never end.
        raise Refusal(f"INPUT {path}: is neither a regular file nor a folder")
    if os.path.isdir(path):
        if zarr_files.is_store(path):
            return "zarr"
        if tiff_files.slices(path):
            return "tiff"
        raise Refusal(f"INPUT {path}: a folder that is neither a Zarr array nor holds TIFF slices")
    lower = path.lower()
    if lower.endswith(".npy"):
        return "npy"
    if lower.endswith(TIFF_SUFFIXES):
        return "tiff"
    if lower.endswith(NIFTI_SUFFIXES):
        return "nifti"
    raise Refusal(
        f"INPUT {path}: unknown format (expected a Zarr array, .tif, .tiff, .nii, "
        f".nii.gz, .npy or a folder of TIFF slices)"
    )


def output_kind(path: str) -> str:
    """The format of the output `path`, one of OUTPUT_KINDS: Zarr unless
    its suffix names another (.ome.zarr: an OME-Zarr image)."""
    lower = path.rstrip("/").lower()
    if lower.endswith(".ome.zarr"):
        return "ome-zarr"
    if lower.endswith(TIFF_SUFFIXES):
        return "tiff"
    if lower.endswith(NIFTI_SUFFIXES):
        return "nifti"
    if lower.endswith(".npy"):
        return "npy"
    return "zarr"
