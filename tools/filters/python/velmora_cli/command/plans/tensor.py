"""structure-tensor: the gradients' and the products' radii together as the
halo, the values and the eigenvectors --vectors asks for."""

import argparse
import functools
from typing import Any, Dict, Optional

import velmora_dask
from velmora_core import gaussian

from ...files.readers import Reader, Volume, cached
from ...run.schedulers import Scheduler
from .. import chunking, values
from .common import Plan, beyond_extent, kernel_fits, lazy, spaced

# structure_tensor_eigen's eigenvectors for each --vectors: True is the bare
# option, False its absence.
EIGENVECTORS = {True: "all", False: None, "none": None}


def plan(
    args: argparse.Namespace, source: Reader, scheduler: Scheduler, mask: Optional[Volume]
) -> Plan:
    cval = values.cval(args.cval)
    reader = cached(source, scheduler.cache)
    sigma, rho = values.sigma(args.sigma), values.rho(args.rho)
    truncate = values.truncate(args.truncate)
    spacing = values.spacing_of(args)
    which = EIGENVECTORS.get(args.vectors, args.vectors)
    inner, outer = (
        gaussian.radii(gaussian.voxel_sigmas(s, spacing), truncate) for s in (sigma, rho)
    )
    kernel_fits("--sigma, --rho and --truncate", inner + outer, scheduler)
    for option, scales in (("--sigma", sigma), ("--rho", rho)):
        beyond_extent(args, option, gaussian.voxel_sigmas(scales, spacing), reader.shape, spacing)
    halos = [i + o for i, o in zip(inner, outer)]
    windows = [
        functools.partial(gaussian.nested_window_bound, n=n, outer=o, inner=i, mode=args.mode)
        for n, o, i in zip(reader.shape, outer, inner)
    ]
    chunks = chunking.chunks_for(
        args.chunks,
        reader.shape,
        halos,
        chunking.BYTES_PER_WINDOW_VOXEL["tensor"],
        scheduler,
        windows,
    )
    found, vectors = velmora_dask.structure_tensor_eigen(
        lazy(reader, chunks),
        sigma,
        rho,
        spacing=spacing,
        mode=args.mode,
        cval=cval,
        truncate=truncate,
        eigenvectors=which,
    )
    results: Dict[Optional[str], Any] = {"values": found}
    if vectors is not None:
        results["vectors"] = vectors
    return Plan(results, chunks, spaced(spacing, sigma=sigma, rho=rho, truncate=truncate))
