"""velmora's everyday interface: results returned as new arrays, border
modes, structuring elements, and every core of the machine.

Every value equals, bit for bit, what the one-thread ``velmora`` functions
compute, for any number of threads:

- ``average(volume, element, mode=...)`` and ``variance(...)``: the weighted
  moving average and variance of every voxel. With one of scipy.ndimage's
  modes the volume is extended past its faces as that mode extends it (the
  result equals ``velmora.average`` on the volume padded by the element's
  half-widths with ``numpy.pad``, cropped back); with ``"interior"`` only the
  voxels whose whole window lies inside the volume are computed and the
  border band holds ``cval``. ``mask=`` and ``nan_policy="omit"`` count only
  the samples inside a mask, or those that are not NaN.
- ``symmetric_eigen(zz, zy, zx, yy, yx, xx)``: eigenvalues (largest first)
  and unit eigenvectors of the symmetric 3x3 matrix at every voxel.
- ``hessian_eigen(volume, sigma)``: the same for the Hessian from Gaussian
  derivatives, computed slab by slab so that the six derivative volumes are
  never held whole.
- ``vesselness(volume, sigmas, method=...)``: Frangi's, Sato's, Meijering's
  or Jerman's measure of tubular structures, the maximum over the scales,
  with the winning scale and the vessel's direction, all scales fused slab
  by slab.
- ``structure_tensor_eigen(volume, sigma, rho)``: the same for the structure
  tensor (smoothed products of Gaussian gradients), slab by slab, with the
  eigenvector of the smallest (or largest) eigenvalue alone on request.
- ``median_filter``, ``percentile_filter``, ``rank_filter``,
  ``minimum_filter`` and ``maximum_filter``: scipy.ndimage's order
  statistics under its names and parameters, bit for bit for float32, with
  ``mask=`` and ``nan_policy="omit"`` beside.
- ``gaussian_filter(volume, sigma, order=0, ...)``,
  ``gaussian_gradient_magnitude`` and ``gaussian_laplace``:
  scipy.ndimage's, bit for bit for float32 input, with ``spacing=`` for
  physical units, slab by slab on every core.
- ``ball(radius)`` and ``box(size)``: structuring elements.

The interpreter lock is released while the kernels run. After a
KeyboardInterrupt the content of a result array is unspecified.
"""

from velmora_core.elements import ball, box

from ._gaussian import gaussian_filter, gaussian_gradient_magnitude, gaussian_laplace
from ._hessian import hessian_eigen, symmetric_eigen
from ._moving import average, variance
from ._rank import maximum_filter, median_filter, minimum_filter, percentile_filter, rank_filter
from ._tensor import structure_tensor_eigen
from ._vesselness import vesselness

__all__ = [
    "ball",
    "box",
    "average",
    "variance",
    "symmetric_eigen",
    "hessian_eigen",
    "structure_tensor_eigen",
    "vesselness",
    "median_filter",
    "percentile_filter",
    "rank_filter",
    "minimum_filter",
    "maximum_filter",
    "gaussian_filter",
    "gaussian_gradient_magnitude",
    "gaussian_laplace",
]
