"""velmora_ndimage's threads against the process around them: the
interpreter exiting while a daemon thread is inside a call; Ctrl-C within a
plane, and the same bits from the strips of rows that takes; no more threads
than CPUs, whatever `threads` asks for."""

import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import velmora
import velmora_ndimage as vn
from support import assert_bits_equal, interrupt_child
from velmora_core import engine, resources

ALL = len(os.sched_getaffinity(0))

# How soon Ctrl-C must end a call; the sanitizer runs slow every kernel down.
INTERRUPT_LATENCY = 5.0 if os.environ.get("VELMORA_SANITIZED") else 0.5

# A daemon thread calls velmora_ndimage over and over; the main thread lets it
# start, then the interpreter exits while the call runs. With "exit-call", a
# callback that atexit runs after velmora_ndimage's own (it was registered
# first) calls velmora_ndimage on the exiting thread.
DAEMON_AT_EXIT = textwrap.dedent("""
    import atexit, sys, threading, time
    import numpy as np

    def exit_call():
        import velmora_ndimage as vn
        out = vn.average(np.ones((6, 7, 8), np.float32), vn.box(3), threads=2)
        print("exit call", out.sum(), flush=True)

    if sys.argv[3] == "exit-call":
        atexit.register(exit_call)
    import velmora_ndimage as vn

    # Calls short enough that one ends while the interpreter exits.
    volume, small = np.zeros((64, 256, 256), np.float32), np.zeros((16, 128, 128), np.float32)
    threads = int(sys.argv[2])
    calls = {
        "average": lambda: vn.average(volume, vn.box(5), threads=threads),
        "symmetric_eigen": lambda: vn.symmetric_eigen(*[small] * 6, threads=threads),
        "hessian_eigen": lambda: vn.hessian_eigen(small, 2.0, threads=threads),
    }
    started = threading.Event()

    def forever():
        started.set()
        while True:
            calls[sys.argv[1]]()

    threading.Thread(target=forever, daemon=True).start()
    started.wait()
    time.sleep(0.2)
""")


@pytest.mark.parametrize("exit_call", ["", "exit-call"], ids=["plain-exit", "exit-call"])
@pytest.mark.parametrize("threads", [1, 2], ids=lambda t: f"threads{t}")
@pytest.mark.parametrize("call", ["average", "symmetric_eigen", "hessian_eigen"])
def test_interpreter_exits_while_a_daemon_thread_is_in_a_call(call, threads, exit_call):
    # What the daemon thread holds stays when the process ends, velmora's
    # enum types among them, held through the interpreter's own arenas, which
    # LeakSanitizer does not read: the sanitized run checks no leaks here.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    done = subprocess.run(
        [sys.executable, "-c", DAEMON_AT_EXIT, call, str(threads), exit_call],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
    )
    assert done.returncode == 0, done.stderr
    assert "terminate" not in done.stderr
    if exit_call:
        assert done.stdout.split() == ["exit", "call", "336.0"]


# Two planes, one per thread, each some seconds of work: Ctrl-C must not wait
# for a plane to end.
INTERRUPTED_PLANE = textwrap.dedent("""
    import sys, time
    import numpy as np
    import velmora_ndimage as vn
    volume = np.random.default_rng(0).standard_normal((2, 2048, 2048)).astype(np.float32)
    element = np.full([int(n) for n in sys.argv[1].split("x")], 0.5, np.float32)
    print("ready", flush=True)
    try:
        vn.average(volume, element, threads=2)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
""")


# interior-planes: windows inside the volume along z, so most voxels come
# straight from the input; border-planes: every window leaves the volume
# along z, so every voxel comes from padded copies.
@pytest.mark.parametrize(
    "element", ["1x151x151", "3x91x91"], ids=["interior-planes", "border-planes"]
)
def test_ctrl_c_interrupts_within_a_plane(element):
    *words, sent = interrupt_child(INTERRUPTED_PLANE, element)
    assert words[0] == "interrupted", words
    assert float(words[1]) - sent < INTERRUPT_LATENCY


def padded_reference(name, volume, element, mode, cval):
    """The one-thread velmora function on the volume padded as `mode` says
    (cropped back), or, for "interior", on the volume itself."""
    if mode == "interior":
        out = np.full(volume.shape, cval, np.float32)
        getattr(velmora, name)(volume, out, element)
        return out
    halves = [n // 2 for n in element.shape]
    pad = {"reflect": "symmetric", "constant": "constant"}[mode]
    extra = {"constant_values": np.float32(cval)} if mode == "constant" else {}
    padded = np.pad(volume, [(h, h) for h in halves], mode=pad, **extra)
    out = np.zeros_like(padded)
    getattr(velmora, name)(padded, out, element)
    return out[tuple(slice(h, h + n) for h, n in zip(halves, volume.shape))]


@pytest.mark.parametrize("mode", ["reflect", "constant", "interior"])
@pytest.mark.parametrize("name", ["average", "variance"])
def test_strips_of_rows_compute_the_same_bits(name, mode):
    # An element so wide that every part of a plane (the voxels read straight
    # from the input, the rows near the y faces, the columns near the x faces,
    # the border planes) is computed in several strips of a few rows.
    rng = np.random.default_rng(1)
    volume = rng.standard_normal((5, 96, 300)).astype(np.float32)
    element = rng.uniform(0.1, 1.0, (3, 31, 61)).astype(np.float32)
    result = getattr(vn, name)(volume, element, mode=mode, cval=0.3, threads=2)
    assert_bits_equal(result, padded_reference(name, volume, element, mode, 0.3))


def live_threads():
    return len(os.listdir("/proc/self/task"))


def with_peak_threads(call):
    """call()'s result, and the most OS threads of this process seen while it
    ran beyond those before it."""
    done, peak = threading.Event(), [0]

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], live_threads())

    sampler = threading.Thread(target=sample)
    sampler.start()
    before = live_threads()
    try:
        result = call()
    finally:
        done.set()
        sampler.join()
    return result, peak[0] - before


