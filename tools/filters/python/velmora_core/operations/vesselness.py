"""The vesselness measures across scales: their checked arguments, halo,
memory model, outputs and the computation of a window (the job of
`jobs.vesselness`)."""

from dataclasses import dataclass
from typing import Any, List, Optional, Tuple

import numpy as np

from .. import measures
from ..jobs import vesselness as vessels
from .declaration import Memory, Operation, Output

__all__ = ["Arguments", "MEMORY", "VESSELNESS", "needs", "vesselness"]


@dataclass(frozen=True)
class Arguments:
    """vesselness's checked arguments: the measure's (`measures.arguments`:
    the scales, the measure, spacing, modes, cval, truncate), the scales in
    the order they are computed, and which results beside the response it
    returns."""

    function: str
    job: measures.Arguments
    scales: Tuple[vessels.Scale, ...]
    scale: bool
    direction: bool

    @classmethod
    def of(
        cls,
        function: str,
        sigmas: Any,
        method: Any,
        bright: Any,
        alpha: Any,
        beta: Any,
        gamma: Any,
        tau: Any,
        spacing: Any,
        mode: Any,
        cval: Any,
        truncate: Any,
        scale: Any,
        direction: Any,
    ) -> "Arguments":
        job = measures.arguments(
            function, sigmas, method, bright, alpha, beta, gamma, tau, spacing, mode, cval, truncate
        )
        scales = tuple(vessels.ordered(job.sigmas, job.spacing))
        return cls(function, job, scales, bool(scale), bool(direction))

    @property
    def halo(self) -> Tuple[int, int, int]:
        """The samples the passes of every scale read on each side, per axis."""
        return vessels.halos(self.scales, self.job.truncate)


# A chunk's task holds the window and its three z passes, the six
# components (cut in z), the decomposition and the outputs of the chunk
# (more with the direction); in memory the slabs' scratch is about 3 bytes
# per voxel, at most 28.
MEMORY = Memory(window=16 * 4, scratch=3, scratch_most=28, window_more=28 * 4, more="direction")


def needs(given: Arguments, size: int, keep: bool) -> List[Tuple[str, int]]:
    """What a call in memory holds on a volume of `size` voxels, for
    `resources.require_memory`: the results asked for, the slabs' scratch,
    and with `keep` the first pass's eigenvalues kept for the response."""
    kept = vessels.kept_bytes(len(given.scales), size, given.direction) if keep else 0
    return [
        ("the results", measures.result_bytes(given.scale, given.direction) * size),
        ("the slabs' scratch", MEMORY.scratch_bytes(size)),
        ("the kept eigenvalues", kept),
    ]


def vesselness(
    given: Arguments,
    source: Any,
    response: np.ndarray,
    index: Optional[np.ndarray],
    direction: Optional[np.ndarray],
    count: int,
    keep: bool,
) -> None:
    """Fills `response`, `index` and `direction` (zeros, or None) with the
    measure's maximum over the scales of `source` on `count` threads,
    keeping the first pass's eigenvalues for the response with `keep`."""
    job = given.job
    vessels.vesselness(
        source,
        scales=list(given.scales),
        modes=job.modes,
        cval=job.cval,
        truncate=job.truncate,
        spacing=job.spacing,
        measure=job.measure,
        response=response,
        index=index,
        direction=direction,
        count=count,
        keep=keep,
    )


VESSELNESS = Operation(
    name="vesselness",
    family="vesselness",
    command="vesselness",
    arguments=Arguments,
    parameters=(
        "sigmas",
        "method",
        "bright",
        "alpha",
        "beta",
        "gamma",
        "tau",
        "spacing",
        "mode",
        "cval",
        "truncate",
        "scale",
        "direction",
    ),
    memory=MEMORY,
    outputs=(
        Output("response", "float32"),
        Output("scale", "uint8", (), "scale"),
        Output("direction", "float32", (3,), "direction"),
    ),
    summary="multi-scale vesselness of tubular structures",
    compute=vesselness,
)
