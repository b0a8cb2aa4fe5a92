"""velmora_dask's public operations (the package exposes them)."""

from __future__ import annotations

import functools
from typing import Any, Dict, Optional, Sequence, Tuple, Union

import dask.array as da
import numpy as np
from dask.delayed import Delayed, delayed

from velmora_core import checks, docstrings, layouts, measures, operations
from velmora_core.jobs import smoothing

from . import _chunk_compute, _graph, _sources, _windows
from .chunk_cache import through_cache

Eigen = Tuple[da.Array, Optional[da.Array]]
VesselResult = Union[
    da.Array,
    Tuple[da.Array, da.Array],
    Tuple[da.Array, Optional[da.Array], Optional[da.Array]],
    Tuple[da.Array, Optional[da.Array], Optional[da.Array], da.Array],
]

_HESSIAN_INPUTS = ("hzz", "hzy", "hzx", "hyz", "hyy", "hyx", "hxz", "hxy", "hxx")


def _in_place(source: Any) -> bool:
    """Whether the kernels can read `source` where it lies."""
    return (
        isinstance(source, np.ndarray)
        and source.dtype == np.dtype(np.float32)
        and source.dtype.isnative
        and source.flags.c_contiguous
    )


def _moving(
    function: str,
    volume: Any,
    element: Any,
    fill: Optional[float],
    mode: Optional[str],
    cval: Optional[float],
    mask: Any = None,
    nan_policy: str = "propagate",
) -> da.Array:
    if fill is not None:
        if mode not in (None, "interior") or cval is not None:
            raise TypeError(
                f"{function}(): fill is mode='interior' with cval=fill; give fill "
                f"or mode and cval, not both"
            )
        mode, cval = "interior", fill
    given = operations.moving.Arguments.of(
        function, "reflect" if mode is None else mode, 0.0 if cval is None else cval, nan_policy
    )
    border, cval, omit = given.border, float(np.float32(given.cval)), given.omit
    volume, source = _sources.volume_and_source(function, volume)
    element = checks.element(function, element)
    halos = tuple(e // 2 for e in element.shape)
    if mask is not None or omit:
        return _masked(function, volume, source, element, halos, border, cval, mask, omit)
    if source is not None and _in_place(source):
        box_task = functools.partial(
            _chunk_compute.filtered_box,
            function=function,
            element=element,
            border=border,
            cval=cval,
        )
        return _graph.direct(function, source, volume.chunks, None, cval, None, (), box_task)
    plans = tuple(functools.partial(_windows.moving_plan, h=h, border=border) for h in halos)
    compute = functools.partial(
        _chunk_compute.moving_window, function=function, element=element, border=border, cval=cval
    )
    return _graph.windowed(function, volume, source, halos, plans, cval, compute)


def _masked(
    function: str,
    volume: da.Array,
    source: Any,
    element: np.ndarray,
    halos: Tuple[int, ...],
    border: Any,
    cval: float,
    mask: Any,
    omit: bool,
) -> da.Array:
    """The masked filter: every window is gathered with the same window of
    the mask, by the same plans."""
    plans = tuple(functools.partial(_windows.moving_plan, h=h, border=border) for h in halos)
    compute = functools.partial(
        _chunk_compute.masked_window,
        function=function,
        element=element,
        border=border,
        cval=cval,
        omit=omit,
    )
    return _with_mask(function, volume, source, mask, halos, plans, cval, compute)


def _with_mask(
    function: str,
    volume: da.Array,
    source: Any,
    mask: Any,
    halos: Tuple[int, ...],
    plans: Tuple[Any, ...],
    cval: float,
    compute: Any,
) -> da.Array:
    """The graph of a masked filter: each task gathers the window of the
    volume and the same window of the mask (every sample in without one),
    read from their sources where both have one, else from their blocks."""
    mask_volume, mask_source = (
        (None, None) if mask is None else _sources.mask_and_source(function, mask, volume.shape)
    )
    if source is not None and (mask is None or mask_source is not None):
        held = None if mask_source is None else through_cache(mask_source, volume.chunks, halos)
        return _graph.direct(
            function,
            through_cache(source, volume.chunks, halos),
            volume.chunks,
            plans,
            cval,
            compute,
            (),
            mask=_sources.Inside(held, volume.shape, function),
        )
    if source is not None:
        # The volume's own blocks (for a NumPy or Zarr volume, `volume` only
        # stands for its chunks).
        volume = da.from_array(source, chunks=volume.chunks, name=False)
    inside = _sources.lazy_inside(function, mask_volume, volume)
    return _graph.from_blocks(function, volume, halos, plans, cval, compute, (), mask=inside)


@docstrings.filled
def average(
    volume: Any,
    element: Any,
    fill: Optional[float] = None,
    *,
    mask: Any = None,
    nan_policy: str = "propagate",
    mode: Optional[str] = None,
    cval: Optional[float] = None,
) -> da.Array:
    """Weighted moving average of a 3-D volume under `element`, as a lazy
    float32 Dask array of the volume's shape, equal bit for bit to
    velmora_ndimage.average(volume, element, mask=mask,
    nan_policy=nan_policy, mode=mode, cval=cval) for any chunking.

    Parameters
    ----------
    volume : array_like or dask.array.Array
        The 3-D volume (z, y, x): a NumPy, memory-mapped, Zarr or Dask
        array, read window by window and converted to float32 as
        velmora_ndimage converts it.
    element : array_like
        The weights, 3-D with odd extents, as for velmora_ndimage.average.
    fill : float, optional
        The older form of mode="interior", cval=fill.
    mask : array_like or dask.array.Array, optional
        Of the volume's shape, bool or 0 and 1, any chunking (the values of
        a lazy mask are checked as they are read); as in
        velmora_ndimage.average.
    {nan_policy}
    {moving_mode}
    {moving_cval}

    Returns
    -------
    dask.array.Array
        The average, float32, of the volume's shape.

    See Also
    --------
    velmora_ndimage.average : The same on an in-memory volume, on every core.

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> import velmora_dask as vd
    >>> import velmora_ndimage as vn
    >>> volume = np.random.default_rng(0).random((24, 20, 16), dtype=np.float32)
    >>> lazy = da.from_array(volume, chunks=(8, 10, 16))
    >>> result = vd.average(lazy, vn.ball(2), mode="nearest")
    >>> np.array_equal(result.compute(), vn.average(volume, vn.ball(2), mode="nearest"))
    True
    """
    return _moving("average", volume, element, fill, mode, cval, mask, nan_policy)


@docstrings.filled
def variance(
    volume: Any,
    element: Any,
    fill: Optional[float] = None,
    *,
    mask: Any = None,
    nan_policy: str = "propagate",
    mode: Optional[str] = None,
    cval: Optional[float] = None,
) -> da.Array:
    """Weighted moving variance of a 3-D volume under `element`, as a lazy
    float32 Dask array equal bit for bit to velmora_ndimage.variance.

    Parameters
    ----------
    volume : array_like or dask.array.Array
        The 3-D volume, as for `average`.
    element : array_like
        The weights, as for `average`.
    fill : float, optional
        The older form of mode="interior", cval=fill.
    mask : array_like or dask.array.Array, optional
        As for `average`.
    {nan_policy}
    {moving_mode}
    {moving_cval}

    Returns
    -------
    dask.array.Array
        The variance, float32, of the volume's shape.

    See Also
    --------
    velmora_ndimage.variance : The same on an in-memory volume, on every core.

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> import velmora_dask as vd
    >>> import velmora_ndimage as vn
    >>> volume = np.random.default_rng(0).random((24, 20, 16), dtype=np.float32)
    >>> lazy = da.from_array(volume, chunks=(8, 10, 16))
    >>> result = vd.variance(lazy, vn.box(3), mask=lazy > 0.2)
    >>> np.array_equal(result.compute(), vn.variance(volume, vn.box(3), mask=volume > 0.2))
    True
    """
    return _moving("variance", volume, element, fill, mode, cval, mask, nan_policy)


def _eigen_block(*blocks: np.ndarray, eigenvectors: bool, nine: bool) -> np.ndarray:
    stored = layouts.Eigenvectors.of(eigenvectors).stored
    out = np.empty((3 + stored,) + blocks[0].shape, np.float32)
    if nine:
        # The nine matrix entries row by row, as velmora.hessian takes them.
        return _chunk_compute.matrix_into(blocks, out)
    return _chunk_compute.eigen_into(blocks, out, eigenvectors)


def _split(stacked: da.Array, choice: layouts.Eigenvectors) -> Eigen:
    """The values and the stored vectors of stacked chunk results (the three
    values, then the vectors' components), the vectors laid out as
    `choice.vectors_shape` gives them."""
    values = stacked[:3]
    if choice is layouts.Eigenvectors.NONE:
        return values, None
    if choice is layouts.Eigenvectors.ALL:
        return values, da.stack([stacked[3 + 3 * k : 6 + 3 * k] for k in range(3)])
    return values, stacked[3:]


def _stacked_eigen(
    function: str,
    names: Sequence[str],
    volumes: Sequence[Any],
    eigenvectors: bool,
    nine: bool = False,
) -> da.Array:
    with checks.OneLossWarning(function):
        inputs = [_sources.dask_volume(function, name, v) for name, v in zip(names, volumes)]
    shape = inputs[0].shape
    for name, v in zip(names[1:], inputs[1:]):
        if v.shape != shape:
            raise ValueError(
                f"{function}(): {name} must have the shape of {names[0]} {shape}; got {v.shape}"
            )
    inputs = [v.rechunk(inputs[0].chunks) for v in inputs]
    pairs = [p for v in inputs for p in (v, "zyx")]
    stored = layouts.Eigenvectors.of(eigenvectors).stored
    stacked: da.Array = da.blockwise(
        _eigen_block,
        "czyx",
        *pairs,
        new_axes={"c": 3 + stored},
        dtype=np.float32,
        meta=_sources.meta(4),
        eigenvectors=eigenvectors,
        nine=nine,
    )
    return stacked


@docstrings.filled
def symmetric_eigen(
    zz: Any, zy: Any, zx: Any, yy: Any, yx: Any, xx: Any, *, eigenvectors: bool = True
) -> Eigen:
    """Eigen-decomposition of the symmetric 3x3 matrix
    [[zz, zy, zx], [zy, yy, yx], [zx, yx, xx]] at every voxel, as lazy
    float32 Dask arrays equal bit for bit to velmora_ndimage.symmetric_eigen.
    All six are brought to the chunks of zz; compute values and vectors
    together so each chunk is decomposed once.

    Parameters
    ----------
    zz, zy, zx, yy, yx, xx : array_like or dask.array.Array
        The six components, 3-D arrays of one shape.
    {eigenvectors}

    Returns
    -------
    values : dask.array.Array
        Float32 of shape ``(3, *shape)``: the eigenvalues, largest first.
    vectors : dask.array.Array or None
        Float32 of shape ``(3, 3, *shape)``, ``vectors[k]`` the unit eigenvector of
        ``values[k]``; None without `eigenvectors`.

    See Also
    --------
    velmora_ndimage.symmetric_eigen : The same on an in-memory volume, on every core.

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> import velmora_dask as vd
    >>> import velmora_ndimage as vn
    >>> volume = np.random.default_rng(0).random((24, 20, 16), dtype=np.float32)
    >>> lazy = da.from_array(volume, chunks=(8, 10, 16))
    >>> a, b = volume, volume[::-1].copy()
    >>> values, vectors = vd.symmetric_eigen(lazy, a, b, lazy, b, a)
    >>> expected = vn.symmetric_eigen(volume, a, b, volume, b, a)
    >>> values, vectors = da.compute(values, vectors)
    >>> np.array_equal(values, expected[0]) and np.array_equal(vectors, expected[1])
    True
    """
    stacked = _stacked_eigen(
        "symmetric_eigen", layouts.COMPONENTS, (zz, zy, zx, yy, yx, xx), bool(eigenvectors)
    )
    return _split(stacked, layouts.Eigenvectors.of(bool(eigenvectors)))


@docstrings.filled
def hessian_eigen(
    volume: Any,
    sigma: Union[float, Sequence[float]],
    *,
    mode: Union[str, Sequence[str]] = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    eigenvectors: bool = True,
    spacing: Union[None, float, Sequence[float]] = None,
) -> Eigen:
    """Eigen-decomposition of the Hessian of a 3-D volume at scale `sigma`,
    as lazy float32 Dask arrays equal bit for bit to
    velmora_ndimage.hessian_eigen with the same arguments, for any
    chunking: each chunk reads its extent plus the Gaussian's radius along
    every axis.

    Parameters
    ----------
    volume : array_like or dask.array.Array
        The 3-D volume, as for `average`.
    sigma : float or sequence of float
        The Gaussian's standard deviation, one number or (z, y, x), each
        finite and >= 0.
    {mode}
    {cval}
    {truncate}
    {eigenvectors}
    {spacing}

    Returns
    -------
    values : dask.array.Array
        Float32 of shape ``(3, *shape)``: the eigenvalues, largest first.
    vectors : dask.array.Array or None
        Float32 of shape ``(3, 3, *shape)``, ``vectors[k]`` the unit eigenvector of
        ``values[k]``; None without `eigenvectors`.

    See Also
    --------
    velmora_ndimage.hessian_eigen : The same on an in-memory volume, on every core.

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> import velmora_dask as vd
    >>> import velmora_ndimage as vn
    >>> volume = np.random.default_rng(0).random((24, 20, 16), dtype=np.float32)
    >>> lazy = da.from_array(volume, chunks=(8, 10, 16))
    >>> values, vectors = vd.hessian_eigen(lazy, 1.5)
    >>> expected = vn.hessian_eigen(volume, 1.5)
    >>> values, vectors = da.compute(values, vectors)  # each chunk decomposed once
    >>> np.array_equal(values, expected[0]) and np.array_equal(vectors, expected[1])
    True
    """
    given = operations.hessian.Arguments.of(
        "hessian_eigen", sigma, mode, cval, truncate, eigenvectors, spacing
    )
    sigmas, modes, cval, truncate = given.sigmas, given.modes, given.cval, given.truncate
    sizes, choice = given.spacing, given.choice
    eigenvectors = bool(eigenvectors)
    volume, source = _sources.volume_and_source("hessian_eigen", volume)
    radii = given.halo
    plans = tuple(
        functools.partial(_windows.gaussian_plan, r=r, mode=m) for r, m in zip(radii, modes)
    )
    compute = functools.partial(
        _chunk_compute.hessian_window,
        sigmas=sigmas,
        modes=modes,
        cval=cval,
        truncate=truncate,
        eigenvectors=eigenvectors,
        spacing=sizes,
    )
    stacked = _graph.windowed(
        "hessian_eigen",
        volume,
        source,
        radii,
        plans,
        cval,
        compute,
        lead=(3 + choice.stored,),
    )
    return _split(stacked, choice)


@docstrings.filled
def structure_tensor_eigen(
    volume: Any,
    sigma: Union[float, Sequence[float]],
    rho: Union[float, Sequence[float]],
    *,
    spacing: Union[None, float, Sequence[float]] = None,
    mode: Union[str, Sequence[str]] = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    eigenvectors: Optional[str] = "all",
) -> Eigen:
    """Eigen-decomposition of the structure tensor of a 3-D volume
    (gradients at scale `sigma`, their products smoothed at `rho`), as lazy
    float32 Dask arrays equal bit for bit to
    velmora_ndimage.structure_tensor_eigen with the same arguments. Each
    chunk reads its extent plus both Gaussians' radii along every axis; at
    the volume's faces the rho passes extend the products by the mode, as
    over the whole volume.

    Parameters
    ----------
    volume : array_like or dask.array.Array
        The 3-D volume, as for `average`.
    sigma : float or sequence of float
        The gradients' scale, one number or (z, y, x), each finite and >= 0.
    rho : float or sequence of float
        The smoothing scale of the products, as `sigma`.
    {spacing}
    {mode}
    {cval}
    {truncate}
    eigenvectors : {"all", "smallest", "largest", None}, optional
        Which eigenvectors to compute, as for
        velmora_ndimage.structure_tensor_eigen (default "all").

    Returns
    -------
    values : dask.array.Array
        Shape ``(3, *shape)``: the eigenvalues, largest first.
    vectors : dask.array.Array or None
        Shape ``(3, 3, *shape)`` for "all", ``(3, *shape)`` for "smallest" or
        "largest", None for None.

    See Also
    --------
    velmora_ndimage.structure_tensor_eigen : The same on an in-memory volume, on every core.

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> import velmora_dask as vd
    >>> import velmora_ndimage as vn
    >>> volume = np.random.default_rng(0).random((24, 20, 16), dtype=np.float32)
    >>> lazy = da.from_array(volume, chunks=(8, 10, 16))
    >>> values, vectors = vd.structure_tensor_eigen(lazy, 1.0, 2.0)
    >>> expected = vn.structure_tensor_eigen(volume, 1.0, 2.0)
    >>> values, vectors = da.compute(values, vectors)  # each chunk decomposed once
    >>> np.array_equal(values, expected[0]) and np.array_equal(vectors, expected[1])
    True
    """
    function = "structure_tensor_eigen"
    given = operations.tensor.Arguments.of(
        function, sigma, rho, spacing, mode, cval, truncate, eigenvectors
    )
    sigmas, rhos, sizes, modes = given.sigmas, given.rhos, given.spacing, given.modes
    cval, truncate, choice = given.cval, given.truncate, given.choice
    volume, source = _sources.volume_and_source(function, volume)
    inner, outer = given.inner, given.outer
    plans = tuple(
        functools.partial(_windows.tensor_plan, outer=o, inner=i, mode=m)
        for o, i, m in zip(outer, inner, modes)
    )
    compute = functools.partial(
        _chunk_compute.tensor_window,
        sigmas=sigmas,
        rhos=rhos,
        modes=modes,
        cval=cval,
        truncate=truncate,
        spacing=sizes,
        choice=choice,
    )
    stacked = _graph.windowed(
        function,
        volume,
        source,
        tuple(o + i for o, i in zip(outer, inner)),
        plans,
        cval,
        compute,
        lead=(3 + choice.stored,),
    )
    return _split(stacked, choice)


@docstrings.filled
def hessian(
    hzz: Any, hzy: Any, hzx: Any, hyz: Any, hyy: Any, hyx: Any, hxz: Any, hxy: Any, hxx: Any
) -> Tuple[da.Array, ...]:
    """Per-voxel eigen-decomposition of the symmetric 3x3 matrix given by
    nine 3-D volumes of one shape (hzz, hyz, hxz, hyy, hxy, hxx are used,
    as in velmora.hessian), the older nine-input form. All nine are brought
    to the chunks of hzz; compute or store the twelve results together so
    each chunk is decomposed once.

    Parameters
    ----------
    hzz, hzy, hzx, hyz, hyy, hyx, hxz, hxy, hxx : array_like or dask.array.Array
        The nine matrix entries, row by row.

    Returns
    -------
    tuple of dask.array.Array
        The twelve lazy float32 arrays valA, valB, valC, valAz, valAy,
        valAx, valBz, valBy, valBx, valCz, valCy, valCx, each equal bit for
        bit to velmora.hessian's output on the whole volume.

    See Also
    --------
    velmora.hessian : The same on in-memory arrays, into outputs given.
    symmetric_eigen : The six-component form.

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> import velmora_dask as vd
    >>> import velmora_ndimage as vn
    >>> volume = np.random.default_rng(0).random((24, 20, 16), dtype=np.float32)
    >>> lazy = da.from_array(volume, chunks=(8, 10, 16))
    >>> import velmora
    >>> a, b = volume, volume[::-1].copy()
    >>> lazy_results = vd.hessian(lazy, a, b, a, lazy, b, b, b, lazy)
    >>> results = da.compute(*lazy_results)
    >>> expected = [np.empty_like(volume) for _ in range(12)]
    >>> velmora.hessian(volume, a, b, a, volume, b, b, b, volume, *expected)
    >>> all(np.array_equal(r, e) for r, e in zip(results, expected))
    True
    """
    stacked = _stacked_eigen(
        "hessian", _HESSIAN_INPUTS, (hzz, hzy, hzx, hyz, hyy, hyx, hxz, hxy, hxx), True, nine=True
    )
    return tuple(stacked[k] for k in range(12))


@docstrings.filled
def vesselness(
    volume: Any,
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
    with_gamma: bool = False,
) -> VesselResult:
    """Vesselness of a 3-D volume across the scales `sigmas`, as lazy Dask
    arrays equal bit for bit to velmora_ndimage.vesselness with the same
    arguments, for any chunking. Each chunk reads its extent plus the
    largest scale's radius of the zero-sum Hessian along every axis.
    Frangi with gamma=None, Jerman and Meijering take volume-wide maxima:
    a first lazy stage of the same passes over every chunk, reduced by
    maxima (which no chunking changes), on which every chunk of the result
    depends; give `gamma` to Frangi to skip it.

    Parameters
    ----------
    volume : array_like or dask.array.Array
        The 3-D volume, as for `average`.
    sigmas : float or sequence of float
        The scales, 1 to 255 finite numbers > 0, in any order.
    method : {"frangi", "sato", "meijering", "jerman"}, optional
        The measure, as in velmora_ndimage.vesselness (default "frangi").
    bright : bool, optional
        True (the default): bright structures on a dark background.
    alpha, beta : float, optional
        Frangi's weights of Ra and Rb (default 0.5 each).
    gamma : float, optional
        Frangi's weight of S; None (the default): from the first stage.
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
    with_gamma : bool, optional
        Whether to return, last, the gamma the response uses (Frangi's
        only; default False).

    Returns
    -------
    response : dask.array.Array
        The float32 response; alone unless `scale`, `direction` or
        `with_gamma` is true.
    scale_index : dask.array.Array or None
        With `scale`: uint8, the index in `sigmas` of the winning scale.
    direction : dask.array.Array or None
        With `direction`: float32 of shape ``(3, *shape)``, the vessel's axis.
    gamma : dask.array.Array
        With `with_gamma`: a 0-d float64 array, the given gamma or the one
        the first stage gives, computed once with the response's graph.

    See Also
    --------
    velmora_ndimage.vesselness : The same on an in-memory volume, on every core.

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> import velmora_dask as vd
    >>> import velmora_ndimage as vn
    >>> volume = np.random.default_rng(0).random((24, 20, 16), dtype=np.float32)
    >>> lazy = da.from_array(volume, chunks=(8, 10, 16))
    >>> response = vd.vesselness(lazy, [1.0, 2.0], gamma=0.5)
    >>> np.array_equal(response.compute(), vn.vesselness(volume, [1.0, 2.0], gamma=0.5))
    True
    """
    name = "vesselness"
    declared = operations.vesselness.Arguments.of(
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
    given = declared.job
    measure, sizes, modes, cval = given.measure, given.spacing, given.modes, given.cval
    truncate = given.truncate
    scale, direction = declared.scale, declared.direction
    if with_gamma and measure.method != "frangi":
        raise ValueError(
            f"{name}: with_gamma is for method 'frangi', whose gamma it returns; "
            f"got method {measure.method!r}"
        )
    volume, source = _sources.volume_and_source(name, volume)
    computed = list(declared.scales)
    radii = declared.halo
    plans = tuple(
        functools.partial(_windows.gaussian_plan, r=r, mode=m) for r, m in zip(radii, modes)
    )
    common: Dict[str, Any] = dict(
        scales=computed, modes=modes, cval=cval, truncate=truncate, spacing=sizes, measure=measure
    )
    const: Any = _chunk_compute.Held(measures.given_constants(measure))
    if measures.first_pass(measure):
        # The first stage reads the volume through a copy of its graph: were
        # its blocks the result's too, every block read for the maxima would
        # be held until the result's chunks, which wait for all the maxima,
        # had used it, which is the whole volume.
        from dask.graph_manipulation import clone

        tops = _graph.windowed(
            "vesselness-maxima",
            clone(volume),
            source,
            radii,
            plans,
            cval,
            functools.partial(_chunk_compute.vessel_maxima_window, **common),
            lead=(len(computed),),
            cells=True,
        )
        # The constants once, from each scale's maximum over the chunks'
        # maxima, handed to every chunk's task.
        const = delayed(_chunk_compute.vessel_constants, pure=True)(
            measure, tops.max(axis=(1, 2, 3))
        )
    lazy = isinstance(const, Delayed)
    compute = functools.partial(
        _chunk_compute.vessel_window,
        scale=scale,
        direction=direction,
        **common,
        **({} if lazy else dict(const=const)),
    )
    results = _graph.windowed(
        name, volume, source, radii, plans, cval, compute, extra=const if lazy else None
    )
    response, index, towards = _graph.parts(
        results, [((), np.float32), ((), np.uint8), ((3,), np.float32)]
    )
    gamma_used = _gamma_used(const) if with_gamma else None
    if not (scale or direction):
        return response if gamma_used is None else (response, gamma_used)
    kept = (index if scale else None, towards if direction else None)
    if gamma_used is None:
        return (response,) + kept
    return (response,) + kept + (gamma_used,)


def _frangi_gamma(const: _chunk_compute.Held) -> np.float64:
    """The gamma the chunks' responses use: the held constants' (from the
    first stage's maxima, or the given one)."""
    return np.float64(const.value.gamma)


def _gamma_used(const: Any) -> da.Array:
    """`_frangi_gamma` as a lazy 0-d array on the constants the chunks take
    (a lazy value from the first stage, or the given ones)."""
    found = delayed(_frangi_gamma, pure=True)(const)
    gamma: da.Array = da.from_delayed(found, (), np.float64)
    return gamma


# The rank filters, as velmora_ndimage's.


def _ranked(
    function: str,
    statistic: str,
    value: Any,
    volume: Any,
    size: Any,
    footprint: Any,
    mode: str,
    cval: float,
    origin: Any,
    mask: Any,
    nan_policy: str,
) -> da.Array:
    given = operations.rank.Arguments.of(
        function, statistic, value, size, footprint, mode, cval, origin, nan_policy
    )
    border, cval, omit, rule = given.border, float(np.float32(given.cval)), given.omit, given.rule
    volume, source = _sources.volume_and_source(function, volume)
    reach = rule.halo
    halos = tuple(max(r) for r in reach)
    plans = tuple(
        functools.partial(_windows.rank_plan, before=b, after=a, border=border) for b, a in reach
    )
    compute = functools.partial(
        _chunk_compute.rank_window, rule=rule, omit=omit, border=border, cval=cval
    )
    if mask is None and not omit:
        return _graph.windowed(function, volume, source, halos, plans, cval, compute)
    # With nan_policy="omit" the NaN samples make a mask, which leaves the
    # cells past the faces out under constant, as velmora_ndimage's does.
    return _with_mask(function, volume, source, mask, halos, plans, cval, compute)


@docstrings.filled
def median_filter(
    volume: Any,
    size: Any = None,
    footprint: Any = None,
    mode: str = "reflect",
    cval: float = 0.0,
    origin: Any = 0,
    *,
    mask: Any = None,
    nan_policy: str = "propagate",
) -> da.Array:
    """The median of each voxel's window, as a lazy float32 Dask array:
    velmora_ndimage.median_filter.

    Parameters
    ----------
    volume : array_like or dask.array.Array
        The 3-D volume.
    {dask_rank_parameters}

    {dask_rank_returns}

    See Also
    --------
    velmora_ndimage.median_filter : The same on an in-memory volume, on every core.

    {dask_rank_notes}

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> import velmora_dask as vd
    >>> import velmora_ndimage as vn
    >>> volume = np.random.default_rng(0).random((24, 20, 16), dtype=np.float32)
    >>> lazy = da.from_array(volume, chunks=(8, 10, 16))
    >>> result = vd.median_filter(lazy, size=3)
    >>> np.array_equal(result.compute(), vn.median_filter(volume, size=3))
    True
    """
    return _ranked(
        "median_filter",
        "median",
        None,
        volume,
        size,
        footprint,
        mode,
        cval,
        origin,
        mask,
        nan_policy,
    )


@docstrings.filled
def percentile_filter(
    volume: Any,
    percentile: float,
    size: Any = None,
    footprint: Any = None,
    mode: str = "reflect",
    cval: float = 0.0,
    origin: Any = 0,
    *,
    mask: Any = None,
    nan_policy: str = "propagate",
) -> da.Array:
    """The sample at `percentile` of each voxel's window, as a lazy float32 Dask array:
    velmora_ndimage.percentile_filter.

    Parameters
    ----------
    volume : array_like or dask.array.Array
        The 3-D volume.
    percentile : float
        In [-100, 100], as in velmora_ndimage.percentile_filter.
    {dask_rank_parameters}

    {dask_rank_returns}

    See Also
    --------
    velmora_ndimage.percentile_filter : The same on an in-memory volume, on every core.

    {dask_rank_notes}

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> import velmora_dask as vd
    >>> import velmora_ndimage as vn
    >>> volume = np.random.default_rng(0).random((24, 20, 16), dtype=np.float32)
    >>> lazy = da.from_array(volume, chunks=(8, 10, 16))
    >>> result = vd.percentile_filter(lazy, 90, size=(3, 1, 5))
    >>> np.array_equal(result.compute(), vn.percentile_filter(volume, 90, size=(3, 1, 5)))
    True
    """
    return _ranked(
        "percentile_filter",
        "percentile",
        percentile,
        volume,
        size,
        footprint,
        mode,
        cval,
        origin,
        mask,
        nan_policy,
    )


@docstrings.filled
def rank_filter(
    volume: Any,
    rank: int,
    size: Any = None,
    footprint: Any = None,
    mode: str = "reflect",
    cval: float = 0.0,
    origin: Any = 0,
    *,
    mask: Any = None,
    nan_policy: str = "propagate",
) -> da.Array:
    """The sample of rank `rank` of each voxel's window, as a lazy float32 Dask array:
    velmora_ndimage.rank_filter.

    Parameters
    ----------
    volume : array_like or dask.array.Array
        The 3-D volume.
    rank : int
        In [-c, c) for a footprint of c cells, as in
        velmora_ndimage.rank_filter.
    {dask_rank_parameters}

    {dask_rank_returns}

    See Also
    --------
    velmora_ndimage.rank_filter : The same on an in-memory volume, on every core.

    {dask_rank_notes}

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> import velmora_dask as vd
    >>> import velmora_ndimage as vn
    >>> volume = np.random.default_rng(0).random((24, 20, 16), dtype=np.float32)
    >>> lazy = da.from_array(volume, chunks=(8, 10, 16))
    >>> result = vd.rank_filter(lazy, -2, footprint=vn.ball(1) != 0)
    >>> np.array_equal(result.compute(), vn.rank_filter(volume, -2, footprint=vn.ball(1) != 0))
    True
    """
    return _ranked(
        "rank_filter", "rank", rank, volume, size, footprint, mode, cval, origin, mask, nan_policy
    )


@docstrings.filled
def minimum_filter(
    volume: Any,
    size: Any = None,
    footprint: Any = None,
    mode: str = "reflect",
    cval: float = 0.0,
    origin: Any = 0,
    *,
    mask: Any = None,
    nan_policy: str = "propagate",
) -> da.Array:
    """The smallest sample of each voxel's window, as a lazy float32 Dask array:
    velmora_ndimage.minimum_filter.

    Parameters
    ----------
    volume : array_like or dask.array.Array
        The 3-D volume.
    {dask_rank_parameters}

    {dask_rank_returns}

    See Also
    --------
    velmora_ndimage.minimum_filter : The same on an in-memory volume, on every core.

    {dask_rank_notes}

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> import velmora_dask as vd
    >>> import velmora_ndimage as vn
    >>> volume = np.random.default_rng(0).random((24, 20, 16), dtype=np.float32)
    >>> lazy = da.from_array(volume, chunks=(8, 10, 16))
    >>> result = vd.minimum_filter(lazy, size=3, mode="wrap")
    >>> np.array_equal(result.compute(), vn.minimum_filter(volume, size=3, mode="wrap"))
    True
    """
    return _ranked(
        "minimum_filter",
        "minimum",
        None,
        volume,
        size,
        footprint,
        mode,
        cval,
        origin,
        mask,
        nan_policy,
    )


@docstrings.filled
def maximum_filter(
    volume: Any,
    size: Any = None,
    footprint: Any = None,
    mode: str = "reflect",
    cval: float = 0.0,
    origin: Any = 0,
    *,
    mask: Any = None,
    nan_policy: str = "propagate",
) -> da.Array:
    """The largest sample of each voxel's window, as a lazy float32 Dask array:
    velmora_ndimage.maximum_filter.

    Parameters
    ----------
    volume : array_like or dask.array.Array
        The 3-D volume.
    {dask_rank_parameters}

    {dask_rank_returns}

    See Also
    --------
    velmora_ndimage.maximum_filter : The same on an in-memory volume, on every core.

    {dask_rank_notes}

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> import velmora_dask as vd
    >>> import velmora_ndimage as vn
    >>> volume = np.random.default_rng(0).random((24, 20, 16), dtype=np.float32)
    >>> lazy = da.from_array(volume, chunks=(8, 10, 16))
    >>> result = vd.maximum_filter(lazy, size=(1, 1, 9))
    >>> np.array_equal(result.compute(), vn.maximum_filter(volume, size=(1, 1, 9)))
    True
    """
    return _ranked(
        "maximum_filter",
        "maximum",
        None,
        volume,
        size,
        footprint,
        mode,
        cval,
        origin,
        mask,
        nan_policy,
    )


# The Gaussian family: each term of the core's smoothing job a windowed
# graph of its own (the terms of the gradient magnitude and the Laplacian
# may extend an axis by different modes, so read different windows), the
# terms combined chunk by chunk as the job combines them.


def _smoothing(
    function: str,
    kind: str,
    volume: Any,
    sigma: Union[float, Sequence[float]],
    order: Union[int, Sequence[int]],
    mode: Union[str, Sequence[str]],
    cval: float,
    truncate: float,
    radius: Union[None, int, Sequence[int]],
    spacing: Union[None, float, Sequence[float]],
) -> da.Array:
    declared = operations.smoothing.Arguments.of(
        function, kind, sigma, order, mode, cval, truncate, radius, spacing
    )
    given = declared.job
    volume, source = _sources.volume_and_source(function, volume)
    radii = declared.halo
    parts = []
    for orders, modes in smoothing.terms(kind, given.orders, given.modes):
        plans = tuple(
            functools.partial(_windows.gaussian_plan, r=r, mode=m) for r, m in zip(radii, modes)
        )
        compute = functools.partial(
            _chunk_compute.smoothing_window, given=smoothing.term(given, orders, modes)
        )
        parts.append(_graph.windowed(function, volume, source, radii, plans, given.cval, compute))
    if len(parts) == 1:
        return parts[0]
    combined: da.Array = da.map_blocks(
        functools.partial(smoothing.combined, kind),
        *parts,
        dtype=np.float32,
        meta=np.empty((0, 0, 0), np.float32),
    )
    return combined


def gaussian_filter(
    volume: Any,
    sigma: Union[float, Sequence[float]],
    order: Union[int, Sequence[int]] = 0,
    *,
    mode: Union[str, Sequence[str]] = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    radius: Union[None, int, Sequence[int]] = None,
    spacing: Union[None, float, Sequence[float]] = None,
) -> da.Array:
    """The Gaussian filter (or derivative) of a 3-D volume as a lazy float32
    Dask array, equal bit for bit, for any chunking, to
    velmora_ndimage.gaussian_filter(volume, sigma, order, mode=mode,
    cval=cval, truncate=truncate, radius=radius, spacing=spacing).

    Parameters
    ----------
    volume : array_like or dask.array.Array
        The 3-D volume.
    sigma : float or sequence of float
        The Gaussian's standard deviation, one or one per axis (z, y, x).
    order : int or sequence of int, optional
        The derivative's order along each axis (default 0: smoothing).
    mode : str or sequence of str, optional
        scipy.ndimage's modes, one or one per axis (default "reflect").
    cval : float, optional
        The value past the faces for mode="constant" (default 0.0).
    truncate : float, optional
        The radius in standard deviations (default 4.0).
    radius : int or sequence of int, optional
        The samples read on each side in place of `truncate`'s.
    spacing : float or sequence of float, optional
        The physical size of a voxel: `sigma` in its units and the
        derivatives per unit length (default None: voxel units).

    Returns
    -------
    dask.array.Array
        float32, of the volume's shape, chunked as the volume.

    See Also
    --------
    velmora_ndimage.gaussian_filter : The same on an in-memory volume, on every core.

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> import velmora_dask as vd
    >>> import velmora_ndimage as vn
    >>> volume = np.random.default_rng(0).random((24, 20, 16), dtype=np.float32)
    >>> lazy = da.from_array(volume, chunks=(8, 10, 16))
    >>> result = vd.gaussian_filter(lazy, 1.5)
    >>> np.array_equal(result.compute(), vn.gaussian_filter(volume, 1.5))
    True
    """
    return _smoothing(
        "gaussian_filter", "gaussian", volume, sigma, order, mode, cval, truncate, radius, spacing
    )


def gaussian_gradient_magnitude(
    volume: Any,
    sigma: Union[float, Sequence[float]],
    *,
    mode: Union[str, Sequence[str]] = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    radius: Union[None, int, Sequence[int]] = None,
    spacing: Union[None, float, Sequence[float]] = None,
) -> da.Array:
    """velmora_ndimage.gaussian_gradient_magnitude as a lazy float32 Dask
    array, the same bits for any chunking.

    Parameters
    ----------
    volume : array_like or dask.array.Array
        The 3-D volume.
    sigma : float or sequence of float
        The Gaussian's standard deviation, one or one per axis (z, y, x).
    mode : str or sequence of str, optional
        scipy.ndimage's modes, one or one per axis (default "reflect").
    cval : float, optional
        The value past the faces for mode="constant" (default 0.0).
    truncate : float, optional
        The radius in standard deviations (default 4.0).
    radius : int or sequence of int, optional
        The samples read on each side in place of `truncate`'s.
    spacing : float or sequence of float, optional
        The physical size of a voxel: `sigma` in its units and the
        derivatives per unit length (default None: voxel units).

    Returns
    -------
    dask.array.Array
        float32, of the volume's shape, chunked as the volume.

    See Also
    --------
    velmora_ndimage.gaussian_gradient_magnitude : The same on an in-memory volume, on every core.

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> import velmora_dask as vd
    >>> import velmora_ndimage as vn
    >>> volume = np.random.default_rng(0).random((24, 20, 16), dtype=np.float32)
    >>> lazy = da.from_array(volume, chunks=(8, 10, 16))
    >>> result = vd.gaussian_gradient_magnitude(lazy, 1.0)
    >>> np.array_equal(result.compute(), vn.gaussian_gradient_magnitude(volume, 1.0))
    True
    """
    return _smoothing(
        "gaussian_gradient_magnitude",
        "gradient_magnitude",
        volume,
        sigma,
        0,
        mode,
        cval,
        truncate,
        radius,
        spacing,
    )


def gaussian_laplace(
    volume: Any,
    sigma: Union[float, Sequence[float]],
    *,
    mode: Union[str, Sequence[str]] = "reflect",
    cval: float = 0.0,
    truncate: float = 4.0,
    radius: Union[None, int, Sequence[int]] = None,
    spacing: Union[None, float, Sequence[float]] = None,
) -> da.Array:
    """velmora_ndimage.gaussian_laplace as a lazy float32 Dask array, the
    same bits for any chunking.

    Parameters
    ----------
    volume : array_like or dask.array.Array
        The 3-D volume.
    sigma : float or sequence of float
        The Gaussian's standard deviation, one or one per axis (z, y, x).
    mode : str or sequence of str, optional
        scipy.ndimage's modes, one or one per axis (default "reflect").
    cval : float, optional
        The value past the faces for mode="constant" (default 0.0).
    truncate : float, optional
        The radius in standard deviations (default 4.0).
    radius : int or sequence of int, optional
        The samples read on each side in place of `truncate`'s.
    spacing : float or sequence of float, optional
        The physical size of a voxel: `sigma` in its units and the
        derivatives per unit length (default None: voxel units).

    Returns
    -------
    dask.array.Array
        float32, of the volume's shape, chunked as the volume.

    See Also
    --------
    velmora_ndimage.gaussian_laplace : The same on an in-memory volume, on every core.

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> import velmora_dask as vd
    >>> import velmora_ndimage as vn
    >>> volume = np.random.default_rng(0).random((24, 20, 16), dtype=np.float32)
    >>> lazy = da.from_array(volume, chunks=(8, 10, 16))
    >>> result = vd.gaussian_laplace(lazy, 2.0, spacing=(2.0, 1.0, 1.0))
    >>> np.array_equal(result.compute(), vn.gaussian_laplace(volume, 2.0, spacing=(2.0, 1.0, 1.0)))
    True
    """
    return _smoothing(
        "gaussian_laplace", "laplace", volume, sigma, 0, mode, cval, truncate, radius, spacing
    )
