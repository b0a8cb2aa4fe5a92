"""The rank filters of velmora_ndimage: scipy.ndimage's bits for float32
volumes of distinct and of tied values (every mode and alias, sizes per
axis, even sizes, origins, random footprints, shapes thinner than the
footprint, negative percentiles and ranks, footprints too large for a
network); velmora's own order of signed zeros and NaN, and masks, against
the NumPy reference; threads; the refusals."""

import os

import numpy as np
import pytest
import scipy.ndimage as ndi

import velmora_ndimage as vn
from support import assert_bits_equal, interrupt_child
from support.ranks import rank_reference

ALL_MODES = (
    "reflect",
    "mirror",
    "nearest",
    "wrap",
    "constant",
    "grid-wrap",
    "grid-mirror",
    "grid-constant",
)
CVAL = 0.25
# How soon Ctrl-C must end a call; the sanitizer runs slow every kernel down.
INTERRUPT_LATENCY = 5.0 if os.environ.get("VELMORA_SANITIZED") else 0.5


def volume(shape, seed=0, ties=False):
    rng = np.random.default_rng(seed)
    if ties:
        return rng.integers(0, 4, shape).astype(np.float32)
    return rng.standard_normal(shape).astype(np.float32)


def footprint(shape, seed):
    cells = np.random.default_rng(seed).random(shape) < 0.6
    cells.flat[0] = True
    return cells


# (function, its statistic's argument or None)
FUNCTIONS = [
    ("median_filter", None),
    ("percentile_filter", 30),
    ("percentile_filter", -12.5),
    ("rank_filter", 2),
    ("rank_filter", -3),
    ("minimum_filter", None),
    ("maximum_filter", None),
]

# (volume shape, keyword arguments) beside the mode.
WINDOWS = [
    ((6, 7, 37), dict(size=3)),
    ((5, 6, 9), dict(size=(2, 3, 4), origin=(-1, 0, 1))),  # even sizes, shifted
    ((5, 6, 9), dict(size=(1, 1, 5))),
    ((6, 5, 8), dict(footprint=footprint((3, 2, 4), 1), origin=(1, 0, -2))),
    ((2, 1, 3), dict(size=5)),  # thinner than the footprint along every axis
]


def call(name, value, library, vol, **kwargs):
    function = getattr(library, name)
    return function(vol, **kwargs) if value is None else function(vol, value, **kwargs)


@pytest.mark.parametrize("name, value", FUNCTIONS)
@pytest.mark.parametrize("mode", ALL_MODES)
def test_scipy_bits(name, value, mode):
    for shape, kwargs in WINDOWS:
        for ties in (False, True):
            vol = volume(shape, seed=len(kwargs), ties=ties)
            expected = call(name, value, ndi, vol, mode=mode, cval=CVAL, **kwargs)
            assert_bits_equal(call(name, value, vn, vol, mode=mode, cval=CVAL, **kwargs), expected)


@pytest.mark.parametrize(
    "name, value, kwargs",
    [
        ("percentile_filter", 100, dict(size=3)),
        ("percentile_filter", 0, dict(size=3)),
        ("percentile_filter", -100, dict(size=(3, 1, 2))),
        ("percentile_filter", 37.3, dict(footprint=footprint((3, 3, 3), 4))),
        ("rank_filter", 0, dict(size=(2, 2, 2))),
        ("rank_filter", -1, dict(footprint=footprint((2, 3, 3), 5))),
        ("minimum_filter", None, dict(footprint=footprint((3, 3, 3), 6))),
        ("maximum_filter", None, dict(footprint=np.ones((2, 3, 1), bool), origin=(-1, 1, 0))),
        ("median_filter", None, dict(size=11)),  # 1331 cells: selected voxel by voxel
        ("median_filter", None, dict(size=(1, 2, 40))),  # rows far wider than the volume
        ("median_filter", None, dict(footprint=vn.ball(2) > 0)),
        # Rows of several runs of cells, beyond the network's cells.
        ("minimum_filter", None, dict(footprint=footprint((11, 11, 11), 15) | (vn.ball(5) > 0))),
    ],
)
def test_scipy_bits_more(name, value, kwargs):
    vol = volume((6, 7, 9), seed=3)
    expected = call(name, value, ndi, vol, **kwargs)
    assert_bits_equal(call(name, value, vn, vol, **kwargs), expected)


