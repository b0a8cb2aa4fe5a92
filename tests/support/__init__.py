"""Helpers shared by the test folders: the compiled paths, float32 bits
compared exactly, and child processes interrupted or watched."""

import numpy as np

ISAS = ["baseline", "avx2", "avx512"]


def filter_on(isa, name):
    """velmora's `name` (average or variance) on one compiled path: the same
    kernels, reached through velmora_core.kernels with the
    border band left as the output held it. Takes float32 C-contiguous
    arrays, the output of the volume's shape."""
    from velmora_core import kernels

    def run(volume, out, element):
        kernels.moving_filter(
            kernels.Moment[name],
            np.ascontiguousarray(volume),
            np.ascontiguousarray(element),
            out,
            kernels.Border.keep,
            0.0,
            1,
            isa,
        )

    return run


def isa_runs(isa):
    from velmora_core import kernels

    return kernels.isa_runs(isa)


def bits(a):
    """The raw bits of a float32 array, every NaN mapped to one pattern.

    Values, infinities and signed zeros compare exactly. Which NaN survives an
    operation on two NaNs depends on the operand order the compiler chose (for
    NumPy's loops as for the kernels), so NaNs compare by position only.
    """
    a = np.ascontiguousarray(a, dtype=np.float32)
    return np.where(np.isnan(a), np.uint32(0x7FC00000), a.view(np.uint32))


def assert_bits_equal(actual, expected):
    actual, expected = bits(actual), bits(expected)
    assert actual.shape == expected.shape
    mismatch = np.flatnonzero(actual.ravel() != expected.ravel())
    assert mismatch.size == 0, (
        f"{mismatch.size} elements differ, first at flat index {mismatch[0]}: "
        f"{actual.ravel()[mismatch[0] : mismatch[0] + 1].view(np.float32)} != "
        f"{expected.ravel()[mismatch[0] : mismatch[0] + 1].view(np.float32)}"
    )


def interrupt_child(script, *args):
    """Runs `script` in a child Python that prints "ready" when its long call
    starts; sends it SIGINT half a second later and returns the words of the
    next line it prints, its first a float: the time at which it ended,
    against the time.monotonic() at which the signal went (appended last)."""
    import signal
    import subprocess
    import sys
    import time

    child = subprocess.Popen(
        [sys.executable, "-c", script, *args], stdout=subprocess.PIPE, text=True
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        words = child.stdout.readline().split()
    finally:
        child.kill()
        child.wait()
    return words + [sent]


def workers_settle(baseline, seconds=2.0):
    """(threads of this process beyond `baseline` and the compiled module's
    worker pool, pool workers not waiting) once both are 0 (a worker takes a
    moment to finish its last item and wait again), or after `seconds`:
    (0, 0) when no thread a call started is still at work."""
    import os
    import time

    from velmora_core import kernels

    def now():
        threads, waiting = kernels.pool_threads()
        return len(os.listdir("/proc/self/task")) - baseline - threads, threads - waiting

    deadline = time.monotonic() + seconds
    while now() != (0, 0) and time.monotonic() < deadline:
        time.sleep(0.01)
    return now()
