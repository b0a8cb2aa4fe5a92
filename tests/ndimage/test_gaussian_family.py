"""The Gaussian family (gaussian_filter, gaussian_gradient_magnitude,
gaussian_laplace) against scipy.ndimage bit for bit, and the weights of its
passes against scipy's filter of a unit impulse."""

import itertools
import os

import numpy as np
import pytest
import scipy.ndimage as ndi

import velmora_ndimage as vn
from support import assert_bits_equal, interrupt_child
from velmora_core import engine, gaussian, taps
from velmora_core.jobs import smoothing


def impulse_weights(sigma, order, truncate):
    """The weights as scipy.ndimage.gaussian_filter1d's response to a unit
    impulse in a constant zero line, reversed."""
    r = taps.radius(sigma, truncate)
    impulse = np.zeros(2 * r + 1)
    impulse[r] = 1.0
    return ndi.gaussian_filter1d(impulse, sigma, -1, order, None, "constant", 0.0, truncate)[::-1]


@pytest.mark.parametrize("sigma", [1e-14, 1e-3, 0.3, 0.5, 2**-0.5, 1.0, 2.0, 3.7, 20.0, 33.3])
def test_weights_are_the_impulse_response(sigma):
    # Large truncates underflow phi to zeros (whose sign the impulse response
    # fixes); truncate 0 leaves the centre alone.
    for truncate, order in itertools.product(
        [0.0, 0.1, 1.0, 2.5, 4.0, 12.0, 40.0, 100.0], range(5)
    ):
        got = taps.weights(sigma, order, truncate)
        want = np.ascontiguousarray(impulse_weights(sigma, order, truncate))
        assert got.dtype == np.float64 and not got.flags.writeable
        assert got.view(np.uint64).tobytes() == want.view(np.uint64).tobytes(), (truncate, order)


def test_weights_of_a_huge_sigma_are_quick():
    # 8e5 + 1 weights: built in linear time (the impulse response takes
    # quadratic), to the sum 1 of a normalised kernel.
    w = taps.weights(1e5, 0, 4.0)
    assert w.shape == (800001,) and abs(w.sum() - 1.0) < 1e-9


_HUGE_SIGMA = """
import sys, time
import numpy as np
import velmora_ndimage as vn
v = np.random.default_rng(0).standard_normal((12, 14, 16)).astype(np.float32)
print("ready", flush=True)
try:
    if sys.argv[1] == "vesselness":
        vn.vesselness(v, [1e5])
    else:
        vn.gaussian_gradient_magnitude(v, 1e5)
    print("finished", flush=True)
except KeyboardInterrupt:
    print(time.monotonic(), "interrupted", flush=True)
"""


@pytest.mark.parametrize("call", ["vesselness", "gaussian_gradient_magnitude"])
def test_ctrl_c_stops_a_sigma_far_beyond_the_volume(call):
    # Passes of 2 * 400000 + 1 weights run for seconds; Ctrl-C
    # stops them within half a second.
    words = interrupt_child(_HUGE_SIGMA, call)
    assert words[1] == "interrupted", words
    # The sanitizer runs slow every kernel down.
    latency = 5.0 if os.environ.get("VELMORA_SANITIZED") else 0.5
    assert float(words[0]) - words[-1] < latency


def test_truncate_of_gives_the_radius():
    for sigma, r in itertools.product([1e-9, 0.4, 1.0, 3.3, 1e4], [0, 1, 2, 7, 100, 10**6]):
        assert taps.radius(sigma, gaussian.truncate_of(sigma, r)) == r


FAMILY = ["gaussian_filter", "gaussian_gradient_magnitude", "gaussian_laplace"]
MIXED = ("wrap", "constant", "mirror")


def volume(shape=(12, 15, 11), seed=0):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


