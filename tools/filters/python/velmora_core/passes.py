"""Gaussian passes computed by the compiled correlation with
scipy.ndimage.gaussian_filter1d's weights and operation order, so that they
give the bits of scipy.ndimage.gaussian_filter1d on float32 input and
output: one pass along one axis, or the passes along y and then x of every
plane in one go. The jobs run every pass through here (by way of
`gaussian`), with the taps of `taps`."""

from typing import List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from . import checks, resources, taps, words
from .kernels import correlate1d, correlate_yx

__all__ = ["gaussian_filter1d", "along", "along_each", "gaussian_filter_yx", "yx", "yx_each"]


def gaussian_filter1d(
    input: npt.ArrayLike,
    sigma: float,
    axis: int = -1,
    order: int = 0,
    output: Optional[np.ndarray] = None,
    mode: str = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    *,
    threads: int = 1,
    isa: str = "auto",
) -> np.ndarray:
    """scipy.ndimage.gaussian_filter1d of a 3-D volume as float32, bit for
    bit, into `output` (None, or a float32 array of the volume's shape whose
    rows are dense: a view such as out[:, y0:y1] is written in place; it may
    be the volume itself). A sigma that gaussian_filter skips (not above
    1e-15) copies the volume. `threads` threads share the lines out."""
    f = "gaussian_filter1d"
    data = checks.rows(f, "input", input)
    out = checks.rows_output(f, output, data.shape)
    s = checks.sigma(f, sigma)
    a = checks.axis(f, axis)
    o = checks.integer(f, "order", order, 0, "an integer >= 0")
    border = words.border(f, mode, words.SCIPY_MODES)
    c = checks.cval(f, cval)
    t = checks.truncate(f, truncate)
    along(data, s, a, o, out, border.name, c, t, resources.threads(f, threads), isa)
    return out


def along(
    data: np.ndarray,
    sigma: float,
    axis: int,
    order: int,
    out: np.ndarray,
    mode: str,
    cval: float,
    truncate: float,
    threads: int = 1,
    isa: str = "auto",
    first: int = 0,
    factor: Optional[np.ndarray] = None,
) -> None:
    """gaussian_filter1d on arguments checked already (as a job's entry point
    checks them): `data` and `out` 3-D with dense rows and one shape, axis 0
    to 2, one of scipy's mode words or their aliases (`data` of another
    dtype or layout is converted). The slab jobs' path: it repeats none of the entry point's
    checks, so that the many small passes of a job hold the interpreter lock
    briefly. With `first`, `out` may be shorter along `axis`: it receives the
    whole-line results at positions first to first + out.shape[axis] - 1
    (a slab's own planes, its halo's left uncomputed). With `factor` (float32,
    laid out as `data`, sharing no memory with `out`), the pass is over the
    float32 product data * factor, which is never made whole."""
    along_each(
        [data],
        sigma,
        axis,
        [order],
        [out],
        mode,
        cval,
        truncate,
        threads,
        first,
        None if factor is None else [factor],
        isa,
    )


def along_each(
    datas: Sequence[np.ndarray],
    sigma: float,
    axis: int,
    orders: Sequence[int],
    outs: Sequence[np.ndarray],
    mode: str,
    cval: float,
    truncate: float,
    threads: int = 1,
    first: int = 0,
    factors: Optional[Sequence[np.ndarray]] = None,
    isa: str = "auto",
) -> None:
    """`along` for each datas[k] into outs[k] (with factors[k]), of
    derivative orders[k], all of one shape, in one compiled call: one team
    shares out the lines of them all, so that a step of several small passes
    keeps every thread busy."""
    if taps.skipped(sigma):
        index = [slice(None)] * 3
        for k, (data, out) in enumerate(zip(datas, outs)):
            index[axis] = slice(first, first + out.shape[axis])
            if factors is not None:
                np.multiply(data[tuple(index)], factors[k][tuple(index)], out=out)
            elif out is not data:
                out[...] = data[tuple(index)]
        return
    # Each input as it is, if it can be.
    inputs = [checks.rows("gaussian_filter1d", "input", d) for d in datas]
    border = words.border("gaussian_filter1d", mode, words.SCIPY_MODES)
    apart: List[np.ndarray] = [_apart(o, d) for o, d in zip(outs, inputs)]
    weights = [taps.weights(sigma, order, truncate) for order in orders]
    correlate1d(
        apart,
        weights,
        axis,
        list(outs),
        border,
        cval,
        threads,
        isa,
        first,
        None if factors is None else list(factors),
    )


