"""The writers of a run's results under the partial output's name: a Zarr
array or group, or one array stored chunk by chunk into a memory-mapped
.npy file (the output itself, or a scratch copy then written as TIFF or
NIfTI, so that none is held in memory)."""

import argparse
import math
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from velmora_core import labels

from ..messages import Refusal
from ..run import pyramid, streamed
from ..run.atomic_output import PartialOutput, remove
from ..run.progress import Steps
from ..run.schedulers import Scheduler
from . import (
    formats,
    nifti_files,
    npy_files,
    ome_zarr,
    ownership,
    tiff_files,
    voxel_size,
    zarr_files,
)
from .readers import Reader

# A run's lazy results by name: None for the one array of a single-array
# output, else the names of the arrays of a Zarr group (or, for NIfTI,
# "scale" for the second file beside the output).
Results = Dict[Optional[str], Any]


class MainPass:
    """Computes a run's results into their targets (`store`: Dask arrays
    by Dask, a streamed run's outputs by its loop) together with the values
    of its mark that the run computes (`later`, by name: Dask collections,
    in one graph with the arrays so that their shared parts are computed
    once, or a streamed run's `Later`), then writes those into the mark of
    `attributes`."""

    def __init__(
        self,
        scheduler: Scheduler,
        progress: bool,
        attributes: Dict[str, Any],
        later: Dict[str, Any],
    ) -> None:
        self.scheduler, self.progress = scheduler, progress
        self.attributes, self.later = attributes, later

    def store(self, sources: List[Any], targets: List[Any]) -> None:
        """Computes each of `sources` into the target in its place."""
        if isinstance(sources[0], streamed.Output):
            run = sources[0].run
            stores = list(zip(sources, targets))
            with Steps(run.steps, self.progress) as bar:
                self.scheduler.call(lambda stop: run.write(stores, bar.advance, stop))
            found = {k: v.value for k, v in self.later.items()}
        else:
            import dask.array as da
            from dask.delayed import delayed

            store = da.store(sources, targets, lock=False, compute=False)
            if not self.later:
                self.scheduler.run(store, self.progress)
                return
            _, found = self.scheduler.run((store, delayed(self.later)), self.progress)
        self.attributes[ownership.MARK].update(found)


def write(
    args: argparse.Namespace,
    reader: Reader,
    results: Results,
    chunks: Tuple[int, ...],
    partial: PartialOutput,
    scheduler: Scheduler,
    progress: bool,
    resolved: Optional[Dict[str, Any]] = None,
) -> None:
    """Computes `results` on `scheduler` into `partial.path` in the format
    of OUTPUT, with the voxel size the run used, marked with the run's
    options and the values it `resolved` from them (the spacing, ...);
    `progress`: draw a bar. A resolved value that is a Dask collection (or
    a streamed run's `Later`) is computed with the results and then marked."""
    from dask.base import is_dask_collection

    resolved = dict(resolved or {})
    later = {
        k: resolved.pop(k)
        for k, v in list(resolved.items())
        if is_dask_collection(v) or isinstance(v, streamed.Later)
    }
    space = voxel_size.output_space(reader.path, resolved.get("spacing"))
    resolved.update(voxel_size=list(space.sizes), unit=space.unit)
    source = ome_zarr.level_of(reader.path)
    if source is not None:
        resolved["level"] = source.level
    attributes = ownership.attributes(vars(args), resolved)
    main = MainPass(scheduler, progress, attributes, later)
    kind = formats.output_kind(args.output)
    template = reader.path if reader.kind == "nifti" else None
    _check_space(kind, args, template, space, tuple(reader.shape))
    if kind == "ome-zarr":
        version = ome_zarr.version_of(source)
        _ome_zarr(results, chunks, partial, main, attributes, space, version, args)
        return
    if kind == "zarr":
        _zarr(results, chunks, partial, main, attributes)
        return
    compressed = args.output.lower().endswith(".gz")
    what = f"OUTPUT {args.output}"
    if kind == "nifti" and "scale" in results:
        _nifti_pair(results, partial, main, template, attributes, compressed, space, what)
        return
    (result,) = results.values()
    target = partial.path if kind == "npy" else partial.scratch
    _store_npy({target: (result, np.float32)}, partial, main, what)
    if kind == "npy":
        return
    data = np.load(target, mmap_mode="r")
    if kind == "tiff":
        tiff_files.write(partial.path, data, attributes, space)
    else:
        nifti_files.write(partial.path, data, template, attributes, compressed, space=space)
    remove(target)


