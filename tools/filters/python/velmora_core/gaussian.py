"""The Gaussian passes of the Hessian as scipy.ndimage.gaussian_filter runs
them: one pass per axis, z then y then x, float32 between passes; an axis
whose sigma is not above 1e-15 is skipped; a pass reads `radius` samples on
each side. The jobs (`velmora_core.jobs`), velmora_dask's windows and the
command line's chunk planning all take these rules from here.
"""

import math
from typing import Any, List, Optional, Sequence, Tuple

from . import passes
from .taps import radius, skipped

__all__ = [
    "ORDERS",
    "GRADIENTS",
    "PRODUCTS",
    "truncate_of",
    "radii",
    "extent",
    "nested_extent",
    "nested_window_bound",
    "window_bound",
    "gaussian_pass",
    "gaussian_yx",
    "gaussian_pass_each",
    "gaussian_yx_each",
    "zero_sum_steps",
    "zero_sum_radius",
    "zero_sum_pass",
    "zero_sum_yx",
    "voxel_sigmas",
    "physical_divisor",
    "physical_scale",
]

# The Hessian's components (zz, zy, zx, yy, yx, xx) as Gaussian derivative
# orders along (z, y, x).
ORDERS = ((2, 0, 0), (1, 1, 0), (1, 0, 1), (0, 2, 0), (0, 1, 1), (0, 0, 2))

# The structure tensor's gradient components (z, y, x) as derivative orders,
# and its six components (zz, zy, zx, yy, yx, xx) as products of two of them.
GRADIENTS = ((1, 0, 0), (0, 1, 0), (0, 0, 1))
PRODUCTS = ((0, 0), (0, 1), (0, 2), (1, 1), (1, 2), (2, 2))


def truncate_of(sigma: float, radius_: int) -> float:
    """A truncate for which `radius` of `sigma` is `radius_` (scipy's
    `radius=` argument): the weights depend on truncate through the radius
    alone, so passes with it are those of that radius."""
    if skipped(sigma):
        return 0.0
    return (radius_ + 0.25) / sigma


def radii(sigmas: Sequence[float], truncate: float) -> Tuple[int, ...]:
    return tuple(radius(s, truncate) for s in sigmas)


def extent(c0: int, c1: int, n: int, radius: int, mode: str) -> Tuple[int, int, bool]:
    """(a, b, wrapped): the samples a to b along an axis of n from which the
    passes of `radius`, in scipy.ndimage's `mode`, give positions c0 to c1
    their whole-axis values. Clipped at the faces, where the mode extends
    the axis as it does the whole; for "wrap", unless that is the whole
    axis, c0 - radius to c1 + radius taken modulo n (wrapped true), since
    the samples beyond a face come from the other face."""
    a, b = max(0, c0 - radius), min(n, c1 + radius)
    if mode == "wrap" and (a, b) != (c0 - radius, c1 + radius) and (a, b) != (0, n):
        return c0 - radius, c1 + radius, True
    return a, b, False


def nested_extent(
    c0: int, c1: int, n: int, outer: int, inner: int, mode: str
) -> Tuple[int, int, bool]:
    """(s0, s1, wrapped) for passes of radius `inner` whose results,
    multiplied, go through passes of radius `outer` (the structure tensor):
    the samples s0 to s1 (taken modulo n when wrapped) give the inner
    results their whole-axis values at the positions (as `extent` gives
    them for `outer`) from which the outer passes give positions c0 to c1
    theirs. At a face the outer passes extend the inner results by the
    mode, not the samples: where the outer extent wraps, so do the
    samples. Within the window of samples s0 to s1, `extent` of c0 - s0 to
    c1 - s0 for `outer` gives those positions again."""
    a, b, wrapped = extent(c0, c1, n, outer, mode)
    if wrapped:
        return a - inner, b + inner, True
    return extent(a, b, n, inner, mode)


def nested_window_bound(c: int, n: int, outer: int, inner: int, mode: str) -> int:
    """The most samples `nested_extent` gives a chunk of c positions."""
    if mode == "wrap":
        return c + 2 * (outer + inner)
    return min(n, c + 2 * (outer + inner))


