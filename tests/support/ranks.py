"""An independent NumPy reference of the rank filters: the volume padded by
numpy.pad, each window's samples sorted by their float order (-0 before +0,
NaN last, a NaN with its sign bit first) and the sample of the rank that a
given function of the count of samples in picks."""

import numpy as np

PADS = {
    "reflect": "symmetric",
    "mirror": "reflect",
    "nearest": "edge",
    "wrap": "wrap",
    "constant": "constant",
}


def keys(a):
    b = np.ascontiguousarray(a, np.float32).view(np.int32)
    return b ^ ((b >> 31) & 0x7FFFFFFF)


def floats(k):
    k = np.asarray(k, np.int32)
    return np.ascontiguousarray(k ^ ((k >> 31) & 0x7FFFFFFF)).view(np.float32)


def rank_reference(
    volume, footprint, rank_of, mode="reflect", cval=0.0, origin=(0, 0, 0), mask=None
):
    """At each voxel the sample of rank rank_of(c) of the c samples in its
    window (all, without `mask`; past the faces out under constant with a
    mask), NaN where rank_of(c) is None."""
    footprint = np.asarray(footprint, bool)
    anchor = [n // 2 + o for n, o in zip(footprint.shape, origin)]
    widths = [(a, n - 1 - a) for a, n in zip(anchor, footprint.shape)]
    extra = {"constant_values": np.float32(cval)} if mode == "constant" else {}
    padded = keys(np.pad(volume, widths, mode=PADS[mode], **extra))
    windows = np.lib.stride_tricks.sliding_window_view(padded, footprint.shape)[..., footprint]
    if mask is None:
        inside = np.ones(windows.shape, bool)
    else:
        padmask = (
            np.pad(mask, widths, mode="constant", constant_values=False)
            if mode == "constant"
            else np.pad(mask, widths, mode=PADS[mode])
        )
        inside = np.lib.stride_tricks.sliding_window_view(padmask, footprint.shape)[..., footprint]
    ordered = np.sort(np.where(inside, windows, np.iinfo(np.int32).max), axis=-1)
    counts = inside.sum(axis=-1)
    out = np.full(volume.shape, np.nan, np.float32)
    for index in np.ndindex(volume.shape):
        r = rank_of(int(counts[index]))
        if r is not None:
            out[index] = floats(ordered[index][r : r + 1])[0]
    return out
