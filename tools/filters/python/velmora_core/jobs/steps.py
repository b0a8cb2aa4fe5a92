"""The steps the Gaussian jobs share, on the planes of a window: the y and
x passes into a box of its rows and columns, the physical scaling of
derivatives, and the decomposition of six components into the stored
eigenvectors.

The y and x passes of a box: with the whole planes (box None), the batched
compiled call over every plane (`gaussian.gaussian_yx_each`,
`gaussian.zero_sum_yx`); with a cropped box, the single passes along y
from the box's first row and then along x from its first column
(`gaussian.gaussian_pass`, `gaussian.zero_sum_pass` with `first`), each of
which gives whole-line values at those positions. Both give the same bits.
"""

from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

from .. import gaussian, kernels
from ..engine import Box
from ..layouts import Eigenvectors, matrix_entries

__all__ = ["gaussian_yx", "zero_sum_yx", "scaled", "decompose"]


def _rows(data: np.ndarray, box: Box) -> np.ndarray:
    """Scratch for the y pass of `data`'s planes: the box's rows, every column."""
    return np.empty((data.shape[0], box.ny, data.shape[2]), np.float32)


def gaussian_yx(
    datas: Sequence[np.ndarray],
    sigmas: Tuple[float, float],
    orders: Sequence[Tuple[int, int]],
    outs: Sequence[np.ndarray],
    modes: Tuple[str, str],
    cval: float,
    truncate: float,
    box: Optional[Box],
    threads: int,
) -> None:
    """The Gaussian passes along y and then x (of derivative orders[k]) of
    each datas[k], whole planes of a window, into outs[k], the box (None:
    the whole planes, where outs[k] may be datas[k]), on `threads` threads."""
    if box is None:
        gaussian.gaussian_yx_each(datas, sigmas, orders, outs, modes, cval, truncate, threads)
        return
    for data, (oy, ox), out in zip(datas, orders, outs):
        rows = _rows(data, box)
        gaussian.gaussian_pass(
            data, sigmas[0], 1, oy, rows, modes[0], cval, truncate, box.y0, threads
        )
        gaussian.gaussian_pass(
            rows, sigmas[1], 2, ox, out, modes[1], cval, truncate, box.x0, threads
        )


def zero_sum_yx(
    data: np.ndarray,
    sigmas: Tuple[float, float],
    orders: Tuple[int, int],
    out: np.ndarray,
    modes: Tuple[str, str],
    cval: float,
    truncate: float,
    box: Optional[Box],
    threads: int,
) -> None:
    """The zero-sum Hessian's passes along y and then x of `data`, whole
    planes of a window, into `out`, the box (None: the whole planes), on
    `threads` threads."""
    if box is None:
        gaussian.zero_sum_yx(data, sigmas, orders, out, modes, cval, truncate, threads)
        return
    rows = _rows(data, box)
    gaussian.zero_sum_pass(
        data, sigmas[0], 1, orders[0], rows, modes[0], cval, truncate, box.y0, threads
    )
    gaussian.zero_sum_pass(
        rows, sigmas[1], 2, orders[1], out, modes[1], cval, truncate, box.x0, threads
    )


def scaled(
    parts: Sequence[np.ndarray],
    orders: Sequence[Sequence[int]],
    spacing: Optional[Sequence[float]],
    p0: int,
    p1: int,
) -> None:
    """Planes p0 to p1 of each derivative parts[c] (of orders[c] along z, y,
    x) brought to physical units in place (`gaussian.physical_scale`)."""
    for part, o in zip(parts, orders):
        gaussian.physical_scale(part[p0:p1], o, spacing)


def decompose(
    parts: Sequence[np.ndarray],
    values: np.ndarray,
    vectors: Any,
    choice: Eigenvectors,
    threads: int,
) -> None:
    """The decomposition of the six components `parts` (zz, zy, zx, yy, yx,
    xx; dense, one shape) into `values` (their first axis) and the stored
    eigenvectors `vectors` (as `choice.vectors_shape` lays them out, any
    further axes matching the parts; None for none), on `threads` threads.
    An output may lie over a component at exactly its address."""
    outs: List[Any] = choice.outputs(vectors)
    kernels.symmetric_eigen(matrix_entries(list(parts)), list(values), outs, threads)
