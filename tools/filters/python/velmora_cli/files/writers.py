"""The writers of a run's results under the partial output's name: a Zarr
array or group, or one array stored chunk by chunk into a memory-mapped
.npy file (the output itself, or a scratch copy then written as TIFF or
NIfTI, so that none is held in memory)."""

import argparse
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from ..run.partial import Pending, remove
from ..run.schedulers import Scheduler
from . import formats, nifti_files, npy_files, ownership, tiff_files, zarr_files
from .readers import Reader

# A run's lazy results by name: None for the one array of a single-array
# output, else the names of the arrays of a Zarr group (or, for NIfTI,
# "scale" for the second file beside the output).
Results = Dict[Optional[str], Any]


def write(
    args: argparse.Namespace,
    reader: Reader,
    results: Results,
    chunks: Tuple[int, ...],
    partial: Pending,
    scheduler: Scheduler,
    progress: bool,
) -> None:
    """Computes `results` on `scheduler` into `partial.path` in the format
    of OUTPUT, marked with the run's options; `progress`: draw a bar."""
    attributes = ownership.attributes(vars(args))
    kind = formats.output_kind(args.output)
    if kind == "zarr":
        _zarr(results, chunks, partial, scheduler, progress, attributes)
        return
    template = reader.path if reader.kind == "nifti" else None
    compressed = args.output.lower().endswith(".gz")
    if kind == "nifti" and "scale" in results:
        _nifti_pair(results, partial, scheduler, progress, template, attributes, compressed)
        return
    (result,) = results.values()
    target = partial.path if kind == "npy" else partial.scratch
    _store_npy({target: (result, np.float32)}, partial, scheduler, progress)
    if kind == "npy":
        return
    data = np.load(target, mmap_mode="r")
    if kind == "tiff":
        tiff_files.write(partial.path, data, attributes)
    else:
        nifti_files.write(partial.path, data, template, attributes, compressed)
    remove(target)


def _store_npy(
    arrays: Dict[str, Tuple[Any, Any]], partial: Pending, scheduler: Scheduler, progress: bool
) -> None:
    """Computes each lazy array into a new .npy file ({path: (array,
    dtype)}), every file written through the partial output's gate."""
    import dask.array as da

    for path, (array, dtype) in arrays.items():
        npy_files.create(path, array.shape, dtype)
    sources = [array for array, _ in arrays.values()]
    targets: List[Any] = [partial.guard(npy_files.Target(path)) for path in arrays]
    scheduler.run(da.store(sources, targets, lock=False, compute=False), progress)


def _nifti_pair(
    results: Results,
    partial: Pending,
    scheduler: Scheduler,
    progress: bool,
    template: Optional[str],
    attributes: Dict[str, Any],
    compressed: bool,
) -> None:
    """vesselness --scale to NIfTI: the response under `partial.path`, the
    scale index (uint8) as a second NIfTI file under `partial.path` +
    ".scale" (see nifti_files.beside)."""
    scratches = {
        partial.scratch: (results[None], np.float32),
        partial.companion_scratch("scale"): (results["scale"], np.uint8),
    }
    _store_npy(scratches, partial, scheduler, progress)
    for (scratch, (_, dtype)), path in zip(
        scratches.items(), (partial.path, partial.companion("scale"))
    ):
        nifti_files.write(
            path, np.load(scratch, mmap_mode="r"), template, attributes, compressed, dtype
        )
        remove(scratch)


def _zarr(
    results: Results,
    chunks: Tuple[int, ...],
    partial: Pending,
    scheduler: Scheduler,
    progress: bool,
    attributes: Dict[str, Any],
) -> None:
    """A Zarr array (one result, in `chunks`) or group (named results, each
    in its own chunks) under `partial.path`."""
    import dask.array as da

    if None in results:
        targets = [
            zarr_files.create_array(partial.path, None, results[None].shape, chunks, attributes)
        ]
    else:
        group = zarr_files.create_group(partial.path, attributes)
        targets = [
            zarr_files.create_array(group, name, r.shape, r.chunksize, {}, r.dtype.str)
            for name, r in results.items()
        ]
    guarded: List[Any] = [partial.guard(t) for t in targets]
    scheduler.run(da.store(list(results.values()), guarded, lock=False, compute=False), progress)
