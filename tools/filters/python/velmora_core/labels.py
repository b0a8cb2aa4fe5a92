"""The scale index of vesselness as labels (an OME-Zarr label image, a
napari labels layer), where 0 is the background: the winning scale's place
in the list plus one (1 to n), and 0 where there is no response (0 or NaN).
velmora_ndimage and velmora_dask return the index itself, 0-based."""

from typing import Any

import numpy as np

__all__ = ["scale_labels"]


def scale_labels(index: Any, response: Any) -> Any:
    """The labels of the scale index `index` (uint8, 0-based) with its
    `response` of the same shape: index + 1 where the response is > 0, else
    0; NumPy arrays give a NumPy array, Dask arrays a Dask array."""
    found = np.where(response > 0, index + 1, 0)
    return found.astype(np.uint8)
