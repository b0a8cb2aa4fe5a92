"""The plugin's widgets: local statistics, vesselness, the structure tensor
and the Hessian's eigenvalues. Each computes the chosen image layer with
its scale as the voxel size (the widget's lengths are in the layer's
physical units) off the viewer's thread, and shows its results as layers
on the input's voxels. A layer held in memory goes through
velmora_ndimage; a Dask-backed or multiscale one through velmora_dask on
level 0, lazily (napari computes what it draws), or with "preview" on its
coarsest level in memory.

Each widget is magicgui's Container with napari's layer choice for the
image (`napari.layers.Image`, which napari keeps in step with the layer
list) and one small table of its parameters (`Field`: a name, a label, the
annotation and default that magicgui's `create_widget` builds a control
from); napari gives the viewer to `napari_viewer`. A job's results are
napari's `LayerDataTuple`s, named for the input and placed on its voxels
by `layers.place()`."""

import math
from types import MappingProxyType
from typing import Any, Callable, Dict, List, Mapping, NamedTuple, Optional, Tuple

import numpy as np
from magicgui.widgets import (
    CheckBox,
    Container,
    Label,
    ProgressBar,
    PushButton,
    Widget,
    create_widget,
)
from magicgui.widgets.bases import ValueWidget

# napari ships no type information.
from napari.layers import Image, Labels, Layer  # type: ignore[import-untyped]
from napari.types import LayerDataTuple  # type: ignore[import-untyped]
from napari.viewer import Viewer  # type: ignore[import-untyped]
from qtpy.QtCore import QTimer

import velmora_ndimage
from velmora_core import labels, words

from .layers import Refused, Source, in_memory, level_of, place, source
from .running import Job, show_error

__all__ = [
    "Field",
    "LocalStatistics",
    "Vesselness",
    "StructureTensor",
    "HessianEigen",
    "element",
]

# The progress bar of a run steps every PROGRESS_MS through PROGRESS_STEPS
# and over again. Slow on purpose: a bar that the style animates (Qt's busy
# bar, napari's activity dock) repaints tens of times a second, each time
# taking the interpreter lock that the job's threads share out their tasks
# by; a 256**3 vesselness ran about 1.5 times as long beside one.
PROGRESS_MS = 250
PROGRESS_STEPS = 20

NO_OPTIONS: Mapping[str, Any] = MappingProxyType({})


class Field(NamedTuple):
    """One parameter of a widget, as magicgui's `create_widget` takes it: a
    str with `choices` is a combo box, a str a line of text, a float or an
    int a spin box (`min`, `max`, `step`), a bool a check box. `layers`,
    a tuple of napari layer types, makes it a choice of the viewer's layers
    of those types (with None when the annotation is Optional)."""

    name: str
    label: str
    annotation: Any
    value: Any
    options: Mapping[str, Any] = NO_OPTIONS


def element(function: str, shape: str, radius: float, spacing: Tuple[float, ...]) -> np.ndarray:
    """The structuring element of physical `radius` on voxels of `spacing`:
    "ball" weights 1 where the offset's physical length is at most radius,
    "box" ones over 2 * round(radius / spacing) + 1 voxels along each axis.
    Refuses a radius whose element is too large to hold."""
    if not (math.isfinite(radius) and radius >= 0):
        raise Refused(f"{function}: radius must be a length >= 0; got {radius}")
    reach = [int(math.floor(radius / s + 1e-9)) for s in spacing]
    sizes = [2 * int(round(radius / s)) + 1 for s in spacing]
    try:
        if shape == "box":
            return np.ones(sizes, np.float32)
        z, y, x = np.ogrid[tuple(slice(-r, r + 1) for r in reach)]
        length2 = (z * spacing[0]) ** 2 + (y * spacing[1]) ** 2 + (x * spacing[2]) ** 2
        inside: np.ndarray = (length2 <= radius * radius * (1 + 1e-9)).astype(np.float32)
        return inside
    except (ValueError, MemoryError):
        extents = tuple(sizes if shape == "box" else [2 * r + 1 for r in reach])
        raise Refused(
            f"{function}: a {shape} of radius {radius:g} on voxels of {tuple(spacing)} "
            f"spans {extents} voxels, too many to hold; give a smaller radius"
        ) from None


