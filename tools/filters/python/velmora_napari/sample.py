"""The sample volume: bright tubes (straight ones and a ring) and blobs on a
dim background with noise, sampled on anisotropic voxels (z twice as
coarse as y and x, in micrometres)."""

from typing import Any, Dict, List, Tuple

import numpy as np
import numpy.typing as npt

# The voxel size (z, y, x) of the sample, in micrometres.
SPACING = (2.0, 1.0, 1.0)
UNITS = ("micrometer",) * 3  # as napari (pint) names them


def tubes(shape: Tuple[int, int, int] = (48, 96, 96), seed: int = 0) -> npt.NDArray[np.float32]:
    """The sample as a float32 volume of `shape` (z, y, x), voxels of
    SPACING: tubes of radius 1.5 to 3 micrometres, a ring and blobs."""
    rng = np.random.default_rng(seed)
    grid = np.ogrid[: shape[0], : shape[1], : shape[2]]
    # Physical coordinates, so that the shapes are round in micrometres.
    z, y, x = (g * s for g, s in zip(grid, SPACING))
    extent = np.array(shape, np.float64) * SPACING
    centre = extent / 2
    volume = np.full(shape, 0.1, np.float32)

    def tube(distance2: Any, radius: float, brightness: float) -> None:
        np.maximum(volume, brightness * np.exp(-0.5 * (distance2 / radius**2) ** 2), out=volume)

    for _ in range(6):
        p = centre + rng.uniform(-0.3, 0.3, 3) * extent
        d = rng.normal(size=3)
        d /= np.linalg.norm(d)
        along = d[0] * (z - p[0]) + d[1] * (y - p[1]) + d[2] * (x - p[2])
        tube(
            (z - p[0]) ** 2 + (y - p[1]) ** 2 + (x - p[2]) ** 2 - along**2,
            rng.uniform(1.5, 3),
            rng.uniform(0.6, 1.0),
        )
    ring = (np.sqrt((y - centre[1]) ** 2 + (x - centre[2]) ** 2) - 0.35 * extent[2]) ** 2 + (
        z - centre[0]
    ) ** 2
    tube(ring, 2.5, 0.9)
    for _ in range(8):
        c = centre + rng.uniform(-0.4, 0.4, 3) * extent
        r2 = (z - c[0]) ** 2 + (y - c[1]) ** 2 + (x - c[2]) ** 2
        np.maximum(volume, 0.8 * np.exp(-r2 / (2 * rng.uniform(4, 7) ** 2)), out=volume)
    volume += rng.normal(0, 0.03, shape).astype(np.float32)
    return volume


def tubes_layer() -> List[Tuple[Any, Dict[str, Any], str]]:
    """The sample as napari layer data: the volume with its voxel size and
    its units."""
    meta = {"name": "tubes", "scale": SPACING, "units": UNITS, "colormap": "gray"}
    return [(tubes(), meta, "image")]
