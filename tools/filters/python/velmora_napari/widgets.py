"""The plugin's widgets: local statistics, vesselness, the structure tensor
and the Hessian's eigenvalues. Each computes the chosen image layer with
its scale as the voxel size (the widget's lengths are in the layer's
physical units) off the viewer's thread, and shows its results as layers
on the input's voxels. A layer held in memory goes through
velmora_ndimage; a Dask-backed or multiscale one through velmora_dask on
level 0, lazily (napari computes what it draws), or with "preview" on its
coarsest level in memory."""

import math
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np
from magicgui.widgets import (
    CheckBox,
    ComboBox,
    Container,
    FloatSpinBox,
    Label,
    LineEdit,
    ProgressBar,
    PushButton,
    SpinBox,
    Widget,
)
from napari.layers import Image, Labels  # type: ignore[import-untyped]
from napari.viewer import Viewer  # type: ignore[import-untyped]
from qtpy.QtCore import QTimer

import velmora_ndimage
from velmora_core import words

from .layers import Refused, Source, in_memory, level_of, place, source
from .running import Job, show_error

__all__ = ["LocalStatistics", "Vesselness", "StructureTensor", "HessianEigen", "element"]

# The progress bar of a run steps every PROGRESS_MS through PROGRESS_STEPS
# and over again. Slow on purpose: a bar that the style animates (Qt's busy
# bar, napari's activity dock) repaints tens of times a second, each time
# taking the interpreter lock that the job's threads share out their tasks
# by; a 256**3 vesselness ran about 1.5 times as long beside one.
PROGRESS_MS = 250
PROGRESS_STEPS = 20

# An output: (data, layer name, layer type, options of the layer).
Output = Tuple[Any, str, str, Dict[str, Any]]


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


def values(at: Source, data: Any) -> Any:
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


