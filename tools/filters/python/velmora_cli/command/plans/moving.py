"""average and variance: the element's half-widths as the halo, the mask
and --nan omit read with the volume."""

import argparse
from typing import Optional

import velmora_dask

from ...files.readers import Reader, Volume, cached
from ...run.schedulers import Scheduler
from .. import chunking, values
from ..element import element
from .common import Plan, lazy, limit


def plan(
    args: argparse.Namespace, source: Reader, scheduler: Scheduler, mask: Optional[Volume]
) -> Plan:
    cval = values.cval(args.cval)
    reader = cached(source, scheduler.cache)
    weights = element(args.element, reader.shape, limit(scheduler))
    halos = [n // 2 for n in weights.shape]
    per_voxel = chunking.BYTES_PER_WINDOW_VOXEL["moving"]
    if mask is not None or args.nan == "omit":
        per_voxel = chunking.MASKED_BYTES_PER_WINDOW_VOXEL
    chunks = chunking.chunks_for(args.chunks, reader.shape, halos, per_voxel, scheduler)
    function = getattr(velmora_dask, args.operation)
    result = function(
        lazy(reader, chunks),
        weights,
        mode=args.mode,
        cval=cval,
        mask=None if mask is None else lazy(mask, chunks, "mask"),
        nan_policy=args.nan,
    )
    return Plan({None: result}, chunks)
