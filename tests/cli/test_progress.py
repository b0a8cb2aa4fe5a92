"""velmora-filter's progress bar on a terminal: every redraw fits the
terminal's width, and the bar ends complete on a line of its own."""

import fcntl
import os
import pty
import struct
import subprocess
import sys
import termios

import numpy as np
import pytest

pytest.importorskip("dask.array")
pytest.importorskip("tqdm")


# id -> a run's arguments after INPUT OUTPUT: tasks in chunks, and
# vesselness streamed along z in several blocks a pass.
RUNS = {
    "chunks": ["hessian-eigen", "--sigma", "2", "--chunks", "16"],
    "streamed": ["vesselness", "--sigmas", "1,2", "--memory-limit", "16MiB"],
}


@pytest.mark.parametrize("argv", RUNS.values(), ids=RUNS.keys())
@pytest.mark.parametrize("columns", [60, 80])
def test_the_bar_fits_the_terminal(tmp_path, columns, argv):
    np.save(tmp_path / "in.npy", np.random.default_rng(0).random((96, 96, 96), np.float32))
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    try:
        process = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "velmora_dask",
                argv[0],
                str(tmp_path / "in.npy"),
                str(tmp_path / "out.zarr"),
                *argv[1:],
            ],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=follower,
        )
        os.close(follower)
        written = b""
        while True:
            try:
                data = os.read(leader, 4096)
            except OSError:  # the terminal's other end closed
                break
            if not data:
                break
            written += data
        out, _ = process.communicate(timeout=120)
    finally:
        os.close(leader)
    assert process.returncode == 0, written
    text = written.decode()
    redraws = [r for line in text.split("\n") for r in line.split("\r") if r.strip()]
    assert any("100%" in r for r in redraws), text
    assert max(len(r) for r in redraws) <= columns, redraws


@pytest.mark.parametrize(
    "rate, text",
    [
        (None, "? tasks/s"),
        (0.0, "? tasks/s"),
        (0.25, "4.00 s/task"),
        (1.0, "1.00 tasks/s"),
        (12.5, "12.50 tasks/s"),
    ],
)
def test_the_bar_says_its_rate_in_tasks_a_second_or_seconds_a_task(rate, text):
    from velmora_cli.run import progress

    assert progress.speed(rate) == text


@pytest.mark.parametrize("shape, voxels", [((1, 1, 1), "1 voxel"), ((1, 1, 2), "2 voxels")])
def test_the_summary_counts_voxels_in_words(tmp_path, capsys, shape, voxels):
    from velmora_cli.command import main as cli

    np.save(tmp_path / "in.npy", np.ones(shape, np.float32))
    status = cli.main(
        ["average", str(tmp_path / "in.npy"), str(tmp_path / "out.zarr"), "--element", "box:1"]
    )
    assert status == 0 and f" ({voxels}) in " in capsys.readouterr().out
