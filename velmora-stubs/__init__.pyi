"""Type information for the compiled velmora module.

Every function writes its results into output arrays that the caller
allocates and returns None. All arguments are positional only. Inputs may be
anything NumPy converts to float32; outputs must be writable, C-contiguous
float32 arrays in native byte order, which receive the results in place.
"""

import numpy as np
import numpy.typing as npt

__all__ = ["average", "variance", "hessian"]

def average(
    volume: npt.ArrayLike,
    out: npt.NDArray[np.float32],
    element: npt.ArrayLike,
    /,
) -> None:
    """average c++ function moving filters

    Weighted moving average of the 3-D `volume` under the 3-D structuring
    `element` (odd extents, weights in C order, not mirrored): each interior
    voxel of `out` receives sum(weight * sample) / sum(weight), computed in
    float32 in a fixed order. Voxels within half the element's extent of a
    face keep their values.
    """

def variance(
    volume: npt.ArrayLike,
    out: npt.NDArray[np.float32],
    element: npt.ArrayLike,
    /,
) -> None:
    """variance c++ function moving filters

    Weighted moving variance over the same windows as `average`: with
    p = weight * sample and W = sum(weight), each interior voxel of `out`
    receives (sum(p * p) - sum(p) ** 2 / W) / W, computed in float32 in a
    fixed order. Voxels within half the element's extent of a face keep
    their values.
    """

def hessian(
    hzz: npt.ArrayLike,
    hzy: npt.ArrayLike,
    hzx: npt.ArrayLike,
    hyz: npt.ArrayLike,
    hyy: npt.ArrayLike,
    hyx: npt.ArrayLike,
    hxz: npt.ArrayLike,
    hxy: npt.ArrayLike,
    hxx: npt.ArrayLike,
    valA: npt.NDArray[np.float32],
    valB: npt.NDArray[np.float32],
    valC: npt.NDArray[np.float32],
    valAz: npt.NDArray[np.float32],
    valAy: npt.NDArray[np.float32],
    valAx: npt.NDArray[np.float32],
    valBz: npt.NDArray[np.float32],
    valBy: npt.NDArray[np.float32],
    valBx: npt.NDArray[np.float32],
    valCz: npt.NDArray[np.float32],
    valCy: npt.NDArray[np.float32],
    valCx: npt.NDArray[np.float32],
    /,
) -> None:
    """hessian c++ function not moving filters

    Eigen-decomposition of the symmetric 3x3 matrix given at every voxel by
    the nine components hzz ... hxx, row by row (only the lower triangle and
    the diagonal are read). hzz is 3-D and sets the number of voxels; every
    other array holds at least as many elements. valA >= valB >= valC
    receive the eigenvalues, largest first by signed value, and valAz,
    valAy, valAx (likewise for B and C) the z, y, x components of the
    matching unit eigenvectors.
    """
