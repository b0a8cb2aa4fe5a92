"""vesselness: Frangi's, Sato's, Meijering's and Jerman's measures of
tubular structure, the maximum over the scales, all scales fused slab by
slab."""

from __future__ import annotations

from typing import Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from velmora_core import docstrings, resources
from velmora_core.jobs import vesselness as vessels
from velmora_core.operations import vesselness as declared

from ._inputs import Float32Array, job_source

__all__ = ["VesselResult", "vesselness"]

VesselResult = Union[
    Float32Array, Tuple[Float32Array, Optional[npt.NDArray[np.uint8]], Optional[Float32Array]]
]


@docstrings.filled
def vesselness(
    volume: npt.ArrayLike,
    sigmas: Union[float, Sequence[float]],
    *,
    method: str = "frangi",
    bright: bool = True,
    alpha: float = 0.5,
    beta: float = 0.5,
    gamma: Optional[float] = None,
    tau: float = 0.5,
    spacing: Union[None, float, Sequence[float]] = None,
    mode: Union[str, Sequence[str]] = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    scale: bool = False,
    direction: bool = False,
    passes: Union[str, int] = "auto",
    threads: Optional[int] = None,
) -> VesselResult:
    """Vesselness of `volume`: the maximum over the scales `sigmas` of a
    measure of tubular structure from the eigenvalues of the
    scale-normalised Hessian ``sigma**2 H``.

    Parameters
    ----------
    volume : array_like
        The 3-D volume (z, y, x), converted to float32 as for `average`.
    sigmas : float or sequence of float
        The scales, 1 to 255 finite numbers > 0 (in the units of
        `spacing`), in any order.
    method : {"frangi", "sato", "meijering", "jerman"}, optional
        The measure (default "frangi"); see Notes.
    bright : bool, optional
        True (the default): bright structures on a dark background; False:
        dark on bright.
    alpha, beta : float, optional
        Frangi's weights of the plate and blob measures Ra and Rb (default
        0.5 each).
    gamma : float, optional
        Frangi's weight of the structure measure S; None (the default):
        half the largest Frobenius norm of ``sigma**2 H`` over the volume and
        all scales.
    tau : float, optional
        Jerman's cut-off, in (0, 1] (default 0.5).
    {spacing}
    {mode}
    {cval}
    {truncate}
    scale : bool, optional
        Whether to return the index of the winning scale (default False).
    direction : bool, optional
        Whether to return the vessel's direction (default False).
    passes : {"auto", 1, 2}, optional
        The passes of a measure with volume-wide constants (see Notes).
        "auto" (the default) takes one where what it keeps fits in a
        quarter of the memory available to the process (MemAvailable,
        within RLIMIT_AS; two where that is unknown), else two; 1 or 2
        forces either path.
    {threads}

    Returns
    -------
    response : ndarray of float32
        The largest measure over the scales, of the volume's shape; alone
        unless `scale` or `direction` is true.
    scale_index : ndarray of uint8 or None
        With `scale`: the index in `sigmas` of the winning scale (of equal
        responses, the smaller scale's; 0 where the response is 0).
    direction : ndarray of float32 or None
        With `direction`, shape ``(3, *shape)``: the unit eigenvector (z, y, x)
        of the eigenvalue of smallest magnitude at the winning scale, the
        vessel's axis (0 where the response is 0).


    See Also
    --------
    hessian_eigen : The eigen-decomposition these measures read.
    structure_tensor_eigen : Orientation from first derivatives.

    Notes
    -----
    H is the zero-sum Hessian: each component is Gaussian passes along z,
    y, x (scipy.ndimage.gaussian_filter1d, float32 between passes) in which
    a second derivative along an axis is two first-derivative passes at
    sigma / sqrt(2), so that every second-derivative kernel sums to exactly
    zero and a constant volume gives exactly 0 (adding a constant changes
    the response by float32 rounding at most). Its radius along an axis is
    the larger of ``round(truncate * sigma)`` and twice
    ``round(truncate * sigma / sqrt(2))``. With `spacing` the passes run at sigma / spacing voxels, and
    each component is divided by its axes' spacings as in `hessian_eigen`.

    With m1, m2, m3 the eigenvalues of ``sigma**2 H`` sorted by magnitude,
    signs flipped when `bright`, so that a tube has m2, m3 > 0:

    - "frangi" [1]_: 0 unless m2, m3 > 0, else
      ``(1 - exp(-Ra**2 / 2 alpha**2)) exp(-Rb**2 / 2 beta**2) (1 - exp(-S**2 / 2 gamma**2))``,
      ``Ra = m2 / m3``, ``Rb = |m1| / sqrt(m2 m3)``, ``S**2 = m1**2 + m2**2 + m3**2``.
    - "sato" [2]_: sqrt(m2 m3) where m2, m3 > 0, else 0.
    - "meijering" [3]_: with m'i = mi - (the other two) / 4, m' of largest
      magnitude, max(m', 0) over its largest value in the volume and all
      scales (a first pass).
    - "jerman" [4]_: with M the largest m3 in the volume at this scale (a first
      pass) and r = m3 if m3 > tau M, tau M if 0 < m3 <= tau M, else 0:
      0 if m2 <= 0 or r <= 0, 1 if m2 >= r / 2, else
      ``m2**2 (r - m2) (3 / (m2 + r))**3``.

    Each measure is evaluated in float64 from the float32 eigenvalues and
    rounded to float32 once. NaN in the volume gives NaN where the passes
    reach it. Computed slab by slab along z, all scales per slab.

    Memory and passes. Sato's measure, and Frangi's with a given gamma, take
    one set of Gaussian passes. The measures with volume-wide constants
    (Frangi's with gamma=None, Meijering's, Jerman's) take a first pass for
    them, then either keep every scale's eigenvalues from it (and the
    winning direction's candidates, with `direction`) and compute the
    response from those (one set of passes), or run the passes again slab
    by slab (two). The results are the same bits either way. Peak memory
    beyond the volume, in bytes per voxel: with two passes the results (4,
    +1 with `scale`, +12 with `direction`) and the slabs' scratch (about 3,
    at least 96 MiB in all); with one, 12 more per scale (24 with
    `direction`). A MemoryError is raised before allocating when the path
    taken does not fit in the memory available.

    References
    ----------
    .. [1] A. F. Frangi, W. J. Niessen, K. L. Vincken and M. A. Viergever,
       "Multiscale vessel enhancement filtering", Medical Image Computing and
       Computer-Assisted Intervention (MICCAI 1998), LNCS 1496, pp. 130-137,
       1998. doi:10.1007/BFb0056195
    .. [2] Y. Sato, S. Nakajima, N. Shiraga, H. Atsumi, S. Yoshida, T. Koller,
       G. Gerig and R. Kikinis, "Three-dimensional multi-scale line filter for
       segmentation and visualization of curvilinear structures in medical
       images", Medical Image Analysis 2(2), pp. 143-168, 1998.
       doi:10.1016/S1361-8415(98)80009-1
    .. [3] E. Meijering, M. Jacob, J.-C. F. Sarria, P. Steiner, H. Hirling and
       M. Unser, "Design and validation of a tool for neurite tracing and
       analysis in fluorescence microscopy images", Cytometry Part A 58(2),
       pp. 167-176, 2004. doi:10.1002/cyto.a.20022
    .. [4] T. Jerman, F. Pernus, B. Likar and Z. Spiclin, "Enhancement of
       vascular structures in 3D and 2D angiographic images", IEEE
       Transactions on Medical Imaging 35(9), pp. 2107-2118, 2016.
       doi:10.1109/TMI.2016.2550102

    Examples
    --------
    >>> import numpy as np
    >>> import velmora_ndimage as vn
    >>> z, y, x = np.mgrid[:24, :24, :48] - 12.0
    >>> tube = np.exp(-(z**2 + y**2) / 8).astype(np.float32)  # a bright tube along x
    >>> response, scale, direction = vn.vesselness(tube, [1, 2, 4], scale=True, direction=True)
    >>> bool(response[12, 12, 24] > response[12, 18, 24])  # on the axis, not beside it
    True
    >>> int(scale[12, 12, 24])  # the index of the winning sigma
    1
    >>> bool(abs(direction[2, 12, 12, 24]) > 0.99)  # along x
    True
    """
    name = "vesselness"
    count = resources.threads(name, threads)
    given = declared.Arguments.of(
        name,
        sigmas,
        method,
        bright,
        alpha,
        beta,
        gamma,
        tau,
        spacing,
        mode,
        cval,
        truncate,
        scale,
        direction,
    )
    chosen = resources.passes(name, passes)
    source = job_source(name, "volume", volume)
    shape = tuple(int(n) for n in source.shape)
    size = int(source.size)
    keep = vessels.keeps(given.job.measure, len(given.scales), size, given.direction, chosen)
    resources.require_memory(name, declared.needs(given, size, keep))
    response = np.zeros(shape, np.float32)
    index = np.zeros(shape, np.uint8) if given.scale else None
    towards = np.zeros((3,) + shape, np.float32) if given.direction else None
    if size:
        declared.vesselness(given, source, response, index, towards, count, keep)
    if given.scale or given.direction:
        return response, index, towards
    return response