class JobWidget(Container[Widget]):
    """The parts every widget shares: the image layer, the preview choice,
    Run and Cancel, the job. A subclass gives `title`, its parameters and
    `plan(at)`, which returns the compute for the job."""

    title = ""

    def __init__(self, napari_viewer: Viewer, parameters: List[Widget]) -> None:
        self.viewer = napari_viewer
        self.image = ComboBox(label="image", choices=self._images)
        self.preview = CheckBox(label="preview on the coarsest level", value=False)
        self.run_button = PushButton(text="Run")
        self.cancel_button = PushButton(text="Cancel", enabled=False)
        self.progress = ProgressBar(value=0, min=0, max=PROGRESS_STEPS, visible=False)
        self.status = Label(value="")
        self.job: Optional[Job] = None
        super().__init__(
            widgets=[
                self.image,
                *parameters,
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
        self.reset_choices()
        self.run_button.changed.connect(self.run)
        self.cancel_button.changed.connect(self.cancel)
        for event in (napari_viewer.layers.events.inserted, napari_viewer.layers.events.removed):
            event.connect(self.reset_choices)

    def _layers(self) -> List[Any]:
        # Empty while the widget is being built, before it has the viewer.
        viewer = getattr(self, "viewer", None)
        return [] if viewer is None else list(viewer.layers)

    def _images(self, _: Any = None) -> List[Any]:
        return [layer for layer in self._layers() if isinstance(layer, Image)]

    def _masks(self, _: Any = None) -> List[Any]:
        return [layer for layer in self._layers() if isinstance(layer, (Image, Labels))]

    def plan(self, at: Source) -> Callable[[], List[Output]]:
        raise NotImplementedError

    def run(self, *_: Any) -> Optional[Job]:
        """Starts the job on the chosen layer (refusals to the notifications)."""
        if self.job is not None and self.job.running:
            return self.job
        try:
            at = source(self.title, self.image.value, bool(self.preview.value))
            compute = self.plan(at)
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

    def _show(self, outputs: List[Output], at: Source) -> None:
        suffix = " (preview)" if at.level > 0 or at.step > 1 else ""
        for data, name, kind, options in outputs:
            place(self.viewer, data, f"{at.name} {name}{suffix}", at, kind, **options)

    def _step(self) -> None:
        self.progress.value = (int(self.progress.value) + 1) % (PROGRESS_STEPS + 1)

    def _ended(self) -> None:
        self._ticker.stop()
        self.progress.visible = False
        self.run_button.enabled = True
        self.cancel_button.enabled = False
        self.status.value = (self.job.outcome if self.job is not None else None) or ""


class LocalStatistics(JobWidget):
    """Moving average or variance under a ball or box of physical radius."""

    title = "local statistics"

    def __init__(self, napari_viewer: Viewer) -> None:
        self.statistic = ComboBox(label="statistic", choices=["average", "variance"])
        self.shape = ComboBox(label="element", choices=["ball", "box"])
        self.radius = FloatSpinBox(label="radius", value=2.0, min=0.0, max=1e6, step=0.5)
        self.mode = ComboBox(label="mode", choices=list(words.MODES), value="reflect")
        self.mask = ComboBox(label="mask", choices=self._masks, nullable=True)
        self.nan_missing = CheckBox(label="NaN as missing", value=False)
        super().__init__(
            napari_viewer,
            [self.statistic, self.shape, self.radius, self.mode, self.mask, self.nan_missing],
        )

    def plan(self, at: Source) -> Callable[[], List[Output]]:
        shape, radius = str(self.shape.value), float(self.radius.value)
        mask = None if self.mask.value is None else level_of(self.title, self.mask.value, at)
        statistic = str(self.statistic.value)
        policy = "omit" if self.nan_missing.value else "propagate"
        mode = str(self.mode.value)
        operations = dask_layer() if at.lazy else velmora_ndimage

        def compute() -> List[Output]:
            # The element (of any size the radius asks) and the reads, here
            # on the job's thread.
            weights = element(self.title, shape, radius, at.spacing)
            inside = None if mask is None else values(at, mask) != 0
            result = getattr(operations, statistic)(
                values(at, at.data), weights, mask=inside, nan_policy=policy, mode=mode
            )
            return [(result, statistic, "image", {"colormap": "magma"})]

        return compute


class Vesselness(JobWidget):
    """Vesselness across scales in physical units, with the winning scale's
    index and the vessel's direction."""

    title = "vesselness"

    def __init__(self, napari_viewer: Viewer) -> None:
        self.method = ComboBox(label="method", choices=list(words.VESSEL_METHODS))
        self.bright = CheckBox(label="bright vessels", value=True)
        self.scales = LineEdit(label="scales", value="1, 2, 4")
        self.scale_index = CheckBox(label="scale index", value=False)
        self.direction = CheckBox(label="direction", value=False)
        super().__init__(
            napari_viewer, [self.method, self.bright, self.scales, self.scale_index, self.direction]
        )

    def plan(self, at: Source) -> Callable[[], List[Output]]:
        sigmas = lengths(self.title, str(self.scales.value))
        scale, direction = bool(self.scale_index.value), bool(self.direction.value)
        options = dict(
            method=str(self.method.value),
            bright=bool(self.bright.value),
            spacing=at.spacing,
            scale=scale,
            direction=direction,
        )
        operations = dask_layer() if at.lazy else velmora_ndimage

        def compute() -> List[Output]:
            result = operations.vesselness(values(at, at.data), sigmas, **options)
            if not (scale or direction):
                return [(result, "vesselness", "image", {"colormap": "inferno"})]
            response, index, towards = result
            outputs: List[Output] = [(response, "vesselness", "image", {"colormap": "inferno"})]
            if index is not None:
                outputs.append((index, "scale index", "labels", {}))
            if towards is not None:
                outputs.append((direction_image(towards), "direction", "image", {"rgb": True}))
            return outputs

        return compute


class StructureTensor(JobWidget):
    """The fibre direction from the structure tensor (the eigenvector of its
    smallest eigenvalue), as an RGB image and as vectors on a grid."""

    title = "structure tensor"

    def __init__(self, napari_viewer: Viewer) -> None:
        self.sigma = FloatSpinBox(label="σ (gradients)", value=1.0, min=0.0, max=1e6, step=0.5)
        self.rho = FloatSpinBox(label="ρ (smoothing)", value=2.0, min=0.0, max=1e6, step=0.5)
        self.grid = SpinBox(label="vectors every (voxels)", value=8, min=1, max=4096)
        super().__init__(napari_viewer, [self.sigma, self.rho, self.grid])

    def plan(self, at: Source) -> Callable[[], List[Output]]:
        sigma, rho, grid = float(self.sigma.value), float(self.rho.value), int(self.grid.value)
        operations = dask_layer() if at.lazy else velmora_ndimage

        def compute() -> List[Output]:
            _, vectors = operations.structure_tensor_eigen(
                values(at, at.data), sigma, rho, spacing=at.spacing, eigenvectors="smallest"
            )
            outputs: List[Output] = [
                (direction_image(vectors), "fibre direction", "image", {"rgb": True})
            ]
            if not at.lazy:
                # Lazily, the grid would compute the whole volume at once.
                outputs.append(
                    (
                        grid_vectors(vectors, grid, at.spacing),
                        "fibres",
                        "vectors",
                        {"edge_width": 0.3 * min(at.spacing)},
                    )
                )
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

    def __init__(self, napari_viewer: Viewer) -> None:
        self.sigma = FloatSpinBox(label="σ", value=1.0, min=0.0, max=1e6, step=0.5)
        super().__init__(napari_viewer, [self.sigma])

    def plan(self, at: Source) -> Callable[[], List[Output]]:
        sigma = float(self.sigma.value)
        operations = dask_layer() if at.lazy else velmora_ndimage

        def compute() -> List[Output]:
            eigen, _ = operations.hessian_eigen(
                values(at, at.data), sigma, spacing=at.spacing, eigenvectors=False
            )
            return [
                (eigen[k], f"Hessian λ{k + 1}", "image", {"colormap": "twilight"}) for k in range(3)
            ]

        return compute