def gaussian_filter_yx(
    input: npt.ArrayLike,
    sigma_y: float,
    order_y: int,
    sigma_x: float,
    order_x: int,
    output: Optional[np.ndarray] = None,
    mode_y: str = "reflect",
    mode_x: str = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    *,
    threads: int = 1,
    isa: str = "auto",
) -> np.ndarray:
    """gaussian_filter1d along y (axis 1) and then along x (axis 2) on its
    result, bit for bit, each plane in one go (the first pass's rows never
    leave the core's caches); an axis whose sigma gaussian_filter skips is
    left alone. `output` as for gaussian_filter1d."""
    f = "gaussian_filter_yx"
    data = checks.rows(f, "input", input)
    out = checks.rows_output(f, output, data.shape)
    sy, sx = checks.sigma(f, sigma_y), checks.sigma(f, sigma_x)
    oy = checks.integer(f, "order_y", order_y, 0, "an integer >= 0")
    ox = checks.integer(f, "order_x", order_x, 0, "an integer >= 0")
    by = words.border(f, mode_y, words.SCIPY_MODES)
    bx = words.border(f, mode_x, words.SCIPY_MODES)
    c = checks.cval(f, cval)
    t = checks.truncate(f, truncate)
    yx(data, (sy, sx), (oy, ox), out, (by.name, bx.name), c, t, resources.threads(f, threads), isa)
    return out


def yx(
    data: np.ndarray,
    sigmas: Tuple[float, float],
    orders: Tuple[int, int],
    out: np.ndarray,
    modes: Tuple[str, str],
    cval: float,
    truncate: float,
    threads: int = 1,
    isa: str = "auto",
) -> None:
    """gaussian_filter_yx on arguments checked already, as `along` takes
    them (sigmas, orders and modes of y and x)."""
    yx_each([data], sigmas, [orders], [out], modes, cval, truncate, threads, isa)


def yx_each(
    datas: Sequence[np.ndarray],
    sigmas: Tuple[float, float],
    orders: Sequence[Tuple[int, int]],
    outs: Sequence[np.ndarray],
    modes: Tuple[str, str],
    cval: float,
    truncate: float,
    threads: int = 1,
    isa: str = "auto",
) -> None:
    """`yx` for each datas[k] into outs[k], of derivative orders[k] along y
    and x, all of one shape, in one compiled call whose team shares out the
    planes of them all; with a skipped sigma, as the two passes of `along`."""
    sy, sx = sigmas
    if taps.skipped(sy) or taps.skipped(sx):
        for data, (oy, ox), out in zip(datas, orders, outs):
            along(data, sy, 1, oy, out, modes[0], cval, truncate, threads, isa)
            along(out, sx, 2, ox, out, modes[1], cval, truncate, threads, isa)
        return
    inputs = [checks.rows("gaussian_filter_yx", "input", d) for d in datas]
    by = words.border("gaussian_filter_yx", modes[0], words.SCIPY_MODES)
    bx = words.border("gaussian_filter_yx", modes[1], words.SCIPY_MODES)
    correlate_yx(
        [_apart(o, d) for o, d in zip(outs, inputs)],
        [taps.weights(sy, oy, truncate) for oy, _ in orders],
        [taps.weights(sx, ox, truncate) for _, ox in orders],
        list(outs),
        by,
        bx,
        cval,
        threads,
        isa,
    )


def _apart(out: np.ndarray, data: np.ndarray) -> np.ndarray:
    """`data`, or a copy of it where it shares memory with `out` otherwise
    than as `out` itself (which the compiled passes allow)."""
    same = (
        out.__array_interface__["data"][0] == data.__array_interface__["data"][0]
        and out.strides == data.strides
    )
    return data.copy() if not same and np.may_share_memory(out, data) else data
