"""The eigen-decompositions of given components (symmetric_eigen) and of
the Hessian (hessian_eigen): their checked arguments, halo, memory model,
outputs and the computation of a window."""

from dataclasses import dataclass
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

from .. import checks, gaussian, resources, words
from ..jobs import hessian, steps
from ..layouts import Eigenvectors
from .declaration import Memory, Operation, Output

__all__ = [
    "Components",
    "Arguments",
    "EIGEN_MEMORY",
    "MEMORY",
    "SYMMETRIC_EIGEN",
    "HESSIAN_EIGEN",
    "component_needs",
    "needs",
    "eigen_outputs",
    "hessian_eigen",
]

Triple = Tuple[float, float, float]


@dataclass(frozen=True)
class Components:
    """symmetric_eigen's checked arguments: which eigenvectors it stores."""

    function: str
    choice: Eigenvectors

    @classmethod
    def of(cls, function: str, eigenvectors: Any) -> "Components":
        return cls(function, Eigenvectors.of(bool(eigenvectors)))


@dataclass(frozen=True)
class Arguments:
    """hessian_eigen's checked arguments: the scales in voxels along (z,
    y, x), the modes per axis, `cval`, `truncate`, the spacing (None: voxel
    units) and which eigenvectors it stores."""

    function: str
    sigmas: Triple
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
        mode: Any,
        cval: Any,
        truncate: Any,
        eigenvectors: Any,
        spacing: Any,
    ) -> "Arguments":
        modes = words.modes(function, mode)
        c = checks.cval(function, cval)
        sigmas = checks.sigmas(function, sigma)
        t = checks.truncate(function, truncate)
        sizes = checks.spacing(function, spacing)
        voxels = gaussian.voxel_sigmas(sigmas, sizes)
        return cls(function, voxels, modes, c, t, sizes, Eigenvectors.of(bool(eigenvectors)))

    @property
    def halo(self) -> Tuple[int, ...]:
        """The Gaussian's radius per axis."""
        return gaussian.radii(self.sigmas, self.truncate)


# Decomposing given components holds nothing beyond its results.
EIGEN_MEMORY = Memory(window=0)
# A chunk's task holds the window, its three z passes, the six components
# and the stacked values (and vectors) of the chunk; in memory, the slabs'
# scratch is about 3 bytes per voxel, at most 12.
MEMORY = Memory(window=16 * 4, scratch=3, scratch_most=12, window_more=34 * 4, more="vectors")


def component_needs(given: Components, parts: Sequence[Any]) -> List[Tuple[str, int]]:
    """What symmetric_eigen holds on the in-memory components `parts`, for
    `resources.require_memory`: the results and the float32 copies it makes."""
    size = int(parts[0].size)
    return [
        ("the results", (3 + given.choice.stored) * 4 * size),
        ("float32 copies of the components", sum(resources.copy_bytes(p) for p in parts)),
    ]


def needs(given: Arguments, size: int) -> List[Tuple[str, int]]:
    """What hessian_eigen holds on a volume of `size` voxels, for
    `resources.require_memory`: the results and the slabs' scratch."""
    return [
        ("the results", (3 + given.choice.stored) * 4 * size),
        ("the slabs' scratch", MEMORY.scratch_bytes(size)),
    ]


def eigen_outputs(
    shape: Tuple[int, ...], choice: Eigenvectors
) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """The values (3, *shape) and the vectors `choice` stores (or None),
    float32, for results of `shape`."""
    values = np.empty((3,) + shape, np.float32)
    layout = choice.vectors_shape(shape)
    vectors = None if layout is None else np.empty(layout, np.float32)
    return values, vectors


def hessian_eigen(
    given: Arguments,
    source: Any,
    values: np.ndarray,
    vectors: Optional[np.ndarray],
    count: int,
) -> None:
    """Fills `values` and `vectors` with the decomposition of the Hessian of
    `source` on `count` threads."""
    hessian.hessian_eigen(
        source,
        sigmas=given.sigmas,
        modes=given.modes,
        cval=given.cval,
        truncate=given.truncate,
        values=values,
        vectors=vectors,
        count=count,
        spacing=given.spacing,
    )


_EIGEN = (Output("values", "float32", (3,)), Output("vectors", "float32", (3, 3), "eigenvectors"))


SYMMETRIC_EIGEN = Operation(
    name="symmetric_eigen",
    family="hessian",
    command=None,
    arguments=Components,
    parameters=("eigenvectors",),
    memory=EIGEN_MEMORY,
    outputs=_EIGEN,
    summary="the eigen-decomposition of a symmetric 3x3 matrix at every voxel",
    compute=steps.decompose,
)
HESSIAN_EIGEN = Operation(
    name="hessian_eigen",
    family="hessian",
    command="hessian-eigen",
    arguments=Arguments,
    parameters=("sigma", "mode", "cval", "truncate", "eigenvectors", "spacing"),
    memory=MEMORY,
    outputs=_EIGEN,
    summary="the Hessian's eigen-decomposition",
    compute=hessian_eigen,
)
