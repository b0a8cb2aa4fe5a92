"""The Gaussian filter, gradient magnitude and Laplacian of Gaussian, slab by
slab along z on the engine's lanes, as scipy.ndimage computes them for
float32 input and output.

The recipe. A term is scipy.ndimage.gaussian_filter of the volume for one
order per axis: the passes along z, y and x (an axis whose sigma is not above
1e-15 skipped, its order with it), float32 between passes, each in its mode.
With a spacing each term is then brought to physical units. A job is terms
combined in the result, as NumPy's float32 operations combine them there:

- "gaussian": the one term of the given orders, in the modes per axis;
- "gradient_magnitude": the first derivative along z, y and x, the term of
  axis i in mode i along every axis; the first squared into the result, each
  other squared and added to it, then the square root;
- "laplace": the second derivative along z, y and x (modes as for the
  gradient magnitude), the first into the result, each other added to it.

The z pass writes a slab's own planes straight into the result (the first
term) or into one slab of scratch (the others), the y and x passes in place
after it; only a cropped box passes through scratch of whole planes.
"""

import numbers
from typing import Any, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from .. import checks, engine, gaussian, taps, words
from ..engine import Box

__all__ = ["KINDS", "Arguments", "arguments", "terms", "term", "halo", "combined", "smoothing"]

# The jobs, by the name of their combination of terms.
KINDS = ("gaussian", "gradient_magnitude", "laplace")

Triple = Tuple[float, float, float]
Orders = Tuple[int, int, int]
Modes = Tuple[str, str, str]


class Arguments(NamedTuple):
    """A job's checked arguments: scales in voxels, orders, modes and
    truncates (one per axis, each giving that axis's radius), cval and the
    spacing (None: voxel units)."""

    sigmas: Triple
    orders: Orders
    modes: Modes
    cval: float
    truncates: Triple
    spacing: Optional[Triple]


def _orders(function: str, order: Any) -> Orders:
    given = tuple(order) if isinstance(order, (tuple, list, np.ndarray)) else (order,) * 3
    if len(given) != 3:
        raise ValueError(
            f"{function}(): order must be an integer or one per axis (3); got {len(given)} values"
        )
    z, y, x = (checks.integer(function, "order", o, 0, "an integer >= 0") for o in given)
    return z, y, x


def _radii(function: str, radius: Any) -> Optional[Tuple[int, int, int]]:
    if radius is None:
        return None
    given = tuple(radius) if isinstance(radius, (tuple, list, np.ndarray)) else (radius,) * 3
    if len(given) != 3:
        raise ValueError(
            f"{function}(): radius must be None, an integer or one per axis (3); "
            f"got {len(given)} values"
        )
    for r in given:
        if isinstance(r, (bool, np.bool_)) or not isinstance(r, numbers.Integral):
            raise TypeError(f"{function}(): radius must be an integer >= 0; got {r!r}")
    z, y, x = (checks.integer(function, "radius", r, 0, "an integer >= 0") for r in given)
    return z, y, x


def arguments(
    function: str,
    sigma: Any,
    order: Any,
    mode: Any,
    cval: Any,
    truncate: Any,
    radius: Any,
    spacing: Any,
) -> Arguments:
    """The arguments of velmora_ndimage's, velmora_dask's and the command
    line's Gaussian filters through the core's checks: `sigma` (in the
    units of `spacing`) to voxels, `radius` (None, or per axis the samples
    read on each side, as scipy takes it) as a truncate per axis."""
    sigmas = checks.sigmas(function, sigma)
    orders = _orders(function, order)
    modes = words.modes(function, mode)
    c = checks.cval(function, cval)
    t = checks.truncate(function, truncate)
    radii = _radii(function, radius)
    sizes = checks.spacing(function, spacing)
    voxels = gaussian.voxel_sigmas(sigmas, sizes)
    if radii is None:
        truncates = (t, t, t)
    else:
        tz, ty, tx = (gaussian.truncate_of(s, r) for s, r in zip(voxels, radii))
        truncates = (tz, ty, tx)
    return Arguments(voxels, orders, modes, c, truncates, sizes)


