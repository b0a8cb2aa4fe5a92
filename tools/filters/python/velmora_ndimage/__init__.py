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

from __future__ import annotations

import inspect
import textwrap
from typing import Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from velmora_core import (
    checks,
    docstrings,
    engine,
    gaussian,
    kernels,
    layouts,
    measures,
    resources,
    words,
)
from velmora_core import ranks as rank_rules
from velmora_core.elements import ball, box
from velmora_core.jobs import hessian, smoothing, steps, tensor
from velmora_core.jobs import vesselness as vessels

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

Float32Array = npt.NDArray[np.float32]


def _moving(
    function: str,
    volume: npt.ArrayLike,
    element: npt.ArrayLike,
    mode: str,
    cval: float,
    output: Optional[np.ndarray],
    threads: Optional[int],
    mask: Optional[npt.ArrayLike],
    nan_policy: str,
) -> Float32Array:
    border = words.border(function, mode)
    cval = checks.cval(function, cval)
    count = resources.threads(function, threads)
    omit = words.nan_policy(function, nan_policy) == "omit"
    if output is None and isinstance(volume, np.ndarray):
        masks = int(volume.size) if mask is not None or omit else 0
        resources.require_memory(
            function,
            [
                ("the result", 4 * int(volume.size)),
                ("a float32 copy of volume", resources.copy_bytes(volume)),
                ("the mask", masks),
            ],
        )
    vol = checks.float32(function, "volume", volume)
    checks.shape3d(function, "volume", vol)
    el = checks.element(function, element)
    inside = checks.mask(function, mask, vol.shape)
    if omit:
        inside = checks.omitting_nan(vol, inside)
    out = checks.output(function, output, vol.shape)
    try:
        kernels.moving_filter(
            words.moment(function),
            checks.apart(out, vol),
            checks.apart(out, el),
            out,
            border,
            cval,
            count,
            mask=None if inside is None else checks.apart(out, inside),
        )
    except MemoryError as exc:
        # The kernels' scratch for the border band: say whose it was.
        raise MemoryError(
            f"{function}(): no memory for the scratch of the border band ({exc})"
        ) from None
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
    `element`: at each voxel, sum(w * x) / W over the window, W the sum of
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

    Notes
    -----
    With `mask`, only the cells of a window that are in count: where a
    whole window is in, the result is that of the call without a mask;
    samples that are out never influence any result, NaN and Inf included;
    a window with no cell in (W = 0) gives NaN. Under "interior" the
    border band holds `cval` with a mask as without one.
    """
    return _moving("average", volume, element, mode, cval, output, threads, mask, nan_policy)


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
    (sum(p * p) - sum(p)**2 / W) / W.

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

    Notes
    -----
    With `mask` (or nan_policy="omit"), p and W run over the cells of the
    window that are in only, as for `average` (NaN where none is).
    """
    return _moving("variance", volume, element, mode, cval, output, threads, mask, nan_policy)


