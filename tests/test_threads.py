"""velmora_ndimage's threads against the process around them: the
interpreter exiting while a daemon thread is inside a call."""

import subprocess
import sys
import textwrap

import pytest

# A daemon thread calls velmora_ndimage over and over; the main thread lets it
# start, then the interpreter exits while the call runs. With EXIT_CALL, a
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
    done = subprocess.run([sys.executable, "-c", DAEMON_AT_EXIT, call, str(threads), exit_call],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "terminate" not in done.stderr
    if exit_call:
        assert done.stdout.split() == ["exit", "call", "336.0"]