def window_bound(c: int, n: int, radius: int, mode: str) -> int:
    """The most samples a chunk of c positions of an axis of n reads for
    passes of `radius` in `mode` (as `extent` gives them): at most the axis,
    except for "wrap" with a radius below the axis's length."""
    if mode == "wrap" and radius < n:
        return c + 2 * radius
    return min(n, c + 2 * radius)


def gaussian_pass(
    data: Any,
    sigma: float,
    axis: int,
    order: int,
    out: Any,
    mode: str,
    cval: float,
    truncate: float,
    first: int = 0,
    threads: int = 1,
    factor: Any = None,
) -> None:
    """One pass of the Gaussian (or its derivative of `order`) along `axis`
    of float32 `data` into float32 `out`, as scipy.ndimage.gaussian_filter1d
    computes it (the compiled pass of `passes` gives its bits); every job's
    passes go through here. With `first`, `out` holds the results at
    positions first to first + out.shape[axis] - 1 along `axis` only. With
    `threads`, the compiled pass shares the lines out among that many
    threads of its own: one call, whose interpreter lock is taken once, for
    a whole step of a job. With `factor`, the pass is over the float32
    product data * factor (as NumPy multiplies them), made sample by sample
    as the pass reads it."""
    passes.along(
        data, sigma, axis, order, out, mode, cval, truncate, threads, first=first, factor=factor
    )


def gaussian_yx(
    data: Any,
    sigmas: Tuple[float, float],
    orders: Tuple[int, int],
    out: Any,
    modes: Tuple[str, str],
    cval: float,
    truncate: float,
    threads: int = 1,
) -> None:
    """The passes along y and then x (of `sigmas`, `orders` and `modes` for
    those axes) of float32 `data` into float32 `out`, as gaussian_pass along
    y into `out` and then along x in place computes them, a skipped axis
    left alone; in one go over each plane (planes shared out among
    `threads`, as for gaussian_pass)."""
    passes.yx(data, sigmas, orders, out, modes, cval, truncate, threads)


def gaussian_pass_each(
    datas: Sequence[Any],
    sigma: float,
    axis: int,
    orders: Sequence[int],
    outs: Sequence[Any],
    mode: str,
    cval: float,
    truncate: float,
    first: int = 0,
    threads: int = 1,
    factors: Optional[Sequence[Any]] = None,
) -> None:
    """`gaussian_pass` of each datas[k] into outs[k] (with factors[k]), of
    derivative orders[k], all of one shape, in one compiled call on
    `threads` threads."""
    passes.along_each(
        datas, sigma, axis, orders, outs, mode, cval, truncate, threads, first, factors
    )


def gaussian_yx_each(
    datas: Sequence[Any],
    sigmas: Tuple[float, float],
    orders: Sequence[Tuple[int, int]],
    outs: Sequence[Any],
    modes: Tuple[str, str],
    cval: float,
    truncate: float,
    threads: int = 1,
) -> None:
    """`gaussian_yx` of each datas[k] into outs[k], of derivative orders[k]
    along y and x, all of one shape, in one compiled call on `threads`
    threads."""
    passes.yx_each(datas, sigmas, orders, outs, modes, cval, truncate, threads)


def zero_sum_steps(sigma: float, order: int) -> List[Tuple[float, int]]:
    """The passes (sigma, order) that `zero_sum_pass` runs one after the
    other along an axis for a derivative of `order`: the pass itself for
    orders 0 and 1; for order 2 two order-1 passes at sigma / sqrt(2), since
    the Gaussian's second derivative at variance s**2 is the convolution of
    two first derivatives at variance s**2 / 2."""
    if order == 2:
        half = sigma / math.sqrt(2.0)
        return [(half, 1), (half, 1)]
    return [(sigma, order)]


def zero_sum_radius(sigma: float, truncate: float) -> int:
    """Samples the passes of `zero_sum_pass` read on each side along an
    axis of scale `sigma`, whatever their order: an order 0 or 1 pass reads
    radius(sigma), an order 2 the sum of its two passes' radii."""
    return max(
        radius(sigma, truncate), sum(radius(s, truncate) for s, _ in zero_sum_steps(sigma, 2))
    )


