"""What one chunk computes from its window: the moving filters with the
kernels, the Gaussian jobs by the core's engine (`velmora_core.jobs`) over
the chunk's planes and box of the window, and the decomposition of given
components, each on one thread (the scheduler runs as many chunks at once
as it has threads)."""

from typing import Any, Optional, Sequence, Tuple

import numpy as np

from velmora_core import kernels, measures, ranks, words
from velmora_core.engine import Box
from velmora_core.jobs import hessian, smoothing, steps, tensor, vesselness
from velmora_core.kernels import Border
from velmora_core.layouts import Eigenvectors

from ._windows import crop

Offsets = Sequence[int]
Lengths = Sequence[int]

# The scratch budget of a chunk's job: enough for any chunk as one slab, as
# its window is held whole already (a slab of fewer planes would run part
# of the z passes again for each slab's halo).
ONE_SLAB = 1 << 62


def moving_window(
    window: np.ndarray,
    offsets: Offsets,
    lengths: Lengths,
    function: str,
    element: np.ndarray,
    border: Border,
    cval: float,
) -> np.ndarray:
    """The moving filter of the chunk at `offsets` (extents `lengths`) of
    `window`, the chunk already extended by the element's half-widths (for
    `interior`, only as far as the volume reaches)."""
    out = np.empty(window.shape, np.float32)
    if border is Border.interior:
        kernels.moving_filter(
            words.moment(function), window, element, out, Border.interior, cval, 1
        )
    else:
        kernels.moving_filter(words.moment(function), window, element, out, Border.keep, 0.0, 1)
    return np.ascontiguousarray(crop(out, offsets, lengths))


def masked_window(
    window: np.ndarray,
    offsets: Offsets,
    lengths: Lengths,
    function: str,
    element: np.ndarray,
    border: Border,
    cval: float,
    omit: bool,
    inside: np.ndarray,
) -> np.ndarray:
    """The masked moving filter of the chunk at `offsets` of `window`, with
    `inside` the same window of the mask (out past the faces under
    constant); with `omit`, NaN samples are out too."""
    samples = window
    if omit:
        inside &= ~np.isnan(samples)
    out = np.empty(samples.shape, np.float32)
    interior = border is Border.interior
    kernels.moving_filter(
        words.moment(function),
        samples,
        element,
        out,
        Border.interior if interior else Border.keep,
        cval if interior else 0.0,
        1,
        mask=inside,
    )
    return np.ascontiguousarray(crop(out, offsets, lengths))


def filtered_box(
    source: Any,
    *,
    box: Sequence[Tuple[int, int]],
    function: str,
    element: np.ndarray,
    border: Border,
    cval: float,
) -> np.ndarray:
    """The moving filter of one chunk of a float32 C-contiguous NumPy source,
    read where it lies: the kernels take the chunk's box of the whole volume
    and write the chunk, with no window copied."""
    out = np.empty(tuple(c1 - c0 for c0, c1 in box), np.float32)
    kernels.moving_filter(
        words.moment(function), source, element, out, border, cval, 1, origin=[c0 for c0, _ in box]
    )
    return out


def eigen_into(parts: Sequence[np.ndarray], out: np.ndarray, eigenvectors: bool) -> np.ndarray:
    """Decomposes the six components `parts` (zz, zy, zx, yy, yx, xx) into
    `out`: the three values, then (with eigenvectors) the nine vector
    components, vector by vector."""
    dense = [np.ascontiguousarray(p, np.float32) for p in parts]
    choice = Eigenvectors.of(eigenvectors)
    steps.decompose(dense, out[:3], _vectors(out, choice), choice, 1)
    return out


def matrix_into(entries: Sequence[np.ndarray], out: np.ndarray) -> np.ndarray:
    """Decomposes the nine matrix entries, row by row, into `out`: values
    and vectors."""
    outs = list(out)
    kernels.symmetric_eigen(
        [np.ascontiguousarray(e, np.float32) for e in entries], outs[:3], outs[3:], 1
    )
    return out


def _vectors(out: np.ndarray, choice: Eigenvectors) -> Optional[np.ndarray]:
    """The stored vectors of a chunk's results `out` (the three values, then
    the vectors' components), laid out as `choice.vectors_shape` gives them."""
    shape = choice.vectors_shape(out.shape[1:])
    return None if shape is None else out[3:].reshape(shape)


def _placed(offsets: Offsets, lengths: Lengths) -> Tuple[Tuple[int, int], Box]:
    """The chunk's planes and box in its window."""
    (oz, oy, ox), (lz, ly, lx) = offsets, lengths
    return (oz, oz + lz), Box(oy, ly, ox, lx)


def hessian_window(
    window: np.ndarray,
    offsets: Offsets,
    lengths: Lengths,
    sigmas: Tuple[float, float, float],
    modes: Tuple[str, str, str],
    cval: float,
    truncate: float,
    eigenvectors: bool,
    spacing: Optional[Tuple[float, float, float]] = None,
) -> np.ndarray:
    """The Hessian's eigen-decomposition of the chunk at `offsets` in
    `window` (`sigmas` in voxels), each component in the physical units of
    `spacing` where given: the three values, then the vectors' components."""
    choice = Eigenvectors.of(eigenvectors)
    out = np.empty((3 + choice.stored,) + tuple(lengths), np.float32)
    planes, box = _placed(offsets, lengths)
    hessian.hessian_eigen(
        window,
        sigmas=sigmas,
        modes=modes,
        cval=cval,
        truncate=truncate,
        values=out[:3],
        vectors=_vectors(out, choice),
        count=1,
        spacing=spacing,
        planes=planes,
        box=box,
        budget=ONE_SLAB,
    )
    return out