def _check_space(
    kind: str,
    args: argparse.Namespace,
    template: Optional[str],
    space: voxel_size.Recorded,
    shape: Tuple[int, ...],
) -> None:
    """Refuses, before the run computes anything, a voxel size or position
    that OUTPUT's format cannot hold: a NIfTI header's float32 numbers, a
    TIFF resolution's rationals, an OME-Zarr image's finite numbers at
    each of its levels."""
    if kind == "nifti":
        nifti_files.check_space(args.output, template, space)
    elif kind == "tiff":
        tiff_files.check_space(args.output, space)
    elif kind == "ome-zarr":
        scales = [lv.scale for lv in pyramid.levels(space.sizes, shape, shape, args.pyramid)]
        moved = [abs(t) + s / 2 for t, s in zip(space.translation or (0.0,) * 3, scales[-1])]
        if not all(math.isfinite(n) for n in scales[-1] + tuple(moved)):
            raise Refusal(
                f"OUTPUT {args.output}: its voxel size {space.sizes} at level 0 is "
                f"{scales[-1]} at level {args.pyramid}, beyond the range of a float"
            )


def _store_npy(
    arrays: Dict[str, Tuple[Any, Any]], partial: PartialOutput, main: MainPass, what: str
) -> None:
    """Computes each lazy array into a new .npy file ({path: (array,
    dtype)}), every file written through the partial output's guard, its
    space reserved first (`what`: the output, as a message names it)."""
    for path, (array, dtype) in arrays.items():
        npy_files.create(path, array.shape, dtype, what)
    sources = [array for array, _ in arrays.values()]
    targets: List[Any] = [partial.guard(npy_files.Target(path)) for path in arrays]
    main.store(sources, targets)


def _nifti_pair(
    results: Results,
    partial: PartialOutput,
    main: MainPass,
    template: Optional[str],
    attributes: Dict[str, Any],
    compressed: bool,
    space: voxel_size.Recorded,
    what: str,
) -> None:
    """vesselness --scale to NIfTI: the response under `partial.path`, the
    scale index (uint8) as a second NIfTI file under `partial.path` +
    ".scale" (see nifti_files.beside); `what`: the output in messages."""
    scratches = {
        partial.scratch: (results[None], np.float32),
        partial.companion_scratch("scale"): (results["scale"], np.uint8),
    }
    _store_npy(scratches, partial, main, what)
    for (scratch, (_, dtype)), path in zip(
        scratches.items(), (partial.path, partial.companion("scale"))
    ):
        nifti_files.write(
            path, np.load(scratch, mmap_mode="r"), template, attributes, compressed, dtype, space
        )
        remove(scratch)


def _zarr(
    results: Results,
    chunks: Tuple[int, ...],
    partial: PartialOutput,
    main: MainPass,
    attributes: Dict[str, Any],
) -> None:
    """A Zarr array (one result, in `chunks`) or group (named results, each
    in its own chunks) under `partial.path`."""
    if None in results:
        node = zarr_files.create_array(partial.path, None, results[None].shape, chunks, attributes)
        targets = [node]
    else:
        ownership.list_nodes(attributes, [str(name) for name in results])
        node = zarr_files.create_group(partial.path, attributes)
        targets = [
            zarr_files.create_array(node, name, r.shape, r.chunksize, {}, r.dtype.str)
            for name, r in results.items()
        ]
    guarded: List[Any] = [partial.guard(t) for t in targets]
    main.store(list(results.values()), guarded)
    if main.later:
        node.attrs.update(attributes)


def _labels(index: Any, response: Any) -> Any:
    """The scale index as labels (labels.scale_labels): of Dask arrays, or
    of a streamed run's outputs block by block."""
    if isinstance(index, streamed.Output):
        return index._replace(
            part=lambda block: labels.scale_labels(index.part(block), response.part(block))
        )
    return labels.scale_labels(index, response)


def regular(array: Any) -> Any:
    """`array` in chunks of one size (but the last along each axis, which
    may be smaller), so that each stored chunk is written by one task."""
    size = array.chunksize
    if all(all(c == n for c in cs[:-1]) for cs, n in zip(array.chunks, size)):
        return array
    return array.rechunk(size)