def _eigen_outputs(
    shape: Tuple[int, ...], choice: layouts.Eigenvectors
) -> Tuple[Float32Array, Optional[Float32Array]]:
    values = np.empty((3,) + shape, np.float32)
    layout = choice.vectors_shape(shape)
    vectors = None if layout is None else np.empty(layout, np.float32)
    return values, vectors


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
    """
    count = resources.threads("symmetric_eigen", threads)
    choice = layouts.Eigenvectors.of(bool(eigenvectors))
    parts = (zz, zy, zx, yy, yx, xx)
    if isinstance(zz, np.ndarray):
        resources.require_memory(
            "symmetric_eigen",
            [
                ("the results", (3 + choice.stored) * 4 * int(zz.size)),
                ("float32 copies of the components", sum(resources.copy_bytes(p) for p in parts)),
            ],
        )
    with checks.OneLossWarning("symmetric_eigen"):
        arrays = [
            checks.float32("symmetric_eigen", name, part)
            for name, part in zip(layouts.COMPONENTS, parts)
        ]
    for name, array in zip(layouts.COMPONENTS, arrays):
        checks.shape3d("symmetric_eigen", name, array)
        if array.shape != arrays[0].shape:
            raise ValueError(
                f"symmetric_eigen(): every component must have the shape of zz "
                f"{arrays[0].shape}; got {name} of shape {array.shape}"
            )
    values, vectors = _eigen_outputs(arrays[0].shape, choice)
    steps.decompose(arrays, values, vectors, choice, count)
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
    (0,1,1), (0,0,2) (zz, zy, zx, yy, yx, xx; no sigma**2 scaling), and the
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

    Notes
    -----
    With `spacing`, the passes run at sigma / spacing voxels per axis
    (float64) and each component of orders (o_z, o_y, o_x) c becomes
    float32(float64(c) / d), d = spacing_z**o_z * spacing_y**o_y *
    spacing_x**o_x in float64, so that values and vectors are those of the
    physical-space Hessian.
    """
    count = resources.threads("hessian_eigen", threads)
    modes = words.modes("hessian_eigen", mode)
    cval = checks.cval("hessian_eigen", cval)
    sigmas = checks.sigmas("hessian_eigen", sigma)
    truncate = checks.truncate("hessian_eigen", truncate)
    sizes = checks.spacing("hessian_eigen", spacing)
    sigmas = gaussian.voxel_sigmas(sigmas, sizes)
    if isinstance(volume, np.ndarray):
        source = checks.volume("hessian_eigen", "volume", volume)
    else:
        source = checks.float32("hessian_eigen", "volume", volume)
    checks.shape3d("hessian_eigen", "volume", source)
    size = int(source.size)
    choice = layouts.Eigenvectors.of(bool(eigenvectors))
    resources.require_memory(
        "hessian_eigen",
        [
            ("the results", (3 + choice.stored) * 4 * size),
            ("the slabs' scratch", min(12 * size, max(engine.MIN_SCRATCH, 3 * size))),
        ],
    )
    values, vectors = _eigen_outputs(tuple(int(n) for n in source.shape), choice)
    if values.size:
        hessian.hessian_eigen(source, sigmas, modes, cval, truncate, values, vectors, count, sizes)
    return values, vectors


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
    scale-normalised Hessian sigma**2 H.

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
        half the largest Frobenius norm of sigma**2 H over the volume and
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
        With `direction`, shape (3, *shape): the unit eigenvector (z, y, x)
        of the eigenvalue of smallest magnitude at the winning scale, the
        vessel's axis (0 where the response is 0).

    Notes
    -----
    H is the zero-sum Hessian: each component is Gaussian passes along z,
    y, x (scipy.ndimage.gaussian_filter1d, float32 between passes) in which
    a second derivative along an axis is two first-derivative passes at
    sigma / sqrt(2), so that every second-derivative kernel sums to exactly
    zero and a constant volume gives exactly 0 (adding a constant changes
    the response by float32 rounding at most). Its radius along an axis is
    the larger of round(truncate * sigma) and twice round(truncate * sigma /
    sqrt(2)). With `spacing` the passes run at sigma / spacing voxels, and
    each component is divided by its axes' spacings as in `hessian_eigen`.

    With m1, m2, m3 the eigenvalues of sigma**2 H sorted by magnitude,
    signs flipped when `bright`, so that a tube has m2, m3 > 0:

    - "frangi": 0 unless m2, m3 > 0, else (1 - exp(-Ra**2 / 2 alpha**2))
      exp(-Rb**2 / 2 beta**2) (1 - exp(-S**2 / 2 gamma**2)), Ra = m2 / m3,
      Rb = |m1| / sqrt(m2 m3), S**2 = m1**2 + m2**2 + m3**2.
    - "sato": sqrt(m2 m3) where m2, m3 > 0, else 0.
    - "meijering": with m'i = mi - (the other two) / 4, m' of largest
      magnitude, max(m', 0) over its largest value in the volume and all
      scales (a first pass).
    - "jerman": with M the largest m3 in the volume at this scale (a first
      pass) and r = m3 if m3 > tau M, tau M if 0 < m3 <= tau M, else 0:
      0 if m2 <= 0 or r <= 0, 1 if m2 >= r / 2, else
      m2**2 (r - m2) (3 / (m2 + r))**3.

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
    """
    name = "vesselness"
    count = resources.threads(name, threads)
    given = measures.arguments(
        name, sigmas, method, bright, alpha, beta, gamma, tau, spacing, mode, cval, truncate
    )
    chosen = resources.passes(name, passes)
    if isinstance(volume, np.ndarray):
        source = checks.volume(name, "volume", volume)
    else:
        source = checks.float32(name, "volume", volume)
    checks.shape3d(name, "volume", source)
    shape = tuple(int(n) for n in source.shape)
    size = int(source.size)
    keep = vessels.keeps(given.measure, len(given.sigmas), size, direction, chosen)
    kept = vessels.kept_bytes(len(given.sigmas), size, direction) if keep else 0
    resources.require_memory(
        name,
        [
            ("the results", measures.result_bytes(scale, direction) * size),
            ("the slabs' scratch", min(28 * size, max(engine.MIN_SCRATCH, 3 * size))),
            ("the kept eigenvalues", kept),
        ],
    )
    response = np.zeros(shape, np.float32)
    index = np.zeros(shape, np.uint8) if scale else None
    towards = np.zeros((3,) + shape, np.float32) if direction else None
    if size:
        vessels.vesselness(
            source,
            vessels.ordered(given.sigmas, given.spacing),
            given.modes,
            given.cval,
            given.truncate,
            given.spacing,
            given.measure,
            response,
            index,
            towards,
            count,
            keep=keep,
        )
    if scale or direction:
        return response, index, towards
    return response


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
    g_i * g_j, each smoothed by gaussian_filter(..., rho, mode=mode,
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
        Shape (3, *shape): the eigenvalues at every voxel, largest first.
    vectors : ndarray of float32 or None
        "all": shape (3, 3, *shape), vectors[k] the z, y, x components of
        the unit eigenvector of values[k]; "smallest" or "largest": shape
        (3, *shape), that one eigenvector; None for None.

    Notes
    -----
    With `spacing`, sigma and rho are physical lengths (divided by the
    spacing into voxels) and each g_i is divided by spacing_i
    (float32(float64(g_i) / spacing_i)), so that the eigenvectors are
    physical directions.
    """
    function = "structure_tensor_eigen"
    count = resources.threads(function, threads)
    sigmas, rhos, sizes, modes, cval, truncate, wanted = checks.structure_tensor(
        function, sigma, rho, spacing, mode, cval, truncate, eigenvectors
    )
    if isinstance(volume, np.ndarray):
        source = checks.volume(function, "volume", volume)
    else:
        source = checks.float32(function, "volume", volume)
    checks.shape3d(function, "volume", source)
    shape = tuple(int(n) for n in source.shape)
    size = int(source.size)
    resources.require_memory(
        function,
        [
            ("the results", (3 + wanted.stored) * 4 * size),
            ("the slabs' scratch", min(14 * size, max(engine.MIN_SCRATCH, 4 * size))),
        ],
    )
    values, vectors = _eigen_outputs(shape, wanted)
    if values.size:
        tensor.structure_tensor_eigen(
            source,
            gaussian.voxel_sigmas(sigmas, sizes),
            gaussian.voxel_sigmas(rhos, sizes),
            modes,
            cval,
            truncate,
            sizes,
            values,
            vectors,
            wanted,
            count,
        )
    return values, vectors


# The rank filters: scipy.ndimage's order statistics, with masks.

_RANK_NOTES = """
    Notes
    -----
    For float32 input the result is scipy.ndimage's, bit for bit, for every
    mode, size, footprint and origin. Other dtypes are converted to float32
    first and the result is float32 (scipy answers in the input's dtype;
    integers up to 2**24 in magnitude convert exactly). Samples are ordered
    as floats, with -0 before +0 and NaN after +inf (a NaN with its sign
    bit set before -inf), so a window's NaN counts as its largest sample:
    the median of a window with fewer NaN than half its cells is a number.
    scipy leaves both choices open. Each result is one of the window's
    samples (or `cval`), bits and all.

    With `mask` (or nan_policy="omit"), only the c samples of a window that
    are in count, and the statistic is scipy's rule applied to c: rank
    c // 2 for the median, int(c * p / 100) for a percentile p (c - 1 at
    100), a rank counted from the largest of the c when negative. A window
    with no sample in, or fewer than a rank asks for, gives NaN. The mask is
    extended past the faces by the same mode as the volume, except that
    with mode="constant" the cells outside the volume are out.
"""

_RANK_PARAMETERS = """
    size : int or tuple of 3 ints, optional
        The extents of a box footprint (ignored, with a warning, beside
        `footprint`).
    footprint : array_like of bool, optional
        The cells of the window that count (3-D, any extents, even ones
        included).
    output : numpy.ndarray or dtype, optional
        A writable C-contiguous float32 array of the volume's shape that
        receives the result and is returned (or float32: a new array).
    mode : str, optional
        How the volume extends past its faces: "reflect" (default),
        "mirror", "nearest", "wrap", "constant" (pads with `cval`), or
        scipy's "grid-wrap", "grid-mirror", "grid-constant", the same as
        "wrap", "reflect" and "constant" for filters.
    cval : float, optional
        The value past the faces for mode="constant".
    origin : int or tuple of 3 ints, optional
        Shifts the footprint: its cell n // 2 + origin lies over each voxel
        (scipy's), and must lie in the footprint.
    mask : array_like of bool, optional
        Samples where it is false do not count (the volume's shape).
    nan_policy : str, optional
        "propagate" (NaN samples count, ordered as in the Notes) or
        "omit" (NaN samples count as out, with `mask` if both are given).
    threads : int, optional
        How many threads (default: every CPU this process may use).

    Returns
    -------
    numpy.ndarray
        The filtered volume, float32, of the volume's shape (`output` when
        given).
"""


def _ranked(
    function: str,
    statistic: str,
    value: object,
    volume: npt.ArrayLike,
    size: object,
    footprint: Optional[npt.ArrayLike],
    output: Optional[np.ndarray],
    mode: str,
    cval: float,
    origin: object,
    mask: Optional[npt.ArrayLike],
    nan_policy: str,
    threads: Optional[int],
) -> Float32Array:
    border = words.border(function, mode, words.SCIPY_MODES)
    cval = checks.cval(function, cval)
    count = resources.threads(function, threads)
    omit = words.nan_policy(function, nan_policy) == "omit"
    rule = rank_rules.plan(function, statistic, value, size, footprint, origin)
    if output is None and isinstance(volume, np.ndarray):
        masks = int(volume.size) if mask is not None or omit else 0
        resources.require_memory(
            function,
            [
                ("the result", 4 * int(volume.size)),
                ("a float32 copy of input", resources.copy_bytes(volume)),
                ("the mask", masks),
            ],
        )
    vol = checks.float32(function, "input", volume)
    checks.shape3d(function, "input", vol)
    inside = checks.mask(function, mask, vol.shape)
    if omit:
        inside = checks.omitting_nan(vol, inside)
    out = checks.output(function, output, vol.shape)
    kernels.rank_filter(
        checks.apart(out, vol),
        rule.footprint,
        rule.anchor,
        rule.ranks,
        out,
        border,
        cval,
        count,
        mask=None if inside is None else checks.apart(out, inside),
    )
    return out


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
    return _ranked(
        "median_filter",
        "median",
        None,
        input,
        size,
        footprint,
        output,
        mode,
        cval,
        origin,
        mask,
        nan_policy,
        threads,
    )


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
    return _ranked(
        "percentile_filter",
        "percentile",
        percentile,
        input,
        size,
        footprint,
        output,
        mode,
        cval,
        origin,
        mask,
        nan_policy,
        threads,
    )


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
    return _ranked(
        "rank_filter",
        "rank",
        rank,
        input,
        size,
        footprint,
        output,
        mode,
        cval,
        origin,
        mask,
        nan_policy,
        threads,
    )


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
    return _ranked(
        "minimum_filter",
        "minimum",
        None,
        input,
        size,
        footprint,
        output,
        mode,
        cval,
        origin,
        mask,
        nan_policy,
        threads,
    )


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
    return _ranked(
        "maximum_filter",
        "maximum",
        None,
        input,
        size,
        footprint,
        output,
        mode,
        cval,
        origin,
        mask,
        nan_policy,
        threads,
    )


_RANK_SUMMARIES = {
    median_filter: ("The median of each voxel's window: the sample of rank c // 2 of its c.", ""),
    percentile_filter: (
        "The sample at a percentile of each voxel's window.",
        """
    percentile : float
        In [-100, 100]; a negative percentile p means p + 100. Among c
        samples, the rank int(c * p / 100), c - 1 at 100.""",
    ),
    rank_filter: (
        "The sample of a given rank of each voxel's window.",
        """
    rank : int
        In [-c, c) for a footprint of c cells; a negative rank counts from
        the largest (-1: the largest).""",
    ),
    minimum_filter: ("The smallest sample of each voxel's window.", ""),
    maximum_filter: ("The largest sample of each voxel's window.", ""),
}
for _function, (_summary, _statistic) in _RANK_SUMMARIES.items():
    _function.__doc__ = (
        f"""{_summary}

    scipy.ndimage's function of the same name and parameters, on every core,
    with `mask` and `nan_policy` beside.

    Parameters
    ----------
    input : array_like
        The 3-D volume.{_statistic}"""
        + _RANK_PARAMETERS
        + _RANK_NOTES
    )


# The Gaussian family: scipy.ndimage's gaussian_filter,
# gaussian_gradient_magnitude and gaussian_laplace, run by the core's job.

_GAUSSIAN_COMMON = """
    output : None, float32 or numpy.ndarray, optional
        A writable C-contiguous float32 array of the volume's shape that
        receives the result and is returned (None or the dtype float32: a
        new array). It may be `input` itself.
    mode : str or sequence of str, optional
        How the volume extends past its faces, one of scipy.ndimage's modes
        "reflect" (default), "mirror", "nearest", "wrap", "constant" (or its
        names "grid-mirror", "grid-wrap", "grid-constant" of them), or one
        per axis (z, y, x).
    cval : float, optional
        The value past the faces for mode "constant" (default 0).
    truncate : float, optional
        The passes read ``int(truncate * sigma + 0.5)`` samples on each side
        (default 4).
    radius : None, int or sequence of int, optional
        The samples read on each side, one or one per axis, in place of
        `truncate`'s (default None).
    spacing : None, float or sequence of float, optional
        The physical size of a voxel, one or (z, y, x). `sigma` is then in
        its units (the passes run at sigma / spacing voxels, in float64),
        and a derivative of orders (o_z, o_y, o_x) becomes
        float32(float64(d) / (spacing_z**o_z * spacing_y**o_y *
        spacing_x**o_x)), a derivative in physical units. None (default):
        voxel units.
    threads : int, optional
        How many threads (default: every CPU this process may use); the
        result is the same bits for any number.

    Returns
    -------
    numpy.ndarray
        float32, of the volume's shape (`output` when given).

    Notes
    -----
    The volume is taken as float32: for float32 input the result is
    scipy.ndimage's with ``output=numpy.float32`` bit for bit, for every
    mode, order, truncate, radius and thread count. Other dtypes are
    converted to float32 first (as NumPy converts them), and the result is
    float32 still: where scipy.ndimage answers in the input's dtype (an
    integer volume gives an integer result, each pass rounded and cast to
    it) or in float64, velmora answers scipy's result for the volume
    converted to float32 with ``output=numpy.float32``. The result is
    computed slab by slab along z: beside it, at most one input's size of
    scratch is held.
"""


def _gaussian_job(
    function: str,
    kind: str,
    input: npt.ArrayLike,
    sigma: Union[float, Sequence[float]],
    order: Union[int, Sequence[int]],
    output: Optional[np.ndarray],
    mode: Union[str, Sequence[str]],
    cval: float,
    truncate: float,
    radius: Union[None, int, Sequence[int]],
    spacing: Union[None, float, Sequence[float]],
    threads: Optional[int],
) -> Float32Array:
    count = resources.threads(function, threads)
    given = smoothing.arguments(function, sigma, order, mode, cval, truncate, radius, spacing)
    if isinstance(input, np.ndarray):
        source = checks.volume(function, "input", input)
    else:
        source = checks.float32(function, "input", input)
    checks.shape3d(function, "input", source)
    shape = tuple(int(n) for n in source.shape)
    size = int(source.size)
    if output is None or not isinstance(output, np.ndarray):
        resources.require_memory(
            function,
            [
                ("the result", 4 * size),
                ("the slabs' scratch", min(4 * size, max(engine.MIN_SCRATCH, 3 * size))),
            ],
        )
    out = checks.output(function, output, shape)
    if size:
        smoothing.smoothing(checks.apart(out, source), kind, given, out, count)
    return out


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
    """
    return _gaussian_job(
        "gaussian_filter",
        "gaussian",
        input,
        sigma,
        order,
        output,
        mode,
        cval,
        truncate,
        radius,
        spacing,
        threads,
    )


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
    axis, as scipy runs it), sqrt((g_z**2 + g_y**2) + g_x**2), each
    operation in float32.

    Parameters
    ----------
    input : array_like
        The 3-D volume.
    sigma : float or sequence of float
        The Gaussian's standard deviation, one or one per axis (z, y, x).
    """
    return _gaussian_job(
        "gaussian_gradient_magnitude",
        "gradient_magnitude",
        input,
        sigma,
        0,
        output,
        mode,
        cval,
        truncate,
        radius,
        spacing,
        threads,
    )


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
    (d_z + d_y) + d_x, each addition in float32. No sigma**2 scaling.

    Parameters
    ----------
    input : array_like
        The 3-D volume.
    sigma : float or sequence of float
        The Gaussian's standard deviation, one or one per axis (z, y, x).
    """
    return _gaussian_job(
        "gaussian_laplace",
        "laplace",
        input,
        sigma,
        0,
        output,
        mode,
        cval,
        truncate,
        radius,
        spacing,
        threads,
    )


for _f in (gaussian_filter, gaussian_gradient_magnitude, gaussian_laplace):
    # Each part without its common indentation (Python 3.13 strips a
    # docstring's own), so that the sections line up in every version.
    _f.__doc__ = (
        inspect.cleandoc(_f.__doc__ or "")
        + "\n"
        + textwrap.dedent(_GAUSSIAN_COMMON).rstrip()
        + "\n"
    )
del _f