def vessel_maxima_window(
    window: np.ndarray,
    offsets: Offsets,
    lengths: Lengths,
    scales: Sequence[vesselness.Scale],
    modes: Tuple[str, str, str],
    cval: float,
    truncate: float,
    spacing: Optional[Tuple[float, float, float]],
    measure: measures.Measure,
) -> np.ndarray:
    """The chunk's part of the first pass: each scale's maximum over the
    chunk (as the engine's pieces give it), float32 of shape (scales, 1, 1,
    1), the chunk's one cell of the array of the chunks' maxima."""
    planes, box = _placed(offsets, lengths)
    found = vesselness.maxima(
        window,
        scales=scales,
        modes=modes,
        cval=cval,
        truncate=truncate,
        spacing=spacing,
        measure=measure,
        count=1,
        planes=planes,
        box=box,
        budget=ONE_SLAB,
    )
    tops = np.array([max(f, default=-np.inf) for f in found], np.float32)
    return tops.reshape(-1, 1, 1, 1)


class Held:
    """A value a graph hands to its tasks, held in an object of its own: a
    tuple (the constants are a NamedTuple) that a cache of results puts back
    into a later graph is read there as a task, so none travels bare."""

    __slots__ = ("value",)

    def __init__(self, value: Any) -> None:
        self.value = value


def vessel_constants(measure: measures.Measure, maxima: Optional[np.ndarray]) -> Held:
    """The constants every chunk's response takes (held): from the first
    pass's `maxima` per scale where the measure needs them, else the given
    ones."""
    if maxima is None:
        return Held(measures.given_constants(measure))
    return Held(measures.constants(measure, [[float(m)] for m in maxima]))


VesselOutputs = Tuple[np.ndarray, Optional[np.ndarray], Optional[np.ndarray]]


def vessel_window(
    window: np.ndarray,
    offsets: Offsets,
    lengths: Lengths,
    const: Held,
    *,
    scales: Sequence[vesselness.Scale],
    modes: Tuple[str, str, str],
    cval: float,
    truncate: float,
    spacing: Optional[Tuple[float, float, float]],
    measure: measures.Measure,
    scale: bool,
    direction: bool,
) -> VesselOutputs:
    """The chunk's vesselness with the volume-wide constants `const` (held): the
    float32 response, with `scale` the uint8 scale index and with
    `direction` the float32 direction (3, *lengths), else None for each."""
    shape = tuple(lengths)
    response = np.zeros(shape, np.float32)
    index = np.zeros(shape, np.uint8) if scale else None
    towards = np.zeros((3,) + shape, np.float32) if direction else None
    planes, box = _placed(offsets, lengths)
    vesselness.vesselness(
        window,
        scales=scales,
        modes=modes,
        cval=cval,
        truncate=truncate,
        spacing=spacing,
        measure=measure,
        response=response,
        index=index,
        direction=towards,
        count=1,
        const=const.value,
        planes=planes,
        box=box,
        budget=ONE_SLAB,
    )
    return response, index, towards


def tensor_window(
    window: np.ndarray,
    offsets: Offsets,
    lengths: Lengths,
    sigmas: Tuple[float, float, float],
    rhos: Tuple[float, float, float],
    modes: Tuple[str, str, str],
    cval: float,
    truncate: float,
    spacing: Optional[Tuple[float, float, float]],
    choice: Eigenvectors,
) -> np.ndarray:
    """The structure tensor's eigen-decomposition of the chunk at `offsets`
    in `window`: the three values, then the stored vectors' components (as
    `choice` stores them)."""
    out = np.empty((3 + choice.stored,) + tuple(lengths), np.float32)
    planes, box = _placed(offsets, lengths)
    tensor.structure_tensor_eigen(
        window,
        sigmas=sigmas,
        rhos=rhos,
        modes=modes,
        cval=cval,
        truncate=truncate,
        spacing=spacing,
        values=out[:3],
        vectors=_vectors(out, choice),
        choice=choice,
        count=1,
        planes=planes,
        box=box,
        budget=ONE_SLAB,
    )
    return out


def rank_window(
    window: np.ndarray,
    offsets: Offsets,
    lengths: Lengths,
    rule: ranks.Rank,
    omit: bool,
    border: Border,
    cval: float,
    inside: Optional[np.ndarray] = None,
) -> np.ndarray:
    """The rank filter of the chunk at `offsets` of `window`, the chunk
    extended by the footprint's reach as the mode extends it, or the whole
    axis where that reach would cover it (`_windows.rank_plan`); `inside`:
    the same window of the mask (out past the faces under constant); with
    `omit`, NaN samples are out too. The kernel
    extends the window by `border`: along a whole axis that is the volume's
    extension; along the others the chunk reads none of it, as the band of
    the window around the chunk is cropped."""
    samples = window
    if omit:
        numbers = ~np.isnan(samples)
        inside = numbers if inside is None else inside & numbers
    out = np.empty(samples.shape, np.float32)
    kernels.rank_filter(
        samples, rule.footprint, rule.anchor, rule.ranks, out, border, cval, 1, mask=inside
    )
    return np.ascontiguousarray(crop(out, offsets, lengths))


def smoothing_window(
    window: np.ndarray,
    offsets: Offsets,
    lengths: Lengths,
    given: smoothing.Arguments,
) -> np.ndarray:
    """The Gaussian filter of the chunk at `offsets` in `window` (the
    "gaussian" job of `given`, in physical units where it has a spacing)."""
    out = np.empty(tuple(lengths), np.float32)
    planes, box = _placed(offsets, lengths)
    smoothing.smoothing(
        window, "gaussian", given, out, count=1, planes=planes, box=box, budget=ONE_SLAB
    )
    return out