def zero_sum_pass(
    data: Any,
    sigma: float,
    axis: int,
    order: int,
    out: Any,
    mode: str,
    cval: float,
    truncate: float,
    first: int = 0,
    threads: int = 1,
) -> None:
    """A pass of the Hessian whose second-derivative kernels sum to zero:
    orders 0 and 1 as `gaussian_pass`; order 2 as the two order-1 passes of
    `zero_sum_steps`. The first-derivative kernel is antisymmetric and each output pairs
    (x[i + j] - x[i - j]) * w[j], so a constant gives exactly 0. Every axis
    is passed, however small sigma. `first` as for `gaussian_pass`: `out`
    receives positions first to first + out.shape[axis] - 1; for order 2
    the first pass then covers only what the second reads, when that lies
    inside `data` (else the whole axis, so that the mode extends the first
    pass's result at a face as it extends the whole). `threads` as for
    `gaussian_pass`."""
    steps = zero_sum_steps(sigma, order)
    if len(steps) == 1:
        gaussian_pass(data, sigma, axis, order, out, mode, cval, truncate, first, threads)
        return
    (half, _), _ = steps
    n, m = data.shape[axis], out.shape[axis]
    reach = radius(half, truncate)
    c, d = first - reach, first + m + reach
    if c < 0 or d > n:
        c, d = 0, n
    if (c, d, m) == (0, n, n):
        gaussian_pass(data, half, axis, 1, out, mode, cval, truncate, threads=threads)
        gaussian_pass(out, half, axis, 1, out, mode, cval, truncate, threads=threads)
        return
    import numpy as np

    shape = list(out.shape)
    shape[axis] = d - c
    between = np.empty(shape, np.float32)
    gaussian_pass(data, half, axis, 1, between, mode, cval, truncate, c, threads)
    gaussian_pass(between, half, axis, 1, out, mode, cval, truncate, first - c, threads)


def zero_sum_yx(
    data: Any,
    sigmas: Tuple[float, float],
    orders: Tuple[int, int],
    out: Any,
    modes: Tuple[str, str],
    cval: float,
    truncate: float,
    threads: int = 1,
) -> None:
    """The y and then x passes of `zero_sum_pass` (of `sigmas`, `orders` and
    `modes` for those axes) of `data` into `out` (one shape), run two by
    two: the last y pass and the first x pass of every plane in one go
    (`gaussian_yx`, the same bits as the two one after the other), on
    `threads` threads."""
    ys = zero_sum_steps(sigmas[0], orders[0])
    xs = zero_sum_steps(sigmas[1], orders[1])
    for s, o in ys[:-1]:
        gaussian_pass(data, s, 1, o, out, modes[0], cval, truncate, threads=threads)
        data = out
    (y_sigma, y_order), (x_sigma, x_order) = ys[-1], xs[0]
    gaussian_yx(data, (y_sigma, x_sigma), (y_order, x_order), out, modes, cval, truncate, threads)
    for s, o in xs[1:]:
        gaussian_pass(out, s, 2, o, out, modes[1], cval, truncate, threads=threads)


def voxel_sigmas(
    sigmas: Sequence[float], spacing: Optional[Sequence[float]]
) -> Tuple[float, float, float]:
    """Scales in voxels along (z, y, x) of scales given in the units of
    `spacing` (the physical size of a voxel per axis; None: already voxels):
    sigma / spacing, in float64."""
    if spacing is None:
        return sigmas[0], sigmas[1], sigmas[2]
    return sigmas[0] / spacing[0], sigmas[1] / spacing[1], sigmas[2] / spacing[2]


def physical_divisor(orders: Sequence[int], spacing: Sequence[float]) -> float:
    """What a derivative of `orders` along (z, y, x) in voxel units is
    divided by to be in physical units: the product of spacing**order, in
    float64, multiplied in z, y, x order."""
    d = 1.0
    for s, o in zip(spacing, orders):
        for _ in range(o):
            d = d * s
    return d


def physical_scale(
    component: Any, orders: Sequence[int], spacing: Optional[Sequence[float]]
) -> None:
    """Brings the float32 derivative `component` (of `orders`, in voxel
    units) to physical units in place: float32(float64(c) / d) with d from
    `physical_divisor`, one division and one rounding per voxel. Nothing
    changes without `spacing` or when d is 1."""
    if spacing is None:
        return
    d = physical_divisor(orders, spacing)
    if d != 1.0:
        import numpy as np

        np.divide(component, d, out=component, casting="same_kind", dtype=np.float64)
