"""The measures of vesselness from the eigenvalues of the scale-normalised
Hessian, and the volume-wide constants they need. The vesselness job
(`jobs.vesselness`) evaluates them here; the per-voxel formulas run in the
compiled kernels (src/vesselness.cpp, as kernels.vessel_keep and
vessel_top), the interpreter lock released.

Conventions. `values` are the float32 eigenvalues of the Hessian H (in
physical units), largest first, as `kernels.symmetric_eigen` gives them.
They are taken to float64 and multiplied by sigma**2 (the scale-normalised
Hessian sigma**2 H); for bright structures on a dark background their signs
are flipped, so that a bright tube has two large positive values. Sorted by
magnitude, |m1| <= |m2| <= |m3|. Every measure is evaluated in float64 and
rounded to float32 once; a voxel with a NaN eigenvalue gives NaN.

The volume-wide maxima below are float32 (the float64 maximum rounded).

- frangi: 0 unless m2 > 0 and m3 > 0; else
  (1 - exp(-Ra**2 / (2 alpha**2))) exp(-Rb**2 / (2 beta**2))
  (1 - exp(-S**2 / (2 c**2))), with Ra = m2 / m3, Rb = |m1| / sqrt(m2 m3),
  S**2 = m1**2 + m2**2 + m3**2 and c = gamma.
- sato: sqrt(m2 m3) where m2 > 0 and m3 > 0, else 0 (the tubeness with
  exponents gamma23 = 1/2, gamma12 = 0).
- meijering: with m'i = mi - (sum of the other two) / 4, m'max the m' of
  largest magnitude (the first of equal ones): max(m'max, 0) / N, N the
  largest max(m'max, 0) over the volume and every scale (0 where N is 0).
- jerman: with M the largest m3 over the volume at this scale and
  r = m3 where m3 > tau M, tau M where 0 < m3 <= tau M, else 0:
  0 where m2 <= 0 or r <= 0; 1 where m2 >= r / 2; else
  m2**2 (r - m2) (3 / (m2 + r))**3.
"""

import math
from typing import Any, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from . import checks, kernels, words

__all__ = [
    "Measure",
    "Arguments",
    "arguments",
    "Constants",
    "first_pass",
    "result_bytes",
    "given_constants",
    "needs_values",
    "piece_maxima",
    "constants",
    "keep_best",
]


class Measure(NamedTuple):
    method: str
    bright: bool
    alpha: float
    beta: float
    gamma: Optional[float]
    tau: float


class Arguments(NamedTuple):
    """A vesselness call's arguments, checked and normalised."""

    sigmas: Tuple[float, ...]
    measure: Measure
    spacing: Optional[Tuple[float, float, float]]
    modes: Tuple[str, str, str]
    cval: float
    truncate: float


def arguments(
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
) -> Arguments:
    """The arguments of velmora_ndimage's and velmora_dask's vesselness
    through `_args`' checks, in the order of the signature."""
    scales = checks.scales(function, sigmas)
    chosen = words.vessel_method(function, method)
    a = checks.positive(function, "alpha", alpha)
    b = checks.positive(function, "beta", beta)
    c = None if gamma is None else checks.positive(function, "gamma", gamma)
    t = checks.positive(function, "tau", tau, 1.0)
    return Arguments(
        scales,
        Measure(chosen, bool(bright), a, b, c, t),
        checks.spacing(function, spacing),
        words.modes(function, mode),
        checks.cval(function, cval),
        checks.truncate(function, truncate),
    )


class Constants(NamedTuple):
    """The volume-wide constants: Frangi's c, Jerman's M per scale (in the
    order the scales are computed), Meijering's N."""

    gamma: float
    top: Tuple[float, ...]
    norm: float


def first_pass(measure: Measure) -> bool:
    """Whether `measure` needs a pass over the volume for its constants."""
    return (measure.method == "frangi" and measure.gamma is None) or measure.method in (
        "jerman",
        "meijering",
    )


def result_bytes(scale: bool, direction: bool) -> int:
    """Bytes per voxel of the results: the float32 response, the uint8
    scale index and the three float32 direction components asked for."""
    return 4 + (1 if scale else 0) + (12 if direction else 0)


def given_constants(measure: Measure) -> Constants:
    """The constants of a measure without a first pass: Frangi's given
    gamma (1 for the others, which read none)."""
    return Constants(measure.gamma or 1.0, (), 0.0)


def needs_values(measure: Measure) -> bool:
    """Whether the first pass needs the eigenvalues (Frangi's takes the
    matrix entries alone)."""
    return measure.method in ("jerman", "meijering")


def piece_maxima(
    measure: Measure, s2: float, parts: Sequence[np.ndarray], values: Optional[np.ndarray]
) -> float:
    """What one piece gives the first pass at one scale: the largest
    Frobenius norm of sigma**2 H (frangi: s2 times the square root of the
    largest zz**2 + yy**2 + xx**2 + 2 (zy**2 + zx**2 + yx**2), in float64,
    from the six float32 components), m3 (jerman) or max(m'max, 0)
    (meijering), rounded to float32. Rounding is monotone, so the largest
    of these over any cut of the volume into pieces is the same float32:
    the constants depend on no slabs or chunks."""
    method = kernels.VesselMethod[measure.method]
    if measure.method == "frangi":
        top = kernels.vessel_top(method, measure.bright, s2, list(parts))
        top = s2 * math.sqrt(max(top, 0.0))
    else:
        assert values is not None
        top = kernels.vessel_top(method, measure.bright, s2, list(values))
    return float(np.float32(top))


def constants(measure: Measure, maxima: Sequence[Sequence[float]]) -> Constants:
    """The constants from the first pass's maxima, `maxima[k]` those of the
    pieces at scale k (maxima are taken in any order: the same float64)."""
    tops = tuple(max(m, default=-np.inf) for m in maxima)
    overall = max(tops, default=-np.inf)
    if measure.method == "frangi":
        gamma = measure.gamma
        if gamma is None:
            gamma = overall / 2 if overall > 0 else 1.0
        return Constants(gamma, (), 0.0)
    return Constants(1.0, tops, max(overall, 0.0))


def keep_best(
    measure: Measure,
    const: Constants,
    k: int,
    s2: float,
    place: int,
    values: np.ndarray,
    vectors: Optional[np.ndarray],
    best: np.ndarray,
    index: Optional[np.ndarray],
    direction: Optional[np.ndarray],
) -> None:
    """The response at scale k (the k-th computed, sigma**2 = s2) from the
    float32 eigenvalues `values` (3, n) of H, kept where it beats `best`
    (strictly, so that of equal responses the smaller scale stays; NaN wins
    once): `best`, `index` (uint8: `place`, the scale's index in the
    caller's list) and `direction` ((3, n) float32: the unit eigenvector of
    the eigenvalue of smallest magnitude, the first of equal ones, from
    the (3, 3, n) `vectors`) in place."""
    kernels.vessel_keep(
        kernels.VesselMeasure(
            method=kernels.VesselMethod[measure.method],
            bright=measure.bright,
            alpha=measure.alpha,
            beta=measure.beta,
            gamma=const.gamma,
            tau=measure.tau,
            top=const.top[k] if const.top else 0.0,
            norm=const.norm,
        ),
        s2,
        place,
        list(values),
        [] if vectors is None else [v for row in vectors for v in row],
        best,
        index,
        [] if direction is None else list(direction),
    )
