"""hessian-eigen: the Gaussian's radius per axis as the halo, the values
and, with --vectors, the vectors of a Zarr group."""

import argparse
from typing import Any, Dict, Optional

import velmora_dask
from velmora_core import gaussian

from ...files.readers import Reader, Volume, cached
from ...run.schedulers import Scheduler
from .. import chunking, values
from .common import Plan, beyond_extent, gaussian_windows, kernel_fits, lazy, spaced


def plan(
    args: argparse.Namespace, source: Reader, scheduler: Scheduler, mask: Optional[Volume]
) -> Plan:
    cval = values.cval(args.cval)
    reader = cached(source, scheduler.cache)
    sigma, truncate = values.sigma(args.sigma), values.truncate(args.truncate)
    spacing = values.spacing_of(args)
    voxels = gaussian.voxel_sigmas(sigma, spacing)
    halos = list(gaussian.radii(voxels, truncate))
    kernel_fits("--sigma and --truncate", halos, scheduler)
    beyond_extent(args, "--sigma", voxels, reader.shape, spacing)
    per_voxel = chunking.BYTES_PER_WINDOW_VOXEL["vectors" if args.vectors else "values"]
    chunks = chunking.chunks_for(
        args.chunks,
        reader.shape,
        halos,
        per_voxel,
        scheduler,
        gaussian_windows(reader.shape, halos, args.mode),
    )
    found, vectors = velmora_dask.hessian_eigen(
        lazy(reader, chunks),
        sigma,
        mode=args.mode,
        cval=cval,
        truncate=truncate,
        eigenvectors=bool(args.vectors),
        spacing=spacing,
    )
    results: Dict[Optional[str], Any] = {"values": found}
    if args.vectors:
        results["vectors"] = vectors
    return Plan(results, chunks, spaced(spacing, sigma=sigma, truncate=truncate))
