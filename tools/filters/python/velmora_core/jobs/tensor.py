"""The structure tensor's eigen-decomposition slab by slab along z, on every
core. The gradients (Gaussian first derivatives at scale sigma) are made
once per plane and held over the window of planes that the smoothing at
scale rho reads, carried from one slab to the next; each of the six
products of two gradients is made by its rho z pass as the pass reads them
(the product never an array of its own), one component at a time into the
results' own planes of the slab, where the decomposition then writes over
them. At a face along z the rho passes extend the products by the mode, as
they would over the whole volume of products. Every step is one compiled
call on all the job's threads, so the interpreter lock is taken once a step,
not once a task. Each lane streams its own run of planes on the engine's
lanes.

The recipe, as scipy.ndimage computes it: the gradients (orders in
`gaussian.GRADIENTS`) by the passes along z, y and x, with a spacing each
divided by its axis's; their float32 products (`gaussian.PRODUCTS`), each
smoothed along z, y and x at rho; the decomposition. In a box of the
window's rows and columns, the gradients are made over the rows and
columns the rho passes of the box read (`gaussian.extent`), and the
products' y and x passes give the box.
"""

from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

from .. import engine, gaussian, taps
from ..engine import Box, pieces
from ..layouts import Eigenvectors
from . import steps

__all__ = ["GOOD_SLAB", "GOOD_HALO", "lane_planes", "plan", "structure_tensor_eigen"]

# Two lanes share the scratch only when each still gets slabs at least
# GOOD_SLAB planes thick, and GOOD_HALO times the rho radius: a thinner slab
# runs the rho z pass over a window that is mostly halo, which costs more
# than the idle threads of one lane waiting for its steps' last tasks.
GOOD_SLAB = 16
GOOD_HALO = 2


def lane_planes(slab: int, outer: int, inner: int, spare: int) -> int:
    """Scratch planes of a lane with slabs of `slab` planes: the gradients
    over the rho window, their z passes, and `spare` planes per slab plane
    for the slab's six components beyond what the results' own slab holds
    of them."""
    window = slab + 2 * outer
    return 3 * window + 2 * (slab + 2 * inner) + spare * slab


def plan(
    shape: Tuple[int, int, int],
    outer: int,
    inner: int,
    spare: int,
    count: int = 2,
    budget: Optional[int] = None,
) -> Tuple[int, int]:
    """(lanes, slab planes) of `engine.plan` for `count` threads, each lane
    holding `lane_planes`, within its scratch (three quarters of the
    input's float32 size, at least `engine.MIN_SCRATCH`), so that with the
    passes' and the decomposition's own buffers the call holds less than
    one input's size beside its results."""
    outer, inner = min(outer, shape[0]), min(inner, shape[0])
    return engine.plan(
        shape,
        count,
        lane_planes(1, 0, 0, spare),
        lane_planes(0, outer, inner, 0),
        max(GOOD_SLAB, GOOD_HALO * outer),
        budget,
    )


