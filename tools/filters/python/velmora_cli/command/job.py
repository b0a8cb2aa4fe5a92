"""One run of the command, in its order: the combination checks, INPUT and
the mask opened, OUTPUT checked, the scheduler, the partial output beside
OUTPUT, the operation's plan, the results written and put under OUTPUT's
name, and the summary line."""

import argparse
import os
import sys
import time
from typing import Optional

import numpy as np

from ..files import nifti_files, ome_zarr, readers, targets, writers
from ..messages import PROG, Refusal, note
from ..run import finish, signals, stale
from ..run.partial import Pending
from ..run.schedulers import Scheduler
from . import combinations, values
from .errors import refused
from .table import BY_NAME

# The files a NIfTI OUTPUT of vesselness --scale has beside it.
SCALE = "scale"


def _mask(args: argparse.Namespace, reader: readers.Reader) -> Optional[readers.Reader]:
    """The --mask volume's reader, or None; refused unless it has INPUT's
    shape."""
    if args.mask is None:
        return None
    mask = readers.open_input(args.mask, "--mask")
    if mask.shape != reader.shape:
        raise Refusal(
            f"--mask {args.mask}: must have INPUT's shape {reader.shape}; it has {mask.shape}"
        )
    return mask


def run(args: argparse.Namespace) -> None:
    """Runs the operation of `args`, its result complete under OUTPUT or
    nothing there; raises what ends it (see errors.outcome)."""
    combinations.check(args)
    memory_limit = values.memory_limit(args.memory_limit)
    # An OME-Zarr image is read at the array of its level.
    args.input = ome_zarr.level_input(args.input, args.level)
    reader = readers.open_input(args.input)
    mask = _mask(args, reader)
    companions = (SCALE,) if args.scale else ()
    out = targets.check_output(args.output, reader.path, args.mask, args.overwrite, companions)
    scheduler = Scheduler(args.scheduler, memory_limit)
    try:
        partial = Pending(out)
        try:
            for name, why in stale.remove_stale(out):
                note(f"left {name} as it is: {why}")
            voxels = int(np.prod(reader.shape))
            start = time.perf_counter()
            source = readers.unpacked(reader, partial.unpacked, scheduler.budget)
            # The mask (1 byte a voxel, often) takes a quarter of the cache.
            masks = None if mask is None else readers.cached(mask, scheduler.cache // 4)
            with refused():
                plan = BY_NAME[args.operation].plan(args, source, scheduler, masks)
            writers.write(
                args,
                reader,
                plan.results,
                plan.chunks,
                partial,
                scheduler,
                sys.stderr.isatty(),
                plan.resolved,
            )
            for name in companions:
                if os.path.lexists(partial.companion(name)):
                    # Its second file first, so that OUTPUT appears once
                    # both are there.
                    finish.finalize(partial.companion(name), nifti_files.beside(out, name))
            finish.finalize(partial.path, out)
            elapsed = time.perf_counter() - start
        except BaseException:
            signals.ignore_interrupts()
            partial.remove()
            raise
        finally:
            partial.release()
    finally:
        scheduler.close()
    shape = "x".join(str(n) for n in reader.shape)
    print(
        f"{PROG}: {args.operation} {shape} ({voxels:,} voxels) in {elapsed:.2f} s, "
        f"{voxels / elapsed / 1e6:.1f} Mvoxel/s, chunks {'x'.join(map(str, plan.chunks))} "
        f"-> {args.output}"
    )
