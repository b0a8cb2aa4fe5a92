"""What one chunk computes from its window: the moving filters, the
Hessian's passes and decomposition, and the decomposition of given
components, each with the kernels on one thread (the scheduler runs as many
chunks at once as it has threads)."""

import numpy as np

from velmora_core import layouts, words, gaussian, kernels, vesselness_slabs
from velmora_core import measures
from velmora_core.kernels import Border

from ._windows import crop


def moving_window(window, offsets, lengths, function, element, border, cval):
    """The moving filter of the chunk at `offsets` (extents `lengths`) of
    `window`, the chunk already extended by the element's half-widths (for
    `interior`, only as far as the volume reaches)."""
    out = np.empty(window.shape, np.float32)
    if border is Border.interior:
        kernels.moving_filter(words.moment(function), window, element, out, Border.interior,
                                cval, 1)
    else:
        kernels.moving_filter(words.moment(function), window, element, out, Border.keep, 0.0, 1)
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
    kernels.moving_filter(words.moment(function), samples, element, out,
                            Border.interior if interior else Border.keep,
                            cval if interior else 0.0, 1, mask=inside)
    return np.ascontiguousarray(crop(out, offsets, lengths))


def filtered_box(source, *, box, function, element, border, cval):
    """The moving filter of one chunk of a float32 C-contiguous NumPy source,
    read where it lies: the kernels take the chunk's box of the whole volume
    and write the chunk, with no window copied."""
    out = np.empty(tuple(c1 - c0 for c0, c1 in box), np.float32)
    kernels.moving_filter(words.moment(function), source, element, out, border, cval, 1,
                  origin=[c0 for c0, _ in box])
    return out


def eigen_into(parts, out, eigenvectors):
    """Decomposes the six components `parts` (zz, zy, zx, yy, yx, xx) into
    `out`: the three values, then (with eigenvectors) the nine vector
    components, vector by vector."""
    parts = [np.ascontiguousarray(p, np.float32) for p in parts]
    outs = list(out)
    kernels.symmetric_eigen(layouts.matrix_entries(parts), outs[:3],
                              outs[3:] if eigenvectors else [], 1)
    return out


def matrix_into(entries, out):
    """Decomposes the nine matrix entries, row by row, into `out`: values
    and vectors."""
    outs = list(out)
    kernels.symmetric_eigen([np.ascontiguousarray(e, np.float32) for e in entries], outs[:3],
                              outs[3:], 1)
    return out


def passed(data, sigma, axis, order, mode, cval, truncate, start, stop, zero_sum=False):
    """Positions start to stop along `axis` of the Gaussian pass over
    `data` (the zero-sum Hessian's with `zero_sum`), as a new array: the
    pass computes only those."""
    shape = list(data.shape)
    shape[axis] = stop - start
    out = np.empty(shape, np.float32)
    run = gaussian.zero_sum_pass if zero_sum else gaussian.gaussian_pass
    run(data, sigma, axis, order, out, mode, cval, truncate, start)
    return out


def hessian_window(window, offsets, lengths, sigmas, modes, cval, truncate, eigenvectors,
                   spacing=None):
    """The Hessian's eigen-decomposition of the chunk at `offsets` in
    `window`, with the passes of scipy.ndimage.gaussian_filter (in the mode
    of each axis; `sigmas` in voxels), each component in the physical units
    of `spacing` where given."""
    (oz, oy, ox), (lz, ly, lx) = offsets, lengths
    z_passes = {order: passed(window, sigmas[0], 0, order, modes[0], cval, truncate, oz, oz + lz)
                for order in sorted({o[0] for o in gaussian.ORDERS})}
    parts = []
    for orders in gaussian.ORDERS:
        data = passed(z_passes[orders[0]], sigmas[1], 1, orders[1], modes[1], cval, truncate,
                      oy, oy + ly)
        part = passed(data, sigmas[2], 2, orders[2], modes[2], cval, truncate, ox, ox + lx)
        gaussian.physical_scale(part, orders, spacing)
        parts.append(part)
    out = np.empty((12 if eigenvectors else 3, lz, ly, lx), np.float32)
    return eigen_into(parts, out, eigenvectors)


def _vessel_parts(window, offsets, lengths, scale, modes, cval, truncate, spacing):
    """The six zero-sum Hessian components (flat) of the chunk at `offsets`
    in `window`, at one scale, by the slab engine's passes."""
    (oz, oy, ox), (lz, ly, lx) = offsets, lengths
    sz, sy, sx = scale.voxels
    z_passes = [passed(window, sz, 0, order, modes[0], cval, truncate, oz, oz + lz, True)
                for order in vesselness_slabs.Z_ORDERS]
    parts = []
    for c, orders in enumerate(gaussian.ORDERS):
        data = passed(z_passes[vesselness_slabs.STARTS[c]], sy, 1, orders[1], modes[1], cval,
                      truncate, oy, oy + ly, True)
        part = passed(data, sx, 2, orders[2], modes[2], cval, truncate, ox, ox + lx, True)
        gaussian.physical_scale(part, orders, spacing)
        parts.append(part.reshape(-1))
    return parts


