"""Vesselness across scales slab by slab along z, on the engine's lanes:
for each slab and its halo (the largest scale's), every scale in turn: the
passes of the zero-sum Hessian, its eigen-decomposition and measure, kept
where it beats the scales before. The per-scale Hessians and eigenvalues
are never whole volumes. A measure with volume-wide constants gets them
from a first pass over the same slabs (`maxima`), and then either runs the
slabs' passes again for the response (two passes: scratch bounded by the
slabs), or, where it has kept every scale's eigenvalues (and the axis, when
asked for) from the first pass (`Kept`, `keeps`), computes the response
from them (`respond`: one set of passes, at `kept_bytes` more memory). Both
give the same bits: the kept eigenvalues are the decomposition the second
pass computes, the constants come from the same first pass, and the
response at each voxel runs through the scales in the same order.

The recipe of the zero-sum Hessian at voxel scales (sz, sy, sx): each
component is the passes of `gaussian.zero_sum_pass` along z, then y, then
x (float32 between passes) of the orders in `gaussian.ORDERS`, then brought
to physical units (`steps.scaled`). Its three z passes (orders 2, 0, 1)
start the six components.
"""

import threading
import time
from typing import Any, Callable, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from .. import engine, gaussian, measures, resources
from ..engine import Box, pieces
from ..layouts import Eigenvectors
from . import steps

__all__ = [
    "Z_ORDERS",
    "STARTS",
    "PIECE",
    "Scale",
    "ordered",
    "halos",
    "each_slab",
    "Kept",
    "kept_bytes",
    "keeps",
    "vesselness",
    "maxima",
    "respond",
]

# The orders of the z passes, and which of them each component starts from.
Z_ORDERS = (2, 0, 1)
STARTS = tuple(Z_ORDERS.index(o[0]) for o in gaussian.ORDERS)

# Voxels per task of the decomposition and measure: tasks long enough that
# the interpreter's share of each (the lock held while it starts the
# compiled calls) stays small beside them (1 << 13 scaled 2x on 16 threads,
# 1 << 17 about 4x more).
PIECE = 1 << 17


class Scale(NamedTuple):
    sigma: float  # in the units of spacing
    voxels: Tuple[float, float, float]  # sigma / spacing along z, y, x
    place: int  # its index in the caller's list


def ordered(sigmas: Sequence[float], spacing: Optional[Tuple[float, float, float]]) -> List[Scale]:
    """The scales as they are computed: by increasing sigma, equal ones in
    the caller's order, so that no output depends on the list's order."""
    return [
        Scale(s, gaussian.voxel_sigmas((s, s, s), spacing), i)
        for i, s in sorted(enumerate(sigmas), key=lambda p: (p[1], p[0]))
    ]


def halos(scales: Sequence[Scale], truncate: float) -> Tuple[int, int, int]:
    """The samples the passes of every scale read on each side, per axis."""
    r = [max(gaussian.zero_sum_radius(s.voxels[a], truncate) for s in scales) for a in range(3)]
    return r[0], r[1], r[2]


def _viewed(source: Any) -> bool:
    """Whether the slabs' windows are views of `source` (no copy)."""
    if isinstance(source, engine.HeldPlanes):
        return True
    return (
        isinstance(source, np.ndarray)
        and source.dtype == np.dtype(np.float32)
        and source.dtype.isnative
        and source.flags.c_contiguous
    )


class Kept(NamedTuple):
    """What the first pass keeps for the response, over the results'
    voxels seen flat (a window's planes and box): values[k] (3, n) the
    eigenvalues of the k-th scale computed, axes[k] (3, n) their unit
    eigenvector of smallest magnitude (as `kernels.vessel_keep` picks it),
    or None when the direction is not asked for."""

    values: np.ndarray  # (scales, 3, n) float32
    axes: Optional[np.ndarray]  # (scales, 3, n) float32

    @classmethod
    def empty(cls, scales: int, voxels: int, direction: bool) -> "Kept":
        return cls(
            np.empty((scales, 3, voxels), np.float32),
            np.empty((scales, 3, voxels), np.float32) if direction else None,
        )


def kept_bytes(scales: int, voxels: int, direction: bool) -> int:
    """Bytes of `Kept` for `scales` scales over `voxels` voxels."""
    return scales * voxels * (24 if direction else 12)