def lengths(function: str, text: str) -> List[float]:
    """Numbers separated by commas or spaces, as the scales' list."""
    try:
        values = [float(t) for t in text.replace(",", " ").split()]
    except ValueError:
        values = []
    if not values:
        raise Refused(f"{function}: scales must be numbers separated by commas; got {text!r}")
    return values


def values_of(at: Source, data: Any) -> Any:
    """`data` (on the voxels of `at`) as the job computes it: lazy when `at`
    is, else read into memory (on the job's thread: a preview of a large
    lazy layer takes a while)."""
    return data if at.lazy else in_memory(data)


def dask_layer() -> Any:
    import velmora_dask

    return velmora_dask


def direction_image(vectors: Any) -> Any:
    """(3, z, y, x) unit vectors as an RGB image (z, y, x, 3): the absolute
    z, y, x components as red, green, blue."""
    if isinstance(vectors, np.ndarray):
        return np.ascontiguousarray(np.moveaxis(np.abs(vectors), 0, -1))
    import dask.array as da

    return da.moveaxis(abs(vectors), 0, -1)


def value_widget(widget: Widget) -> ValueWidget[Any]:
    """`widget` as the control with a value that every field makes."""
    if not isinstance(widget, ValueWidget):
        raise TypeError(f"{widget.name}: expected a control with a value, got {widget!r}")
    return widget


class JobWidget(Container[Widget]):
    """The parts every widget shares: the image layer, the preview choice,
    Run and Cancel, the job. A subclass gives `title`, its table of
    `fields` and `plan(at, values)`, which returns the compute for the job
    from the fields' values by name."""

    title = ""
    fields: Tuple[Field, ...] = ()

    def __init__(self, napari_viewer: Viewer) -> None:
        self.viewer = napari_viewer
        self.image = value_widget(create_widget(annotation=Image, label="image", name="image"))
        self.parameters = [self._control(field) for field in self.fields]
        self.preview = CheckBox(label="preview on the coarsest level", value=False)
        self.run_button = PushButton(text="Run")
        self.cancel_button = PushButton(text="Cancel", enabled=False)
        self.progress = ProgressBar(value=0, min=0, max=PROGRESS_STEPS, visible=False)
        self.status = Label(value="")
        self.job: Optional[Job] = None
        super().__init__(
            widgets=[
                self.image,
                *self.parameters,
                self.preview,
                self.run_button,
                self.cancel_button,
                self.progress,
                self.status,
            ]
        )
        self._ticker = QTimer()
        self._ticker.setInterval(PROGRESS_MS)
        self._ticker.timeout.connect(self._step)
        self.run_button.changed.connect(self.run)
        self.cancel_button.changed.connect(self.cancel)

    def _control(self, field: Field) -> ValueWidget[Any]:
        options = dict(field.options)
        kinds = options.pop("layers", None)
        if kinds is not None:
            options["choices"] = lambda _: [
                layer for layer in self.viewer.layers if isinstance(layer, kinds)
            ]
        return value_widget(
            create_widget(
                value=field.value,
                annotation=field.annotation,
                label=field.label,
                name=field.name,
                options=options,
            )
        )

    def plan(self, at: Source, values: Dict[str, Any]) -> Callable[[], List[LayerDataTuple]]:
        raise NotImplementedError

    def run(self, *_: Any) -> Optional[Job]:
        """Starts the job on the chosen layer (refusals to the notifications)."""
        if self.job is not None and self.job.running:
            return self.job
        try:
            at = source(self.title, self.image.value, bool(self.preview.value))
            compute = self.plan(at, {w.name: w.value for w in self.parameters})
        except Refused as exc:
            show_error(str(exc))
            return None
        self.job = Job(self.title, compute, lambda outputs: self._show(outputs, at), self._ended)
        self.run_button.enabled = False
        self.cancel_button.enabled = True
        self.status.value = "running"
        self.progress.value = 0
        self.progress.visible = True
        self._ticker.start()
        self.job.start()
        return self.job

    def cancel(self, *_: Any) -> None:
        if self.job is not None:
            self.job.cancel()
            self.cancel_button.enabled = False
            self.status.value = "cancelling"

    def _show(self, outputs: List[LayerDataTuple], at: Source) -> None:
        suffix = " (preview)" if at.level > 0 or at.step > 1 else ""
        for data, meta, kind in outputs:
            named = dict(meta, name=f"{at.name} {meta['name']}{suffix}")
            place(self.viewer, (data, named, kind), at)

    def _step(self) -> None:
        self.progress.value = (int(self.progress.value) + 1) % (PROGRESS_STEPS + 1)

    def _ended(self) -> None:
        self._ticker.stop()
        self.progress.visible = False
        self.run_button.enabled = True
        self.cancel_button.enabled = False
        self.status.value = (self.job.outcome if self.job is not None else None) or ""


