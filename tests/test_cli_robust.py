"""velmora-filter under stress: interruptions while tasks that cannot be
interrupted run, unreadable inputs and absurd arguments refused in one line,
the start-up's imports."""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

pytest.importorskip("dask.array")
pytest.importorskip("distributed")

from velmora_dask import _schedulers  # noqa: E402

# A Gaussian of sigma 1e6 on a small volume: tasks that run for minutes.
ENDLESS = ["hessian-eigen", "in.npy", "out.zarr", "--sigma", "1e6"]


def start(tmp_path, argv):
    return subprocess.Popen([sys.executable, "-m", "velmora_dask"] + argv, cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def wait_for_partial(tmp_path, process):
    deadline = time.monotonic() + 60
    while not any(n.startswith(".out.zarr.partial") for n in os.listdir(tmp_path)):
        assert process.poll() is None and time.monotonic() < deadline
        time.sleep(0.05)
    time.sleep(1)


# id -> (scheduler, signals sent 0.3 s apart, the bound on the exit after the
# first): one signal waits the grace for running tasks, a second ends it.
STOPS = {
    "threads-SIGTERM": ("threads", [signal.SIGTERM], _schedulers.GRACE + 10),
    "threads-SIGINT": ("threads", [signal.SIGINT], _schedulers.GRACE + 10),
    "processes-SIGTERM": ("processes", [signal.SIGTERM], _schedulers.GRACE + 10),
    "synchronous-SIGINT": ("synchronous", [signal.SIGINT], _schedulers.GRACE + 10),
    "second-signal": ("threads", [signal.SIGTERM, signal.SIGINT], _schedulers.GRACE - 0.5),
}


@pytest.mark.parametrize("scheduler, signals, bound", STOPS.values(), ids=STOPS.keys())
def test_stops_promptly_while_tasks_cannot_be_interrupted(tmp_path, scheduler, signals, bound):
    np.save(tmp_path / "in.npy", np.random.default_rng(1).random((40, 48, 56), np.float32))
    process = start(tmp_path, ENDLESS + ["--scheduler", scheduler])
    try:
        wait_for_partial(tmp_path, process)
        stopped = time.monotonic()
        for signum in signals:
            process.send_signal(signum)
            time.sleep(0.3)
        out, err = process.communicate(timeout=bound)
        elapsed = time.monotonic() - stopped
    finally:
        process.kill()
    assert process.returncode == 130 and elapsed < bound, err
    # (A killed worker process may add what its start-up was printing.)
    assert "velmora-filter: interrupted; no output written" in err and out == ""
    assert "Traceback" not in err
    # Nothing under the partial name, and no task left to recreate it.
    time.sleep(1)
    assert os.listdir(tmp_path) == ["in.npy"]