def terms(kind: str, orders: Orders, modes: Modes) -> List[Tuple[Orders, Modes]]:
    """The terms of a job: (orders, modes along z, y, x) of each, in the
    order they enter the result."""
    if kind == "gaussian":
        return [(orders, modes)]
    n = 1 if kind == "gradient_magnitude" else 2
    units = ((n, 0, 0), (0, n, 0), (0, 0, n))
    return [(u, (m, m, m)) for u, m in zip(units, modes)]


def term(given: Arguments, orders: Orders, modes: Modes) -> Arguments:
    """The arguments of the "gaussian" job that computes one term."""
    return given._replace(orders=orders, modes=modes)


def halo(sigmas: Triple, truncates: Triple) -> Tuple[int, int, int]:
    """The samples a job reads on each side of a position, per axis."""
    z, y, x = (taps.radius(s, t) for s, t in zip(sigmas, truncates))
    return z, y, x


def _combine(kind: str, first: bool, out: np.ndarray, term: np.ndarray) -> None:
    """A term's planes into the result's, as scipy's float32 operations
    combine them; `first` for the first term, which lies in `out` already."""
    if kind == "gradient_magnitude":
        if first:
            np.multiply(out, out, out=out)
        else:
            np.multiply(term, term, out=term)
            np.add(out, term, out=out)
    elif kind == "laplace" and not first:
        np.add(out, term, out=out)


def _finish(kind: str, out: np.ndarray) -> None:
    if kind == "gradient_magnitude":
        np.sqrt(out, out=out)


def combined(kind: str, *parts: np.ndarray) -> np.ndarray:
    """The result of job `kind` from its terms `parts` (float32, one shape,
    in physical units where the job has a spacing), each computed alone:
    the same bits as the job's."""
    out = np.array(parts[0], np.float32)
    for k, part in enumerate(parts):
        _combine(kind, k == 0, out, np.array(part, np.float32))
    _finish(kind, out)
    return out