@pytest.fixture(params=[1, ALL], ids=["one-cpu", "all-cpus"])
def cpus(request):
    """The calling thread (and the threads it starts) on that many CPUs."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, sorted(before)[: request.param])
    yield request.param
    os.sched_setaffinity(0, before)


# More work items (planes, voxel ranges) than CPUs; the Hessian's engine
# also starts its two lanes, threads that only hand out tasks and wait.
VOLUME = np.random.default_rng(2).standard_normal((72, 128, 128)).astype(np.float32)
MANY_ITEMS = {
    "average": (lambda t: [vn.average(VOLUME, vn.box(9), threads=t)], 0),
    "symmetric_eigen": (lambda t: vn.symmetric_eigen(*[VOLUME] * 6, threads=t), 0),
    "hessian_eigen": (lambda t: vn.hessian_eigen(VOLUME[:, :64, :64], 1.5, threads=t), 2),
}


@pytest.mark.parametrize("call", MANY_ITEMS, ids=list(MANY_ITEMS))
def test_threads_beyond_the_cpus_mean_the_cpus(call, cpus):
    run, lanes = MANY_ITEMS[call]
    results, started = with_peak_threads(lambda: run(10**9))
    assert started <= cpus + lanes
    for got, expected in zip(results, run(1)):
        assert_bits_equal(got, expected)


@pytest.mark.parametrize("thin_slabs", [False, True], ids=["one-slab", "thin-slabs"])
@pytest.mark.parametrize("threads", [2, 5, ALL], ids=lambda t: f"threads{t}")
def test_hessian_engine_on_many_threads_computes_the_bits_of_one(threads, thin_slabs, monkeypatch):
    # A volume this small gets one thread; with threads costing nothing it is
    # cut into as many tasks as a large one.
    volume = np.random.default_rng(3).standard_normal((19, 14, 17)).astype(np.float32)
    expected = vn.hessian_eigen(volume, (1.5, 1.0, 2.0), mode="wrap", threads=1)
    monkeypatch.setattr(engine, "THREAD_COST", 1)
    if thin_slabs:
        monkeypatch.setattr(engine, "MIN_SCRATCH", 1)
    values, vectors = vn.hessian_eigen(volume, (1.5, 1.0, 2.0), mode="wrap", threads=threads)
    assert_bits_equal(values, expected[0])
    assert_bits_equal(vectors, expected[1])


@pytest.mark.parametrize("threads", [1, 3, 8], ids=lambda t: f"threads{t}")
def test_the_hessian_engines_lanes_share_the_threads_asked_for(threads, monkeypatch):
    # Each lane runs its steps on its own share; the shares sum to `threads`
    # (one thread asked for: one lane, on one thread).
    from velmora_core import gaussian

    # Keyed by the thread itself: the dict keeps it, so no later thread
    # shares its key (an ident is reused once its thread has ended).
    seen = {}
    real = gaussian.gaussian_pass_each

    def recording(*args):
        seen[threading.current_thread()] = args[9]
        real(*args)

    monkeypatch.setattr(gaussian, "gaussian_pass_each", recording)
    monkeypatch.setattr(engine, "THREAD_COST", 1)
    # As many CPUs as asked for, whatever the machine has (a call never
    # runs on more threads than the process's CPUs).
    monkeypatch.setattr(resources, "cpu_count", lambda: 16)
    vn.hessian_eigen(np.ones((16, 12, 12), np.float32), 1.0, threads=threads)
    assert sum(seen.values()) == threads


FORKED = textwrap.dedent("""
    import os
    import numpy as np
    import velmora_ndimage as vn
    volume = np.random.default_rng(4).standard_normal((12, 30, 40)).astype(np.float32)
    expected = vn.average(volume, vn.box(3), threads=4)  # the pool has its workers now
    child = os.fork()
    if child == 0:
        # The child's copy of the pool has no threads: it makes a pool of its own.
        got = vn.average(volume, vn.box(3), threads=4)
        os._exit(0 if np.array_equal(got, expected) else 3)
    _, status = os.waitpid(child, 0)
    print(os.waitstatus_to_exitcode(status))
""")


@pytest.mark.skipif(
    bool(os.environ.get("VELMORA_SANITIZED")),
    reason="ThreadSanitizer cannot follow a fork of a threaded process",
)
def test_a_forked_child_calls_on_threads_of_its_own():
    done = subprocess.run(
        [sys.executable, "-c", FORKED], capture_output=True, text=True, timeout=60
    )
    assert done.stdout.split() == ["0"], done.stderr