def test_other_dtypes_are_float32():
    vol = np.random.default_rng(2).integers(0, 60000, (5, 6, 7)).astype(np.uint16)
    out = vn.median_filter(vol, size=3)
    assert out.dtype == np.float32
    assert_bits_equal(out, ndi.median_filter(vol.astype(np.float32), size=3))


@pytest.mark.parametrize(
    "name, rank_of",
    [
        ("median_filter", lambda c: c // 2),
        ("minimum_filter", lambda c: 0),
        ("maximum_filter", lambda c: c - 1),
    ],
)
@pytest.mark.parametrize("fp", [np.ones((3, 3, 3), bool), footprint((3, 2, 3), 7)])
def test_signed_zeros_and_nan_order(name, rank_of, fp):
    # -0 before +0, NaN after +inf, a NaN with its sign bit set before -inf.
    rng = np.random.default_rng(8)
    neg_nan = np.array([0xFFC00000], np.uint32).view(np.float32)[0]
    values = np.array([-0.0, 0.0, np.nan, neg_nan, np.inf, -np.inf, 1.0], np.float32)
    vol = rng.choice(values, (5, 6, 19))
    expected = rank_reference(vol, fp, rank_of)
    out = getattr(vn, name)(vol, footprint=fp)
    np.testing.assert_array_equal(out.view(np.int32), expected.view(np.int32))


STATISTICS = [
    ("median_filter", None, lambda c: c // 2 if c else None),
    ("percentile_filter", 70, lambda c: int(c * 70 / 100) if c else None),
    ("percentile_filter", 100, lambda c: c - 1 if c else None),
    ("rank_filter", 3, lambda c: 3 if c > 3 else None),
    ("rank_filter", -2, lambda c: c - 2 if c >= 2 else None),
    ("minimum_filter", None, lambda c: 0 if c else None),
    ("maximum_filter", None, lambda c: c - 1 if c else None),
]


@pytest.mark.parametrize("name, value, rank_of", STATISTICS)
@pytest.mark.parametrize("mode", ["reflect", "wrap", "constant"])
def test_masks_against_reference(name, value, rank_of, mode):
    rng = np.random.default_rng(9)
    vol = volume((5, 6, 11), seed=9)
    mask = rng.random(vol.shape) < 0.5
    mask[1:4] = False  # plane 2's windows are empty
    fp = np.ones((3, 3, 3), bool)
    expected = rank_reference(vol, fp, rank_of, mode=mode, cval=CVAL, mask=mask)
    out = call(name, value, vn, vol, size=3, mode=mode, cval=CVAL, mask=mask)
    assert_bits_equal(out, expected)
    assert np.isnan(out).any()
    # NaN samples left out by nan_policy="omit" are the same as masked out.
    nans = vol.copy()
    nans[~mask] = np.nan
    omitted = call(name, value, vn, nans, size=3, mode=mode, cval=CVAL, nan_policy="omit")
    assert_bits_equal(omitted, expected)


def test_full_mask_is_unmasked():
    vol = volume((6, 7, 13), seed=10)
    fp = footprint((3, 3, 4), 11)
    full = np.ones(vol.shape, bool)
    for mode in ("mirror", "nearest"):
        assert_bits_equal(
            vn.percentile_filter(vol, 40, footprint=fp, mode=mode, mask=full),
            vn.percentile_filter(vol, 40, footprint=fp, mode=mode),
        )


@pytest.mark.parametrize(
    "name, value", [("median_filter", None), ("minimum_filter", None), ("percentile_filter", 20)]
)
def test_threads_and_output(name, value):
    vol = volume((9, 17, 21), seed=12)
    fp = footprint((3, 4, 3), 13)
    one = call(name, value, vn, vol, footprint=fp, threads=1)
    for threads in (2, 5, 16):
        assert_bits_equal(call(name, value, vn, vol, footprint=fp, threads=threads), one)
    box = call(name, value, vn, vol, size=(5, 3, 2), threads=1)
    out = np.empty_like(vol)
    assert call(name, value, vn, vol, size=(5, 3, 2), output=out, threads=7) is out
    assert_bits_equal(out, box)


VOL = np.zeros((4, 4, 4), np.float32)


@pytest.mark.parametrize(
    "call_, error, text",
    [
        (
            lambda: vn.median_filter(VOL, footprint=np.zeros((3, 3, 3))),
            ValueError,
            r"median_filter\(\): footprint must have a cell that is in",
        ),
        (
            lambda: vn.minimum_filter(VOL, footprint=np.zeros((2, 0, 2))),
            ValueError,
            r"minimum_filter\(\): footprint must be a 3-D array with no empty axis",
        ),
        (
            lambda: vn.percentile_filter(VOL, 100.5, size=3),
            ValueError,
            r"percentile_filter\(\): percentile must lie in \[-100, 100\]; got 100.5",
        ),
        (lambda: vn.percentile_filter(VOL, -101, size=3), ValueError, r"percentile must lie"),
        (
            lambda: vn.percentile_filter(VOL, float("nan"), size=3),
            ValueError,
            r"percentile must lie",
        ),
        (lambda: vn.percentile_filter(VOL, "50", size=3), TypeError, r"percentile must be a real"),
        (
            lambda: vn.rank_filter(VOL, 27, size=3),
            ValueError,
            r"rank_filter\(\): rank must lie in \[-27, 27\) .* got 27",
        ),
        (lambda: vn.rank_filter(VOL, -28, size=3), ValueError, r"rank must lie in"),
        (lambda: vn.rank_filter(VOL, 1.5, size=3), TypeError, r"rank must be an int"),
        (
            lambda: vn.median_filter(VOL, size=3, origin=2),
            ValueError,
            r"median_filter\(\): origin must lie in \[-1, 1\]",
        ),
        (
            lambda: vn.median_filter(VOL, size=2, origin=(0, 0, -2)),
            ValueError,
            r"origin must lie in \[-1, 0\]",
        ),
        (lambda: vn.median_filter(VOL), TypeError, r"give size or footprint"),
        (lambda: vn.median_filter(VOL, size=0), ValueError, r"size must be an int >= 1"),
        (lambda: vn.median_filter(VOL, size=(3, 3)), ValueError, r"one per axis \(3\)"),
        (
            lambda: vn.median_filter(VOL, size=3, mode="interior"),
            ValueError,
            r"mode must be one of",
        ),
        (lambda: vn.median_filter(VOL[0], size=3), ValueError, r"input must be a 3-D array"),
        (
            lambda: vn.median_filter(VOL, size=3, nan_policy="raise"),
            ValueError,
            r"nan_policy must be one of",
        ),
        (
            lambda: vn.maximum_filter(VOL, size=3, mask=np.ones((4, 4, 3))),
            ValueError,
            r"mask must have the volume's shape",
        ),
        (
            lambda: vn.maximum_filter(VOL, size=3, output=np.empty((4, 4, 4))),
            TypeError,
            r"output must have dtype float32",
        ),
    ],
)
def test_refusals(call_, error, text):
    with pytest.raises(error, match=text):
        call_()


def test_size_beside_footprint_warns():
    with pytest.warns(UserWarning, match="ignoring size because footprint is set"):
        out = vn.median_filter(volume((4, 5, 6)), size=5, footprint=np.ones((1, 1, 3)))
    assert_bits_equal(out, ndi.median_filter(volume((4, 5, 6)), footprint=np.ones((1, 1, 3))))


def test_output_may_be_the_input():
    vol = volume((5, 6, 7), seed=14)
    expected = vn.median_filter(vol, size=3)
    assert vn.median_filter(vol, size=3, output=vol) is vol
    assert_bits_equal(vol, expected)


INTERRUPTED = """
import sys, time
import numpy as np
import velmora_ndimage as vn
volume = np.random.default_rng(0).standard_normal((160, 256, 256)).astype(np.float32)
calls = {
    "network": lambda: vn.median_filter(volume, size=9, threads=2),
    "masked": lambda: vn.median_filter(volume, size=9, mask=volume > 0, threads=2),
    "separable": lambda: [vn.minimum_filter(volume, size=25, threads=2) for _ in range(20)],
}
print("ready", flush=True)
try:
    calls[sys.argv[1]]()
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""


@pytest.mark.parametrize("path", ["network", "masked", "separable"])
def test_ctrl_c_interrupts(path):
    *words, sent = interrupt_child(INTERRUPTED, path)
    assert words[0] == "interrupted", words
    assert float(words[1]) - sent < INTERRUPT_LATENCY
