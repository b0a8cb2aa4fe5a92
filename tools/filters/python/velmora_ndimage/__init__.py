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
  border band holds ``cval``.
- ``symmetric_eigen(zz, zy, zx, yy, yx, xx)``: eigenvalues (largest first)
  and unit eigenvectors of the symmetric 3x3 matrix at every voxel.
- ``hessian_eigen(volume, sigma)``: the same for the Hessian from Gaussian
  derivatives, computed slab by slab so that the six derivative volumes are
  never held whole.
- ``ball(radius)`` and ``box(size)``: structuring elements.

The interpreter lock is released while the kernels run. After a
KeyboardInterrupt the content of a result array is unspecified.
"""

import operator
import os
import threading
from concurrent import futures
from typing import Any, Callable, Iterable, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _parallel

__all__ = ["ball", "box", "average", "variance", "symmetric_eigen", "hessian_eigen"]

# scipy.ndimage's modes, with the numpy.pad mode that extends a volume the
# same way, and "interior".
_BORDERS = {"reflect": "symmetric", "mirror": "reflect", "nearest": "edge", "wrap": "wrap",
            "constant": "constant", "interior": "interior"}
_SCIPY_MODES = ("reflect", "mirror", "nearest", "wrap", "constant")

Float32Array = npt.NDArray[np.float32]


def _cpu_count() -> int:
    if hasattr(os, "sched_getaffinity"):
        return max(1, len(os.sched_getaffinity(0)))
    count = getattr(os, "process_cpu_count", os.cpu_count)()
    return max(1, count or 1)


def _integer(function: str, name: str, value: Any, minimum: int, what: str) -> int:
    """`value` as an int of at least `minimum` (bools refused), else an
    error saying it must be `what`."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{function}(): {name} must be {what}; got {value!r}")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{function}(): {name} must be {what}; got "
                        f"{type(value).__name__}") from None
    if number < minimum:
        raise ValueError(f"{function}(): {name} must be {what}; got {number}")
    return number


# More threads than this are never started (each call also starts no more
# than it has work items).
_MAX_THREADS = 1 << 16


def _threads(function: str, threads: Optional[int]) -> int:
    if threads is None:
        return _cpu_count()
    return min(_MAX_THREADS, _integer(function, "threads", threads, 1, "None or an integer >= 1"))


def _float32(function: str, name: str, value: npt.ArrayLike) -> np.ndarray:
    """`value` as NumPy converts it to a C-contiguous float32 array (a copy
    only where it is not one already)."""
    try:
        array = np.asarray(value, dtype=np.float32)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"{function}(): {name} must be an array NumPy converts to float32; "
                        f"got {type(value).__name__} ({exc})") from None
    return np.ascontiguousarray(array)


def _shape3d(function: str, name: str, array: np.ndarray) -> None:
    if array.ndim != 3:
        raise ValueError(f"{function}(): {name} must be a 3-D array; got a {array.ndim}-D array "
                         f"of shape {array.shape}")


def _mode(function: str, mode: str, allowed: Sequence[str]) -> str:
    if not isinstance(mode, str) or mode not in allowed:
        choices = ", ".join(repr(m) for m in allowed)
        raise ValueError(f"{function}(): mode must be one of {choices}; got {mode!r}")
    return mode


def _cval(function: str, cval: float) -> float:
    try:
        return float(cval)
    except (TypeError, ValueError):
        raise TypeError(f"{function}(): cval must be a real number; got "
                        f"{type(cval).__name__}") from None


