"""The Gaussian filter, gradient magnitude and Laplacian of Gaussian:
their checked arguments, halo, memory model, outputs and the computation of
a window (the job of `jobs.smoothing`)."""

from dataclasses import dataclass
from typing import Any, List, Tuple

import numpy as np

from ..jobs import smoothing
from .declaration import Memory, Operation, Output

__all__ = [
    "Arguments",
    "MEMORY",
    "TERMS_MEMORY",
    "GAUSSIAN_FILTER",
    "GAUSSIAN_GRADIENT_MAGNITUDE",
    "GAUSSIAN_LAPLACE",
    "needs",
    "smoothed",
]


@dataclass(frozen=True)
class Arguments:
    """A Gaussian filter's checked arguments: its job's kind (one of
    `smoothing.KINDS`) and the job's arguments (`smoothing.arguments`:
    scales in voxels, orders, modes, truncates per axis, cval, spacing)."""

    function: str
    kind: str
    job: smoothing.Arguments

    @classmethod
    def of(
        cls,
        function: str,
        kind: str,
        sigma: Any,
        order: Any,
        mode: Any,
        cval: Any,
        truncate: Any,
        radius: Any,
        spacing: Any,
    ) -> "Arguments":
        job = smoothing.arguments(function, sigma, order, mode, cval, truncate, radius, spacing)
        return cls(function, kind, job)

    @property
    def halo(self) -> Tuple[int, int, int]:
        """The samples the passes read on each side, per axis."""
        return smoothing.halo(self.job.sigmas, self.job.truncates)


# A chunk's task holds the window and its gathering, the slab of its z
# passes and the chunk's result (measured: 6.4 to 8.8 bytes per window voxel
# beside the window, the most for small sigmas); in memory the slabs'
# scratch is about 3 bytes per voxel, never more than the input's 4.
MEMORY = Memory(window=5 * 4, scratch=3, scratch_most=4)
# The gradient magnitude and the Laplacian: one of their three terms as the
# filter, the other terms' chunk results held until they are combined, and
# the combination's.
TERMS_MEMORY = Memory(window=8 * 4, scratch=3, scratch_most=4)


def needs(size: int) -> List[Tuple[str, int]]:
    """What a call holds on a volume of `size` voxels into a new result,
    for `resources.require_memory`: the result and the slabs' scratch."""
    return [("the result", 4 * size), ("the slabs' scratch", MEMORY.scratch_bytes(size))]


def smoothed(given: Arguments, source: Any, out: np.ndarray, count: int) -> None:
    """Fills `out` with the filter of `source` on `count` threads."""
    smoothing.smoothing(source, given.kind, given.job, out, count)


_RESULT = (Output("result", "float32"),)


def _declared(name: str, command: str, memory: Memory, summary: str, order: bool) -> Operation:
    before, after = ("sigma", "order") if order else ("sigma",), ("mode", "cval", "truncate")
    return Operation(
        name=name,
        family="smoothing",
        command=command,
        arguments=Arguments,
        parameters=before + after + ("radius", "spacing"),
        memory=memory,
        outputs=_RESULT,
        summary=summary,
        compute=smoothed,
    )


GAUSSIAN_FILTER = _declared(
    "gaussian_filter", "gaussian", MEMORY, "Gaussian filter or its derivatives", True
)
GAUSSIAN_GRADIENT_MAGNITUDE = _declared(
    "gaussian_gradient_magnitude",
    "gradient-magnitude",
    TERMS_MEMORY,
    "Gaussian gradient magnitude",
    False,
)
GAUSSIAN_LAPLACE = _declared(
    "gaussian_laplace", "laplace", TERMS_MEMORY, "Laplacian of Gaussian", False
)