def length_field(name: str, label: str, value: float) -> Field:
    """A length of the layer's units (σ, ρ, a radius): a float from 0."""
    return Field(name, label, float, value, {"min": 0.0, "max": 1e6, "step": 0.5})


class LocalStatistics(JobWidget):
    """Moving average or variance under a ball or box of physical radius."""

    title = "local statistics"
    fields = (
        Field("statistic", "statistic", str, "average", {"choices": ["average", "variance"]}),
        Field("shape", "element", str, "ball", {"choices": ["ball", "box"]}),
        length_field("radius", "radius", 2.0),
        Field("mode", "mode", str, "reflect", {"choices": list(words.MODES)}),
        Field("mask", "mask", Optional[Layer], None, {"layers": (Image, Labels)}),
        Field("nan_missing", "NaN as missing", bool, False),
    )

    def plan(self, at: Source, values: Dict[str, Any]) -> Callable[[], List[LayerDataTuple]]:
        shape, radius = str(values["shape"]), float(values["radius"])
        chosen = values["mask"]
        mask = None if chosen is None else level_of(self.title, chosen, at)
        statistic = str(values["statistic"])
        policy = "omit" if values["nan_missing"] else "propagate"
        mode = str(values["mode"])
        operations = dask_layer() if at.lazy else velmora_ndimage

        def compute() -> List[LayerDataTuple]:
            # The element (of any size the radius asks) and the reads, here
            # on the job's thread.
            weights = element(self.title, shape, radius, at.spacing)
            inside = None if mask is None else values_of(at, mask) != 0
            result = getattr(operations, statistic)(
                values_of(at, at.data), weights, mask=inside, nan_policy=policy, mode=mode
            )
            return [(result, {"name": statistic, "colormap": "magma"}, "image")]

        return compute