def _output(function: str, output: Optional[np.ndarray], shape: Tuple[int, ...]) -> np.ndarray:
    if output is None:
        return np.empty(shape, np.float32)
    if not isinstance(output, np.ndarray):
        raise TypeError(f"{function}(): output must be None or a numpy.ndarray of float32; got "
                        f"{type(output).__name__}")
    if output.dtype != np.dtype(np.float32) or not output.dtype.isnative:
        raise TypeError(f"{function}(): output must have dtype float32 in native byte order; "
                        f"got dtype {output.dtype.str if not output.dtype.isnative else output.dtype}")
    if output.shape != shape:
        raise ValueError(f"{function}(): output must have the volume's shape {shape}; got "
                         f"{output.shape}")
    if not output.flags.c_contiguous:
        raise ValueError(f"{function}(): output must be C-contiguous; got a strided view of "
                         f"shape {output.shape}")
    if not output.flags.writeable:
        raise ValueError(f"{function}(): output must be writable; got a read-only array")
    return output


def ball(radius: int) -> Float32Array:
    """A ball of float32 weights, extents 2 * radius + 1: 1 where
    z**2 + y**2 + x**2 <= radius**2 (offsets from the centre), else 0."""
    r = _integer("ball", "radius", radius, 0, "an integer >= 0")
    z, y, x = np.ogrid[-r:r + 1, -r:r + 1, -r:r + 1]
    inside: Float32Array = (z * z + y * y + x * x <= r * r).astype(np.float32)
    return inside


def box(size: Union[int, Tuple[int, int, int]]) -> Float32Array:
    """A box of float32 ones; `size` is an odd integer (a cube) or three."""
    sizes = tuple(size) if isinstance(size, (tuple, list)) else (size,) * 3
    if any(isinstance(n, (bool, np.bool_)) for n in sizes):
        raise TypeError(f"box(): size must be an odd integer or a 3-tuple of odd integers; got "
                        f"{size!r}")
    try:
        extents = tuple(operator.index(n) for n in sizes)
    except TypeError:
        raise TypeError(f"box(): size must be an odd integer or a 3-tuple of odd integers; got "
                        f"{size!r}") from None
    if len(extents) != 3 or any(n < 1 or n % 2 == 0 for n in extents):
        raise ValueError(f"box(): size must be an odd integer >= 1 or a 3-tuple of them; got "
                         f"{size!r}")
    return np.ones(extents, np.float32)


def _moving(function: str, volume: npt.ArrayLike, element: npt.ArrayLike, mode: str,
            cval: float, output: Optional[np.ndarray], threads: Optional[int]) -> Float32Array:
    border = _BORDERS[_mode(function, mode, tuple(_BORDERS))]
    cval = _cval(function, cval)
    count = _threads(function, threads)
    vol = _float32(function, "volume", volume)
    _shape3d(function, "volume", vol)
    el = _float32(function, "element", element)
    _shape3d(function, "element", el)
    if any(n % 2 == 0 for n in el.shape):
        raise ValueError(f"{function}(): element must have odd extents; got shape {el.shape}")
    out = _output(function, output, vol.shape)
    # An output sharing memory with an input would be read after it was
    # written: such an input is read through a copy.
    if np.may_share_memory(out, vol):
        vol = vol.copy()
    if np.may_share_memory(out, el):
        el = el.copy()
    _parallel.moving_filter(function, vol, el, out, border, cval, count)
    return out


def average(volume: npt.ArrayLike, element: npt.ArrayLike, *, mode: str = "reflect",
            cval: float = 0.0, output: Optional[np.ndarray] = None,
            threads: Optional[int] = None) -> Float32Array:
    """Weighted moving average of `volume` under the structuring element
    `element` (odd extents, applied without mirroring), as float32 of the
    volume's shape.

    mode: "reflect", "mirror", "nearest", "wrap" or "constant" (scipy.ndimage's
    modes; "constant" pads with `cval`) extend the volume past its faces;
    "interior" computes only the voxels whose whole window lies inside and
    sets the others to `cval`. output: a writable C-contiguous float32 array
    of the volume's shape that receives the result and is returned.
    threads: how many threads (default: every CPU this process may use).
    """
    return _moving("average", volume, element, mode, cval, output, threads)