# shape, sigma, order, mode, extra arguments: every mode, modes per axis
# (grid- names included), orders 0 to 2 per axis, truncate, radius, a
# skipped axis (its order ignored, as scipy skips it), axes thinner than the
# passes' reach, and a single plane.
FILTER_CASES = [
    ((12, 15, 11), 1.5, 0, "reflect", {}),
    ((12, 15, 11), 1.2, 1, "mirror", {}),
    ((12, 15, 11), 0.9, 2, "nearest", {}),
    ((12, 15, 11), (2.0, 0.7, 1.3), (0, 1, 2), "wrap", {}),
    ((12, 15, 11), (1.0, 1.6, 0.6), (2, 0, 1), "constant", {"cval": 0.75}),
    ((12, 15, 11), 1.1, (1, 1, 1), MIXED, {"cval": -2.0}),
    ((12, 15, 11), 1.4, (0, 2, 1), ("grid-wrap", "grid-mirror", "grid-constant"), {}),
    ((12, 15, 11), (0.0, 1.5, 2.0), (1, 0, 1), "reflect", {}),
    ((12, 15, 11), (1.5, 1e-16, 0.0), (0, 2, 1), "wrap", {}),
    ((12, 15, 11), 1.7, (1, 0, 2), "mirror", {"truncate": 1.5}),
    ((12, 15, 11), (1.5, 2.0, 0.8), 0, MIXED, {"radius": (2, 0, 9)}),
    ((12, 15, 11), 2.0, (2, 1, 0), "reflect", {"radius": 7}),
    ((3, 2, 5), 3.0, (1, 2, 0), "wrap", {}),
    ((4, 3, 2), 4.0, 0, MIXED, {}),
    ((1, 6, 7), 2.0, (0, 1, 1), "nearest", {}),
]


@pytest.mark.parametrize("shape, sigma, order, mode, extra", FILTER_CASES)
def test_gaussian_filter_is_scipy(shape, sigma, order, mode, extra):
    v = volume(shape)
    want = ndi.gaussian_filter(v, sigma, order, np.float32, mode, **extra)
    for threads in (1, 4):
        got = vn.gaussian_filter(v, sigma, order, mode=mode, threads=threads, **extra)
        assert_bits_equal(got, want)


# The gradient magnitude and the Laplacian run the derivative along axis i
# in mode i along every axis, as scipy does.
@pytest.mark.parametrize("name", FAMILY[1:])
@pytest.mark.parametrize(
    "shape, sigma, mode, extra",
    [
        ((12, 15, 11), 1.5, "reflect", {}),
        ((12, 15, 11), (1.0, 2.0, 0.7), MIXED, {"cval": 1.5}),
        ((12, 15, 11), (0.0, 1.3, 1.1), "nearest", {"truncate": 2.0}),
        ((12, 15, 11), 1.2, ("grid-constant", "wrap", "reflect"), {"radius": (1, 5, 3)}),
        ((3, 5, 2), 2.5, "wrap", {}),
    ],
)
def test_gradient_magnitude_and_laplace_are_scipy(name, shape, sigma, mode, extra):
    v = volume(shape)
    want = getattr(ndi, name)(v, sigma, np.float32, mode, **extra)
    for threads in (1, 3):
        got = getattr(vn, name)(v, sigma, None, mode, threads=threads, **extra)
        assert_bits_equal(got, want)


def physical(v, sigma, orders, modes, spacing):
    """gaussian_filter in physical units by its definition: sigma / spacing
    voxels, then the derivative divided by the product of its spacings in
    float64 and rounded once."""
    s = np.asarray(spacing, np.float64)
    d = ndi.gaussian_filter(v, np.asarray(sigma) / s, orders, np.float32, modes)
    return (d.astype(np.float64) / np.prod(s ** np.asarray(orders))).astype(np.float32)


@pytest.mark.parametrize("spacing", [(2.0, 2.0, 2.0), (1.5, 0.5, 2.0)])
def test_spacing_is_physical_units(spacing):
    v = volume()
    sigma, modes = (3.0, 1.0, 2.5), ("reflect", "wrap", "nearest")
    for orders in [(0, 0, 0), (1, 2, 0), (0, 1, 1)]:
        got = vn.gaussian_filter(v, sigma, orders, mode=modes, spacing=spacing, threads=2)
        assert_bits_equal(got, physical(v, sigma, orders, modes, spacing))
    units = [tuple(np.eye(3, dtype=int)[i]) for i in range(3)]
    g = [physical(v, sigma, u, (m,) * 3, spacing) for u, m in zip(units, modes)]
    want = np.sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2])
    got = vn.gaussian_gradient_magnitude(v, sigma, mode=modes, spacing=spacing)
    assert_bits_equal(got, want)
    d = [physical(v, sigma, 2 * np.asarray(u), (m,) * 3, spacing) for u, m in zip(units, modes)]
    assert_bits_equal(
        vn.gaussian_laplace(v, sigma, mode=modes, spacing=spacing), d[0] + d[1] + d[2]
    )


