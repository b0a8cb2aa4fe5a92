"""The measures of vesselness from the eigenvalues of the scale-normalised
Hessian, and the volume-wide constants they need. The slab engine of
velmora_ndimage and the chunks of velmora_dask both evaluate them here.

Conventions. `values` are the float32 eigenvalues of the Hessian H (in
physical units), largest first, as `_parallel.symmetric_eigen` gives them.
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

from typing import List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

# The weight of the other eigenvalues in Meijering's modified Hessian, in 3-D.
MEIJERING_ALPHA = -0.25


class Measure(NamedTuple):
    method: str
    bright: bool
    alpha: float
    beta: float
    gamma: Optional[float]
    tau: float


class Constants(NamedTuple):
    """The volume-wide constants: Frangi's c, Jerman's M per scale (in the
    order the scales are computed), Meijering's N."""
    gamma: float
    top: Tuple[float, ...]
    norm: float


def first_pass(measure: Measure) -> bool:
    """Whether `measure` needs a pass over the volume for its constants."""
    return (measure.method == "frangi" and measure.gamma is None) or \
        measure.method in ("jerman", "meijering")


def needs_values(measure: Measure) -> bool:
    """Whether the first pass needs the eigenvalues (Frangi's takes the
    matrix entries alone)."""
    return measure.method in ("jerman", "meijering")


def sorted_by_magnitude(values: np.ndarray, s2: float, bright: bool) -> np.ndarray:
    """(m1, m2, m3) in float64, (3, n) from the (3, n) float32 `values`."""
    m = values.astype(np.float64) * (-s2 if bright else s2)
    order = np.argsort(np.abs(m), axis=0, kind="stable")
    return np.take_along_axis(m, order, axis=0)


def frobenius_squared(parts: Sequence[np.ndarray]) -> np.ndarray:
    """zz**2 + yy**2 + xx**2 + 2 (zy**2 + zx**2 + yx**2) in float64, from
    the six float32 components (zz, zy, zx, yy, yx, xx) of H."""
    zz, zy, zx, yy, yx, xx = (p.astype(np.float64) for p in parts)
    return zz * zz + yy * yy + xx * xx + 2.0 * (zy * zy + zx * zx + yx * yx)


def _largest(x: np.ndarray) -> float:
    """The largest value of `x`, NaN ignored (-inf for none)."""
    return float(np.max(x, where=~np.isnan(x), initial=-np.inf))


def piece_maxima(measure: Measure, s2: float, parts: Sequence[np.ndarray],
                 values: Optional[np.ndarray]) -> float:
    """What one piece gives the first pass at one scale: the largest
    Frobenius norm of sigma**2 H (frangi), m3 (jerman) or max(m'max, 0)
    (meijering), in float64 rounded to float32. Rounding is monotone, so the
    largest of these over any cut of the volume into pieces is the same
    float32: the constants do not depend on slabs or chunks."""
    if measure.method == "frangi":
        top = s2 * float(np.sqrt(max(_largest(frobenius_squared(parts)), 0.0)))
    else:
        assert values is not None
        m = sorted_by_magnitude(values, s2, measure.bright)
        top = _largest(m[2]) if measure.method == "jerman" else \
            _largest(np.maximum(_meijering_max(m), 0.0))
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


def _meijering_max(m: np.ndarray) -> np.ndarray:
    total = m[0] + m[1] + m[2]
    modified = m + MEIJERING_ALPHA * (total - m)
    pick = np.argmax(np.abs(modified), axis=0)
    top: np.ndarray = np.take_along_axis(modified, pick[None], axis=0)[0]
    return top


def response(measure: Measure, k: int, const: Constants, s2: float,
             values: np.ndarray) -> np.ndarray:
    """The float64 response at scale k (the k-th scale computed) of the
    (3, n) float32 eigenvalues `values` of H."""
    m = sorted_by_magnitude(values, s2, measure.bright)
    m1, m2, m3 = m[0], m[1], m[2]
    tube = (m2 > 0) & (m3 > 0)
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        if measure.method == "frangi":
            a, b, c = measure.alpha, measure.beta, const.gamma
            ra2 = np.divide(m2, m3, out=np.zeros_like(m2), where=tube) ** 2
            rb2 = np.divide(m1 * m1, m2 * m3, out=np.zeros_like(m2), where=tube)
            s = m1 * m1 + m2 * m2 + m3 * m3
            v = (1.0 - np.exp(-ra2 / (2 * a * a))) * np.exp(-rb2 / (2 * b * b)) \
                * (1.0 - np.exp(-s / (2 * c * c)))
            v = np.where(tube, v, 0.0)
        elif measure.method == "sato":
            v = np.where(tube, np.sqrt(np.where(tube, m2 * m3, 0.0)), 0.0)
        elif measure.method == "meijering":
            top = np.maximum(_meijering_max(m), 0.0)
            v = top / const.norm if const.norm > 0 else np.zeros_like(top)
        else:
            limit = measure.tau * const.top[k]
            r = np.where(m3 > limit, m3, np.where(m3 > 0, limit, 0.0))
            middle = m2 * m2 * (r - m2) * (3.0 / (m2 + r)) ** 3
            v = np.where((m2 <= 0) | (r <= 0), 0.0, np.where(m2 >= r / 2, 1.0, middle))
    return np.where(np.isnan(m1 + m2 + m3), np.nan, v)


def smallest_vector(values: np.ndarray, vectors: np.ndarray) -> np.ndarray:
    """(3, n): the unit eigenvector of the eigenvalue of smallest magnitude
    (the first of equal ones), from (3, n) values and (3, 3, n) vectors."""
    pick = np.argmin(np.abs(values), axis=0)
    vector: np.ndarray = np.take_along_axis(vectors, pick[None, None], axis=0)[0]
    return vector


def keep_best(v: np.ndarray, k: int, best: np.ndarray, index: Optional[np.ndarray],
              direction: Optional[np.ndarray], vector: Optional[List[np.ndarray]]) -> None:
    """Takes scale k where its float32 response `v` beats `best` (strictly,
    so that of equal responses the smaller scale stays; NaN wins once):
    `best`, `index` (uint8) and `direction` ((3, n) float32) in place."""
    v32 = v.astype(np.float32)
    win = (v32 > best) | (np.isnan(v32) & ~np.isnan(best))
    best[win] = v32[win]
    if index is not None:
        index[win] = k
    if direction is not None and vector is not None:
        for axis in range(3):
            direction[axis][win] = vector[axis][win]
