"""What one chunk computes from its window: the moving filters, the
Hessian's passes and decomposition, and the decomposition of given
components, each with the kernels on one thread (the scheduler runs as many
chunks at once as it has threads)."""

import numpy as np

from velmora_ndimage import _args, _gaussian, _parallel
from velmora_ndimage._parallel import Border

from ._windows import crop


def moving_window(window, offsets, lengths, function, element, border, cval):
    """The moving filter of the chunk at `offsets` (extents `lengths`) of
    `window`, the chunk already extended by the element's half-widths (for
    `interior`, only as far as the volume reaches)."""
    out = np.empty(window.shape, np.float32)
    if border is Border.interior:
        _parallel.moving_filter(_args.moment(function), window, element, out, Border.interior, cval, 1)
    else:
        _parallel.moving_filter(_args.moment(function), window, element, out, Border.keep, 0.0, 1)
    return np.ascontiguousarray(crop(out, offsets, lengths))


def masked_window(window, offsets, lengths, function, element, border, cval, omit):
    """The masked moving filter of the chunk at `offsets` of `window`, a
    paired window (_sources.paired: samples and mask, the mask out past the
    faces under constant); with `omit`, NaN samples are out too."""
    samples = np.ascontiguousarray(window.real)
    inside = window.imag != 0
    if omit:
        inside &= ~np.isnan(samples)
    out = np.empty(samples.shape, np.float32)
    interior = border is Border.interior
    _parallel.moving_filter(_args.moment(function), samples, element, out,
                            Border.interior if interior else Border.keep,
                            cval if interior else 0.0, 1, mask=inside)
    return np.ascontiguousarray(crop(out, offsets, lengths))


def filtered_box(source, *, box, function, element, border, cval):
    """The moving filter of one chunk of a float32 C-contiguous NumPy source,
    read where it lies: the kernels take the chunk's box of the whole volume
    and write the chunk, with no window copied."""
    out = np.empty(tuple(c1 - c0 for c0, c1 in box), np.float32)
    _parallel.moving_filter(_args.moment(function), source, element, out, border, cval, 1,
                  origin=[c0 for c0, _ in box])
    return out


def eigen_into(parts, out, eigenvectors):
    """Decomposes the six components `parts` (zz, zy, zx, yy, yx, xx) into
    `out`: the three values, then (with eigenvectors) the nine vector
    components, vector by vector."""
    parts = [np.ascontiguousarray(p, np.float32) for p in parts]
    outs = list(out)
    _parallel.symmetric_eigen(_args.matrix_entries(parts), outs[:3], outs[3:] if eigenvectors else [], 1)
    return out


def matrix_into(entries, out):
    """Decomposes the nine matrix entries, row by row, into `out`: values
    and vectors."""
    outs = list(out)
    _parallel.symmetric_eigen([np.ascontiguousarray(e, np.float32) for e in entries], outs[:3], outs[3:], 1)
    return out


def hessian_window(window, offsets, lengths, sigmas, modes, cval, truncate, eigenvectors):
    """The Hessian's eigen-decomposition of the chunk at `offsets` in
    `window`, with the passes of scipy.ndimage.gaussian_filter (in the mode
    of each axis)."""
    skip = [_gaussian.skipped(s) for s in sigmas]
    (oz, oy, ox), (lz, ly, lx) = offsets, lengths
    z_passes = {}
    for order in sorted({o[0] for o in _gaussian.ORDERS}):
        if skip[0]:
            z_passes[order] = window[oz:oz + lz]
        else:
            out = np.empty(window.shape, np.float32)
            _gaussian.gaussian_pass(window, sigmas[0], 0, order, out, modes[0], cval, truncate)
            z_passes[order] = out[oz:oz + lz]
    parts = []
    for orders in _gaussian.ORDERS:
        data = z_passes[orders[0]]
        if not skip[1]:
            out = np.empty(data.shape, np.float32)
            _gaussian.gaussian_pass(data, sigmas[1], 1, orders[1], out, modes[1], cval, truncate)
            data = out
        data = data[:, oy:oy + ly]
        if not skip[2]:
            out = np.empty(data.shape, np.float32)
            _gaussian.gaussian_pass(data, sigmas[2], 2, orders[2], out, modes[2], cval, truncate)
            data = out
        # The chunk's own voxels, dense (as the decomposition takes them):
        # the y and x passes' larger arrays are dropped once cut.
        parts.append(np.ascontiguousarray(data[:, :, ox:ox + lx]))
        data = out = None
    out = np.empty((12 if eigenvectors else 3, lz, ly, lx), np.float32)
    return eigen_into(parts, out, eigenvectors)
