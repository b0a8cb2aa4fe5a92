"""The structure tensor's eigen-decomposition: its checked arguments, halo,
memory model, outputs and the computation of a window (the job of
`jobs.tensor`)."""

from dataclasses import dataclass
from typing import Any, List, Optional, Tuple

import numpy as np

from .. import checks, gaussian, words
from ..jobs import tensor
from ..layouts import Eigenvectors
from ..layouts import eigenvectors as eigenvectors_of
from .declaration import Memory, Operation, Output

__all__ = ["Arguments", "MEMORY", "STRUCTURE_TENSOR_EIGEN", "needs", "structure_tensor_eigen"]

Triple = Tuple[float, float, float]


@dataclass(frozen=True)
class Arguments:
    """structure_tensor_eigen's checked arguments: the gradients' and the
    products' scales in voxels along (z, y, x), the modes per axis, `cval`,
    `truncate`, the spacing (None: voxel units) and the eigenvectors it
    stores."""

    function: str
    sigmas: Triple
    rhos: Triple
    modes: Tuple[str, str, str]
    cval: float
    truncate: float
    spacing: Optional[Triple]
    choice: Eigenvectors

    @classmethod
    def of(
        cls,
        function: str,
        sigma: Any,
        rho: Any,
        spacing: Any,
        mode: Any,
        cval: Any,
        truncate: Any,
        eigenvectors: Any,
    ) -> "Arguments":
        modes = words.modes(function, mode)
        c = checks.cval(function, cval)
        sigmas = checks.sigmas(function, sigma)
        rhos = checks.per_axis(function, "rho", rho, "a number or one per axis", False)
        t = checks.truncate(function, truncate)
        sizes = checks.spacing(function, spacing)
        choice = eigenvectors_of(function, eigenvectors)
        return cls(
            function,
            gaussian.voxel_sigmas(sigmas, sizes),
            gaussian.voxel_sigmas(rhos, sizes),
            modes,
            c,
            t,
            sizes,
            choice,
        )

    @property
    def inner(self) -> Tuple[int, ...]:
        """The gradients' radius per axis."""
        return gaussian.radii(self.sigmas, self.truncate)

    @property
    def outer(self) -> Tuple[int, ...]:
        """The products' smoothing radius per axis."""
        return gaussian.radii(self.rhos, self.truncate)

    @property
    def halo(self) -> Tuple[int, ...]:
        """The samples a window reads on each side, per axis: both radii."""
        return tuple(i + o for i, o in zip(self.inner, self.outer))


# A chunk's task holds the window and its gathering, and what the chunk's
# computation holds at its peak: its two z passes, or later the gradients, a
# product and its passes, the six components and the stacked results
# (measured: 24 bytes per window voxel beside the window); in memory the
# slabs' scratch is about 4 bytes per voxel, at most 14.
MEMORY = Memory(window=12 * 4, scratch=4, scratch_most=14)


def needs(given: Arguments, size: int) -> List[Tuple[str, int]]:
    """What a call holds on a volume of `size` voxels, for
    `resources.require_memory`: the results and the slabs' scratch."""
    return [
        ("the results", (3 + given.choice.stored) * 4 * size),
        ("the slabs' scratch", MEMORY.scratch_bytes(size)),
    ]


def structure_tensor_eigen(
    given: Arguments,
    source: Any,
    values: np.ndarray,
    vectors: Optional[np.ndarray],
    count: int,
) -> None:
    """Fills `values` and `vectors` with the decomposition of the structure
    tensor of `source` on `count` threads."""
    tensor.structure_tensor_eigen(
        source,
        sigmas=given.sigmas,
        rhos=given.rhos,
        modes=given.modes,
        cval=given.cval,
        truncate=given.truncate,
        spacing=given.spacing,
        values=values,
        vectors=vectors,
        choice=given.choice,
        count=count,
    )


STRUCTURE_TENSOR_EIGEN = Operation(
    name="structure_tensor_eigen",
    family="tensor",
    command="structure-tensor",
    arguments=Arguments,
    parameters=("sigma", "rho", "spacing", "mode", "cval", "truncate", "eigenvectors"),
    memory=MEMORY,
    outputs=(
        Output("values", "float32", (3,)),
        Output("vectors", "float32", (3, 3), "eigenvectors"),
    ),
    summary="the structure tensor's eigen-decomposition",
    compute=structure_tensor_eigen,
)
