"""The rank filters: scipy.ndimage's order statistics under its names and
parameters, with masks and NaN omitted."""

from __future__ import annotations

from typing import Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

from velmora_core import checks, docstrings, resources
from velmora_core.operations import moving
from velmora_core.operations import rank as declared

from ._inputs import Float32Array

__all__ = ["median_filter", "percentile_filter", "rank_filter", "minimum_filter", "maximum_filter"]


def _ranked(
    given: declared.Arguments,
    volume: npt.ArrayLike,
    output: Optional[np.ndarray],
    mask: Optional[npt.ArrayLike],
    threads: Optional[int],
) -> Float32Array:
    """The rank filter of `given`'s arguments run on `volume`."""
    function = given.function
    count = resources.threads(function, threads)
    if output is None and isinstance(volume, np.ndarray):
        masked = mask is not None or given.omit
        resources.require_memory(function, moving.needs(function, "input", volume, masked))
    vol = checks.float32(function, "input", volume)
    checks.shape3d(function, "input", vol)
    inside = checks.mask(function, mask, vol.shape)
    if given.omit:
        inside = checks.omitting_nan(vol, inside)
    out = checks.output(function, output, vol.shape)
    declared.ranked(given, vol, out, count, inside)
    return out


@docstrings.filled
def median_filter(
    input: npt.ArrayLike,
    size: Optional[Union[int, Sequence[int]]] = None,
    footprint: Optional[npt.ArrayLike] = None,
    output: Optional[np.ndarray] = None,
    mode: str = "reflect",
    cval: float = 0.0,
    origin: Union[int, Sequence[int]] = 0,
    *,
    mask: Optional[npt.ArrayLike] = None,
    nan_policy: str = "propagate",
    threads: Optional[int] = None,
) -> Float32Array:
    """The median of each voxel's window: the sample of rank c // 2 of its c.

    scipy.ndimage's function of the same name and parameters, on every core,
    with `mask` and `nan_policy` beside.

    Parameters
    ----------
    input : array_like
        The 3-D volume.
    {rank_parameters}

    {rank_returns}


    See Also
    --------
    percentile_filter, rank_filter, minimum_filter, maximum_filter : The other order statistics.
    scipy.ndimage.median_filter : The same result on one thread.

    {rank_notes}

    Examples
    --------
    >>> import numpy as np
    >>> import velmora_ndimage as vn
    >>> from scipy import ndimage
    >>> volume = np.random.default_rng(0).random((16, 20, 24), dtype=np.float32)
    >>> result = vn.median_filter(volume, size=3)
    >>> np.array_equal(result, ndimage.median_filter(volume, size=3))
    True
    """
    given = declared.Arguments.of(
        "median_filter", "median", None, size, footprint, mode, cval, origin, nan_policy
    )
    return _ranked(given, input, output, mask, threads)


@docstrings.filled
def percentile_filter(
    input: npt.ArrayLike,
    percentile: float,
    size: Optional[Union[int, Sequence[int]]] = None,
    footprint: Optional[npt.ArrayLike] = None,
    output: Optional[np.ndarray] = None,
    mode: str = "reflect",
    cval: float = 0.0,
    origin: Union[int, Sequence[int]] = 0,
    *,
    mask: Optional[npt.ArrayLike] = None,
    nan_policy: str = "propagate",
    threads: Optional[int] = None,
) -> Float32Array:
    """The sample at a percentile of each voxel's window.

    scipy.ndimage's function of the same name and parameters, on every core,
    with `mask` and `nan_policy` beside.

    Parameters
    ----------
    input : array_like
        The 3-D volume.
    percentile : float
        In [-100, 100]; a negative percentile p means p + 100. Among c
        samples, the rank ``int(c * p / 100)``, ``c - 1`` at 100.
    {rank_parameters}

    {rank_returns}


    See Also
    --------
    median_filter, rank_filter : Other order statistics.
    scipy.ndimage.percentile_filter : The same result on one thread.

    {rank_notes}

    Examples
    --------
    >>> import numpy as np
    >>> import velmora_ndimage as vn
    >>> from scipy import ndimage
    >>> volume = np.random.default_rng(0).random((16, 20, 24), dtype=np.float32)
    >>> result = vn.percentile_filter(volume, 90, footprint=vn.ball(1) != 0)
    >>> np.array_equal(result, ndimage.percentile_filter(volume, 90, footprint=vn.ball(1) != 0))
    True
    """
    given = declared.Arguments.of(
        "percentile_filter",
        "percentile",
        percentile,
        size,
        footprint,
        mode,
        cval,
        origin,
        nan_policy,
    )
    return _ranked(given, input, output, mask, threads)


