"""scipy.ndimage's Gaussian taps: whether an axis is skipped, how many
samples a pass reads on each side, and the weights of its correlation, bit
for bit scipy's. The passes (`passes`) and the rules built on them
(`gaussian`) both read them here."""

import functools
import math
from typing import Any

__all__ = ["skipped", "radius", "weights"]


def skipped(sigma: float) -> bool:
    """Whether gaussian_filter leaves the axis of this sigma alone."""
    return sigma <= 1e-15


def radius(sigma: float, truncate: float) -> int:
    """Samples a pass reads on each side (0 for a skipped axis); a
    ValueError where that is beyond the range of a float (a sigma of
    1e308, or a physical one over a spacing of 5e-324)."""
    if skipped(sigma):
        return 0
    reach = truncate * sigma + 0.5
    if not math.isfinite(reach):
        raise ValueError(
            f"a Gaussian of sigma {sigma!r} voxels (sigma / spacing) and truncate "
            f"{truncate!r} reads {reach} samples on each side; sigma * truncate must be finite"
        )
    return int(reach)


@functools.lru_cache(maxsize=64)
def _weights(sigma: float, order: int, truncate: float) -> Any:
    import numpy as np

    r = radius(sigma, truncate)
    # scipy.ndimage's kernel formula, its NumPy operations in its order (the
    # same calls give the same bits): phi normalised to sum 1, times the
    # polynomial q of the derivative, q found by applying q' + q * p' (p' =
    # -x / sigma**2) `order` times to q = 1.
    exponents = np.arange(order + 1)
    sigma2 = sigma * sigma
    x = np.arange(-r, r + 1)
    phi = np.exp(-0.5 / sigma2 * x**2)
    phi = phi / phi.sum()
    if order == 0:
        kernel = phi
    else:
        q = np.zeros(order + 1)
        q[0] = 1
        step = np.diag(exponents[1:], 1) + np.diag(np.ones(order) / -sigma2, -1)
        for _ in range(order):
            q = step.dot(q)
        kernel = (x[:, None] ** exponents).dot(q) * phi
    # Reversed, since the passes correlate; + 0.0 makes every zero +0 (a
    # weight whose phi underflows is -0 where q < 0), as scipy's filter of a
    # unit impulse gives it.
    w = np.ascontiguousarray(kernel[::-1]) + 0.0
    w.flags.writeable = False
    return w


def weights(sigma: float, order: int, truncate: float) -> Any:
    """The 2 * radius + 1 float64 weights of the correlation that
    scipy.ndimage.gaussian_filter1d runs for (sigma, order, truncate), weight
    k for the sample at offset k - radius (read-only), in O(radius): scipy's
    kernel, reversed, bit for bit the reversed response of its filter to a
    unit impulse (each weight one product with 1, the other terms zeros).
    Not for a skipped axis."""
    return _weights(float(sigma), int(order), float(truncate))
