"""The rank filters, scipy.ndimage's median, percentile, rank, minimum and
maximum filters: their checked arguments, halo, memory model, outputs and
the computation of a window."""

from dataclasses import dataclass
from typing import Any, Optional, Tuple

import numpy as np

from .. import checks, kernels, ranks, words
from .declaration import Memory, Operation, Output

__all__ = [
    "Arguments",
    "MEMORY",
    "MEDIAN",
    "PERCENTILE",
    "RANK",
    "MINIMUM",
    "MAXIMUM",
    "ranked",
]


@dataclass(frozen=True)
class Arguments:
    """A rank filter's checked arguments: the border rule of `mode` (in
    scipy's words), `cval`, whether NaN samples are out, and the footprint,
    anchor and ranks of its statistic (`ranks.plan`)."""

    function: str
    border: kernels.Border
    cval: float
    omit: bool
    rule: ranks.Rank

    @classmethod
    def of(
        cls,
        function: str,
        statistic: str,
        value: Any,
        size: Any,
        footprint: Any,
        mode: Any,
        cval: Any,
        origin: Any,
        nan_policy: Any,
    ) -> "Arguments":
        border = words.border(function, mode, words.SCIPY_MODES)
        c = checks.cval(function, cval)
        omit = words.nan_policy(function, nan_policy) == "omit"
        rule = ranks.plan(function, statistic, value, size, footprint, origin)
        return cls(function, border, c, omit, rule)

    @property
    def halo(self) -> Tuple[int, ...]:
        """The samples a window reads on each side, per axis: the
        footprint's half-widths."""
        return tuple(int(n) // 2 for n in self.rule.footprint.shape)


# As for the moving filters: the window and its gathering, the kernel's
# output over the window and the chunk cropped from it (measured: 7.5 bytes
# per window voxel beside the window, 8.5 with a NaN mask); with a mask the
# mask's window beside it, as for the moving filters.
MEMORY = Memory(window=5 * 4, window_more=6 * 4, more="mask")


def ranked(
    given: Arguments,
    volume: np.ndarray,
    out: np.ndarray,
    count: int,
    inside: Optional[np.ndarray],
) -> None:
    """Fills `out` with the statistic of `volume` over the footprint on
    `count` threads, among the samples of `inside` where it is given."""
    kernels.rank_filter(
        checks.apart(out, volume),
        given.rule.footprint,
        given.rule.anchor,
        given.rule.ranks,
        out,
        given.border,
        given.cval,
        count,
        mask=None if inside is None else checks.apart(out, inside),
    )


_RESULT = (Output("result", "float32"),)
_PARAMETERS = ("size", "footprint", "mode", "cval", "origin", "nan_policy")


def _declared(name: str, command: str, summary: str, statistic: str = "") -> Operation:
    return Operation(
        name=name,
        family="rank",
        command=command,
        arguments=Arguments,
        parameters=((statistic,) if statistic else ()) + _PARAMETERS,
        memory=MEMORY,
        outputs=_RESULT,
        summary=summary,
        compute=ranked,
    )


MEDIAN = _declared("median_filter", "median", "median under the element's footprint")
PERCENTILE = _declared(
    "percentile_filter",
    "percentile",
    "a percentile under the element's footprint",
    "percentile",
)
RANK = _declared("rank_filter", "rank", "the value of a rank under the element's footprint", "rank")
MINIMUM = _declared("minimum_filter", "minimum", "minimum under the element's footprint")
MAXIMUM = _declared("maximum_filter", "maximum", "maximum under the element's footprint")
