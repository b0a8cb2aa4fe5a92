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
- ``ball(radius)`` and ``box(size)``: structuring elements.

The interpreter lock is released while the kernels run. After a
KeyboardInterrupt the content of a result array is unspecified.
"""

from typing import Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from velmora_core import checks, engine, gaussian, kernels, layouts, measures, resources, words
from velmora_core import ranks as rank_rules
from velmora_core.elements import ball, box
from velmora_core.jobs import hessian, steps, tensor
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
    `element` (odd extents, applied without mirroring), as float32 of the
    volume's shape.

    mode: "reflect", "mirror", "nearest", "wrap" or "constant" (scipy.ndimage's
    modes; "constant" pads with `cval`; scipy's "grid-wrap", "grid-mirror"
    and "grid-constant" are the same as "wrap", "reflect" and "constant"
    here) extend the volume past its faces; "interior" computes only the
    voxels whose whole window lies inside and sets the others to `cval`.
    output: a writable C-contiguous float32 array of the volume's shape that
    receives the result and is returned (or the dtype float32: a new array).
    threads: how many threads (default: every CPU this process may use).

    mask: a bool (or 0/1) array of the volume's shape; only the samples
    where it is true enter a window: the average is then sum(w * x) / W over
    those cells of the window, W the sum of their weights, each sum taken in
    the element's C order without the cells that are out (so where a whole
    window is in, the result is that of the call without a mask). Samples
    that are out never influence any result, NaN and Inf included. A window
    with no cell in (W = 0) gives NaN. The mask is extended past the faces by
    the same mode as the volume, except that with mode="constant" the cells
    outside the volume are out (they do not count as `cval`); "interior"
    leaves the border band at `cval` as without a mask.
    nan_policy: "propagate" (a NaN in a window makes its result NaN) or
    "omit" (NaN samples count as out, with `mask` if both are given).
    """
    return _moving("average", volume, element, mode, cval, output, threads, mask, nan_policy)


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
    (sum(p * p) - sum(p)**2 / W) / W. With `mask` (or nan_policy="omit"),
    p and W over the cells of the window that are in only, as for `average`
    (NaN where none is). Arguments as for `average`."""
    return _moving("variance", volume, element, mode, cval, output, threads, mask, nan_policy)


def _eigen_outputs(
    shape: Tuple[int, ...], choice: layouts.Eigenvectors
) -> Tuple[Float32Array, Optional[Float32Array]]:
    values = np.empty((3,) + shape, np.float32)
    layout = choice.vectors_shape(shape)
    vectors = None if layout is None else np.empty(layout, np.float32)
    return values, vectors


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

    Returns (values, vectors): values of shape (3, *shape), largest first
    (by signed value); vectors of shape (3, 3, *shape), vectors[k] holding the
    z, y, x components of the unit eigenvector of values[k], or None when
    `eigenvectors` is false (no memory is then allocated for them).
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
    result equals symmetric_eigen of them bit for bit. `spacing` (None:
    voxels; a number or one per axis: the physical size of a voxel along
    z, y, x) puts `sigma` in those units: the passes run at sigma / spacing
    voxels per axis (float64) and each component of orders (o_z, o_y, o_x)
    c becomes float32(float64(c) / d), d = spacing_z**o_z * spacing_y**o_y *
    spacing_x**o_x in float64, so that values and vectors are those of the
    physical-space Hessian. `mode` is one of
    scipy.ndimage's modes (or its grid- names of them) or one per axis, as
    gaussian_filter takes it. They are computed slab by slab along z, so
    beside the results only a bounded scratch is held. Returns (values,
    vectors) as symmetric_eigen does.
    """
    count = resources.threads("hessian_eigen", threads)
    modes = words.modes("hessian_eigen", mode)
    cval = checks.cval("hessian_eigen", cval)
    sigmas = checks.sigmas("hessian_eigen", sigma)
    truncate = checks.truncate("hessian_eigen", truncate)
    sizes = checks.spacing("hessian_eigen", spacing)
    sigmas = gaussian.voxel_sigmas(sigmas, sizes)
    if isinstance(volume, np.ndarray):
        source = volume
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
    threads: Optional[int] = None,
) -> VesselResult:
    """Vesselness of `volume`: the maximum over the scales `sigmas` of a
    measure of tubular structure from the eigenvalues of the
    scale-normalised Hessian sigma**2 H.

    H is the zero-sum Hessian: each component is Gaussian passes along z,
    y, x (scipy.ndimage.gaussian_filter1d, float32 between passes) in which
    a second derivative along an axis is two first-derivative passes at
    sigma / sqrt(2), so that every second-derivative kernel sums to exactly
    zero and a constant volume gives exactly 0 (adding a constant changes
    the response by float32 rounding at most). Its radius along an axis is
    the larger of round(truncate * sigma) and twice round(truncate * sigma /
    sqrt(2)). With `spacing` (the voxel size along z, y, x) the scales are
    in its units, the passes run at sigma / spacing voxels, and each
    component is divided by its axes' spacings as in `hessian_eigen`.

    method, with m1, m2, m3 the eigenvalues of sigma**2 H sorted by
    magnitude, signs flipped when `bright` (bright structures on a dark
    background; False: dark on bright), so that a tube has m2, m3 > 0:

    - "frangi": 0 unless m2, m3 > 0, else (1 - exp(-Ra**2 / 2 alpha**2))
      exp(-Rb**2 / 2 beta**2) (1 - exp(-S**2 / 2 gamma**2)), Ra = m2 / m3,
      Rb = |m1| / sqrt(m2 m3), S**2 = m1**2 + m2**2 + m3**2. gamma=None is
      half the largest Frobenius norm of sigma**2 H over the volume and all
      scales (one constant, from a first pass over the slabs).
    - "sato": sqrt(m2 m3) where m2, m3 > 0, else 0.
    - "meijering": with m'i = mi - (the other two) / 4, m' of largest
      magnitude, max(m', 0) over its largest value in the volume and all
      scales (a first pass).
    - "jerman": with M the largest m3 in the volume at this scale (a first
      pass) and r = m3 if m3 > tau M, tau M if 0 < m3 <= tau M, else 0:
      0 if m2 <= 0 or r <= 0, 1 if m2 >= r / 2, else
      m2**2 (r - m2) (3 / (m2 + r))**3.

    Each measure is evaluated in float64 from the float32 eigenvalues and
    rounded to float32 once. The response is the largest over the scales
    (of equal ones, the smaller scale's), whatever their order. With
    `scale` or `direction` the result is (response, scale_index,
    direction), each None where not asked for: scale_index (uint8) the
    index in `sigmas` of the winning scale (0 where the response is 0);
    direction (3, *shape) float32 the unit eigenvector (z, y, x) of the
    eigenvalue of smallest magnitude at the winning scale, the vessel's
    axis (0 where the response is 0). NaN in the volume gives NaN where the
    passes reach it. Computed slab by slab along z, all scales per slab.
    """
    name = "vesselness"
    count = resources.threads(name, threads)
    given = measures.arguments(
        name, sigmas, method, bright, alpha, beta, gamma, tau, spacing, mode, cval, truncate
    )
    source = volume if isinstance(volume, np.ndarray) else checks.float32(name, "volume", volume)
    checks.shape3d(name, "volume", source)
    shape = tuple(int(n) for n in source.shape)
    size = int(source.size)
    resources.require_memory(
        name,
        [
            ("the results", measures.result_bytes(scale, direction) * size),
            ("the slabs' scratch", min(28 * size, max(engine.MIN_SCRATCH, 3 * size))),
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
        )
    if scale or direction:
        return response, index, towards
    return response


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
    symmetric_eigen of them bit for bit. It is computed slab by slab along z,
    so beside the results only a bounded scratch is held.

    spacing: the physical size of a voxel, one number or (z, y, x); sigma and
    rho are then physical lengths (divided by the spacing into voxels) and
    each g_i is divided by spacing_i (float32(float64(g_i) / spacing_i)), so
    that the eigenvectors are physical directions. None: voxel units.
    mode: one of scipy.ndimage's modes (or its grid- names), or one per axis.
    eigenvectors: "all" gives vectors of shape (3, 3, *shape), vectors[k] the
    z, y, x components of the unit eigenvector of values[k]; "smallest" gives
    (3, *shape), the eigenvector of the smallest eigenvalue alone (along a
    fibre, the direction of least change); "largest" that of the largest
    (across a sheet, its normal); None no vectors. Values, of shape
    (3, *shape), are largest first.
    """
    function = "structure_tensor_eigen"
    count = resources.threads(function, threads)
    sigmas, rhos, sizes, modes, cval, truncate, wanted = checks.structure_tensor(
        function, sigma, rho, spacing, mode, cval, truncate, eigenvectors
    )
    if isinstance(volume, np.ndarray):
        source = volume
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
                ("a float32 copy of volume", resources.copy_bytes(volume)),
                ("the mask", masks),
            ],
        )
    vol = checks.float32(function, "volume", volume)
    checks.shape3d(function, "volume", vol)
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