@docstrings.filled
def rank_filter(
    input: npt.ArrayLike,
    rank: int,
    size: Optional[Union[int, Sequence[int]]] = None,
    footprint: Optional[npt.ArrayLike] = None,
    output: Optional[np.ndarray] = None,
    mode: str = "reflect",
    cval: float = 0.0,
    origin: Union[int, Sequence[int]] = 0,
    *,
    mask: Optional[npt.ArrayLike] = None,
    nan_policy: str = "propagate",
    threads: Optional[int] = None,
) -> Float32Array:
    """The sample of a given rank of each voxel's window.

    scipy.ndimage's function of the same name and parameters, on every core,
    with `mask` and `nan_policy` beside.

    Parameters
    ----------
    input : array_like
        The 3-D volume.
    rank : int
        In [-c, c) for a footprint of c cells; a negative rank counts from
        the largest (-1: the largest).
    {rank_parameters}

    {rank_returns}


    See Also
    --------
    median_filter, percentile_filter : Order statistics by name and by percentile.
    scipy.ndimage.rank_filter : The same result on one thread.

    {rank_notes}

    Examples
    --------
    >>> import numpy as np
    >>> import velmora_ndimage as vn
    >>> from scipy import ndimage
    >>> volume = np.random.default_rng(0).random((16, 20, 24), dtype=np.float32)
    >>> result = vn.rank_filter(volume, -2, size=(1, 3, 5))
    >>> np.array_equal(result, ndimage.rank_filter(volume, -2, size=(1, 3, 5)))
    True
    """
    given = declared.Arguments.of(
        "rank_filter", "rank", rank, size, footprint, mode, cval, origin, nan_policy
    )
    return _ranked(given, input, output, mask, threads)


@docstrings.filled
def minimum_filter(
    input: npt.ArrayLike,
    size: Optional[Union[int, Sequence[int]]] = None,
    footprint: Optional[npt.ArrayLike] = None,
    output: Optional[np.ndarray] = None,
    mode: str = "reflect",
    cval: float = 0.0,
    origin: Union[int, Sequence[int]] = 0,
    *,
    mask: Optional[npt.ArrayLike] = None,
    nan_policy: str = "propagate",
    threads: Optional[int] = None,
) -> Float32Array:
    """The smallest sample of each voxel's window.

    scipy.ndimage's function of the same name and parameters, on every core,
    with `mask` and `nan_policy` beside.

    Parameters
    ----------
    input : array_like
        The 3-D volume.
    {rank_parameters}

    {rank_returns}


    See Also
    --------
    maximum_filter : The largest sample.
    rank_filter : Any order statistic.
    scipy.ndimage.minimum_filter : The same result on one thread.

    {rank_notes}

    Examples
    --------
    >>> import numpy as np
    >>> import velmora_ndimage as vn
    >>> from scipy import ndimage
    >>> volume = np.random.default_rng(0).random((16, 20, 24), dtype=np.float32)
    >>> result = vn.minimum_filter(volume, size=(3, 1, 7), mode="constant", cval=0.5)
    >>> np.array_equal(result, ndimage.minimum_filter(volume, size=(3, 1, 7), mode="constant", cval=0.5))
    True
    """
    given = declared.Arguments.of(
        "minimum_filter", "minimum", None, size, footprint, mode, cval, origin, nan_policy
    )
    return _ranked(given, input, output, mask, threads)


@docstrings.filled
def maximum_filter(
    input: npt.ArrayLike,
    size: Optional[Union[int, Sequence[int]]] = None,
    footprint: Optional[npt.ArrayLike] = None,
    output: Optional[np.ndarray] = None,
    mode: str = "reflect",
    cval: float = 0.0,
    origin: Union[int, Sequence[int]] = 0,
    *,
    mask: Optional[npt.ArrayLike] = None,
    nan_policy: str = "propagate",
    threads: Optional[int] = None,
) -> Float32Array:
    """The largest sample of each voxel's window.

    scipy.ndimage's function of the same name and parameters, on every core,
    with `mask` and `nan_policy` beside.

    Parameters
    ----------
    input : array_like
        The 3-D volume.
    {rank_parameters}

    {rank_returns}


    See Also
    --------
    minimum_filter : The smallest sample.
    rank_filter : Any order statistic.
    scipy.ndimage.maximum_filter : The same result on one thread.

    {rank_notes}

    Examples
    --------
    >>> import numpy as np
    >>> import velmora_ndimage as vn
    >>> from scipy import ndimage
    >>> volume = np.random.default_rng(0).random((16, 20, 24), dtype=np.float32)
    >>> result = vn.maximum_filter(volume, footprint=vn.ball(2) != 0, mode="wrap")
    >>> np.array_equal(result, ndimage.maximum_filter(volume, footprint=vn.ball(2) != 0, mode="wrap"))
    True
    """
    given = declared.Arguments.of(
        "maximum_filter", "maximum", None, size, footprint, mode, cval, origin, nan_policy
    )
    return _ranked(given, input, output, mask, threads)
