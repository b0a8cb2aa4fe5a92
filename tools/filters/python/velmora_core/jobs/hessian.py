"""The Hessian's eigen-decomposition, slab by slab along z on the engine's
lanes: the Gaussian passes over each slab and its halo, then the
decomposition of the slab's six components into the results, so that the
six derivative volumes are never held whole.

The recipe, as scipy.ndimage.gaussian_filter runs it per component: the z
passes of orders 0, 1 and 2 (float32), then of each component (orders in
`gaussian.ORDERS`) the y and x passes of its orders from the z pass of its
z order, then with a spacing the physical scaling, then the decomposition.
"""

from typing import Any, Optional, Tuple

import numpy as np

from .. import engine, gaussian, taps
from ..engine import Box
from ..layouts import Eigenvectors
from . import steps

__all__ = ["Z_ORDERS", "hessian_eigen"]

# The orders of the z passes; component c starts from Z_ORDERS[ORDERS[c][0]].
Z_ORDERS = (0, 1, 2)


def hessian_eigen(
    source: Any,
    sigmas: Tuple[float, float, float],
    modes: Tuple[str, str, str],
    cval: float,
    truncate: float,
    values: np.ndarray,
    vectors: Optional[np.ndarray],
    count: int,
    spacing: Optional[Tuple[float, float, float]] = None,
    planes: Optional[Tuple[int, int]] = None,
    box: Optional[Box] = None,
    budget: Optional[int] = None,
) -> None:
    """Fills `values` (3, planes, rows, columns) and `vectors` ((3, 3, ...),
    or None) with the decomposition of the Hessian of the window `source`
    (any array sliced along z, cast to float32 slab by slab) at its planes
    `planes` (by default all) and `box` (by default the whole planes), on
    at most `count` threads (fewer for a small job), the passes along each
    axis in scipy.ndimage's mode of that axis. `sigmas` are in voxels; with
    `spacing` each component is then brought to physical units. `budget`:
    the bytes of scratch, as `engine.plan` takes them."""
    nz, ny, nx = (int(n) for n in source.shape)
    start, stop = (0, nz) if planes is None else planes
    crop = engine.cropped(box, ny, nx)
    ly, lx = (ny, nx) if crop is None else (crop.ny, crop.nx)
    sz, sy, sx = sigmas
    count = engine.thread_count((stop - start, ly, lx), count)
    choice = Eigenvectors.of(vectors is not None)
    # The z pass is the only one that reads other planes, over its radius
    # (never more than the axis: a slab that reaches both faces reads it
    # whole).
    radius = taps.radius(sz, truncate)
    # Scratch per lane, for slabs of s planes: the three z passes and the six
    # components of s planes, and the source's window of s + 2 * halo planes
    # where it is a float32 copy (the z passes compute the slab's own planes
    # only).
    lanes, slab = engine.plan((stop - start, ny, nx), count, 10, 2 * min(radius, nz), budget=budget)
    # Each lane's steps are one compiled call on its share of the threads
    # (the shares sum to `count`), the interpreter lock taken once a step.
    shares = [len(range(k, count, lanes)) for k in range(lanes)]
    yx_orders = [(o[1], o[2]) for o in gaussian.ORDERS]

    def lane(work: engine.Lane, first: int) -> None:
        share = shares[first]
        z_passes = np.empty((3, slab, ny, nx), np.float32)
        components = np.empty((6, slab, ly, lx), np.float32)
        for z0 in range(start + first * slab, stop, lanes * slab):
            if work.stopped():
                return
            z1 = min(stop, z0 + slab)
            a, b, _ = gaussian.extent(z0, z1, nz, radius, modes[0])
            src = engine.read_planes(source, a, b)
            # The z passes of the slab's own planes.
            kept = z_passes[:, : z1 - z0]
            gaussian.gaussian_pass_each(
                [src] * 3,
                sz,
                0,
                list(Z_ORDERS),
                list(kept),
                modes[0],
                cval,
                truncate,
                z0 - a,
                share,
            )
            if work.stopped():
                return
            target = components[:, : z1 - z0]
            steps.gaussian_yx(
                [kept[Z_ORDERS.index(o[0])] for o in gaussian.ORDERS],
                (sy, sx),
                yx_orders,
                list(target),
                (modes[1], modes[2]),
                cval,
                truncate,
                crop,
                share,
            )
            if spacing is not None:
                work.run(
                    (steps.scaled, target, gaussian.ORDERS, spacing, p0, p1)
                    for p0, p1 in engine.pieces(z1 - z0, share)
                )
            if work.stopped():
                return
            p0, p1 = z0 - start, z1 - start
            steps.decompose(
                [c.reshape(-1) for c in target],
                values[:, p0:p1].reshape(3, -1),
                None if vectors is None else vectors[:, :, p0:p1].reshape(3, 3, -1),
                choice,
                share,
            )

    engine.run_lanes(count, lanes, lane)
