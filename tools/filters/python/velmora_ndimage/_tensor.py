"""structure_tensor_eigen: the eigen-decomposition of the structure tensor
(smoothed products of Gaussian gradients) slab by slab."""

from __future__ import annotations

from typing import Optional, Sequence, Tuple, Union

import numpy.typing as npt

from velmora_core import docstrings, resources
from velmora_core.operations import hessian, tensor

from ._inputs import Float32Array, job_source

__all__ = ["structure_tensor_eigen"]


@docstrings.filled
def structure_tensor_eigen(
    volume: npt.ArrayLike,
    sigma: Union[float, Sequence[float]],
    rho: Union[float, Sequence[float]],
    *,
    spacing: Union[None, float, Sequence[float]] = None,
    mode: Union[str, Sequence[str]] = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    eigenvectors: Optional[str] = "all",
    threads: Optional[int] = None,
) -> Tuple[Float32Array, Optional[Float32Array]]:
    """Eigen-decomposition of the structure tensor of `volume`: gradients at
    scale `sigma`, their products smoothed at scale `rho`.

    The gradient components are g_i = scipy.ndimage.gaussian_filter(volume
    as float32, sigma, order=e_i, mode=mode, cval=cval, truncate=truncate,
    output=float32), e_i the first derivative along axis i (z, y, x); the
    tensor's components (zz, zy, zx, yy, yx, xx) are the float32 products
    ``g_i * g_j``, each smoothed by gaussian_filter(..., rho, mode=mode,
    cval=cval, truncate=truncate, output=float32), and the result equals
    `symmetric_eigen` of them bit for bit. It is computed slab by slab along
    z, so beside the results only a bounded scratch is held.

    Parameters
    ----------
    volume : array_like
        The 3-D volume (z, y, x), converted to float32 as for `average`.
    sigma : float or sequence of float
        The gradients' scale, one number or (z, y, x), each finite and >= 0.
    rho : float or sequence of float
        The smoothing scale of the products, as `sigma`.
    {spacing}
    {mode}
    {cval}
    {truncate}
    eigenvectors : {"all", "smallest", "largest", None}, optional
        "all" (the default): every eigenvector; "smallest": that of the
        smallest eigenvalue alone (along a fibre, the direction of least
        change); "largest": that of the largest (across a sheet, its
        normal); None: no vectors.
    {threads}

    Returns
    -------
    values : ndarray of float32
        Shape ``(3, *shape)``: the eigenvalues at every voxel, largest first.
    vectors : ndarray of float32 or None
        "all": shape ``(3, 3, *shape)``, ``vectors[k]`` the z, y, x components of
        the unit eigenvector of values[k]; "smallest" or "largest": shape
        ``(3, *shape)``, that one eigenvector; None for None.


    See Also
    --------
    hessian_eigen : Orientation from second derivatives.
    symmetric_eigen : The decomposition of given components.

    Notes
    -----
    The structure tensor [1]_, [2]_ is the local average of the gradient's
    outer product: its eigenvector of the smallest eigenvalue is the
    direction along which the volume changes least (a fibre's axis), that
    of the largest the normal of a sheet.

    With `spacing`, sigma and rho are physical lengths (divided by the
    spacing into voxels) and each g_i is divided by spacing_i
    (float32(float64(g_i) / spacing_i)), so that the eigenvectors are
    physical directions.

    References
    ----------
    .. [1] J. Bigun and G. H. Granlund, "Optimal orientation detection of
       linear symmetry", Proceedings of the First International Conference on
       Computer Vision (ICCV), pp. 433-438, 1987.
    .. [2] H. Knutsson, "Representing local structure using tensors",
       Proceedings of the 6th Scandinavian Conference on Image Analysis,
       pp. 244-251, 1989.

    Examples
    --------
    >>> import numpy as np
    >>> import velmora_ndimage as vn
    >>> z, y, x = np.mgrid[:16, :24, :24].astype(np.float32)
    >>> rods = (np.sin(0.8 * z) * np.sin(0.8 * y)).astype(np.float32)  # along x
    >>> values, fibre = vn.structure_tensor_eigen(rods, 1.0, 3.0, eigenvectors="smallest")
    >>> fibre.shape
    (3, 16, 24, 24)
    >>> bool(abs(fibre[2, 8, 12, 12]) > 0.99)  # the direction of least change: x
    True
    """
    function = "structure_tensor_eigen"
    count = resources.threads(function, threads)
    given = tensor.Arguments.of(function, sigma, rho, spacing, mode, cval, truncate, eigenvectors)
    source = job_source(function, "volume", volume)
    resources.require_memory(function, tensor.needs(given, int(source.size)))
    values, vectors = hessian.eigen_outputs(tuple(int(n) for n in source.shape), given.choice)
    if values.size:
        tensor.structure_tensor_eigen(given, source, values, vectors, count)
    return values, vectors
