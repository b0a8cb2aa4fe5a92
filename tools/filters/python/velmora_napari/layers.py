"""What a widget takes from a napari layer and gives its outputs: the level
it computes (in memory, or lazy for a Dask-backed or multiscale layer),
the voxel size from the layer's `scale`, and the output layers placed on
the input (its scale, translate and units). A layer that cannot be
computed is refused with a one-line message (`Refused`). Nothing here
reads a lazy layer's values: `in_memory` does that, inside the job, off
the viewer's thread."""

import math
from typing import Any, NamedTuple, Tuple

import numpy as np

__all__ = ["Refused", "Source", "source", "level_of", "in_memory", "place"]

# A quick preview of a single-level Dask layer reads every n-th voxel along
# each axis, n the smallest that leaves at most this many along any.
PREVIEW_EDGE = 128


class Refused(Exception):
    """A layer or a value a widget cannot compute, with the message that
    napari's notification shows."""


class Source(NamedTuple):
    """The data a widget computes and where its results lie."""

    name: str
    data: Any  # the level (NumPy, or lazy: Dask, Zarr), not yet read
    lazy: bool  # computed lazily (velmora_dask); else read into memory by the job
    spacing: Tuple[float, float, float]  # the computed level's voxel size (z, y, x)
    translate: Tuple[float, ...]
    units: Tuple[Any, ...]  # the layer's units (napari's pint units), the outputs' too
    level: int  # the pyramid level computed (0 but for a preview)
    step: int  # every step-th voxel of a single-level preview (else 1)


def source(function: str, layer: Any, preview: bool = False) -> Source:
    """The data of the image layer `layer` that `function` computes: level 0
    (lazy when the layer is multiscale or not a NumPy array), or with
    `preview` the coarsest level (a single level: every n-th voxel), for
    the job to read into memory. Refuses a missing, RGB or non-3-D layer
    and a scale that is not positive."""
    if layer is None:
        raise Refused(f"{function}: choose an image layer")
    name = str(layer.name)
    if getattr(layer, "rgb", False):
        raise Refused(f"{function}: layer {name!r} is RGB; give a single-channel 3-D volume")
    if layer.ndim != 3:
        raise Refused(f"{function}: layer {name!r} is {layer.ndim}-D; give a 3-D volume (z, y, x)")
    scale = tuple(float(s) for s in layer.scale)
    if not all(math.isfinite(s) and s > 0 for s in scale):
        raise Refused(
            f"{function}: layer {name!r} has scale {scale}; the voxel size must be positive"
        )
    translate = tuple(float(t) for t in layer.translate)
    units = tuple(layer.units)
    spacing = (scale[0], scale[1], scale[2])
    if layer.multiscale:
        levels = layer.data
        if not preview:
            return Source(name, levels[0], True, spacing, translate, units, 0, 1)
        last = len(levels) - 1
        coarse = levels[last]
        factors = [a / b for a, b in zip(levels[0].shape, coarse.shape)]
        sizes = (spacing[0] * factors[0], spacing[1] * factors[1], spacing[2] * factors[2])
        return Source(name, coarse, False, sizes, translate, units, last, 1)
    data = layer.data
    lazy = not isinstance(data, np.ndarray)
    if not (preview and lazy):
        return Source(name, data, lazy, spacing, translate, units, 0, 1)
    step = max(1, math.ceil(max(data.shape) / PREVIEW_EDGE))
    view = data[::step, ::step, ::step]
    sizes = (spacing[0] * step, spacing[1] * step, spacing[2] * step)
    return Source(name, view, False, sizes, translate, units, 0, step)


def in_memory(data: Any) -> np.ndarray:
    """A lazy array's values (a Dask array computed), as NumPy."""
    compute = getattr(data, "compute", None)
    return np.asarray(compute() if callable(compute) else data)


def level_of(function: str, layer: Any, at: Source) -> Any:
    """The data of `layer` (a mask, say) on the voxels of `at`: the same
    pyramid level or every step-th voxel, not yet read (`in_memory` reads
    it unless `at` is lazy). Refuses a layer whose shape differs from
    `at`'s."""
    data = layer.data[at.level] if layer.multiscale else layer.data
    if at.step > 1:
        data = data[:: at.step, :: at.step, :: at.step]
    if tuple(data.shape) != tuple(at.data.shape):
        raise Refused(
            f"{function}: layer {layer.name!r} has shape {tuple(data.shape)}; "
            f"expected that of {at.name!r}, {tuple(at.data.shape)}"
        )
    return data


def place(viewer: Any, output: Any, at: Source) -> Any:
    """Shows `output`, a napari LayerDataTuple (data, metadata with its
    name, layer type), on the voxels of `at` (its spacing as the scale, its
    translate and units: a layer of other units than the rest would leave
    the viewer without units), replacing the data of a layer of that name
    and type that is there."""
    data, meta, kind = output
    name = meta["name"]
    if name in viewer.layers and type(viewer.layers[name]).__name__.lower() == kind:
        layer = viewer.layers[name]
        layer.data = data
        layer.scale = at.spacing
        layer.translate = at.translate
        layer.units = at.units
        return layer
    add = getattr(viewer, f"add_{kind}")
    return add(data, **dict(meta, scale=at.spacing, translate=at.translate, units=at.units))
