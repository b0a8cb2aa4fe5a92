"""average and variance: the weighted moving filters under a structuring
element, with masks and NaN omitted."""

from __future__ import annotations

from typing import Optional

import numpy as np
import numpy.typing as npt

from velmora_core import checks, docstrings, resources
from velmora_core.operations import moving

from ._inputs import Float32Array

__all__ = ["average", "variance"]


def _moving(
    given: moving.Arguments,
    volume: npt.ArrayLike,
    element: npt.ArrayLike,
    output: Optional[np.ndarray],
    threads: Optional[int],
    mask: Optional[npt.ArrayLike],
) -> Float32Array:
    """The moving filter of `given`'s arguments run on `volume`."""
    function = given.function
    count = resources.threads(function, threads)
    if output is None and isinstance(volume, np.ndarray):
        masked = mask is not None or given.omit
        resources.require_memory(function, moving.needs(function, "volume", volume, masked))
    vol = checks.float32(function, "volume", volume)
    checks.shape3d(function, "volume", vol)
    el = checks.element(function, element)
    inside = checks.mask(function, mask, vol.shape)
    if given.omit:
        inside = checks.omitting_nan(vol, inside)
    out = checks.output(function, output, vol.shape)
    moving.filtered(given, vol, el, out, count, inside)
    return out


@docstrings.filled
def average(
    volume: npt.ArrayLike,
    element: npt.ArrayLike,
    *,
    mask: Optional[npt.ArrayLike] = None,
    nan_policy: str = "propagate",
    mode: str = "reflect",
    cval: float = 0.0,
    output: Optional[np.ndarray] = None,
    threads: Optional[int] = None,
) -> Float32Array:
    """Weighted moving average of `volume` under the structuring element
    `element`: at each voxel, ``sum(w * x) / W`` over the window, W the sum of
    the weights, each sum taken in the element's C order.

    Parameters
    ----------
    volume : array_like
        The 3-D volume (z, y, x), converted to float32 (complex and object
        arrays are refused; integers that float32 rounds are warned of).
    element : array_like
        The weights, 3-D with odd extents, applied without mirroring; all
        finite, with a float32 sum that is finite and not 0.
    {mask}
    {nan_policy}
    {moving_mode}
    {moving_cval}
    {output}
    {threads}

    Returns
    -------
    ndarray of float32
        The average, of the volume's shape (`output` where given).

    Raises
    ------
    TypeError
        For an argument of the wrong type: a complex or object volume, a
        mode that is not a word, an output that is not float32.
    ValueError
        For a value out of range: a volume that is not 3-D, an element with
        even extents or weights that cannot give a finite mean, a mask that
        is not 0 and 1, an unknown mode.
    MemoryError
        Where the result and the copies it needs cannot fit.


    See Also
    --------
    variance : The weighted moving variance.
    ball, box : Ready-made elements.
    scipy.ndimage.correlate : The weighted sum, which the average divides by the weights' sum.

    Notes
    -----
    With `mask`, only the cells of a window that are in count: where a
    whole window is in, the result is that of the call without a mask;
    samples that are out never influence any result, NaN and Inf included;
    a window with no cell in (W = 0) gives NaN. Under "interior" the
    border band holds `cval` with a mask as without one.

    Examples
    --------
    >>> import numpy as np
    >>> import velmora_ndimage as vn
    >>> from scipy import ndimage
    >>> volume = np.random.default_rng(0).random((16, 20, 24), dtype=np.float32)
    >>> mean = vn.average(volume, vn.ball(2), mode="nearest")
    >>> reference = ndimage.correlate(volume, vn.ball(2), mode="nearest") / vn.ball(2).sum()
    >>> bool(np.abs(mean - reference).max() < 1e-6)
    True
    >>> tissue = vn.average(volume, vn.box(3), mask=volume > 0.5)  # samples in the mask only
    >>> bool(np.nanmin(tissue) > 0.5)  # NaN where a window has none
    True
    """
    given = moving.Arguments.of("average", mode, cval, nan_policy)
    return _moving(given, volume, element, output, threads, mask)


@docstrings.filled
def variance(
    volume: npt.ArrayLike,
    element: npt.ArrayLike,
    *,
    mask: Optional[npt.ArrayLike] = None,
    nan_policy: str = "propagate",
    mode: str = "reflect",
    cval: float = 0.0,
    output: Optional[np.ndarray] = None,
    threads: Optional[int] = None,
) -> Float32Array:
    """Weighted moving variance of `volume` under `element`: at each voxel,
    with p the weighted samples and W the sum of the weights,
    ``(sum(p * p) - sum(p)**2 / W) / W``.

    Parameters
    ----------
    volume : array_like
        The 3-D volume (z, y, x), converted to float32 as for `average`.
    element : array_like
        The weights, as for `average`.
    {mask}
    {nan_policy}
    {moving_mode}
    {moving_cval}
    {output}
    {threads}

    Returns
    -------
    ndarray of float32
        The variance, of the volume's shape (`output` where given).

    Raises
    ------
    TypeError, ValueError, MemoryError
        As for `average`.


    See Also
    --------
    average : The weighted moving average.
    ball, box : Ready-made elements.

    Notes
    -----
    With `mask` (or nan_policy="omit"), p and W run over the cells of the
    window that are in only, as for `average` (NaN where none is).

    Examples
    --------
    >>> import numpy as np
    >>> import velmora_ndimage as vn
    >>> volume = np.zeros((5, 5, 5), np.float32)
    >>> volume[2, 2, 2] = 27.0
    >>> spread = vn.variance(volume, vn.box(3))
    >>> float(spread[2, 2, 2])  # (27**2 / 27 - 1**2)
    26.0
    >>> float(vn.variance(np.ones((4, 4, 4), np.float32), vn.ball(1)).max())
    0.0
    """
    given = moving.Arguments.of("variance", mode, cval, nan_policy)
    return _moving(given, volume, element, output, threads, mask)