def structure_tensor_eigen(
    source: Any,
    sigmas: Tuple[float, float, float],
    rhos: Tuple[float, float, float],
    modes: Tuple[str, str, str],
    cval: float,
    truncate: float,
    spacing: Optional[Sequence[float]],
    values: np.ndarray,
    vectors: Optional[np.ndarray],
    choice: Eigenvectors,
    count: int,
    planes: Optional[Tuple[int, int]] = None,
    box: Optional[Box] = None,
    budget: Optional[int] = None,
) -> None:
    """Fills `values` (3, planes, rows, columns) and `vectors` (as
    `choice.vectors_shape` lays them out, None for none) with the
    decomposition of the structure tensor of the window `source` (any array
    sliced along z, cast to float32 slab by slab) at its planes `planes` (by
    default all) and `box` (by default the whole planes). The gradients are
    divided by `spacing` (None: voxel units). At most `count` threads;
    `budget`: the bytes of scratch, as `engine.plan` takes them."""
    nz, ny, nx = (int(n) for n in source.shape)
    start, stop = (0, nz) if planes is None else planes
    crop = engine.cropped(box, ny, nx)
    ly, lx = (ny, nx) if crop is None else (crop.ny, crop.nx)
    count = engine.thread_count((stop - start, ly, lx), count)
    skip_s = taps.skipped(sigmas[0])
    inner = taps.radius(sigmas[0], truncate)
    outer = taps.radius(rhos[0], truncate)
    mz = modes[0]
    # The gradients' rows and columns: those the rho passes of the box read;
    # and the box in them.
    gy0, gy1, gx0, gx1 = 0, ny, 0, nx
    if crop is not None:
        gy0, gy1, _ = gaussian.extent(
            crop.y0, crop.y0 + ly, ny, taps.radius(rhos[1], truncate), modes[1]
        )
        gx0, gx1, _ = gaussian.extent(
            crop.x0, crop.x0 + lx, nx, taps.radius(rhos[2], truncate), modes[2]
        )
    grad_box = engine.cropped(Box(gy0, gy1 - gy0, gx0, gx1 - gx0), ny, nx)
    rho_box = (
        None
        if crop is None
        else engine.cropped(Box(crop.y0 - gy0, ly, crop.x0 - gx0, lx), gy1 - gy0, gx1 - gx0)
    )
    gny, gnx = gy1 - gy0, gx1 - gx0
    # The slab's six components are held in the results' own planes of the
    # slab (which the decomposition may overwrite at their addresses): all
    # six with vectors, three without; in a cropped box their rho z passes
    # are made first in planes of the gradients' rows and columns.
    spare = 3 if choice is Eigenvectors.NONE else 0
    lanes, slab = plan((stop - start, ny, nx), outer, inner, spare, count, budget)
    runs = [(start + a, start + b) for a, b in pieces(stop - start, lanes)]

    def window(z0: int, z1: int) -> Tuple[int, int]:
        # The planes the rho z pass reads for z0 to z1, by index (which for
        # "wrap" may lie past a face: the plane modulo nz).
        a, b, _ = gaussian.extent(z0, z1, nz, outer, mz)
        return a, b

    longest = max(
        b - a
        for r0, r1 in runs
        for z0 in range(r0, r1, slab)
        for a, b in [window(z0, min(r1, z0 + slab))]
    )

    def source_planes(v0: int, v1: int) -> Tuple[np.ndarray, int]:
        # The source planes the gradients of planes v0 to v1 read, and where
        # plane v0 lies in them: past a face under "wrap" the gradients are
        # periodic, so planes by index modulo nz, read around the gradient's
        # radius.
        if v0 < 0 or v1 > nz:
            s0, s1 = v0 - inner, v1 + inner
        else:
            s0, s1, _ = gaussian.extent(v0, v1, nz, inner, mz)
        return engine.read_planes(source, s0, s1), v0 - s0

    def components(z0: int, z1: int, spare_planes: np.ndarray) -> List[np.ndarray]:
        # Where the six components of planes z0 to z1 are made: the results'
        # planes, then `spare_planes`.
        p0, p1 = z0 - start, z1 - start
        room = list(values[:, p0:p1])
        if vectors is not None:
            room += list(vectors[0, :, p0:p1] if choice is Eigenvectors.ALL else vectors[:, p0:p1])
        return room + list(spare_planes[:, : z1 - z0])

    def eigen(parts: List[np.ndarray], z0: int, z1: int) -> None:
        # The slab's voxels, each array seen flat, on `count` threads. An
        # output that lies over a component is at its address, as the
        # decomposition allows; the vectors not stored are computed but not
        # written.
        p0, p1 = z0 - start, z1 - start
        stored = (
            None
            if vectors is None
            else vectors[..., p0:p1, :, :].reshape(vectors.shape[:-3] + (-1,))
        )
        steps.decompose(
            [c.reshape(-1) for c in parts], values[:, p0:p1].reshape(3, -1), stored, choice, count
        )

    def lane(work: engine.Lane, first: int) -> None:
        # Each step is one compiled call on `count` threads of its own, the
        # interpreter lock taken once a step.
        r0, r1 = runs[first]
        grads = np.empty((3, longest, gny, gnx), np.float32)
        spare_planes = np.empty((spare, slab, ly, lx), np.float32)
        # The products' rho z passes in a cropped box.
        rho_z = np.empty((6, slab, gny, gnx), np.float32) if rho_box is not None else None
        # The gradients' z passes.
        scratch = np.empty((2 * (slab + 2 * min(inner, nz)), ny, nx), np.float32)
        held = (0, 0)  # the planes, by index, whose gradients grads holds
        for z0 in range(r0, r1, slab):
            z1 = min(r1, z0 + slab)
            a, b = window(z0, z1)
            ha, hb = held
            if ha <= a < hb:
                grads[:, : hb - a] = grads[:, a - ha : hb - ha]
                begin = hb
            else:
                begin = a
            for v0 in range(begin, b, slab):
                if work.stopped():
                    return
                v1 = min(b, v0 + slab)
                src, at = source_planes(v0, v1)
                m = v1 - v0
                if skip_s:
                    z_passes = [src[at : at + m], src[at : at + m]]
                else:
                    # The z passes of orders 0 and 1 of planes v0 to v1 only,
                    # in one call.
                    z_passes = [scratch[:m], scratch[m : 2 * m]]
                    gaussian.gaussian_pass_each(
                        [src, src],
                        sigmas[0],
                        0,
                        [0, 1],
                        z_passes,
                        modes[0],
                        cval,
                        truncate,
                        at,
                        count,
                    )
                # The three gradients' y and x passes.
                target = grads[:, v0 - a : v1 - a]
                steps.gaussian_yx(
                    [z_passes[o[0]] for o in gaussian.GRADIENTS],
                    (sigmas[1], sigmas[2]),
                    [(o[1], o[2]) for o in gaussian.GRADIENTS],
                    list(target),
                    (modes[1], modes[2]),
                    cval,
                    truncate,
                    grad_box,
                    count,
                )
                if spacing is not None:
                    work.run(
                        (steps.scaled, target, gaussian.GRADIENTS, spacing, p0, p1)
                        for p0, p1 in pieces(m, count)
                    )
            held = (a, b)
            parts = components(z0, z1, spare_planes)
            if work.stopped():
                return
            # The rho z passes of the six products, which the passes make as
            # they read the two gradients, then their y and x passes: each
            # one call for all six.
            z_parts = parts if rho_z is None else list(rho_z[:, : z1 - z0])
            gaussian.gaussian_pass_each(
                [grads[i, : b - a] for i, _ in gaussian.PRODUCTS],
                rhos[0],
                0,
                [0] * 6,
                z_parts,
                mz,
                cval,
                truncate,
                z0 - a,
                count,
                [grads[j, : b - a] for _, j in gaussian.PRODUCTS],
            )
            if work.stopped():
                return
            steps.gaussian_yx(
                z_parts,
                (rhos[1], rhos[2]),
                [(0, 0)] * 6,
                parts,
                (modes[1], modes[2]),
                cval,
                truncate,
                rho_box,
                count,
            )
            eigen(parts, z0, z1)

    engine.run_lanes(count, lanes, lane)
