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


# Run first in an interrupted child: the C-level handler writes a byte to
# the given descriptor the moment a signal is delivered (a pipe the parent
# reads, so no thread of the child's takes part).
_WAKEUP = (
    "import os, signal\n"
    "_fd = int(os.environ['VELMORA_TEST_WAKEUP_FD'])\n"
    "os.set_blocking(_fd, False)\n"
    "signal.set_wakeup_fd(_fd)\n"
    "del _fd\n"
)


def interrupt_child(script, *args):
    """Runs `script` in a child Python that prints "ready" when its long call
    starts; sends it SIGINT half a second later and returns the words of the
    next line it prints, its first a float: the time at which it ended,
    against the time.monotonic() at which the signal reached it (appended
    last). On a loaded machine the signal may wait for the child to be
    scheduled; what follows its delivery is the call's own doing."""
    import os
    import select
    import signal
    import subprocess
    import sys
    import time

    delivered, wakeup = os.pipe()
    try:
        child = subprocess.Popen(
            [sys.executable, "-c", _WAKEUP + script, *args],
            stdout=subprocess.PIPE,
            text=True,
            pass_fds=(wakeup,),
            env={**os.environ, "VELMORA_TEST_WAKEUP_FD": str(wakeup)},
        )
        os.close(wakeup)
        wakeup = -1
        try:
            assert child.stdout.readline().strip() == "ready"
            time.sleep(0.5)
            child.send_signal(signal.SIGINT)
            assert select.select([delivered], [], [], 60)[0], "the signal never arrived"
            at = time.monotonic()
            assert os.read(delivered, 1) == bytes([signal.SIGINT])
            words = child.stdout.readline().split()
        finally:
            child.kill()
            child.wait()
    finally:
        os.close(delivered)
        if wakeup >= 0:
            os.close(wakeup)
    return words + [at]


def wait_for_tasks(folder, process, name="out.zarr", seconds=60):
    """Returns once `process`, velmora-filter writing OUTPUT `name` in
    `folder`, runs its tasks: its partial result is there, and it has
    started a thread since (a scheduler's pool starts its threads, or the
    one that feeds its worker processes, with the first task)."""
    import os
    import re
    import time

    result = re.compile(rf"\.{re.escape(name)}\.partial-[0-9a-f]+$")
    tasks = f"/proc/{process.pid}/task"
    deadline = time.monotonic() + seconds

    def alive():
        assert process.poll() is None, process.communicate()[1]
        assert time.monotonic() < deadline, f"no task started within {seconds} s"
        return len(os.listdir(tasks))

    # Threads counted before each look, so that the count of the look before
    # the one that finds the result is from before the tasks started.
    before = now = alive()
    while not any(result.match(n) for n in os.listdir(folder)):
        time.sleep(0.01)
        before, now = now, alive()
    while alive() <= before:
        time.sleep(0.01)


def _threads_beyond_pool():
    """Threads of this process beyond the compiled module's worker pool."""
    import os

    from velmora_core import kernels

    return len(os.listdir("/proc/self/task")) - kernels.pool_threads()[0]


def settled_threads(quiet=0.2, seconds=5.0):
    """The baseline `workers_settle` takes: threads of this process beyond
    the compiled module's worker pool, once their count has held for
    `quiet` seconds (a thread an earlier test joined may still be leaving),
    or after `seconds`."""
    import time

    count, since = _threads_beyond_pool(), time.monotonic()
    deadline = since + seconds
    while time.monotonic() - since < quiet and time.monotonic() < deadline:
        time.sleep(0.01)
        now = _threads_beyond_pool()
        if now != count:
            count, since = now, time.monotonic()
    return count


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