def test_isotropic_spacing_scales_sigma():
    v = volume()
    assert_bits_equal(vn.gaussian_filter(v, 3.0, spacing=1.5), vn.gaussian_filter(v, 2.0))


@pytest.mark.parametrize("kind", smoothing.KINDS)
def test_slabs_planes_and_boxes_give_the_whole_volume_bits(kind):
    # A scratch budget of a few planes makes many thin slabs over both lanes,
    # each reading its halo (across the faces under "wrap"); a window's
    # planes and box are those of the whole result.
    v = volume((14, 9, 10))
    given = smoothing.arguments(kind, (2.0, 1.0, 1.5), (1, 0, 2), MIXED, 0.5, 4.0, None, None)
    whole = np.empty_like(v)
    smoothing.smoothing(v, kind, given, whole, 1)
    thin = np.empty_like(v)
    smoothing.smoothing(v, kind, given, thin, 4, budget=3 * 9 * 10 * 4)
    assert_bits_equal(thin, whole)
    part = np.empty((6, 5, 4), np.float32)
    smoothing.smoothing(
        v, kind, given, part, 3, planes=(5, 11), box=engine.Box(2, 5, 3, 4), budget=4000
    )
    assert_bits_equal(part, whole[5:11, 2:7, 3:7])


def test_inputs_of_other_dtypes_and_output_in_place():
    v = (volume() * 40 + 100).astype(np.uint8)
    want = ndi.gaussian_filter(v.astype(np.float32), 1.3, (0, 1, 0), np.float32)
    assert_bits_equal(vn.gaussian_filter(v, 1.3, (0, 1, 0)), want)
    assert_bits_equal(vn.gaussian_filter(v.tolist(), 1.3, (0, 1, 0)), want)
    f = volume()
    want = ndi.gaussian_laplace(f, 1.1, np.float32, "wrap")
    out = vn.gaussian_laplace(f, 1.1, f, "wrap", threads=3)
    assert out is f
    assert_bits_equal(f, want)


@pytest.mark.parametrize(
    "name, kwargs, error, text",
    [
        ("gaussian_filter", {"order": -1}, ValueError, r"order must be an integer >= 0; got -1"),
        ("gaussian_filter", {"order": 1.5}, TypeError, r"order must be an integer >= 0"),
        ("gaussian_filter", {"order": (0, 1)}, ValueError, r"order must be .* one per axis \(3\)"),
        ("gaussian_laplace", {"radius": -1}, ValueError, r"radius must be an integer >= 0; got -1"),
        ("gaussian_filter", {"radius": (1, 2.0, 3)}, TypeError, r"radius must be an integer"),
        ("gaussian_gradient_magnitude", {"mode": "edge"}, ValueError, r"mode must be one of"),
        ("gaussian_filter", {"sigma": -1.0}, ValueError, r"sigma must be >= 0"),
        ("gaussian_laplace", {"spacing": (1, 0, 1)}, ValueError, r"spacing must be > 0"),
        ("gaussian_filter", {"output": np.float64}, TypeError, r"output must be None, float32"),
        (
            "gaussian_filter",
            {"output": np.empty((12, 15, 10), np.float32)},
            ValueError,
            r"output must have the volume.s shape",
        ),
        ("gaussian_gradient_magnitude", {"threads": 0}, ValueError, r"threads"),
    ],
)
def test_refusals_name_the_function_and_argument(name, kwargs, error, text):
    kwargs = {"sigma": 1.0, **kwargs}
    with pytest.raises(error, match=rf"{name}\(\): {text}"):
        getattr(vn, name)(volume(), **kwargs)


def test_a_volume_that_is_not_3d_is_refused():
    with pytest.raises(ValueError, match=r"gaussian_filter\(\): input must be"):
        vn.gaussian_filter(np.zeros((4, 4), np.float32), 1.0)


@pytest.mark.parametrize("name", FAMILY)
def test_memory_beyond_the_result_is_at_most_one_input(name):
    import tracemalloc

    v = volume((40, 50, 60))
    tracemalloc.start()
    try:
        getattr(vn, name)(v, 2.0, threads=4)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak <= 2 * v.nbytes + (1 << 16)
