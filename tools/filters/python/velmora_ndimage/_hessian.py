"""symmetric_eigen and hessian_eigen: the eigen-decomposition of given
components, and of the Hessian from Gaussian derivatives slab by slab."""

from __future__ import annotations

from typing import Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from velmora_core import checks, docstrings, layouts, resources
from velmora_core.jobs import steps
from velmora_core.operations import hessian

from ._inputs import Float32Array, job_source

__all__ = ["symmetric_eigen", "hessian_eigen"]


@docstrings.filled
def symmetric_eigen(
    zz: npt.ArrayLike,
    zy: npt.ArrayLike,
    zx: npt.ArrayLike,
    yy: npt.ArrayLike,
    yx: npt.ArrayLike,
    xx: npt.ArrayLike,
    *,
    eigenvectors: bool = True,
    threads: Optional[int] = None,
) -> Tuple[Float32Array, Optional[Float32Array]]:
    """Eigen-decomposition of the symmetric 3x3 matrix
    [[zz, zy, zx], [zy, yy, yx], [zx, yx, xx]] at every voxel.

    Parameters
    ----------
    zz, zy, zx, yy, yx, xx : array_like
        The six components, 3-D arrays of one shape, converted to float32.
    {eigenvectors}
    {threads}

    Returns
    -------
    {eigen_returns}

    See Also
    --------
    hessian_eigen : The eigen-decomposition of the Hessian of a volume.
    structure_tensor_eigen : The eigen-decomposition of the structure tensor.

    Examples
    --------
    >>> import numpy as np
    >>> import velmora_ndimage as vn
    >>> shape = (2, 2, 2)
    >>> zz, yy, xx = (np.full(shape, v, np.float32) for v in (1.0, 3.0, 2.0))
    >>> zy = zx = yx = np.zeros(shape, np.float32)
    >>> values, vectors = vn.symmetric_eigen(zz, zy, zx, yy, yx, xx)
    >>> values[:, 0, 0, 0]
    array([3., 2., 1.], dtype=float32)
    >>> np.abs(vectors[0, :, 0, 0, 0])  # the y axis
    array([0., 1., 0.], dtype=float32)
    """
    function = "symmetric_eigen"
    count = resources.threads(function, threads)
    given = hessian.Components.of(function, eigenvectors)
    parts = (zz, zy, zx, yy, yx, xx)
    if isinstance(zz, np.ndarray):
        resources.require_memory(function, hessian.component_needs(given, parts))
    with checks.OneLossWarning(function):
        arrays = [
            checks.float32(function, name, part) for name, part in zip(layouts.COMPONENTS, parts)
        ]
    for name, array in zip(layouts.COMPONENTS, arrays):
        checks.shape3d(function, name, array)
        if array.shape != arrays[0].shape:
            raise ValueError(
                f"symmetric_eigen(): every component must have the shape of zz "
                f"{arrays[0].shape}; got {name} of shape {array.shape}"
            )
    values, vectors = hessian.eigen_outputs(arrays[0].shape, given.choice)
    steps.decompose(arrays, values, vectors, given.choice, count)
    return values, vectors


@docstrings.filled
def hessian_eigen(
    volume: npt.ArrayLike,
    sigma: Union[float, Sequence[float]],
    *,
    mode: Union[str, Sequence[str]] = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    eigenvectors: bool = True,
    spacing: Union[None, float, Sequence[float]] = None,
    threads: Optional[int] = None,
) -> Tuple[Float32Array, Optional[Float32Array]]:
    """Eigen-decomposition of the Hessian of `volume` at scale `sigma`.

    The Hessian's components are scipy.ndimage.gaussian_filter(volume as
    float32, sigma, order=o, mode=mode, cval=cval, truncate=truncate,
    output=float32) for the orders (2,0,0), (1,1,0), (1,0,1), (0,2,0),
    (0,1,1), (0,0,2) (zz, zy, zx, yy, yx, xx; no ``sigma**2`` scaling), and the
    result equals `symmetric_eigen` of them bit for bit. They are computed
    slab by slab along z, so beside the results only a bounded scratch is
    held.

    Parameters
    ----------
    volume : array_like
        The 3-D volume (z, y, x), converted to float32 as for `average`.
    sigma : float or sequence of float
        The Gaussian's standard deviation, one number or (z, y, x), each
        finite and >= 0 (0: no smoothing along that axis).
    {mode}
    {cval}
    {truncate}
    {eigenvectors}
    {spacing}
    {threads}

    Returns
    -------
    {eigen_returns}


    See Also
    --------
    symmetric_eigen : The decomposition of given components.
    vesselness : Measures of tubes from these eigenvalues, across scales.
    gaussian_filter : The Gaussian derivatives the Hessian is made of.

    Notes
    -----
    With `spacing`, the passes run at sigma / spacing voxels per axis
    (float64) and each component of orders (o_z, o_y, o_x) c becomes
    ``float32(float64(c) / d)``, ``d = spacing_z**o_z * spacing_y**o_y * spacing_x**o_x``
    in float64, so that values and vectors are those of the
    physical-space Hessian.

    Examples
    --------
    >>> import numpy as np
    >>> import velmora_ndimage as vn
    >>> z, y, x = np.mgrid[:24, :24, :24] - 12.0
    >>> blob = np.exp(-(z**2 + y**2 + x**2) / 18).astype(np.float32)  # a bright blob
    >>> values, vectors = vn.hessian_eigen(blob, sigma=2.0)
    >>> bool((values[:, 12, 12, 12] < 0).all())  # curved down along every axis
    True
    >>> values.shape, vectors.shape
    ((3, 24, 24, 24), (3, 3, 24, 24, 24))
    """
    function = "hessian_eigen"
    count = resources.threads(function, threads)
    given = hessian.Arguments.of(function, sigma, mode, cval, truncate, eigenvectors, spacing)
    source = job_source(function, "volume", volume)
    resources.require_memory(function, hessian.needs(given, int(source.size)))
    values, vectors = hessian.eigen_outputs(tuple(int(n) for n in source.shape), given.choice)
    if values.size:
        hessian.hessian_eigen(given, source, values, vectors, count)
    return values, vectors
