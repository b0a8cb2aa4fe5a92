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
not once a task. Each lane streams its own run of planes on `_slabs`' lanes.
"""

from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

from . import gaussian, kernels, slabs
from .layouts import matrix_entries
from .kernels import Border, border_indices
from .slabs import pieces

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


def plan(shape: Tuple[int, int, int], outer: int, inner: int, spare: int,
         count: int = 2) -> Tuple[int, int]:
    """(lanes, slab planes) within a scratch of three quarters of the
    input's float32 size (at least `slabs.MIN_SCRATCH`), as the other slab
    jobs, so that with the passes' and the decomposition's own buffers the
    call holds less than one input's size beside its results; for `count`
    threads (one lane for one)."""
    nz, ny, nx = shape
    plane = max(1, ny * nx * 4)
    budget = max(slabs.MIN_SCRATCH, 3 * nz * plane // 4) // plane
    outer, inner = min(outer, nz), min(inner, nz)

    def thickest(lanes: int) -> int:
        slab = 1
        while (slab < -(-nz // lanes)
               and lanes * lane_planes(slab + 1, outer, inner, spare) <= budget):
            slab += 1
        return slab

    lanes = slabs.lane_count(nz) if count > 1 else 1
    if lanes > 1 and thickest(lanes) < min(max(GOOD_SLAB, GOOD_HALO * outer), -(-nz // lanes)):
        lanes = 1
    return lanes, thickest(lanes)


def structure_tensor_eigen(source: Any, sigmas: Tuple[float, float, float],
                           rhos: Tuple[float, float, float], modes: Tuple[str, str, str],
                           cval: float, truncate: float,
                           spacing: Optional[Sequence[float]], values: np.ndarray,
                           vectors: Optional[np.ndarray], which: Optional[int],
                           count: int) -> None:
    """Fills `values` (3, *shape) and `vectors` with the decomposition of the
    structure tensor of the 3-D `source` (any array NumPy reads, cast to
    float32 slab by slab): vectors (3, 3, *shape) when `which` is None, else
    (3, *shape) holding only eigenvector `which` (0 the largest eigenvalue's,
    2 the smallest's); None for values only. The gradients are divided by
    `spacing` (None: voxel units). At most `count` threads."""
    nz, ny, nx = (int(n) for n in source.shape)
    count = slabs.thread_count((nz, ny, nx), count)
    skip_s = [gaussian.skipped(s) for s in sigmas]
    inner = gaussian.radius(sigmas[0], truncate)
    outer = gaussian.radius(rhos[0], truncate)
    mz = modes[0]
    # The slab's six components are held in the results' own planes of the
    # slab (which the decomposition may overwrite at their addresses): all
    # six with vectors, three without.
    spare = 3 if vectors is None else 0
    lanes, slab = plan((nz, ny, nx), outer, inner, spare, count)
    runs = pieces(nz, lanes)

    def window(z0: int, z1: int) -> Tuple[int, int]:
        # The planes the rho z pass reads for z0 to z1, by index (which for
        # "wrap" may lie past a face: the plane modulo nz).
        a, b, _ = gaussian.extent(z0, z1, nz, outer, mz)
        return a, b

    longest = max(b - a for r0, r1 in runs for z0 in range(r0, r1, slab)
                  for a, b in [window(z0, min(r1, z0 + slab))])

    def source_planes(v0: int, v1: int) -> Tuple[np.ndarray, int]:
        # The source planes the gradients of planes v0 to v1 read, and where
        # plane v0 lies in them.
        if v0 < 0 or v1 > nz:
            # Past a face under "wrap": the gradients are periodic, so
            # planes by index modulo nz, read around the gradient's radius.
            idx = border_indices(v0 - inner, v1 + inner, nz, Border.wrap)
            return np.asarray(source[idx], dtype=np.float32), inner
        s0, s1, wrapped = gaussian.extent(v0, v1, nz, inner, mz)
        if wrapped:
            src = np.asarray(source[border_indices(s0, s1, nz, Border.wrap)], dtype=np.float32)
        else:
            src = np.ascontiguousarray(source[s0:s1], dtype=np.float32)
        return src, v0 - s0

    def scaled(grads: np.ndarray, p0: int, p1: int) -> None:
        for g, orders in enumerate(gaussian.GRADIENTS):
            gaussian.physical_scale(grads[g, p0:p1], orders, spacing)

    def components(z0: int, z1: int, spare_planes: np.ndarray) -> List[np.ndarray]:
        # Where the six components of planes z0 to z1 are made: the results'
        # planes, then `spare_planes`.
        room = list(values[:, z0:z1])
        if vectors is not None:
            room += list(vectors[0, :, z0:z1] if which is None else vectors[:, z0:z1])
        return room + list(spare_planes[:, :z1 - z0])

    def eigen(parts: List[np.ndarray], z0: int, z1: int) -> None:
        # The slab's voxels, each array seen flat, on `count` threads. An
        # output that lies over a component is at its address, as the
        # decomposition allows.
        flat = [c.reshape(-1) for c in parts]
        vals = list(values[:, z0:z1].reshape(3, -1))
        if vectors is None:
            kernels.symmetric_eigen(matrix_entries(flat), vals, [], count)
        elif which is None:
            vecs = list(vectors[:, :, z0:z1].reshape(9, -1))
            kernels.symmetric_eigen(matrix_entries(flat), vals, vecs, count)
        else:
            # The vectors not asked for are computed but not stored.
            wanted = list(vectors[:, z0:z1].reshape(3, -1))
            block: List[Optional[np.ndarray]] = []
            for k in range(3):
                block += wanted if k == which else [None] * 3
            kernels.symmetric_eigen(matrix_entries(flat), vals, block, count)

    def lane(work: slabs.Lane, first: int) -> None:
        # Each step is one compiled call on `count` threads of its own, the
        # interpreter lock taken once a step.
        r0, r1 = runs[first]
        grads = np.empty((3, longest, ny, nx), np.float32)
        spare_planes = np.empty((spare, slab, ny, nx), np.float32)
        # The gradients' z passes.
        scratch = np.empty((2 * (slab + 2 * min(inner, nz)), ny, nx), np.float32)
        held = (0, 0)  # the planes, by index, whose gradients grads holds
        for z0 in range(r0, r1, slab):
            z1 = min(r1, z0 + slab)
            a, b = window(z0, z1)
            ha, hb = held
            if ha <= a < hb:
                grads[:, :hb - a] = grads[:, a - ha:hb - ha]
                start = hb
            else:
                start = a
            for v0 in range(start, b, slab):
                if work.stopped():
                    return
                v1 = min(b, v0 + slab)
                src, at = source_planes(v0, v1)
                m = v1 - v0
                if skip_s[0]:
                    z_passes = [src[at:at + m], src[at:at + m]]
                else:
                    # The z passes of orders 0 and 1 of planes v0 to v1 only,
                    # in one call.
                    z_passes = [scratch[:m], scratch[m:2 * m]]
                    gaussian.gaussian_pass_each([src, src], sigmas[0], 0, [0, 1], z_passes,
                                                 modes[0], cval, truncate, at, count)
                # The three gradients' y and x passes in one call.
                target = grads[:, v0 - a:v1 - a]
                gaussian.gaussian_yx_each([z_passes[o[0]] for o in gaussian.GRADIENTS],
                                           (sigmas[1], sigmas[2]),
                                           [(o[1], o[2]) for o in gaussian.GRADIENTS],
                                           list(target), (modes[1], modes[2]), cval, truncate,
                                           count)
                if spacing is not None:
                    work.run((scaled, target, p0, p1) for p0, p1 in pieces(m, count))
            held = (a, b)
            parts = components(z0, z1, spare_planes)
            if work.stopped():
                return
            # The rho z passes of the six products, which the passes make as
            # they read the two gradients, then their y and x passes: each
            # one call for all six.
            gaussian.gaussian_pass_each([grads[i, :b - a] for i, _ in gaussian.PRODUCTS],
                                         rhos[0], 0, [0] * 6, parts, mz, cval, truncate, z0 - a,
                                         count,
                                         [grads[j, :b - a] for _, j in gaussian.PRODUCTS])
            if work.stopped():
                return
            gaussian.gaussian_yx_each(parts, (rhos[1], rhos[2]), [(0, 0)] * 6, parts,
                                       (modes[1], modes[2]), cval, truncate, count)
            eigen(parts, z0, z1)

    slabs.run_lanes(count, lanes, lane)
