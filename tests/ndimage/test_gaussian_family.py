"""The Gaussian family (gaussian_filter, gaussian_gradient_magnitude,
gaussian_laplace) against scipy.ndimage bit for bit, and the weights of its
passes against scipy's filter of a unit impulse."""

import itertools

import numpy as np
import pytest
import scipy.ndimage as ndi

from velmora_core import gaussian


def impulse_weights(sigma, order, truncate):
    """The weights as scipy.ndimage.gaussian_filter1d's response to a unit
    impulse in a constant zero line, reversed."""
    r = gaussian.radius(sigma, truncate)
    impulse = np.zeros(2 * r + 1)
    impulse[r] = 1.0
    return ndi.gaussian_filter1d(impulse, sigma, -1, order, None, "constant", 0.0, truncate)[::-1]


@pytest.mark.parametrize("sigma", [1e-14, 1e-3, 0.3, 0.5, 2**-0.5, 1.0, 2.0, 3.7, 33.3, 77.0])
def test_weights_are_the_impulse_response(sigma):
    # Large truncates underflow phi to zeros (whose sign the impulse response
    # fixes); truncate 0 leaves the centre alone.
    for truncate, order in itertools.product([0.0, 0.1, 1.0, 2.5, 4.0, 12.0, 40.0, 100.0], range(5)):
        got = gaussian.weights(sigma, order, truncate)
        want = np.ascontiguousarray(impulse_weights(sigma, order, truncate))
        assert got.dtype == np.float64 and not got.flags.writeable
        assert got.view(np.uint64).tobytes() == want.view(np.uint64).tobytes(), (truncate, order)


def test_weights_of_a_huge_sigma_are_quick():
    # 8e5 + 1 weights: built in linear time (the impulse response takes
    # quadratic), to the sum 1 of a normalised kernel.
    w = gaussian.weights(1e5, 0, 4.0)
    assert w.shape == (800001,) and abs(w.sum() - 1.0) < 1e-9


def test_truncate_of_gives_the_radius():
    for sigma, r in itertools.product([1e-9, 0.4, 1.0, 3.3, 1e4], [0, 1, 2, 7, 100, 10**6]):
        assert gaussian.radius(sigma, gaussian.truncate_of(sigma, r)) == r
