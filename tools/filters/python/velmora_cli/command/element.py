"""--element: the structuring element of average and variance (the rank
filters' footprint: its nonzero cells) from its
text (ball:R, box:N, box:Z,Y,X or a .npy file of weights), refused before
it is made when it would not fit the volume or the memory limit."""

import math
import os
from typing import Optional, Sequence, Tuple

import numpy as np

from velmora_core import checks, elements

from ..messages import PROG, Refusal, one_line
from .errors import refused
from .values import integers

FORMS = "ball:R, box:N, box:Z,Y,X or a .npy file"


def _fits(text: str, extents: Sequence[int], shape: Tuple[int, ...], limit: int) -> None:
    """Refuses, before it is made, an element wider than twice the volume
    along an axis (its halo would be the volume more than once over) or
    whose building (8 bytes a weight) takes more than the memory limit."""
    sizes = tuple(int(e) for e in extents)
    if any(e > 2 * n + 1 for e, n in zip(sizes, shape)):
        raise Refusal(
            f"--element {text}: its extents {sizes} exceed twice the volume's "
            f"{shape} (at most 2 n + 1 along an axis of n)"
        )
    if 8 * math.prod(sizes) > limit:
        raise Refusal(
            f"--element {text}: its extents {sizes} need more than the "
            f"{limit:,} bytes of the memory limit"
        )


def element_file(text: Optional[str]) -> Optional[str]:
    """The .npy file of weights --element `text` names; None for ball:R,
    box:..., a text of no form, or no --element."""
    if text is None:
        return None
    kind, sep, _ = text.partition(":")
    if sep and kind in ("ball", "box"):
        return None
    return text if text.lower().endswith(".npy") else None


def element(text: str, shape: Tuple[int, ...], limit: int) -> np.ndarray:
    """The float32 weights --element `text` gives for a volume of `shape`
    within `limit` bytes."""
    kind, sep, size = text.partition(":")
    if sep and kind == "ball":
        message = f"--element ball:R needs an integer radius R >= 0; got {text!r}"
        with refused(message):
            radius = int(size)
        _fits(text, (2 * max(radius, 0) + 1,) * 3, shape, limit)
        with refused(message):
            return elements.ball(radius)
    if sep and kind == "box":
        sizes = integers("--element box:N", size)
        _fits(text, [max(n, 0) for n in sizes], shape, limit)
        with refused(f"--element box:N needs odd sizes >= 1; got {text!r}"):
            return elements.box((sizes[0], sizes[1], sizes[2]))
    if element_file(text) is None:
        raise Refusal(f"--element must be {FORMS}; got {text!r}")
    if os.path.exists(text) and not os.path.isfile(text):
        raise Refusal(f"--element {text}: is not a regular file")
    try:
        weights = np.load(text, mmap_mode="r", allow_pickle=False)
    except Exception as exc:
        raise Refusal(f"--element {text}: cannot read it: {one_line(exc)}") from None
    message = (
        f"--element {text}: must hold a 3-D array of real weights with odd extents; got "
        f"{weights.ndim}-D {weights.dtype} of shape {weights.shape}"
    )
    if (
        weights.dtype.kind not in "biuf"
        or weights.ndim != 3
        or any(n % 2 == 0 for n in weights.shape)
    ):
        raise Refusal(message)
    _fits(text, weights.shape, shape, limit)
    # The weights' values (finite, a sum that is not 0) in the core's words.
    with refused():
        return checks.element(PROG, weights, name=f"--element {text}")
