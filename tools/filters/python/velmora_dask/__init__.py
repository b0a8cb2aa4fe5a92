"""velmora's operations on Dask arrays, for volumes larger than memory and
for every core of the machine.

Every function here returns lazy ``dask.array`` results whose chunks are
computed with one thread per task, by the lock-free kernels and, for the
Gaussian jobs, by the core's engine over the chunk's window (the same
passes as ``velmora_ndimage``'s), so Dask's threaded scheduler runs as
many chunks at once as it has threads. Every value equals, bit for bit,
what ``velmora_ndimage`` computes on the whole volume held in memory, for
any chunking:

- ``average(volume, element, mode="reflect", cval=0.0)`` and ``variance``:
  each output chunk is computed from its window extended by the element's
  half-widths, gathered from the volume as the mode extends it past its faces
  (numpy.pad's index rules), and the voxels of a chunk depend only on the
  values of their windows. ``fill=x`` (the older form) is
  ``mode="interior", cval=x``. ``mask=`` (any array or Dask array of the
  volume's shape, any chunking) and ``nan_policy="omit"`` as in
  ``velmora_ndimage``: each window is gathered together with its mask.
- ``symmetric_eigen(zz, zy, zx, yy, yx, xx)``: eigenvalues ``(3, ...)`` and
  eigenvectors ``(3, 3, ...)`` chunk by chunk.
- ``hessian_eigen(volume, sigma, mode=..., ...)``: each output chunk reads
  its extent plus the Gaussian's radius along every axis (clipped at the
  volume's faces, where scipy.ndimage's mode then applies, or taken from the
  opposite face for ``"wrap"``), runs the three Gaussian passes and
  decomposes the chunk.
- ``structure_tensor_eigen(volume, sigma, rho, ...)``: the same for the
  structure tensor; each chunk reads its extent plus both Gaussians' radii,
  and at the volume's faces the products are extended by the mode, as the
  whole-volume smoothing extends them.
- ``hessian(hzz, ..., hxx)``: the older nine-input form with twelve outputs.
- ``vesselness(volume, sigmas, method=...)``: each chunk reads its extent
  plus the largest scale's radius and runs every scale; volume-wide
  constants (Frangi's gamma=None, Jerman, Meijering) come from a first
  stage over the chunks reduced by maxima.
- ``median_filter``, ``percentile_filter``, ``rank_filter``,
  ``minimum_filter``, ``maximum_filter``: scipy.ndimage's parameters, as in
  ``velmora_ndimage``; each chunk reads its extent plus the footprint's
  reach before and after it along each axis, gathered by the mode.
- ``gaussian_filter(volume, sigma, order=0, ...)``,
  ``gaussian_gradient_magnitude`` and ``gaussian_laplace``: each chunk reads
  its extent plus the Gaussian's radius along every axis, as for
  ``hessian_eigen``; the gradient magnitude's and the Laplacian's three
  derivatives are computed apart and combined chunk by chunk.

A volume that is a NumPy array (memory-mapped or not), a Zarr array, or a
Dask array made directly from one of them (``da.from_array``,
``da.from_zarr``) is read straight from the source: one task per output
chunk reads its window; a chunked source (Zarr) is read, on the threaded
and synchronous schedulers, through a cache of its decoded chunks shared by
the tasks. From any other Dask array, each task gathers its window from the
parts of the input blocks it reads, by the same rule.
Inputs are cast to float32 as ``velmora_ndimage`` casts them.
"""

from typing import Any, List

__all__ = [
    "average",
    "variance",
    "symmetric_eigen",
    "hessian_eigen",
    "hessian",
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


def __getattr__(name: str) -> Any:
    # The operations are imported on first use, and Dask with them: the
    # command line starts (and answers Ctrl-C) before Dask is loaded.
    if name in __all__:
        from . import _operations

        value = getattr(_operations, name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> List[str]:
    return sorted(set(globals()) | set(__all__))
