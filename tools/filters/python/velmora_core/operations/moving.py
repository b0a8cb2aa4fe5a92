"""The moving filters, average and variance: their checked arguments, halo,
memory model, outputs and the computation of a window."""

from dataclasses import dataclass
from typing import Any, List, Optional, Tuple

import numpy as np

from .. import checks, kernels, resources, words
from .declaration import Memory, Operation, Output

__all__ = ["Arguments", "MEMORY", "AVERAGE", "VARIANCE", "halo", "needs", "filtered"]


@dataclass(frozen=True)
class Arguments:
    """A moving filter's checked arguments: the border rule of `mode`,
    `cval`, and whether NaN samples are out (nan_policy "omit")."""

    function: str
    border: kernels.Border
    cval: float
    omit: bool

    @classmethod
    def of(cls, function: str, mode: Any, cval: Any, nan_policy: Any) -> "Arguments":
        border = words.border(function, mode)
        c = checks.cval(function, cval)
        omit = words.nan_policy(function, nan_policy) == "omit"
        return cls(function, border, c, omit)


def halo(element: np.ndarray) -> Tuple[int, ...]:
    """The samples a window reads on each side of a voxel, per axis: the
    element's half-widths."""
    return tuple(int(n) // 2 for n in element.shape)


# A chunk's task holds the window read from the source and the kernel's
# output over it; with a mask (or NaN omitted) the window is gathered beside
# the same window of its mask (float32 samples and bool mask, each in the
# compact copy and the window), measured with tracemalloc on a one-chunk
# compute of a masked average and median, 96^3 with a 5^3 box: 10 to 28
# bytes per window voxel beside the chunk's result.
MEMORY = Memory(window=5 * 4, window_more=6 * 4, more="mask")


def needs(function: str, name: str, volume: Any, masked: bool) -> List[Tuple[str, int]]:
    """What a call on the in-memory `volume` (the parameter `name`) holds,
    for `resources.require_memory`: the result, the float32 copy of the
    volume it makes, and the mask's bytes with a mask or NaN omitted."""
    size = int(volume.size)
    return [
        ("the result", 4 * size),
        (f"a float32 copy of {name}", resources.copy_bytes(volume)),
        ("the mask", size if masked else 0),
    ]


def filtered(
    given: Arguments,
    volume: np.ndarray,
    element: np.ndarray,
    out: np.ndarray,
    count: int,
    inside: Optional[np.ndarray],
) -> None:
    """Fills `out` with the filter of `volume` under `element` on `count`
    threads, counting only the samples of `inside` where it is given."""
    try:
        kernels.moving_filter(
            words.moment(given.function),
            checks.apart(out, volume),
            checks.apart(out, element),
            out,
            given.border,
            given.cval,
            count,
            mask=None if inside is None else checks.apart(out, inside),
        )
    except MemoryError as exc:
        # The kernels' scratch for the border band: say whose it was.
        raise MemoryError(
            f"{given.function}(): no memory for the scratch of the border band ({exc})"
        ) from None


_RESULT = (Output("result", "float32"),)


def _declared(name: str, summary: str) -> Operation:
    return Operation(
        name=name,
        family="moving",
        command=name,
        arguments=Arguments,
        parameters=("nan_policy", "mode", "cval"),
        memory=MEMORY,
        outputs=_RESULT,
        summary=summary,
        compute=filtered,
    )


AVERAGE = _declared("average", "weighted moving average")
VARIANCE = _declared("variance", "weighted moving variance")