def _ome_zarr(
    results: Results,
    chunks: Tuple[int, ...],
    partial: PartialOutput,
    main: MainPass,
    attributes: Dict[str, Any],
    space: voxel_size.Recorded,
    version: str,
    args: argparse.Namespace,
) -> None:
    """An OME-Zarr image under `partial.path`: the main result (the first
    of `results`) as the image, each other result as an image of its own in
    a group of its name (the scale index as a label image, labels/scale,
    its scales 1 to n and 0 where there is no response),
    each with `args.pyramid` coarser levels computed from the stored level
    0 once it is complete."""
    import dask.array as da

    fmt = ome_zarr.VERSIONS[version]
    images = []
    main_result = next(iter(results.values()))
    for k, (name, result) in enumerate(results.items()):
        array = result
        if name == "scale":
            # The label image's 0 is the background: no response.
            array = _labels(result, main_result)
        if array.ndim == 5:
            # Three vectors of three components: nine channels, 3 i + j.
            array = array.reshape((9,) + array.shape[2:])
        group = "" if k == 0 else ("labels/scale" if name == "scale" else str(name))
        images.append((group, name, regular(array)))
    root = zarr_files.create_group(partial.path, {}, fmt)
    translation = space.translation or (0.0, 0.0, 0.0)
    stored: List[Any] = []
    levels: List[pyramid.Level] = []
    nodes: List[str] = []
    for group, name, array in images:
        shape = tuple(int(n) for n in array.shape[-3:])
        levels = pyramid.levels(space.sizes, shape, array.chunksize[-3:], args.pyramid)
        node = root
        if group == "labels/scale":
            zarr_files.create_group(
                f"{partial.path}/labels", ome_zarr.labels_attributes(version, ["scale"]), fmt
            )
            nodes.append("labels")
        if group:
            node = zarr_files.create_group(f"{partial.path}/{group}", {}, fmt)
            nodes.append(group)
        label = group == "labels/scale"
        method = pyramid.method_of(name)
        entry = ome_zarr.multiscales(
            str(name or "result"),
            space.unit,
            array.ndim == 4,
            [lv.scale for lv in levels],
            translation,
            method,
        )
        meta = ome_zarr.image_attributes(version, entry, label)
        node.attrs.update(meta)
        targets = []
        lead, lead_chunks = array.shape[:-3], array.chunksize[:-3]
        for k, lv in enumerate(levels):
            nodes.append(f"{group}/{k}" if group else str(k))
            targets.append(
                zarr_files.create_array(
                    node,
                    str(k),
                    lead + lv.shape,
                    lead_chunks + lv.chunks,
                    {},
                    array.dtype.str,
                    fmt,
                    [a["name"] for a in entry["axes"]],
                )
            )
        stored.append((array, targets, method))
    # The mark, beside the image's metadata, once it can list every node.
    ownership.list_nodes(attributes, nodes)
    root.attrs.update(attributes)
    guarded: List[Any] = [partial.guard(t[0]) for _, t, _ in stored]
    main.store([a for a, _, _ in stored], guarded)
    if main.later:
        root.attrs.update(attributes)
    scheduler = main.scheduler
    # The image whose strength picks the vectors' voxels (pyramid.py).
    first, first_levels, _ = stored[0]
    channels = math.prod(first.shape[:-3])
    for k in range(1, len(levels)):
        sources, targets, most = [], [], 0
        for array, level_targets, method in stored:
            factors = levels[k].factors
            read = array.chunksize[:-3] + tuple(c * f for c, f in zip(levels[k].chunks, factors))
            finer = da.from_array(level_targets[k - 1], chunks=read)
            strongest = None
            if method == pyramid.METHOD_STRONGEST:
                strongest = da.from_array(first_levels[k - 1], first.shape[:-3] + read[-3:])
            sources.append(pyramid.coarser(finer, factors, method, strongest))
            targets.append(partial.guard(level_targets[k]))
            itemsize = array.dtype.itemsize
            held = pyramid.task_bytes(read, itemsize, factors, method, channels)
            most = max(most, held)
        store = da.store(sources, targets, lock=False, compute=False)
        scheduler.run(store, main.progress, scheduler.workers_for(most))