def variance(volume: npt.ArrayLike, element: npt.ArrayLike, *, mode: str = "reflect",
             cval: float = 0.0, output: Optional[np.ndarray] = None,
             threads: Optional[int] = None) -> Float32Array:
    """Weighted moving variance of `volume` under `element`: at each voxel,
    with p the weighted samples and W the sum of the weights,
    (sum(p * p) - sum(p)**2 / W) / W. Arguments as for `average`."""
    return _moving("variance", volume, element, mode, cval, output, threads)


_COMPONENTS = ("zz", "zy", "zx", "yy", "yx", "xx")


def _eigen_outputs(shape: Tuple[int, ...], eigenvectors: bool
                   ) -> Tuple[Float32Array, Optional[Float32Array]]:
    values = np.empty((3,) + shape, np.float32)
    vectors = np.empty((3, 3) + shape, np.float32) if eigenvectors else None
    return values, vectors


def _eigen(parts: Sequence[np.ndarray], values: np.ndarray, vectors: Optional[np.ndarray],
           threads: int) -> None:
    """The decomposition of the six components `parts` (dense, one shape)
    into `values` and `vectors` (their first axes; any further axes match
    the parts)."""
    zz, zy, zx, yy, yx, xx = parts
    _parallel.symmetric_eigen([zz, zy, zx, zy, yy, yx, zx, yx, xx], list(values),
                              [] if vectors is None else [v for row in vectors for v in row],
                              threads)


def symmetric_eigen(zz: npt.ArrayLike, zy: npt.ArrayLike, zx: npt.ArrayLike, yy: npt.ArrayLike,
                    yx: npt.ArrayLike, xx: npt.ArrayLike, *, eigenvectors: bool = True,
                    threads: Optional[int] = None
                    ) -> Tuple[Float32Array, Optional[Float32Array]]:
    """Eigen-decomposition of the symmetric 3x3 matrix
    [[zz, zy, zx], [zy, yy, yx], [zx, yx, xx]] at every voxel.

    Returns (values, vectors): values of shape (3, *shape), largest first
    (by signed value); vectors of shape (3, 3, *shape), vectors[k] holding the
    z, y, x components of the unit eigenvector of values[k], or None when
    `eigenvectors` is false (no memory is then allocated for them).
    """
    count = _threads("symmetric_eigen", threads)
    arrays = [_float32("symmetric_eigen", name, part)
              for name, part in zip(_COMPONENTS, (zz, zy, zx, yy, yx, xx))]
    for name, array in zip(_COMPONENTS, arrays):
        _shape3d("symmetric_eigen", name, array)
        if array.shape != arrays[0].shape:
            raise ValueError(f"symmetric_eigen(): every component must have the shape of zz "
                             f"{arrays[0].shape}; got {name} of shape {array.shape}")
    values, vectors = _eigen_outputs(arrays[0].shape, bool(eigenvectors))
    _eigen(arrays, values, vectors, count)
    return values, vectors


# The Hessian's components as Gaussian derivative orders along (z, y, x).
_ORDERS = ((2, 0, 0), (1, 1, 0), (1, 0, 1), (0, 2, 0), (0, 1, 1), (0, 0, 2))


def _sigmas(sigma: Union[float, Sequence[float]]) -> Tuple[float, float, float]:
    values = tuple(sigma) if isinstance(sigma, (tuple, list, np.ndarray)) else (sigma,) * 3
    try:
        sigmas = tuple(float(s) for s in values)
    except (TypeError, ValueError):
        raise TypeError(f"hessian_eigen(): sigma must be a number or one per axis; got "
                        f"{sigma!r}") from None
    if len(sigmas) != 3:
        raise ValueError(f"hessian_eigen(): sigma must be a number or one per axis (3); got "
                         f"{len(sigmas)} values")
    if any(not s >= 0 for s in sigmas):
        raise ValueError(f"hessian_eigen(): sigma must be >= 0; got {sigma!r}")
    return sigmas[0], sigmas[1], sigmas[2]


