"""What the public functions share beside the declarations: the type of
their results, and the volume as the Gaussian jobs read it."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from velmora_core import checks

__all__ = ["Float32Array", "job_source"]

Float32Array = npt.NDArray[np.float32]


def job_source(function: str, name: str, volume: Any) -> Any:
    """The 3-D volume a Gaussian job reads: an array as it is (checked, the
    job casts it to float32 slab by slab), anything else converted to
    float32 whole."""
    if isinstance(volume, np.ndarray):
        source = checks.volume(function, name, volume)
    else:
        source = checks.float32(function, name, volume)
    checks.shape3d(function, name, source)
    return source
