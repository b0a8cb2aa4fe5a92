"""velmora's three operations on Dask arrays, for volumes larger than memory.

Every function here returns lazy ``dask.array`` results whose chunks are
computed by the compiled ``velmora`` functions, so the values are bit for bit
those of the eager call on the whole volume held in memory:

- ``average(volume, element, fill=nan)`` and ``variance(volume, element,
  fill=nan)``: each chunk is extended by the element's half-width along every
  axis from its neighbours (``map_overlap``, no padding at the volume's
  faces), filtered, and cut back to its own extent. Every voxel whose whole
  window lies inside the volume is therefore computed on a block that holds
  its whole window; the border band of the volume, which the eager functions
  leave to the caller's output array, holds ``fill``.
- ``hessian(hzz, hzy, hzx, hyz, hyy, hyx, hxz, hxy, hxx)``: chunk by chunk,
  one task per chunk decomposes all voxels of the chunk and yields the twelve
  outputs stacked; the twelve returned arrays (valA, valB, valC, valAz, ...,
  valCx) are slices of that stack. Compute or store them together
  (``dask.compute(*outs)``, ``da.store(outs, targets)``) so that each chunk
  is decomposed once.

Inputs may be Dask arrays or anything ``dask.array.asarray`` accepts (NumPy
or Zarr arrays); they are cast to float32 as the eager functions cast them.
"""

import numpy as np
import dask.array as da

import velmora

__all__ = ["average", "variance", "hessian"]

_HESSIAN_INPUTS = ("hzz", "hzy", "hzx", "hyz", "hyy", "hyx", "hxz", "hxy", "hxx")
_META = np.empty((0, 0, 0), np.float32)


def _volume(function, name, volume):
    volume = volume if isinstance(volume, da.Array) else da.asarray(volume)
    if volume.ndim != 3:
        raise ValueError(f"{function}(): {name} must be a 3-D array; got a {volume.ndim}-D "
                         f"array of shape {volume.shape}")
    return volume.astype(np.float32)


def _element(function, element):
    try:
        element = np.asarray(element, dtype=np.float32)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"{function}(): element must be an array of float32 weights; got "
                        f"{type(element).__name__} ({exc})") from None
    if element.ndim != 3 or any(n % 2 == 0 for n in element.shape):
        raise ValueError(f"{function}(): element must be a 3-D array with odd extents; got "
                         f"a {element.ndim}-D array of shape {element.shape}")
    return np.ascontiguousarray(element)


def _at_least(chunks, size):
    """Chunks along one axis merged so that each holds at least `size`
    voxels (the axis as a whole must hold that many): a chunk too small is
    joined to the ones after it, a small remainder to the last chunk."""
    merged, run = [], 0
    for c in chunks:
        run += c
        if run >= size:
            merged.append(run)
            run = 0
    if run:
        merged[-1] += run
    return tuple(merged)


def _filter_block(block, element, function, fill):
    out = np.full(block.shape, fill, np.float32)
    getattr(velmora, function)(np.ascontiguousarray(block, np.float32), out, element)
    return out


def _moving(name, volume, element, fill):
    volume = _volume(name, "volume", volume)
    element = _element(name, element)
    fill = np.float32(fill)
    if any(n < e for n, e in zip(volume.shape, element.shape)):
        # Thinner than the element along some axis: no interior at all.
        return da.full(volume.shape, fill, dtype=np.float32, chunks=volume.chunks)
    depth = tuple(e // 2 for e in element.shape)
    volume = volume.rechunk(tuple(_at_least(c, d) for c, d in zip(volume.chunks, depth)))
    return da.map_overlap(_filter_block, volume, depth=depth, boundary="none", trim=True,
                          dtype=np.float32, meta=_META, element=element, function=name,
                          fill=fill)


def average(volume, element, fill=np.nan):
    """Weighted moving average of a 3-D volume under `element` (odd extents),
    as a lazy float32 Dask array of the volume's shape. Interior voxels equal
    velmora.average on the whole volume bit for bit; the border band, half
    the element's extent wide at each face, holds `fill` (NaN by default)."""
    return _moving("average", volume, element, fill)


def variance(volume, element, fill=np.nan):
    """Weighted moving variance of a 3-D volume under `element` (odd
    extents), as a lazy float32 Dask array of the volume's shape. Interior
    voxels equal velmora.variance on the whole volume bit for bit; the border
    band holds `fill` (NaN by default)."""
    return _moving("variance", volume, element, fill)


def _hessian_block(*blocks):
    out = np.empty((12,) + blocks[0].shape, np.float32)
    velmora.hessian(*(np.ascontiguousarray(b, np.float32) for b in blocks), *out)
    return out


def hessian(hzz, hzy, hzx, hyz, hyy, hyx, hxz, hxy, hxx):
    """Per-voxel eigen-decomposition of the symmetric 3x3 matrix given by
    nine 3-D volumes of one shape (only hzz, hyz, hxz, hyy, hxy, hxx are
    used, as in velmora.hessian). Returns the twelve lazy float32 Dask arrays
    valA, valB, valC, valAz, valAy, valAx, valBz, valBy, valBx, valCz, valCy,
    valCx, each equal bit for bit to velmora.hessian's output on the whole
    volume. All nine inputs are brought to the chunks of hzz."""
    inputs = [_volume("hessian", name, v)
              for name, v in zip(_HESSIAN_INPUTS, (hzz, hzy, hzx, hyz, hyy, hyx, hxz, hxy, hxx))]
    shape = inputs[0].shape
    for name, v in zip(_HESSIAN_INPUTS[1:], inputs[1:]):
        if v.shape != shape:
            raise ValueError(f"hessian(): {name} must have the shape of hzz {shape}; got "
                             f"{v.shape}")
    inputs = [v.rechunk(inputs[0].chunks) for v in inputs]
    pairs = [p for v in inputs for p in (v, "zyx")]
    stacked = da.blockwise(_hessian_block, "czyx", *pairs, new_axes={"c": 12},
                           dtype=np.float32, meta=np.empty((0, 0, 0, 0), np.float32))
    return tuple(stacked[k] for k in range(12))
