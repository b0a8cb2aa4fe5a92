"""What every planner shares: the plan it returns, the input as a Dask
array in the run's chunks, the memory limit a kernel or element must fit,
and the windows of a Gaussian's chunks."""

import argparse
import functools
import uuid
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from velmora_core import gaussian

from ...files import voxel_size
from ...files.readers import Reader, Volume
from ...messages import Refusal, warning
from ...run.schedulers import Scheduler
from ..chunking import Window


class Plan(NamedTuple):
    """Lazy results by name (None: the one array of the output; see
    files.writers), the chunk shape of the computation and of OUTPUT, and
    the options' values as the run resolved them (the output's record)."""

    results: Dict[Optional[str], Any]
    chunks: Tuple[int, ...]
    resolved: Dict[str, Any] = {}


# plan(args, INPUT's reader, scheduler, the mask's reader or None).
Planner = Callable[[argparse.Namespace, Reader, Scheduler, Optional[Volume]], Plan]


def spaced(spacing: Optional[Sequence[float]], **options: Any) -> Dict[str, Any]:
    """The resolved options of a run with a voxel size: the spacing's
    values (None for sizes in voxels) and the scales it was given, as
    lists."""
    listed = {k: list(v) if isinstance(v, tuple) else v for k, v in options.items()}
    return {"spacing": None if spacing is None else list(spacing), **listed}


def lazy(volume: Volume, chunks: Tuple[int, ...], what: str = "input") -> Any:
    """`volume` as a Dask array in `chunks`, under a name of its own."""
    import dask.array as da

    return da.from_array(
        volume,
        chunks=chunks,
        name=f"velmora-{what}-{uuid.uuid4().hex}",
        meta=np.empty((0, 0, 0), volume.dtype),
    )


def limit(scheduler: Scheduler) -> int:
    """The bytes an element or a Gaussian kernel may take: the memory limit,
    or on a cluster without one a task's budget."""
    return scheduler.memory_limit or scheduler.budget


def kernel_fits(options: str, halos: Sequence[int], scheduler: Scheduler) -> None:
    """Refuses Gaussian radii whose kernel (scipy's 2 r + 1 float64 taps
    for a radius r) exceeds the memory limit; `options` name what gave them."""
    widest, bytes_limit = max(halos), limit(scheduler)
    if 8 * (2 * widest + 1) > bytes_limit:
        raise Refusal(
            f"{options} give a Gaussian radius of {widest:.3g} voxels, whose kernel "
            f"exceeds the {bytes_limit:,} bytes of the memory limit"
        )


def beyond_extent(
    args: argparse.Namespace,
    option: str,
    voxels: Sequence[float],
    shape: Sequence[int],
    spacing: Optional[Sequence[float]],
) -> None:
    """Warns, before the work, of a scale (`voxels` along z, y, x, given
    by `option`) larger than the volume along an axis of more than one
    voxel: its Gaussian is nearly flat over the whole volume, and its halo
    takes long to compute. A voxel size in another unit than the scales
    (millimetres for micrometres) gives such scales."""
    if not any(v > n > 1 for v, n in zip(voxels, shape)):
        return
    given = f"{option} {getattr(args, option[2:].replace('-', '_'))}"
    shown = "(" + ", ".join(f"{v:.4g}" for v in voxels) + ")"
    where = ""
    if spacing is not None:
        unit = voxel_size.recorded(args.input).unit if args.spacing == "auto" else None
        sizes = "(" + ", ".join(f"{s:.4g}" for s in spacing) + ")"
        where = f" at the voxel size {sizes}{'' if unit is None else ' ' + unit} of --spacing"
    warning(
        f"{given} is {shown} voxels (z, y, x){where}, more than the volume's "
        f"{'x'.join(map(str, shape))} voxels; is the voxel size in the unit of the scales?"
    )


def gaussian_windows(shape: Sequence[int], halos: Sequence[int], mode: str) -> List[Window]:
    """The window of a chunk along each axis for a Gaussian of radius
    `halos`: it stops at the volume's faces (but for wrap)."""
    return [
        functools.partial(gaussian.window_bound, n=n, radius=r, mode=mode)
        for n, r in zip(shape, halos)
    ]
