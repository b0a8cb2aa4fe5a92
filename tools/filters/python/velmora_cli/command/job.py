"""One run of the command, in its order: the combination checks, INPUT and
the mask opened, OUTPUT checked and its name locked, the scheduler, the
partial output beside OUTPUT, the operation's plan, the results written
and put under OUTPUT's name, and the summary line."""

import argparse
import os
import sys
import time
from typing import Optional

import numpy as np

from ..files import formats, nifti_files, ome_zarr, readers, targets, writers
from ..messages import PROG, Refusal, note, warning
from ..run import atomic_output, signals
from ..run.schedulers import Scheduler
from . import combinations, values
from .element import element_file
from .errors import refused
from .table import BY_NAME

# The files a NIfTI OUTPUT may have beside it (vesselness --scale).
SCALE = "scale"
COMPANIONS = (SCALE,)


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


def _finish(out: str, partial: atomic_output.PartialOutput, overwrite: bool) -> None:
    """The results moved under their names: a NIfTI output's second files
    first, so that OUTPUT appears once all are there (if OUTPUT's name
    cannot be taken, they go back to their partial names and what they
    replaced back to theirs); then, under --overwrite, the second files
    this run did not write removed."""
    kind = formats.output_kind(out)
    names = COMPANIONS if kind == "nifti" else ()
    beside = [(partial.companion(n), nifti_files.beside(out, n)) for n in names]
    placed = []
    try:
        for temp, target in beside:
            if os.path.lexists(temp):
                moved = atomic_output.finalize(
                    temp, target, f"{temp}.old", kind, overwrite, keep=True
                )
                placed.append((temp, target, moved))
        atomic_output.finalize(partial.path, out, f"{partial.path}.old", kind, overwrite)
    except BaseException:
        for temp, target, moved in placed:
            try:
                atomic_output.rename_new(target, temp)
            except OSError:
                continue
            if moved:
                atomic_output.move_back(f"{temp}.old", target)
        raise
    for temp, _, moved in placed:
        if moved:
            atomic_output.remove(f"{temp}.old")
    for temp, target in beside:
        if overwrite and temp not in [p[0] for p in placed]:
            try:
                atomic_output.finalize(None, target, f"{temp}.old", kind, overwrite)
            except atomic_output.Taken as exc:
                warning(str(exc))


def run(args: argparse.Namespace) -> None:
    """Runs the operation of `args`, its result complete under OUTPUT or
    nothing there; raises what ends it (see errors.outcome)."""
    combinations.check(args)
    memory_limit = values.memory_limit(args.memory_limit)
    # An OME-Zarr image is read at the array of its level.
    args.input = ome_zarr.level_input(args.input, args.level)
    reader = readers.open_input(args.input)
    mask = _mask(args, reader)
    written = (SCALE,) if args.scale else ()
    out = targets.check_output(
        args.output,
        reader.path,
        args.mask,
        args.overwrite,
        COMPANIONS,
        written,
        element_file(args.element),
    )
    held = atomic_output.OutputLock(out)
    try:
        _write(args, out, reader, mask, memory_limit)
    finally:
        held.release()


def _write(
    args: argparse.Namespace,
    out: str,
    reader: readers.Reader,
    mask: Optional[readers.Reader],
    memory_limit: Optional[int],
) -> None:
    """The run from its scheduler on, OUTPUT checked and its name locked."""
    scheduler = Scheduler(args.scheduler, memory_limit)
    try:
        partial = atomic_output.PartialOutput(out)
        try:
            for name, why in atomic_output.remove_stale(out):
                note(f"left {name} as it is: {why}")
            voxels = int(np.prod(reader.shape))
            start = time.perf_counter()
            source = readers.unpacked(reader, partial.unpacked, scheduler.budget)
            # The mask (1 byte a voxel, often) takes a quarter of the cache.
            masks = None
            if mask is not None:
                masks = readers.CheckedMask(readers.cached(mask, scheduler.cache // 4), args.mask)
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
            _finish(out, partial, args.overwrite)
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
    counted = f"{voxels:,} voxel{'' if voxels == 1 else 's'}"
    print(
        f"{PROG}: {args.operation} {shape} ({counted}) in {elapsed:.2f} s, "
        f"{voxels / elapsed / 1e6:.1f} Mvoxel/s, chunks {'x'.join(map(str, plan.chunks))} "
        f"-> {args.output}"
    )
