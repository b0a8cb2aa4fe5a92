"""gaussian, gradient-magnitude and laplace: the Gaussian's radius per axis
as the halo, the one array of the result."""

import argparse
from typing import Optional

import velmora_dask
from velmora_core.jobs import smoothing

from ...files.readers import Reader, Volume, cached
from ...run.schedulers import Scheduler
from .. import chunking, values
from ..errors import refused
from .common import Plan, beyond_extent, gaussian_windows, kernel_fits, lazy, spaced

# Each operation's function of velmora_dask.
FUNCTIONS = {
    "gaussian": "gaussian_filter",
    "gradient-magnitude": "gaussian_gradient_magnitude",
    "laplace": "gaussian_laplace",
}


def plan(
    args: argparse.Namespace, source: Reader, scheduler: Scheduler, mask: Optional[Volume]
) -> Plan:
    cval = values.cval(args.cval)
    reader = cached(source, scheduler.cache)
    sigma, truncate = values.sigma(args.sigma), values.truncate(args.truncate)
    spacing = values.spacing_of(args)
    order = (0, 0, 0) if args.order is None else values.integers("--order", args.order)
    function = FUNCTIONS[args.operation]
    with refused(
        f"--order must be an integer >= 0 or three comma-separated ones; got {args.order!r}"
    ):
        given = smoothing.arguments(
            function, sigma, order, args.mode, cval, truncate, None, spacing
        )
    halos = list(smoothing.halo(given.sigmas, given.truncates))
    kernel_fits("--sigma and --truncate", halos, scheduler)
    beyond_extent(args, "--sigma", given.sigmas, reader.shape, spacing)
    chunks = chunking.chunks_for(
        args.chunks,
        reader.shape,
        halos,
        chunking.BYTES_PER_WINDOW_VOXEL[
            "smoothing" if args.operation == "gaussian" else "smoothing-terms"
        ],
        scheduler,
        gaussian_windows(reader.shape, halos, args.mode),
    )
    extra = {"order": order} if args.operation == "gaussian" else {}
    result = getattr(velmora_dask, function)(
        lazy(reader, chunks),
        sigma,
        mode=args.mode,
        cval=cval,
        truncate=truncate,
        spacing=spacing,
        **extra,
    )
    resolved = spaced(spacing, sigma=sigma, truncate=truncate, **extra)
    return Plan({None: result}, chunks, resolved)