def smoothing(
    source: Any,
    kind: str,
    given: Arguments,
    out: np.ndarray,
    count: int,
    planes: Optional[Tuple[int, int]] = None,
    box: Optional[Box] = None,
    budget: Optional[int] = None,
) -> None:
    """Fills `out` (planes, rows, columns) with the job `kind` (one of
    KINDS) of the window `source` (any array sliced along z, cast to
    float32 slab by slab) at its planes `planes` (by default all) and `box`
    (by default the whole planes), on at most `count` threads. `budget`:
    the bytes of scratch, as `engine.plan` takes them."""
    nz, ny, nx = (int(n) for n in source.shape)
    start, stop = (0, nz) if planes is None else planes
    crop = engine.cropped(box, ny, nx)
    ly, lx = (ny, nx) if crop is None else (crop.ny, crop.nx)
    sz, sy, sx = given.sigmas
    tz, ty, tx = given.truncates
    parts = terms(kind, given.orders, given.modes)
    count = engine.thread_count((stop - start, ly, lx), count)
    reach = taps.radius(sz, tz)
    # Terms of one mode per axis, whole planes and one truncate for y and x
    # run together: each pass of every term in one compiled call.
    together = crop is None and ty == tx and all(m == parts[0][1] for _, m in parts)
    spares = len(parts) - 1 if together else min(1, len(parts) - 1)
    # Scratch per lane and plane of its slab: the terms beside the result's,
    # whole planes and the y pass's rows where a box is cropped, and the
    # source's float32 copy (with its halo).
    per_plane = 1 + spares + 2 * (crop is not None)
    if budget is None:
        # The engine's default, but never beyond the float32 size of the
        # planes computed: the scratch stays within one input.
        size = 4 * (stop - start) * ny * nx
        budget = min(size, max(engine.MIN_SCRATCH, 3 * size // 4))
    lanes, slab = engine.plan(
        (stop - start, ny, nx), count, per_plane, 2 * min(reach, nz), budget=budget
    )
    shares = [len(range(k, count, lanes)) for k in range(lanes)]

    def yx(
        data: np.ndarray, orders: Orders, target: np.ndarray, modes: Modes, share: int, rows: Any
    ) -> None:
        if crop is None and ty == tx:
            gaussian.gaussian_yx(
                data, (sy, sx), orders[1:], target, modes[1:], given.cval, ty, share
            )
            return
        y0, x0 = (0, 0) if crop is None else (crop.y0, crop.x0)
        held = target if crop is None else rows[: data.shape[0]]
        gaussian.gaussian_pass(data, sy, 1, orders[1], held, modes[1], given.cval, ty, y0, share)
        gaussian.gaussian_pass(held, sx, 2, orders[2], target, modes[2], given.cval, tx, x0, share)

    def all_terms(work: engine.Lane, share: int, z0: int, z1: int, spare: np.ndarray) -> None:
        result = out[z0 - start : z1 - start]
        targets = [result] + [t[: z1 - z0] for t in spare]
        modes = parts[0][1]
        a, b, _ = gaussian.extent(z0, z1, nz, reach, modes[0])
        src = engine.read_planes(source, a, b)
        z_orders = [o[0] for o, _ in parts]
        gaussian.gaussian_pass_each(
            [src] * len(parts), sz, 0, z_orders, targets, modes[0], given.cval, tz, z0 - a, share
        )
        if work.stopped():
            return
        yx_orders = [(o[1], o[2]) for o, _ in parts]
        gaussian.gaussian_yx_each(
            targets, (sy, sx), yx_orders, targets, (modes[1], modes[2]), given.cval, ty, share
        )
        work.run(
            (_all_into, kind, result[p0:p1], [t[p0:p1] for t in targets], parts, given.spacing)
            for p0, p1 in engine.pieces(z1 - z0, share)
        )

    def lane(work: engine.Lane, first: int) -> None:
        share = shares[first]
        spare = np.empty((spares, slab, ly, lx), np.float32)
        if together:
            for z0 in range(start + first * slab, stop, lanes * slab):
                if work.stopped():
                    return
                all_terms(work, share, z0, min(stop, z0 + slab), spare)
            return
        whole = np.empty((slab, ny, nx), np.float32) if crop is not None else None
        rows = np.empty((slab, ly, nx), np.float32) if crop is not None else None
        for z0 in range(start + first * slab, stop, lanes * slab):
            z1 = min(stop, z0 + slab)
            result = out[z0 - start : z1 - start]
            for k, (orders, modes) in enumerate(parts):
                if work.stopped():
                    return
                a, b, _ = gaussian.extent(z0, z1, nz, reach, modes[0])
                src = engine.read_planes(source, a, b)
                target = result if k == 0 else spare[0, : z1 - z0]
                zs = target if whole is None else whole[: z1 - z0]
                gaussian.gaussian_pass(
                    src, sz, 0, orders[0], zs, modes[0], given.cval, tz, z0 - a, share
                )
                if work.stopped():
                    return
                yx(zs, orders, target, modes, share, rows)
                work.run(
                    (
                        _scaled_into,
                        kind,
                        k == 0,
                        result[p0:p1],
                        target[p0:p1],
                        orders,
                        given.spacing,
                    )
                    for p0, p1 in engine.pieces(z1 - z0, share)
                )
            work.run((_finish, kind, result[p0:p1]) for p0, p1 in engine.pieces(z1 - z0, share))

    engine.run_lanes(count, lanes, lane)


def _scaled_into(
    kind: str,
    first: bool,
    out: np.ndarray,
    term: np.ndarray,
    orders: Sequence[int],
    spacing: Optional[Triple],
) -> None:
    gaussian.physical_scale(term, orders, spacing)
    _combine(kind, first, out, term)


def _all_into(
    kind: str,
    out: np.ndarray,
    targets: Sequence[np.ndarray],
    parts: Sequence[Tuple[Orders, Modes]],
    spacing: Optional[Triple],
) -> None:
    for k, (term_, (orders, _)) in enumerate(zip(targets, parts)):
        _scaled_into(kind, k == 0, out, term_, orders, spacing)
    _finish(kind, out)
