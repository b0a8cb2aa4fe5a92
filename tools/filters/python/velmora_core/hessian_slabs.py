"""The Hessian's eigen-decomposition slab by slab along z, on every core:
the Gaussian passes over each slab and its halo, then the decomposition of
the slab's six components into the results, so that the six derivative
volumes are never held whole. The slabs run on `_slabs`' lanes.
"""

from typing import Any, List, Optional, Tuple

import numpy as np

from . import gaussian, slabs
from .layouts import matrix_entries
from . import kernels
from .kernels import Border, border_indices
from .slabs import pieces


def eigen_into(parts: List[np.ndarray], values: np.ndarray, vectors: Optional[np.ndarray],
               threads: int) -> None:
    """The decomposition of the six components `parts` (dense, one shape)
    into `values` and `vectors` (their first axes; any further axes match
    the parts)."""
    kernels.symmetric_eigen(matrix_entries(parts), list(values),
                    [] if vectors is None else [v for row in vectors for v in row], threads)


def hessian_eigen(source: Any, sigmas: Tuple[float, float, float],
                  modes: Tuple[str, str, str], cval: float,
                  truncate: float, values: np.ndarray, vectors: Optional[np.ndarray],
                  count: int, spacing: Optional[Tuple[float, float, float]] = None) -> None:
    """Fills `values` (3, *shape) and `vectors` (3, 3, *shape, or None) with
    the decomposition of the Hessian of the 3-D `source` (any array NumPy
    reads, cast to float32 slab by slab) on at most `count` threads (fewer
    for a small volume), the passes along each axis in scipy.ndimage's mode
    of that axis. `sigmas` are in voxels; with `spacing` each component is
    then brought to physical units (`gaussian.physical_scale`)."""
    nz, ny, nx = (int(n) for n in source.shape)
    shape = (nz, ny, nx)
    sz, sy, sx = sigmas
    count = slabs.thread_count(shape, count)
    # The z pass is the only one that reads other planes, over its radius
    # (never more than the axis: a slab that reaches both faces reads it
    # whole).
    radius = gaussian.radius(sz, truncate)
    halo = min(radius, nz)
    # Scratch per lane, for slabs of s planes: the three z passes and the six
    # components of s planes, and the source's window of s + 2 * halo planes
    # where it is a float32 copy (the z passes compute the slab's own planes
    # only).
    lanes = min(count, slabs.lane_count(nz))
    slab = slabs.slab_planes(shape, lanes, 10, 2, halo)

    # Each lane's steps are one compiled call on its share of the threads
    # (the shares sum to `count`), the interpreter lock taken once a step.
    shares = [len(range(k, count, lanes)) for k in range(lanes)]

    def scaled(target: np.ndarray, p0: int, p1: int) -> None:
        for c, orders in enumerate(gaussian.ORDERS):
            gaussian.physical_scale(target[c, p0:p1], orders, spacing)

    def lane(work: slabs.Lane, first: int) -> None:
        share = shares[first]
        z_passes = np.empty((3, slab, ny, nx), np.float32)
        components = np.empty((6, slab, ny, nx), np.float32)
        for z0 in range(first * slab, nz, lanes * slab):
            if work.stopped():
                return
            z1 = min(nz, z0 + slab)
            a, b, wrapped = gaussian.extent(z0, z1, nz, radius, modes[0])
            if wrapped:
                src = np.asarray(source[border_indices(a, b, nz, Border.wrap)], dtype=np.float32)
            else:
                src = np.ascontiguousarray(source[a:b], dtype=np.float32)
            # The z passes of orders 0, 1 and 2 of the slab's own planes.
            kept = z_passes[:, :z1 - z0]
            gaussian.gaussian_pass_each([src] * 3, sz, 0, [0, 1, 2], list(kept), modes[0],
                                         cval, truncate, z0 - a, share)
            if work.stopped():
                return
            # The six components' y and x passes.
            target = components[:, :z1 - z0]
            gaussian.gaussian_yx_each([kept[o[0]] for o in gaussian.ORDERS], (sy, sx),
                                       [(o[1], o[2]) for o in gaussian.ORDERS], list(target),
                                       (modes[1], modes[2]), cval, truncate, share)
            if spacing is not None:
                work.run((scaled, target, p0, p1) for p0, p1 in pieces(z1 - z0, share))
            if work.stopped():
                return
            eigen_into([c.reshape(-1) for c in target], values[:, z0:z1].reshape(3, -1),
                       None if vectors is None
                       else vectors[:, :, z0:z1].reshape(3, 3, -1), share)

    slabs.run_lanes(count, lanes, lane)