def _pieces(n: int, parts: int) -> List[Tuple[int, int]]:
    """[0, n) in at most `parts` ranges of nearly equal length."""
    parts = max(1, min(parts, n))
    edges = [n * k // parts for k in range(parts + 1)]
    return [(a, b) for a, b in zip(edges, edges[1:]) if b > a]


def _gaussian_extent(c0: int, c1: int, n: int, radius: int, mode: str) -> Tuple[int, int, bool]:
    """(a, b, wrapped): the samples a to b along an axis of n from which the
    Gaussian passes of `radius`, in scipy.ndimage's `mode`, give positions c0
    to c1 their whole-axis values. Clipped at the faces, where the mode
    extends the axis as it does the whole; for "wrap", unless that is the
    whole axis, c0 - radius to c1 + radius taken modulo n (wrapped true),
    since the samples beyond a face come from the other face."""
    a, b = max(0, c0 - radius), min(n, c1 + radius)
    if mode == "wrap" and (a, b) != (c0 - radius, c1 + radius) and (a, b) != (0, n):
        return c0 - radius, c1 + radius, True
    return a, b, False


# Scratch of hessian_eigen, beside its outputs: about three quarters of the
# input's float32 size, and never less than this.
_MIN_SCRATCH = 96 << 20


def hessian_eigen(volume: npt.ArrayLike, sigma: Union[float, Sequence[float]], *,
                  mode: str = "reflect", cval: float = 0.0, truncate: float = 4.0,
                  eigenvectors: bool = True, threads: Optional[int] = None
                  ) -> Tuple[Float32Array, Optional[Float32Array]]:
    """Eigen-decomposition of the Hessian of `volume` at scale `sigma`.

    The Hessian's components are scipy.ndimage.gaussian_filter(volume as
    float32, sigma, order=o, mode=mode, cval=cval, truncate=truncate,
    output=float32) for the orders (2,0,0), (1,1,0), (1,0,1), (0,2,0),
    (0,1,1), (0,0,2) (zz, zy, zx, yy, yx, xx; no sigma**2 scaling), and the
    result equals symmetric_eigen of them bit for bit. They are computed slab
    by slab along z, so beside the results only a bounded scratch is held.
    Returns (values, vectors) as symmetric_eigen does.
    """
    from scipy.ndimage import gaussian_filter1d  # type: ignore[import-untyped,unused-ignore]

    count = _threads("hessian_eigen", threads)
    mode = _mode("hessian_eigen", mode, _SCIPY_MODES)
    cval = _cval("hessian_eigen", cval)
    sz, sy, sx = _sigmas(sigma)
    truncate = float(truncate)
    if isinstance(volume, np.ndarray):
        source = volume
    else:
        source = _float32("hessian_eigen", "volume", volume)
    _shape3d("hessian_eigen", "volume", source)
    shape = tuple(int(n) for n in source.shape)
    nz, ny, nx = shape
    values, vectors = _eigen_outputs(shape, bool(eigenvectors))
    if values.size == 0:
        return values, vectors
    count = min(count, nz * ny)

    # gaussian_filter skips an axis whose sigma is not above 1e-15; the z
    # pass is the only one that reads other planes, over its radius.
    skip = [s <= 1e-15 for s in (sz, sy, sx)]
    radius = 0 if skip[0] else int(truncate * sz + 0.5)
    # Slabs go to two lanes that take turns: while one waits for the last
    # tasks of a step, the other's tasks keep the threads busy. Scratch per
    # lane, for slabs of s planes: the three z passes over s + 2 * radius
    # planes and the six components of s planes.
    lanes = 2 if nz > 1 else 1
    plane = ny * nx * 4
    budget = max(_MIN_SCRATCH, 3 * nz * plane // 4) // max(plane, 1) // lanes
    slab = int(max(1, min(-(-nz // lanes), (budget - 6 * radius) // 9)))
    longest = slab + 2 * radius if mode == "wrap" and slab < nz else min(nz, slab + 2 * radius)
    pool = futures.ThreadPoolExecutor(max_workers=count)
    cancelled = threading.Event()

    def smooth(data: np.ndarray, s: float, axis: int, order: int, out: np.ndarray) -> None:
        gaussian_filter1d(data, s, axis, order, out, mode, cval, truncate)

    def guarded(work: Callable[..., None], *args: Any) -> None:
        if not cancelled.is_set():
            work(*args)

    def run(tasks: Iterable[Tuple[Any, ...]]) -> None:
        """Runs (work, *args) tasks on the pool and waits for them."""
        for f in [pool.submit(guarded, *task) for task in tasks]:
            f.result()

    def z_pass(src: np.ndarray, out: np.ndarray, order: int, y0: int, y1: int) -> None:
        if skip[0]:
            out[:, y0:y1] = src[:, y0:y1]
        else:
            smooth(src[:, y0:y1], sz, 0, order, out[:, y0:y1])

    def yx_pass(data: np.ndarray, out: np.ndarray, orders: Tuple[int, int, int]) -> None:
        _, oy, ox = orders
        if skip[1]:
            out[...] = data
        else:
            smooth(data, sy, 1, oy, out)
        if not skip[2]:
            smooth(out, sx, 2, ox, out)

    def eigen(parts: np.ndarray, z0: int, z1: int, v0: int, v1: int) -> None:
        # Voxels v0 to v1 of planes z0 to z1, each array seen flat.
        vals = values[:, z0:z1].reshape(3, -1)[:, v0:v1]
        vecs = None if vectors is None else vectors[:, :, z0:z1].reshape(3, 3, -1)[:, :, v0:v1]
        _eigen([c.reshape(-1)[v0:v1] for c in parts], vals, vecs, 1)

    def lane(first: int) -> None:
        z_passes = np.empty((3, longest, ny, nx), np.float32)
        components = np.empty((6, slab, ny, nx), np.float32)
        for z0 in range(first * slab, nz, lanes * slab):
            if cancelled.is_set():
                return
            z1 = min(nz, z0 + slab)
            a, b, wrapped = _gaussian_extent(z0, z1, nz, radius, mode)
            if wrapped:
                src = np.asarray(source[np.arange(a, b) % nz], dtype=np.float32)
            else:
                src = np.ascontiguousarray(source[a:b], dtype=np.float32)
            z_out = z_passes[:, :b - a]
            run((z_pass, src, z_out[order], order, y0, y1) for order in range(3)
                for y0, y1 in _pieces(ny, max(1, count // 3)))
            kept = z_passes[:, z0 - a:z1 - a]
            target = components[:, :z1 - z0]
            run((yx_pass, kept[o[0], p0:p1], target[c, p0:p1], o) for c, o in enumerate(_ORDERS)
                for p0, p1 in _pieces(z1 - z0, max(1, count // 6)))
            run((eigen, target, z0, z1, v0, v1)
                for v0, v1 in _pieces((z1 - z0) * ny * nx, 2 * count))

    errors: List[BaseException] = []

    def lane_thread(first: int) -> None:
        try:
            lane(first)
        except BaseException as exc:  # handed to the calling thread
            errors.append(exc)
            cancelled.set()

    orchestrators = [threading.Thread(target=lane_thread, args=(k,)) for k in range(lanes)]
    try:
        for t in orchestrators:
            t.start()
        for t in orchestrators:
            # Short joins, so that the calling thread sees a KeyboardInterrupt.
            while t.is_alive():
                t.join(0.1)
    except BaseException:
        cancelled.set()
        for t in orchestrators:
            t.join()
        pool.shutdown(wait=True, cancel_futures=True)
        raise
    pool.shutdown(wait=True)
    if errors:
        raise errors[0]
    return values, vectors
