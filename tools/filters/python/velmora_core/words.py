"""The words of velmora's Python layers and what each names: scipy.ndimage's
modes and the kernels' Border of each, the moving filters' Moment and NaN
policies, the vesselness measures; each with the check that takes a
caller's word and refuses any other with a message listing the words."""

from typing import Any, Sequence, Tuple

from .kernels import Border, Moment

__all__ = [
    "SCIPY_MODES",
    "MODES",
    "ALIASES",
    "NAN_POLICIES",
    "VESSEL_METHODS",
    "mode",
    "modes",
    "border",
    "moment",
    "nan_policy",
    "vessel_method",
]

# scipy.ndimage's modes, which the Gaussian passes take, and with "interior"
# those of the moving filters. Each names the kernels' Border of that name.
SCIPY_MODES = ("reflect", "mirror", "nearest", "wrap", "constant")
MODES = SCIPY_MODES + ("interior",)
# scipy.ndimage's other names of those modes: for its filters (as opposed to
# its interpolation) each extends a volume exactly as the mode it names.
ALIASES = {"grid-wrap": "wrap", "grid-mirror": "reflect", "grid-constant": "constant"}

# What the moving filters do with NaN samples: count them as any other
# ("propagate": a NaN in a window makes its result NaN) or leave them out as
# if masked out ("omit").
NAN_POLICIES = ("propagate", "omit")

# The measures of vesselness (velmora_ndimage.vesselness).
VESSEL_METHODS = ("frangi", "sato", "meijering", "jerman")


def mode(function: str, mode: Any, allowed: Sequence[str] = MODES) -> str:
    """`mode`, one of `allowed` (or an alias of one), else an error listing
    them."""
    mode = ALIASES.get(mode, mode) if isinstance(mode, str) else mode
    if not isinstance(mode, str) or mode not in allowed:
        choices = ", ".join(repr(m) for m in allowed)
        raise ValueError(f"{function}(): mode must be one of {choices}; got {mode!r}")
    return mode


def modes(function: str, mode_: Any) -> Tuple[str, str, str]:
    """scipy.ndimage modes along (z, y, x) from one mode or one per axis."""
    given = tuple(mode_) if isinstance(mode_, (tuple, list)) else (mode_,) * 3
    if len(given) != 3:
        raise ValueError(
            f"{function}(): mode must be a mode or one per axis (3); got {len(given)} values"
        )
    z, y, x = (mode(function, m, SCIPY_MODES) for m in given)
    return z, y, x


def border(function: str, mode_: Any, allowed: Sequence[str] = MODES) -> Border:
    """The kernels' Border for the mode `mode_`, one of `allowed`."""
    return Border[mode(function, mode_, allowed)]


def moment(function: str) -> Moment:
    """The kernels' Moment of a moving filter, "average" or "variance"."""
    return Moment[function]


def nan_policy(function: str, value: Any) -> str:
    """`value`, one of NAN_POLICIES, else an error listing them."""
    if not isinstance(value, str) or value not in NAN_POLICIES:
        choices = ", ".join(repr(p) for p in NAN_POLICIES)
        raise ValueError(f"{function}(): nan_policy must be one of {choices}; got {value!r}")
    return value


def vessel_method(function: str, method: Any) -> str:
    if not isinstance(method, str) or method not in VESSEL_METHODS:
        choices = ", ".join(repr(m) for m in VESSEL_METHODS)
        raise ValueError(f"{function}(): method must be one of {choices}; got {method!r}")
    return method