class Vesselness(JobWidget):
    """Vesselness across scales in physical units, with the winning scale's
    index and the vessel's direction."""

    title = "vesselness"
    fields = (
        Field("method", "method", str, words.VESSEL_METHODS[0], {"choices": words.VESSEL_METHODS}),
        Field("bright", "bright vessels", bool, True),
        Field("scales", "scales", str, "1, 2, 4"),
        Field("scale_index", "scale index", bool, False),
        Field("direction", "direction", bool, False),
    )

    def plan(self, at: Source, values: Dict[str, Any]) -> Callable[[], List[LayerDataTuple]]:
        sigmas = lengths(self.title, str(values["scales"]))
        scale, direction = bool(values["scale_index"]), bool(values["direction"])
        options = dict(
            method=str(values["method"]),
            bright=bool(values["bright"]),
            spacing=at.spacing,
            scale=scale,
            direction=direction,
        )
        operations = dask_layer() if at.lazy else velmora_ndimage

        def compute() -> List[LayerDataTuple]:
            result = operations.vesselness(values_of(at, at.data), sigmas, **options)
            response, index, towards = result if (scale or direction) else (result, None, None)
            outputs: List[LayerDataTuple] = [
                (response, {"name": "vesselness", "colormap": "inferno"}, "image")
            ]
            if index is not None:
                outputs.append(
                    (labels.scale_labels(index, response), {"name": "scale index"}, "labels")
                )
            if towards is not None:
                outputs.append(
                    (direction_image(towards), {"name": "direction", "rgb": True}, "image")
                )
            return outputs

        return compute


class StructureTensor(JobWidget):
    """The fibre direction from the structure tensor (the eigenvector of its
    smallest eigenvalue), as an RGB image and as vectors on a grid."""

    title = "structure tensor"
    fields = (
        length_field("sigma", "σ (gradients)", 1.0),
        length_field("rho", "ρ (smoothing)", 2.0),
        Field("grid", "vectors every (voxels)", int, 8, {"min": 1, "max": 4096}),
    )

    def plan(self, at: Source, values: Dict[str, Any]) -> Callable[[], List[LayerDataTuple]]:
        sigma, rho, grid = float(values["sigma"]), float(values["rho"]), int(values["grid"])
        operations = dask_layer() if at.lazy else velmora_ndimage

        def compute() -> List[LayerDataTuple]:
            _, vectors = operations.structure_tensor_eigen(
                values_of(at, at.data), sigma, rho, spacing=at.spacing, eigenvectors="smallest"
            )
            outputs: List[LayerDataTuple] = [
                (direction_image(vectors), {"name": "fibre direction", "rgb": True}, "image")
            ]
            if not at.lazy:
                # Lazily, the grid would compute the whole volume at once.
                fibres = grid_vectors(vectors, grid, at.spacing)
                width = 0.3 * min(at.spacing)
                outputs.append((fibres, {"name": "fibres", "edge_width": width}, "vectors"))
            return outputs

        return compute


def grid_vectors(vectors: np.ndarray, every: int, spacing: Tuple[float, ...]) -> np.ndarray:
    """napari vectors (n, 2, 3) at every `every`-th voxel (from every // 2):
    positions in voxels, and the physical unit vectors there drawn
    0.8 * every of the finest voxel long, in voxels (divided by the spacing,
    which the layer's scale multiplies back)."""
    start = every // 2
    picked = vectors[:, start::every, start::every, start::every]
    grid = np.stack(
        np.meshgrid(*[np.arange(start, n, every) for n in vectors.shape[1:]], indexing="ij")
    )
    length = 0.8 * every * min(spacing)
    sizes = np.asarray(spacing, np.float64).reshape(3, 1)
    positions = grid.reshape(3, -1).astype(np.float64)
    steps = picked.reshape(3, -1).astype(np.float64) * length / sizes
    return np.stack([positions.T, steps.T], axis=1)


class HessianEigen(JobWidget):
    """The Hessian's eigenvalues at a physical scale, largest first."""

    title = "Hessian eigenvalues"
    fields = (length_field("sigma", "σ", 1.0),)

    def plan(self, at: Source, values: Dict[str, Any]) -> Callable[[], List[LayerDataTuple]]:
        sigma = float(values["sigma"])
        operations = dask_layer() if at.lazy else velmora_ndimage

        def compute() -> List[LayerDataTuple]:
            eigen, _ = operations.hessian_eigen(
                values_of(at, at.data), sigma, spacing=at.spacing, eigenvectors=False
            )
            return [
                (eigen[k], {"name": f"Hessian λ{k + 1}", "colormap": "twilight"}, "image")
                for k in range(3)
            ]

        return compute
