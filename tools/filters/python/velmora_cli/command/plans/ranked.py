"""median, percentile, rank, minimum and maximum: the element's nonzero
cells as the footprint, its half-widths as the halo, the mask and --nan
omit read with the volume."""

import argparse
from typing import Optional, Tuple

import velmora_dask

from ...files.readers import Reader, Volume, cached
from ...run.schedulers import Scheduler
from .. import chunking, values
from ..element import element
from .common import Plan, lazy, limit

# Each operation's function of velmora_dask and the option giving its value.
FUNCTIONS = {
    "median": ("median_filter", None),
    "percentile": ("percentile_filter", "percentile"),
    "rank": ("rank_filter", "rank"),
    "minimum": ("minimum_filter", None),
    "maximum": ("maximum_filter", None),
}


def plan(
    args: argparse.Namespace, source: Reader, scheduler: Scheduler, mask: Optional[Volume]
) -> Plan:
    cval = values.cval(args.cval)
    reader = cached(source, scheduler.cache)
    footprint = element(args.element, reader.shape, limit(scheduler)) != 0
    halos = [n // 2 for n in footprint.shape]
    per_voxel = chunking.BYTES_PER_WINDOW_VOXEL["ranked"]
    if mask is not None or args.nan == "omit":
        per_voxel = chunking.MASKED_BYTES_PER_WINDOW_VOXEL
    chunks = chunking.chunks_for(args.chunks, reader.shape, halos, per_voxel, scheduler)
    name, option = FUNCTIONS[args.operation]
    statistic: Tuple[float, ...] = ()
    if option == "percentile":
        statistic = (values.number("--percentile", args.percentile),)
    elif option == "rank":
        statistic = (values.integers("--rank", args.rank, 1)[0],)
    result = getattr(velmora_dask, name)(
        lazy(reader, chunks),
        *statistic,
        footprint=footprint,
        mode=args.mode,
        cval=cval,
        mask=None if mask is None else lazy(mask, chunks, "mask"),
        nan_policy=args.nan,
    )
    return Plan({None: result}, chunks)
