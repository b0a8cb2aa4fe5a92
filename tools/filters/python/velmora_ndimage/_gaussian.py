"""The Gaussian family: scipy.ndimage's gaussian_filter,
gaussian_gradient_magnitude and gaussian_laplace, slab by slab on every
core."""

from __future__ import annotations

from typing import Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

from velmora_core import checks, docstrings, resources
from velmora_core.operations import smoothing

from ._inputs import Float32Array, job_source

__all__ = ["gaussian_filter", "gaussian_gradient_magnitude", "gaussian_laplace"]


def _gaussian(
    given: smoothing.Arguments,
    input: npt.ArrayLike,
    output: Optional[np.ndarray],
    count: int,
) -> Float32Array:
    """The Gaussian filter of `given`'s arguments run on `input` on
    `count` threads."""
    function = given.function
    source = job_source(function, "input", input)
    shape = tuple(int(n) for n in source.shape)
    size = int(source.size)
    if output is None or not isinstance(output, np.ndarray):
        resources.require_memory(function, smoothing.needs(size))
    out = checks.output(function, output, shape)
    if size:
        smoothing.smoothed(given, checks.apart(out, source), out, count)
    return out


@docstrings.filled
def gaussian_filter(
    input: npt.ArrayLike,
    sigma: Union[float, Sequence[float]],
    order: Union[int, Sequence[int]] = 0,
    output: Optional[np.ndarray] = None,
    mode: Union[str, Sequence[str]] = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    *,
    radius: Union[None, int, Sequence[int]] = None,
    spacing: Union[None, float, Sequence[float]] = None,
    threads: Optional[int] = None,
) -> Float32Array:
    """Gaussian filter of a 3-D volume, or its derivatives.

    scipy.ndimage.gaussian_filter: one pass of the 1-D Gaussian (or its
    derivative) per axis, z then y then x, float32 between passes; an axis
    whose sigma is not above 1e-15 is left alone, whatever its order.

    Parameters
    ----------
    input : array_like
        The 3-D volume.
    sigma : float or sequence of float
        The Gaussian's standard deviation, one or one per axis (z, y, x),
        each >= 0.
    order : int or sequence of int, optional
        The derivative's order along each axis (0, default: smoothing).
    {gaussian_parameters}

    {gaussian_returns}


    See Also
    --------
    gaussian_gradient_magnitude, gaussian_laplace : Compound filters of its derivatives.
    hessian_eigen : The eigenvalues of its second derivatives.
    scipy.ndimage.gaussian_filter : The same result on one thread.

    {gaussian_notes}

    Examples
    --------
    >>> import numpy as np
    >>> import velmora_ndimage as vn
    >>> from scipy import ndimage
    >>> volume = np.random.default_rng(0).random((16, 20, 24), dtype=np.float32)
    >>> smooth = vn.gaussian_filter(volume, 1.5)
    >>> np.array_equal(smooth, ndimage.gaussian_filter(volume, 1.5, output=np.float32))
    True
    >>> dz = vn.gaussian_filter(volume, 2.0, order=(1, 0, 0), spacing=(4.0, 1.0, 1.0))  # per unit length
    """
    count = resources.threads("gaussian_filter", threads)
    given = smoothing.Arguments.of(
        "gaussian_filter", "gaussian", sigma, order, mode, cval, truncate, radius, spacing
    )
    return _gaussian(given, input, output, count)


@docstrings.filled
def gaussian_gradient_magnitude(
    input: npt.ArrayLike,
    sigma: Union[float, Sequence[float]],
    output: Optional[np.ndarray] = None,
    mode: Union[str, Sequence[str]] = "reflect",
    cval: float = 0.0,
    *,
    truncate: float = 4.0,
    radius: Union[None, int, Sequence[int]] = None,
    spacing: Union[None, float, Sequence[float]] = None,
    threads: Optional[int] = None,
) -> Float32Array:
    """Magnitude of the Gaussian gradient of a 3-D volume.

    scipy.ndimage.gaussian_gradient_magnitude: with g_i the
    `gaussian_filter` of first order along axis i (in mode i along every
    axis, as scipy runs it), ``sqrt((g_z**2 + g_y**2) + g_x**2)``, each
    operation in float32.

    Parameters
    ----------
    input : array_like
        The 3-D volume.
    sigma : float or sequence of float
        The Gaussian's standard deviation, one or one per axis (z, y, x).
    {gaussian_parameters}

    {gaussian_returns}


    See Also
    --------
    gaussian_filter : The Gaussian and its derivatives.
    gaussian_laplace : The Laplacian of Gaussian.
    scipy.ndimage.gaussian_gradient_magnitude : The same result on one thread.

    {gaussian_notes}

    Examples
    --------
    >>> import numpy as np
    >>> import velmora_ndimage as vn
    >>> from scipy import ndimage
    >>> volume = np.random.default_rng(0).random((16, 20, 24), dtype=np.float32)
    >>> edges = vn.gaussian_gradient_magnitude(volume, 1.0)
    >>> np.array_equal(edges, ndimage.gaussian_gradient_magnitude(volume, 1.0, output=np.float32))
    True
    """
    count = resources.threads("gaussian_gradient_magnitude", threads)
    given = smoothing.Arguments.of(
        "gaussian_gradient_magnitude",
        "gradient_magnitude",
        sigma,
        0,
        mode,
        cval,
        truncate,
        radius,
        spacing,
    )
    return _gaussian(given, input, output, count)


@docstrings.filled
def gaussian_laplace(
    input: npt.ArrayLike,
    sigma: Union[float, Sequence[float]],
    output: Optional[np.ndarray] = None,
    mode: Union[str, Sequence[str]] = "reflect",
    cval: float = 0.0,
    *,
    truncate: float = 4.0,
    radius: Union[None, int, Sequence[int]] = None,
    spacing: Union[None, float, Sequence[float]] = None,
    threads: Optional[int] = None,
) -> Float32Array:
    """Laplacian of Gaussian of a 3-D volume.

    scipy.ndimage.gaussian_laplace: with d_i the `gaussian_filter` of second
    order along axis i (in mode i along every axis, as scipy runs it),
    ``(d_z + d_y) + d_x``, each addition in float32. No ``sigma**2`` scaling.

    Parameters
    ----------
    input : array_like
        The 3-D volume.
    sigma : float or sequence of float
        The Gaussian's standard deviation, one or one per axis (z, y, x).
    {gaussian_parameters}

    {gaussian_returns}


    See Also
    --------
    gaussian_filter : The Gaussian and its derivatives.
    gaussian_gradient_magnitude : The gradient's magnitude.
    scipy.ndimage.gaussian_laplace : The same result on one thread.

    {gaussian_notes}

    Examples
    --------
    >>> import numpy as np
    >>> import velmora_ndimage as vn
    >>> from scipy import ndimage
    >>> volume = np.random.default_rng(0).random((16, 20, 24), dtype=np.float32)
    >>> blobs = vn.gaussian_laplace(volume, 2.0)
    >>> np.array_equal(blobs, ndimage.gaussian_laplace(volume, 2.0, output=np.float32))
    True
    """
    count = resources.threads("gaussian_laplace", threads)
    given = smoothing.Arguments.of(
        "gaussian_laplace", "laplace", sigma, 0, mode, cval, truncate, radius, spacing
    )
    return _gaussian(given, input, output, count)
