"""Vesselness in one set of passes (the first pass's eigenvalues kept) and
in two: the same bits for every measure with volume-wide constants, which
path `passes="auto"` takes for the memory available, the memory check of
both paths, and the keyword's refusals."""

import numpy as np
import pytest

import velmora_ndimage as vn
from support import assert_bits_equal
from velmora_core import engine, resources
from velmora_core.jobs import vesselness as vessels


def volume():
    """Noise over a few bright lines, with a NaN whose support reaches the
    slabs on both sides of it."""
    v = np.random.default_rng(5).random((17, 14, 15), dtype=np.float32)
    v[:, 7, 7] += 3.0
    v[8, :, 4] += 2.0
    v[3, 5, 2] = np.nan
    return v


def same(a, b):
    for x, y in zip(a, b):
        if x is None or y is None:
            assert x is None and y is None
        elif x.dtype == np.float32:
            assert_bits_equal(x, y)
        else:
            np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize(
    "method, options",
    [
        ("frangi", {}),
        ("frangi", {"gamma": 0.7}),
        ("frangi", {"bright": False, "spacing": (1.5, 1.0, 0.8)}),
        ("meijering", {}),
        ("jerman", {"tau": 0.75}),
        ("jerman", {"mode": "nearest", "bright": False}),
        ("sato", {}),
    ],
)
@pytest.mark.parametrize("direction", [False, True], ids=["values", "direction"])
def test_one_pass_and_two_give_the_same_bits(method, options, direction):
    v = volume()
    sigmas = [1.7, 0.8, 1.7]  # a repeated scale: the caller's first wins
    two = vn.vesselness(
        v, sigmas, method=method, scale=True, direction=direction, passes=2, **options
    )
    for threads in (1, 3, None):
        one = vn.vesselness(
            v,
            sigmas,
            method=method,
            scale=True,
            direction=direction,
            passes=1,
            threads=threads,
            **options,
        )
        same(one, two)
    assert np.isnan(two[0][3, 5, 2]) and np.nanmax(two[0]) > 0


@pytest.mark.parametrize("method", ["frangi", "jerman"])
def test_kept_eigenvalues_of_thin_slabs(method, monkeypatch):
    """Slabs of one plane on two lanes fill the kept eigenvalues at each
    slab's own offset."""
    v = volume()
    reference = vn.vesselness(v, [0.8, 1.7], method=method, direction=True, passes=2)
    monkeypatch.setattr(engine, "MIN_SCRATCH", 1)
    one = vn.vesselness(v, [0.8, 1.7], method=method, direction=True, passes=1, threads=3)
    same(one, reference)


@pytest.mark.parametrize(
    "available, method, gamma, kept",
    [
        (1 << 40, "frangi", None, True),
        (1 << 40, "meijering", None, True),
        (1 << 40, "frangi", 0.5, False),  # no first pass to keep from
        (1 << 40, "sato", None, False),
        # What 2 scales of 17 x 14 x 15 voxels keep, 24 bytes a voxel each with
        # the direction: a quarter of the memory, and a byte short of it.
        (4 * 2 * 24 * 17 * 14 * 15, "frangi", None, True),
        (4 * 2 * 24 * 17 * 14 * 15 - 1, "frangi", None, False),
        (None, "jerman", None, False),  # unknown: the lean path
    ],
)
def test_auto_keeps_what_fits_in_a_quarter(available, method, gamma, kept, monkeypatch):
    calls = []
    respond = vessels.respond
    # Free swap, however large, is no room for what is kept to save time.
    monkeypatch.setattr(
        resources,
        "available_memory",
        lambda swap=True: None if available is None else available + swap * (1 << 40),
    )
    monkeypatch.setattr(vessels, "respond", lambda *a: calls.append(1) or respond(*a))
    v = volume()
    auto = vn.vesselness(v, [0.8, 1.7], method=method, gamma=gamma, direction=True)
    assert bool(calls) == kept
    same(auto, vn.vesselness(v, [0.8, 1.7], method=method, gamma=gamma, direction=True, passes=2))


def test_memory_check_covers_each_path(monkeypatch):
    """With room for the results and scratch but not the kept eigenvalues,
    forcing one pass is refused before anything is allocated; two run."""
    v = volume()
    n = v.size
    room = (4 + 12 + 28) * n  # the results and, for so few voxels, 28 bytes of scratch
    monkeypatch.setattr(resources, "CHECKED_FROM", 0)
    monkeypatch.setattr(resources, "available_memory", lambda swap=True: room)
    with pytest.raises(MemoryError, match=r"vesselness\(\).*the kept eigenvalues"):
        vn.vesselness(v, [0.8, 1.7], direction=True, passes=1)
    vn.vesselness(v, [0.8, 1.7], direction=True, passes=2)
    vn.vesselness(v, [0.8, 1.7], direction=True)  # auto: two passes
    monkeypatch.setattr(resources, "available_memory", lambda swap=True: room // 2)
    with pytest.raises(MemoryError, match=r"vesselness\(\).*the results"):
        vn.vesselness(v, [0.8, 1.7], direction=True, passes=2)


@pytest.mark.parametrize(
    "passes, error",
    [("one", ValueError), (0, ValueError), (3, ValueError), (True, TypeError), (1.0, TypeError)],
)
def test_passes_refused(passes, error):
    with pytest.raises(error, match=r"vesselness\(\): passes must be 'auto', 1 or 2"):
        vn.vesselness(np.zeros((4, 4, 4), np.float32), [1.0], passes=passes)
