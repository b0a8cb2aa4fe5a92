"""The options' values: each parsed from its text, then checked by
velmora_core's checks, the owner of the rule; a value either refuses is
reported in the option's own words."""

import argparse
from typing import Any, List, Optional, Tuple, Union, cast

from velmora_core import checks

from ..files import voxel_size
from ..messages import PROG
from .errors import refused

Triple = Tuple[float, float, float]
# The Gaussian's radius in sigmas without --truncate, as scipy.ndimage's.
DEFAULT_TRUNCATE = 4.0


def _numbers(text: str) -> List[float]:
    return [float(p) for p in text.split(",")]


def _one_or_three(text: str) -> Union[float, List[float]]:
    """One number, or the numbers of each axis (the check counts them)."""
    numbers = _numbers(text)
    return numbers[0] if len(numbers) == 1 else numbers


def number(option: str, text: str) -> float:
    with refused(f"{option} must be a number; got {text!r}"):
        return float(text)


def cval(text: str) -> float:
    return checks.cval(PROG, number("--cval", text))


def truncate(text: Optional[str]) -> float:
    """--truncate, DEFAULT_TRUNCATE without it."""
    if text is None:
        return DEFAULT_TRUNCATE
    given = number("--truncate", text)
    with refused(f"--truncate must be a number >= 0; got {text!r}"):
        return checks.truncate(PROG, given)


def sigma(text: str) -> Triple:
    """--sigma: S or Z,Y,X, each >= 0."""
    with refused(f"--sigma must be a number >= 0 or three comma-separated ones; got {text!r}"):
        return checks.sigmas(PROG, _one_or_three(text))


def rho(text: str) -> Triple:
    """--rho: R or Z,Y,X, each >= 0."""
    with refused(f"--rho must be a number >= 0 or three comma-separated ones; got {text!r}"):
        return checks.per_axis(PROG, "rho", _one_or_three(text), "a number or one per axis", False)


def spacing(text: str) -> Union[str, Triple]:
    """--spacing: "auto" (the voxel size the input records) or Z,Y,X."""
    if text == "auto":
        return "auto"
    with refused(
        f"--spacing must be auto or three comma-separated numbers > 0 (Z,Y,X); got {text!r}"
    ):
        sizes = _numbers(text)
        if len(sizes) != 3:
            raise ValueError("one size per axis")
        # (None only for None.)
        return cast(Triple, checks.spacing(PROG, sizes))


def spacing_of(args: argparse.Namespace) -> Optional[Triple]:
    """The voxel size of --spacing: None without it, else (z, y, x), read
    from INPUT for auto."""
    if args.spacing is None:
        return None
    given = spacing(args.spacing)
    if isinstance(given, str):
        return voxel_size.voxel_size(args.input)
    return given


def scales(text: str) -> Tuple[float, ...]:
    """--sigmas: 1 to 255 comma-separated numbers > 0."""
    with refused(f"--sigmas must be 1 to 255 comma-separated numbers > 0; got {text!r}"):
        return checks.scales(PROG, _numbers(text))


def integers(option: str, text: str, count: int = 3) -> List[int]:
    """An integer for every one of `count` axes, or one for each."""
    with refused(f"{option} must be an integer or {count} comma-separated integers; got {text!r}"):
        found = [int(p) for p in text.split(",")]
        if len(found) not in (1, count):
            raise ValueError("one integer or one per axis")
    return found * count if len(found) == 1 else found


def chunks(text: str) -> Tuple[int, ...]:
    """--chunks: N or Z,Y,X, each >= 1."""
    sizes = integers("--chunks", text)
    with refused(f"--chunks must be >= 1; got {text!r}"):
        return tuple(checks.integer(PROG, "chunks", c, 1, "an integer >= 1") for c in sizes)


def memory_limit(text: Optional[str]) -> Optional[int]:
    """--memory-limit in bytes (4GiB, 512MB, ...), None without it."""
    if text is None:
        return None
    from dask.utils import parse_bytes

    with refused(f"--memory-limit must be a positive size such as 4GiB or 512MB; got {text!r}"):
        try:
            limit: Any = parse_bytes(text)
        except OverflowError:
            raise ValueError("beyond the range of a float") from None
        checks.positive(PROG, "memory_limit", limit)
        return int(limit)