def _decomposed(parts, vectors):
    n = parts[0].size
    values = np.empty((3, n), np.float32)
    vecs = np.empty((3, 3, n), np.float32) if vectors else None
    kernels.symmetric_eigen(layouts.matrix_entries(parts), list(values),
                              [] if vecs is None else [v for row in vecs for v in row], 1)
    return values, vecs


def vessel_maxima_window(window, offsets, lengths, scales, modes, cval, truncate, spacing,
                         measure):
    """The chunk's part of the first pass: (scales, *lengths) float32, each
    scale's maximum (as the slab engine's pieces give it) over the chunk."""
    tops = np.empty((len(scales), 1, 1, 1), np.float32)
    for k, scale in enumerate(scales):
        parts = _vessel_parts(window, offsets, lengths, scale, modes, cval, truncate, spacing)
        values = _decomposed(parts, False)[0] if measures.needs_values(measure) else None
        tops[k] = measures.piece_maxima(measure, scale.sigma ** 2, parts, values)
    return np.broadcast_to(tops, (len(scales),) + tuple(lengths))


def vessel_window(window, offsets, lengths, maxima=None, *, scales, modes, cval, truncate,
                  spacing, measure, scale, direction):
    """The chunk's vesselness: (1 + scale + 3 direction, *lengths) float32,
    the response, the scale index (as float32) and the direction, from the
    first pass's `maxima` per scale where the measure needs them."""
    const = measures.given_constants(measure)
    if maxima is not None:
        const = measures.constants(measure, [[float(m)] for m in maxima])
    n = int(np.prod(lengths))
    out = np.zeros((1 + int(scale) + (3 if direction else 0), n), np.float32)
    best = out[0]
    index = np.zeros(n, np.uint8) if scale else None
    towards = out[out.shape[0] - 3:] if direction else None
    for k, s in enumerate(scales):
        parts = _vessel_parts(window, offsets, lengths, s, modes, cval, truncate, spacing)
        values, vecs = _decomposed(parts, direction)
        measures.keep_best(measure, const, k, s.sigma ** 2, s.place, values, vecs, best, index,
                            towards)
    if scale:
        out[1] = index
    return out.reshape((out.shape[0],) + tuple(lengths))
def tensor_window(window, offsets, lengths, sigmas, rhos, modes, cval, truncate, spacing,
                  which):
    """The structure tensor's eigen-decomposition of the chunk of `window`
    placed by `offsets` ((p0, p1, o) per axis, as `_windows.tensor_plan`
    gives them): the gradients over window positions p0 to p1 (in physical
    units with `spacing`), their six products smoothed at `rhos` and cut to
    the chunk at o, then decomposed. `which`: "all", "smallest", "largest"
    or None, the eigenvectors stacked after the three values."""
    def smooth(data, s, axis, order, start, stop):
        return passed(data, s, axis, order, modes[axis], cval, truncate, start, stop)

    (pz, py, px) = [o[:2] for o in offsets]
    z_passes = [smooth(window, sigmas[0], 0, order, *pz) for order in (0, 1)]
    grads = []
    for orders in gaussian.GRADIENTS:
        data = smooth(z_passes[orders[0]], sigmas[1], 1, orders[1], *py)
        data = smooth(data, sigmas[2], 2, orders[2], *px)
        gaussian.physical_scale(data, orders, spacing)
        grads.append(data)
    z_passes = None
    parts = []
    for i, j in gaussian.PRODUCTS:
        data = grads[i] * grads[j]
        for axis, (offset, length) in enumerate(zip(offsets, lengths)):
            data = smooth(data, rhos[axis], axis, 0, offset[2], offset[2] + length)
        parts.append(data)
    grads = None
    count = {None: 0, "all": 9}.get(which, 3)
    out = np.empty((3 + count,) + tuple(lengths), np.float32)
    outs = list(out)
    vectors = outs[3:]
    if count == 3:
        # The vectors not asked for go over the components, which the
        # decomposition allows at exactly their addresses.
        wanted, rest = 0 if which == "largest" else 2, iter(parts)
        vectors = []
        for k in range(3):
            vectors += outs[3:] if k == wanted else [next(rest) for _ in range(3)]
    kernels.symmetric_eigen(layouts.matrix_entries(parts), outs[:3], vectors, 1)
    return out
