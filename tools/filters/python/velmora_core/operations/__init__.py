"""Each operation declared once: its checked arguments (a frozen dataclass
whose `of` validates them with the messages every front end gives), its
halo, its memory model, its outputs, what it computes in a few words and
its window computation, one module per family:

- `moving`: average and variance;
- `rank`: the median, percentile, rank, minimum and maximum filters;
- `smoothing`: the Gaussian filter, gradient magnitude and Laplacian;
- `hessian`: the eigen-decomposition of given components and of the Hessian;
- `vesselness`: the vesselness measures;
- `tensor`: the structure tensor's eigen-decomposition.

`OPERATIONS` lists them all in the order the command line and the documents
give them; `named()` finds one by its public name or its command word, and
`commands()` the command words of some families. velmora_ndimage,
velmora_dask and the command line read them here.
"""

from typing import Dict, Tuple

from . import hessian, moving, rank, smoothing, tensor, vesselness
from .declaration import Memory, Operation, Output, listed

__all__ = [
    "Memory",
    "Operation",
    "Output",
    "OPERATIONS",
    "named",
    "commands",
    "listed",
    "moving",
    "rank",
    "smoothing",
    "hessian",
    "vesselness",
    "tensor",
]

OPERATIONS: Tuple[Operation, ...] = (
    moving.AVERAGE,
    moving.VARIANCE,
    hessian.SYMMETRIC_EIGEN,
    hessian.HESSIAN_EIGEN,
    tensor.STRUCTURE_TENSOR_EIGEN,
    vesselness.VESSELNESS,
    smoothing.GAUSSIAN_FILTER,
    smoothing.GAUSSIAN_GRADIENT_MAGNITUDE,
    smoothing.GAUSSIAN_LAPLACE,
    rank.MEDIAN,
    rank.PERCENTILE,
    rank.RANK,
    rank.MINIMUM,
    rank.MAXIMUM,
)

_BY_NAME: Dict[str, Operation] = {o.name: o for o in OPERATIONS}
_BY_NAME.update((o.command, o) for o in OPERATIONS if o.command is not None)


def named(name: str) -> Operation:
    """The operation of a public name ("median_filter") or a command word
    ("median")."""
    return _BY_NAME[name]


def commands(*families: str) -> Tuple[str, ...]:
    """The command words of the operations of `families` (every family when
    none is named), in the order of OPERATIONS."""
    return tuple(
        o.command
        for o in OPERATIONS
        if o.command is not None and (not families or o.family in families)
    )
