"""vesselness: on this machine's threads (no --chunks, no processes, no
cluster) streamed along z in blocks of planes through the slab engine on
every core (reading the volume once where the memory limit holds the first
pass's eigenvalues, see run/streamed.py); else in chunks, each read with
the largest scale's halo. A Zarr OUTPUT gets the response, scale and
direction as a group; another the response alone, and for NIfTI the scale
as a second file."""

import argparse
from typing import Any, Dict, Optional, Tuple

import velmora_dask
from velmora_core import measures, resources
from velmora_core.jobs import vesselness as vessels

from ...files import formats
from ...files.readers import Reader, Volume, cached
from ...messages import Refusal
from ...run import streamed
from ...run.schedulers import Scheduler
from .. import chunking, values
from .common import Plan, beyond_extent, gaussian_windows, kernel_fits, lazy, spaced

# What vesselness runs with beside the options: Frangi's alpha and beta,
# its gamma from the volume, and Jerman's tau, as velmora_ndimage's defaults.
ALPHA, BETA, GAMMA, TAU = 0.5, 0.5, None, 0.5


def _streams(args: argparse.Namespace, scheduler: Scheduler) -> bool:
    """Whether the run streams along z: on this machine's threads or
    synchronous scheduler, without --chunks."""
    return args.chunks is None and scheduler.client is None and scheduler.kind != "processes"


def plan(
    args: argparse.Namespace, source: Reader, scheduler: Scheduler, mask: Optional[Volume]
) -> Plan:
    from dask.delayed import delayed

    cval = values.cval(args.cval)
    sigmas = values.scales(args.sigmas)
    truncate = values.truncate(args.truncate)
    spacing = values.spacing_of(args)
    scales = vessels.ordered(sigmas, spacing)
    halos = list(vessels.halos(scales, truncate))
    kernel_fits("--sigmas and --truncate", halos, scheduler)
    beyond_extent(args, "--sigmas", scales[-1].voxels, source.shape, spacing)
    method, bright = args.method or "frangi", not args.dark
    given = measures.arguments(
        "vesselness",
        sigmas,
        method,
        bright,
        ALPHA,
        BETA,
        GAMMA,
        TAU,
        spacing,
        args.mode,
        cval,
        truncate,
    )
    shape = tuple(source.shape)
    chunks: Tuple[int, ...]
    gamma: Any
    if _streams(args, scheduler):
        # (A local scheduler always has a memory limit.)
        assert scheduler.memory_limit is not None
        out_bytes = measures.result_bytes(args.scale, args.direction)
        # The first pass's eigenvalues kept where the limit holds them; the
        # blocks fit in the rest.
        kept = streamed.keeps(shape, given, args.direction, scheduler.memory_limit)
        sized = streamed.block_planes(shape, halos[0], out_bytes, scheduler.memory_limit - kept)
        if sized is None:
            raise Refusal(
                f"--memory-limit: too small: {scheduler.memory_limit:,} bytes hold "
                f"no block of planes {shape[1]}x{shape[2]} with the halo of "
                f"{halos[0]} planes on each side"
            )
        block, engine = sized
        run = streamed.Vesselness(
            source,
            given,
            scale=args.scale,
            direction=args.direction,
            block=block,
            engine=engine,
            threads=resources.cpu_count(),
            keep=kept > 0,
        )
        response, index, towards, gamma = run.response, run.index, run.towards, run.gamma
        chunks = run.chunks
    else:
        reader = cached(source, scheduler.cache)
        per_voxel = chunking.BYTES_PER_WINDOW_VOXEL[
            "vesselness-direction" if args.direction else "vesselness"
        ]
        chunks = chunking.chunks_for(
            args.chunks,
            shape,
            halos,
            per_voxel,
            scheduler,
            gaussian_windows(shape, halos, args.mode),
        )
        found = velmora_dask.vesselness(
            lazy(reader, chunks),
            sigmas,
            method=method,
            bright=bright,
            spacing=spacing,
            mode=args.mode,
            cval=cval,
            truncate=truncate,
            scale=True,
            direction=args.direction,
            with_gamma=method == "frangi",
        )
        response, index, towards = found[:3]
        gamma = delayed(float, pure=True)(found[3]) if method == "frangi" else None
    results: Dict[Optional[str], Any]
    if formats.output_kind(args.output) not in formats.ZARR_KINDS:
        results = {None: response, "scale": index} if args.scale else {None: response}
    else:
        results = {"response": response}
        if args.scale:
            results["scale"] = index
        if args.direction:
            results["direction"] = towards
    resolved = spaced(
        spacing, sigmas=sigmas, method=method, truncate=truncate, alpha=ALPHA, beta=BETA, tau=TAU
    )
    if method == "frangi":
        # Computed with the results: the writers fill it in once they are.
        resolved["gamma"] = gamma
    return Plan(results, chunks, resolved)
