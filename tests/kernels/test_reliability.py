"""Calls from several threads, and what calls leave behind: no change to the
reference counts of the arguments and no growth of the process's memory,
after results and after refusals alike."""

import os
import sys
import threading

import numpy as np
import pytest

import velmora
from support import assert_bits_equal


def noisy(shape, seed):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def hessian_args(n, seed):
    return [noisy(n, seed + k) for k in range(9)] + [np.zeros(n, np.float32) for _ in range(12)]


def work(seed):
    """One thread's calls: its own outputs, inputs shared with the others."""
    volume = SHARED_VOLUME
    element = SHARED_ELEMENT
    results = []
    for k in range(6):
        view = volume[:, :, k:]
        out = np.full(view.shape, np.float32(seed), np.float32)
        (velmora.average if k % 2 else velmora.variance)(view, out, element)
        results.append(out)
        args = hessian_args((4, 5, 6), seed + k)
        velmora.hessian(*args)
        results.extend(args[9:])
    return results


SHARED_VOLUME = noisy((12, 20, 70), 1)
SHARED_ELEMENT = noisy((3, 5, 3), 2)


def test_threads_give_the_results_of_sequential_calls():
    seeds = list(range(6))
    sequential = [work(s) for s in seeds]
    start = threading.Barrier(len(seeds))
    found = {}

    def run(seed):
        start.wait()
        found[seed] = work(seed)

    threads = [threading.Thread(target=run, args=(s,)) for s in seeds]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for s, expected in zip(seeds, sequential):
        assert len(found[s]) == len(expected)
        for a, b in zip(found[s], expected):
            assert_bits_equal(a, b)


class Quiet(np.ndarray):
    """An array whose repr is short, so that the argument-mismatch message
    (which shows every argument) costs little to build."""

    def __repr__(self):
        return "Quiet()"


def quiet(a):
    """A Quiet array owning a copy of `a` (a view's conversion would hold its
    owner, not the view)."""
    q = Quiet(a.shape, a.dtype)
    q[...] = a
    return q


# Calls that take every path through the binding layer: results with and
# without conversions and copies, and refusals before and after conversion.
def _calls():
    vol = noisy((8, 16, 32), 3)
    el = noisy((3, 3, 3), 4)
    out = np.zeros_like(vol)
    huge = np.broadcast_to(np.float32(1), (2**20,) * 3)
    small = hessian_args((2, 3, 4), 5)
    return {
        "average": (velmora.average, [vol, out, el]),
        "variance-cast-input": (velmora.variance, [vol.astype(np.float64), out, el]),
        "average-strided-input": (velmora.average, [np.repeat(vol, 2, axis=2)[:, :, ::2], out, el]),
        "variance-in-place": (velmora.variance, [out, out, el]),
        "hessian": (velmora.hessian, small),
        "refused-output-after-cast": (
            velmora.average,
            [vol.astype(np.float64), out.astype(np.float64), el],
        ),
        "refused-even-element": (velmora.variance, [vol, out, np.ones((2, 3, 3), np.float32)]),
        "refused-unconvertible-last": (
            velmora.average,
            [quiet(vol.astype(np.float64)), quiet(out), object()],
        ),
        "refused-too-many": (velmora.average, [quiet(vol), quiet(out), quiet(el), 1]),
        "refused-no-copy-possible": (velmora.average, [huge, out, el]),
        "refused-hessian-short": (velmora.hessian, small[:5] + [noisy(3, 6)] + small[6:]),
    }


CALLS = _calls()


def call(function, args):
    try:
        function(*args)
    except (TypeError, ValueError, MemoryError):
        pass


@pytest.mark.parametrize("name", CALLS)
def test_reference_counts_of_arguments_unchanged(name):
    function, args = CALLS[name]
    before = [sys.getrefcount(a) for a in args]
    call(function, args)
    call(function, args)
    assert [sys.getrefcount(a) for a in args] == before


def _rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm")
@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer's quarantine holds freed memory; "
    "LeakSanitizer checks leaks in that run",
)
def test_ten_thousand_calls_leave_memory_flat():
    calls = list(CALLS.values())
    for function, args in calls * 20:  # warm up caches and allocator pools
        call(function, args)
    start = _rss_bytes()
    for k in range(10_000):
        call(*calls[k % len(calls)])
    grown = _rss_bytes() - start
    # Leaking one converted or copied 16 KiB volume per call of a kind would
    # add about 15 MB; allocator noise is far below the margin.
    assert grown < 8 * 2**20, f"resident memory grew by {grown / 2**20:.1f} MiB"
