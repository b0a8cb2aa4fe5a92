"""Independent NumPy float32 references for the moving filters.

They perform the same rounded single-precision operations in the same order as
velmora's definition: the weights summed one by one in the element's C order;
for each element cell, in C order, the shifted input slice times the cell's
weight (rounded to float32) added into one float32 accumulator per voxel.
"""

import numpy as np


def moving_reference(volume, element, moment):
    """Interior of `average` or `variance` as a float32 array, or None when empty.

    The interior starts at (ez // 2, ey // 2, ex // 2) of the volume.
    """
    volume = np.asarray(volume, dtype=np.float32)
    element = np.asarray(element, dtype=np.float32)
    inner = tuple(n - e + 1 for n, e in zip(volume.shape, element.shape))
    if min(inner) <= 0:
        return None
    iz, iy, ix = inner
    with np.errstate(all="ignore"):
        weight_sum = np.float32(0)
        total = np.zeros(inner, np.float32)
        total2 = np.zeros(inner, np.float32)
        for u, v, w in np.ndindex(element.shape):
            weight = element[u, v, w]
            weight_sum = np.float32(weight_sum + weight)
            p = volume[u : u + iz, v : v + iy, w : w + ix] * weight
            total = total + p
            total2 = total2 + p * p
        if moment == "average":
            return total / weight_sum
        t1 = total * total
        t2 = t1 / weight_sum
        t3 = total2 - t2
        return t3 / weight_sum


def interior_slices(element_shape):
    """Index of the interior block inside a volume, for an element of this shape."""
    return tuple(slice(e // 2, -(e // 2) or None) for e in element_shape)


def expected_output(volume, element, moment, initial):
    """What the whole output array holds after the call: `initial` outside the
    interior, the reference inside."""
    out = np.array(initial, dtype=np.float32, copy=True)
    inner = moving_reference(volume, element, moment)
    if inner is not None:
        nz, ny, nx = np.shape(volume)
        ez, ey, ex = np.shape(element)
        view = out.reshape(-1)[: nz * ny * nx].reshape(nz, ny, nx)
        view[
            ez // 2 : ez // 2 + inner.shape[0],
            ey // 2 : ey // 2 + inner.shape[1],
            ex // 2 : ex // 2 + inner.shape[2],
        ] = inner
    return out


def masked_reference(volume, mask, element, moment):
    """The same over the cells whose mask is true only: each sum (the weight
    sum W of each voxel included) skips the cells that are out, in C order.
    A voxel with no cell in gets 0 / 0. Interior only, or None when empty."""
    volume = np.asarray(volume, dtype=np.float32)
    mask = np.asarray(mask, dtype=bool)
    element = np.asarray(element, dtype=np.float32)
    inner = tuple(n - e + 1 for n, e in zip(volume.shape, element.shape))
    if min(inner) <= 0:
        return None
    iz, iy, ix = inner
    with np.errstate(all="ignore"):
        weight_sum = np.zeros(inner, np.float32)
        total = np.zeros(inner, np.float32)
        total2 = np.zeros(inner, np.float32)
        for u, v, w in np.ndindex(element.shape):
            weight = element[u, v, w]
            cut = (slice(u, u + iz), slice(v, v + iy), slice(w, w + ix))
            inside = mask[cut]
            p = volume[cut] * weight
            # Where the cell is out, the sums keep what they held.
            weight_sum = np.where(inside, weight_sum + weight, weight_sum)
            total = np.where(inside, total + p, total)
            total2 = np.where(inside, total2 + p * p, total2)
        if moment == "average":
            return total / weight_sum
        t1 = total * total
        t2 = t1 / weight_sum
        t3 = total2 - t2
        return t3 / weight_sum