def keeps(
    measure: measures.Measure, scales: int, voxels: int, direction: bool, passes: Any
) -> bool:
    """Whether a call keeps the first pass's eigenvalues for the response:
    for a measure with volume-wide constants, with `passes` 1, or "auto"
    where they are `resources.spare`. (A measure without constants takes
    one set of passes whatever `passes` says.)"""
    if not measures.first_pass(measure) or passes == 2:
        return False
    return passes == 1 or resources.spare(kept_bytes(scales, voxels, direction))


Work = Callable[
    [int, Scale, List[np.ndarray], Optional[np.ndarray], Optional[np.ndarray], int, int, int, int],
    None,
]


def each_slab(
    source: Any,
    scales: Sequence[Scale],
    modes: Tuple[str, str, str],
    cval: float,
    truncate: float,
    spacing: Optional[Tuple[float, float, float]],
    count: int,
    values: bool,
    vectors: bool,
    work: Work,
    planes: Optional[Tuple[int, int]] = None,
    box: Optional[Box] = None,
    budget: Optional[int] = None,
    into: Optional[Callable[[int, int, int], np.ndarray]] = None,
) -> None:
    """Runs work(k, scale, parts, values, vectors, z0, z1, v0, v1) for every
    slab z0 to z1 (of the window `source`'s planes `planes`, by default all;
    of its `box`, by default the whole planes), scale (the k-th computed)
    and range v0 to v1 of the slab's voxels (seen flat): `parts` the six
    components of the range, `values` (3, n) and `vectors` (3, 3, n) their
    decomposition (None when not asked for). `budget`: the bytes of
    scratch, as `engine.plan` takes them. `into(k, z0, z1)`: where scale
    k's eigenvalues of the slab z0 to z1 go, (3, n) with contiguous rows
    (by default scratch of the lane)."""
    nz, ny, nx = (int(n) for n in source.shape)
    start, stop = (0, nz) if planes is None else planes
    crop = engine.cropped(box, ny, nx)
    ly, lx = (ny, nx) if crop is None else (crop.ny, crop.nx)
    count = engine.thread_count((stop - start, ly, lx), count)
    halo = min(halos(scales, truncate)[0], nz)
    yx_modes = (modes[1], modes[2])
    choice = Eigenvectors.of(vectors)
    # Scratch per lane, for slabs of s planes: the first half of an order-2
    # z pass (at most s + 2 * halo planes), the window read unless it is a
    # view of a float32 volume, the three z passes kept for the slab (their
    # planes then hold the eigenvalues), the six components (and the
    # vectors). One lane where two would make slabs thinner than the halo,
    # where most of each z pass would be thrown away.
    windows = 1 if _viewed(source) else 2
    lanes, slab = engine.plan(
        (stop - start, ny, nx),
        count,
        3 + 6 + windows + (9 if vectors else 0),
        2 * windows * halo,
        halo,
        budget,
    )

    # Bands of at least 1 << 18 voxels a plane; threads for each component's
    # y and x passes.
    bands = max(1, min(8, ny * nx >> 18))
    share = max(1, -(-count // 6))

    def range_task(
        k: int,
        scale: Scale,
        parts: np.ndarray,
        vals: Optional[np.ndarray],
        vecs: Optional[np.ndarray],
        z0: int,
        z1: int,
        v0: int,
        v1: int,
    ) -> None:
        flat = [p.reshape(-1)[v0:v1] for p in parts]
        val = None if vals is None else vals[:, v0:v1]
        vec = None if vecs is None else vecs[:, :, v0:v1]
        work(k, scale, flat, val, vec, z0, z1, v0, v1)

    def lane(run: engine.Lane, first: int) -> None:
        z_kept = np.empty((3, slab, ny, nx), np.float32)
        parts = np.empty((6, slab, ly, lx), np.float32)
        vecs = np.empty((3, 3, slab * ly * lx), np.float32) if vectors else None
        for z0 in range(start + first * slab, stop, lanes * slab):
            z1 = min(stop, z0 + slab)
            kept = z_kept[:, : z1 - z0]
            target = parts[:, : z1 - z0]
            n = (z1 - z0) * ly * lx
            # The eigenvalues go where the z passes were, once they are used.
            scratch = z_kept.reshape(3, -1)[:, :n] if values else None
            for k, scale in enumerate(scales):
                vals = scratch if scratch is None or into is None else into(k, z0, z1)
                if run.stopped():
                    return
                sz, sy, sx = scale.voxels
                # Each scale reads only the planes its own passes reach.
                a, b, _ = gaussian.extent(
                    z0, z1, nz, gaussian.zero_sum_radius(sz, truncate), modes[0]
                )
                src = engine.read_planes(source, a, b)
                # Each pass and the decomposition compiled calls on all the
                # threads: the z passes band by band (an order-2 pass holds
                # its first half over the band's slab and halo), the y and x
                # passes component by component, or side by side, each on a
                # share of the threads, when the slab has fewer planes than
                # threads; the measure in pieces on the pool.
                for i, order in enumerate(Z_ORDERS):
                    for y0, y1 in pieces(ny, bands):
                        gaussian.zero_sum_pass(
                            src[:, y0:y1],
                            sz,
                            0,
                            order,
                            kept[i][:, y0:y1],
                            modes[0],
                            cval,
                            truncate,
                            z0 - a,
                            count,
                        )
                del src
                yx = [
                    (
                        steps.zero_sum_yx,
                        kept[STARTS[c]],
                        (sy, sx),
                        (o[1], o[2]),
                        target[c],
                        yx_modes,
                        cval,
                        truncate,
                        crop,
                    )
                    for c, o in enumerate(gaussian.ORDERS)
                ]
                if z1 - z0 >= count:
                    for task in yx:
                        task[0](*task[1:], count)
                else:
                    run.run(task + (share,) for task in yx)
                if spacing is not None:
                    run.run(
                        (steps.scaled, target, gaussian.ORDERS, spacing, p0, p1)
                        for p0, p1 in pieces(z1 - z0, count)
                    )
                if vals is not None:
                    steps.decompose(
                        [t.reshape(-1) for t in target],
                        vals,
                        None if vecs is None else vecs[:, :, :n],
                        choice,
                        count,
                    )
                run.run(
                    (range_task, k, scale, target, vals, vecs, z0, z1, v0, v1)
                    for v0, v1 in pieces(n, max(2 * count, -(-n // PIECE)))
                )

    engine.run_lanes(count, lanes, lane)


def vesselness(
    source: Any,
    scales: Sequence[Scale],
    modes: Tuple[str, str, str],
    cval: float,
    truncate: float,
    spacing: Optional[Tuple[float, float, float]],
    measure: measures.Measure,
    response: np.ndarray,
    index: Optional[np.ndarray],
    direction: Optional[np.ndarray],
    count: int,
    const: Optional[measures.Constants] = None,
    planes: Optional[Tuple[int, int]] = None,
    box: Optional[Box] = None,
    budget: Optional[int] = None,
    keep: bool = False,
) -> float:
    """Fills `response` (float32, zeros), `index` (uint8, zeros, or None)
    and `direction` ((3, ...) float32, zeros, or None), which hold the
    window `source`'s planes `planes` (by default all) and `box` (by
    default the whole planes), with the measure's maximum over `scales` (as
    `ordered` gives them). The measure's constants are `const`, or when
    None from a first pass over the same planes and box, which with `keep`
    keeps the eigenvalues for the response (`keeps` says when). Returns
    the seconds of the first pass (0 without one)."""
    first = 0.0
    if const is None:
        const = measures.given_constants(measure)
        if measures.first_pass(measure):
            start = time.perf_counter()
            kept = Kept.empty(len(scales), response.size, direction is not None) if keep else None
            const = measures.constants(
                measure,
                maxima(
                    source,
                    scales,
                    modes,
                    cval,
                    truncate,
                    spacing,
                    measure,
                    count,
                    planes,
                    box,
                    budget,
                    kept,
                ),
            )
            first = time.perf_counter() - start
            if kept is not None:
                respond(scales, measure, const, kept, response, index, direction, count)
                return first
    origin = 0 if planes is None else planes[0]

    def work(
        k: int,
        scale: Scale,
        parts: List[np.ndarray],
        vals: Optional[np.ndarray],
        vecs: Optional[np.ndarray],
        z0: int,
        z1: int,
        v0: int,
        v1: int,
    ) -> None:
        assert vals is not None and const is not None
        z0, z1 = z0 - origin, z1 - origin
        best = response[z0:z1].reshape(-1)[v0:v1]
        at = None if index is None else index[z0:z1].reshape(-1)[v0:v1]
        towards = None if direction is None else direction[:, z0:z1].reshape(3, -1)[:, v0:v1]
        measures.keep_best(
            measure, const, k, scale.sigma**2, scale.place, vals, vecs, best, at, towards
        )

    each_slab(
        source,
        scales,
        modes,
        cval,
        truncate,
        spacing,
        count,
        True,
        direction is not None,
        work,
        planes,
        box,
        budget,
    )
    return first


def maxima(
    source: Any,
    scales: Sequence[Scale],
    modes: Tuple[str, str, str],
    cval: float,
    truncate: float,
    spacing: Optional[Tuple[float, float, float]],
    measure: measures.Measure,
    count: int,
    planes: Optional[Tuple[int, int]] = None,
    box: Optional[Box] = None,
    budget: Optional[int] = None,
    kept: Optional[Kept] = None,
) -> List[List[float]]:
    """The first pass over the window `source`'s planes `planes` (by
    default all) and `box` (by default the whole planes): for each
    scale, the maxima of its pieces, from which `measures.constants` gives the
    measure's volume-wide constants. With `kept`, it fills it too."""
    found: List[List[float]] = [[] for _ in scales]
    lock = threading.Lock()
    nz, ny, nx = (int(n) for n in source.shape)
    crop = engine.cropped(box, ny, nx)
    plane = ny * nx if crop is None else crop.ny * crop.nx
    origin = 0 if planes is None else planes[0]

    def work(
        k: int,
        scale: Scale,
        parts: List[np.ndarray],
        vals: Optional[np.ndarray],
        vecs: Optional[np.ndarray],
        z0: int,
        z1: int,
        v0: int,
        v1: int,
    ) -> None:
        m = measures.piece_maxima(measure, scale.sigma**2, parts, vals)
        with lock:
            found[k].append(m)
        if kept is not None and kept.axes is not None:
            assert vals is not None and vecs is not None
            at = (z0 - origin) * plane
            _axis(vals, vecs, kept.axes[k][:, at + v0 : at + v1])

    def into(k: int, z0: int, z1: int) -> np.ndarray:
        # The decomposition writes the kept eigenvalues in place.
        assert kept is not None
        at = (z0 - origin) * plane
        out: np.ndarray = kept.values[k][:, at : at + (z1 - z0) * plane]
        return out

    each_slab(
        source,
        scales,
        modes,
        cval,
        truncate,
        spacing,
        count,
        measures.needs_values(measure) or kept is not None,
        kept is not None and kept.axes is not None,
        work,
        planes,
        box,
        budget,
        None if kept is None else into,
    )
    return found


# A response that wins at every voxel (`_axis`): sato's is NaN or >= 0.
_EVERY_VOXEL = measures.Measure("sato", True, 1.0, 1.0, 1.0, 1.0)


def _axis(values: np.ndarray, vectors: np.ndarray, axis: np.ndarray) -> None:
    """`axis` (3, n): the unit eigenvector that `kernels.vessel_keep`
    stores for the eigenvalues `values` (3, n) and vectors (3, 3, n), by
    its own pick, over a best of -inf that every voxel beats."""
    best = np.full(values.shape[1], -np.inf, np.float32)
    const = measures.given_constants(_EVERY_VOXEL)
    measures.keep_best(_EVERY_VOXEL, const, 0, 1.0, 0, values, vectors, best, None, axis)


def respond(
    scales: Sequence[Scale],
    measure: measures.Measure,
    const: measures.Constants,
    kept: Kept,
    response: np.ndarray,
    index: Optional[np.ndarray],
    direction: Optional[np.ndarray],
    count: int,
) -> None:
    """Fills `response`, `index` and `direction` (as `vesselness` takes
    them) with the measure's maximum over `scales` from the eigenvalues
    (and axes) `kept` by the first pass, in pieces on `count` threads."""
    n = int(response.size)
    best = response.reshape(-1)
    at = None if index is None else index.reshape(-1)
    towards = None if direction is None else direction.reshape(3, -1)

    def piece(v0: int, v1: int) -> None:
        for k, scale in enumerate(scales):
            axes = None
            if kept.axes is not None:
                # The stored axis, whichever eigenvalue vessel_keep picks.
                axes = np.broadcast_to(kept.axes[k][None, :, v0:v1], (3, 3, v1 - v0))
            measures.keep_best(
                measure,
                const,
                k,
                scale.sigma**2,
                scale.place,
                kept.values[k][:, v0:v1],
                axes,
                best[v0:v1],
                None if at is None else at[v0:v1],
                None if towards is None else towards[:, v0:v1],
            )

    nz, ny, nx = (int(d) for d in response.shape)
    count = engine.thread_count((nz, ny, nx), count)
    tasks = [(piece, v0, v1) for v0, v1 in pieces(n, max(2 * count, -(-n // PIECE)))]
    engine.run_lanes(count, 1, lambda run, _: run.run(tasks))
