"""velmora-filter under stress: interruptions while tasks that cannot be
interrupted run, unreadable inputs and absurd arguments refused in one line,
the start-up's imports."""

import os
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

pytest.importorskip("dask.array")
pytest.importorskip("distributed")

from support import wait_for_tasks  # noqa: E402
from velmora_cli.run import schedulers  # noqa: E402

# A Gaussian of sigma 1e5 on a small volume: tasks that run for minutes in
# compiled passes (800 001 taps), their weights made in milliseconds. (At
# 1e6 the tasks would spend their first seconds making 8 million weights
# with NumPy, holding the interpreter lock the stopping run needs.)
ENDLESS = ["hessian-eigen", "in.npy", "out.zarr", "--sigma", "1e5"]


def start(tmp_path, argv):
    return subprocess.Popen(
        [sys.executable, "-m", "velmora_dask"] + argv,
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


# The same through vesselness streamed along z: a block whose compiled
# passes run for minutes.
STREAMED = ["vesselness", "in.npy", "out.zarr", "--sigmas", "1e5"]
# id -> (arguments, scheduler, signals sent 0.3 s apart, the bound on the
# exit after the first): one signal waits the grace for running tasks, a
# second ends it.
STOPS = {
    "threads-SIGTERM": (ENDLESS, "threads", [signal.SIGTERM], schedulers.GRACE + 10),
    "threads-SIGINT": (ENDLESS, "threads", [signal.SIGINT], schedulers.GRACE + 10),
    "processes-SIGTERM": (ENDLESS, "processes", [signal.SIGTERM], schedulers.GRACE + 10),
    "synchronous-SIGINT": (ENDLESS, "synchronous", [signal.SIGINT], schedulers.GRACE + 10),
    "second-signal": (ENDLESS, "threads", [signal.SIGTERM, signal.SIGINT], schedulers.GRACE - 0.5),
    "streamed-SIGTERM": (STREAMED, "threads", [signal.SIGTERM], schedulers.GRACE + 10),
    "streamed-second-signal": (
        STREAMED,
        "synchronous",
        [signal.SIGINT, signal.SIGTERM],
        schedulers.GRACE - 0.5,
    ),
}


@pytest.mark.parametrize("argv, scheduler, signals, bound", STOPS.values(), ids=STOPS.keys())
def test_stops_promptly_while_tasks_cannot_be_interrupted(
    tmp_path, argv, scheduler, signals, bound
):
    np.save(tmp_path / "in.npy", np.random.default_rng(1).random((40, 48, 56), np.float32))
    process = start(tmp_path, argv + ["--scheduler", scheduler])
    try:
        wait_for_tasks(tmp_path, process)
        # Well inside the tasks' compiled calls.
        time.sleep(1)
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


def damaged_inputs(tmp_path):
    """Files that cannot be read whole, by name, beside in.npy."""
    import nibabel
    import tifffile

    volume = np.random.default_rng(2).random((12, 14, 16), np.float32)
    np.save(tmp_path / "in.npy", volume)
    for name in ("in.nii", "in.nii.gz"):
        nibabel.save(nibabel.Nifti1Image(volume.T, np.eye(4)), tmp_path / name)
    tifffile.imwrite(tmp_path / "in.tif", volume)
    for name in ("in.nii", "in.nii.gz", "in.tif"):
        data = (tmp_path / name).read_bytes()
        (tmp_path / f"cut-{name}").write_bytes(data[: len(data) // 2])
        (tmp_path / name).unlink()
    (tmp_path / "text.npy").write_text("not an array\n")
    # Zarr arrays that declare many voxels and store none: 10^15, and 10^9.
    import zarr

    for name, n in (("huge.zarr", 10**5), ("large.zarr", 10**3)):
        zarr.open_array(tmp_path / name, mode="w", shape=(n,) * 3, chunks=(256,) * 3, dtype="f4")


AVERAGE = ["average", "in.npy", "out.zarr", "--element", "box:3"]
# id -> (arguments, what the one-line error says)
BAD = {
    "cut-nifti-gz": (
        ["average", "cut-in.nii.gz", "out.zarr", "--element", "box:3"],
        "cut-in.nii.gz: cannot read it as nifti",
    ),
    "cut-nifti": (
        ["average", "cut-in.nii", "out.zarr", "--element", "box:3"],
        "INPUT cut-in.nii: cannot read it as nifti",
    ),
    "cut-tiff": (
        ["average", "cut-in.tif", "out.zarr", "--element", "box:3"],
        "INPUT cut-in.tif: cannot read it as tiff",
    ),
    "text-as-npy": (
        ["average", "text.npy", "out.zarr", "--element", "box:3"],
        "is not a NumPy array file",
    ),
    "memory-limit-overflow": (AVERAGE + ["--memory-limit", "1e400"], "--memory-limit must be"),
    "element-beyond-volume": (
        ["average", "in.npy", "out.zarr", "--element", "ball:100000"],
        "exceed twice the volume's",
    ),
    "element-beyond-memory": (
        AVERAGE[:-1] + ["box:25,29,33", "--memory-limit", "100kB"],
        "need more than the 100,000 bytes",
    ),
    "truncate-huge": (
        ["hessian-eigen", "in.npy", "out.zarr", "--sigma", "1", "--truncate", "1e300"],
        "Gaussian radius of 1e+300 voxels",
    ),
    "sigma-over-tiny-spacing": (
        ["gaussian", "in.npy", "out.zarr", "--sigma", "1", "--spacing", "5e-324,1,1"],
        "sigma * truncate must be finite",
    ),
    "sigma-beyond-float": (
        ["vesselness", "in.npy", "out.zarr", "--sigmas", "1e308"],
        "sigma * truncate must be finite",
    ),
    "shape-beyond-tasks": (
        ["average", "huge.zarr", "out.zarr", "--element", "box:3"],
        "INPUT's shape 100000x100000x100000 in chunks",
    ),
    "chunks-beyond-tasks": (
        ["gaussian", "large.zarr", "out.zarr", "--sigma", "1", "--chunks", "8"],
        "makes 1,953,125 chunks, more than the 1,000,000 a run takes",
    ),
    "scheduler-port": (AVERAGE + ["--scheduler", "tcp://127.0.0.1:notaport"], "with a port number"),
}


@pytest.mark.parametrize("arguments, message", BAD.values(), ids=BAD.keys())
def test_bad_input_or_argument_refused_in_one_line(tmp_path, arguments, message):
    damaged_inputs(tmp_path)
    before = sorted(os.listdir(tmp_path))
    done = subprocess.run(
        [sys.executable, "-m", "velmora_dask"] + arguments,
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith("velmora-filter: error: ") and message in done.stderr
    assert done.stderr.count("\n") == 1, done.stderr
    assert sorted(os.listdir(tmp_path)) == before


def test_a_window_that_cannot_be_read_names_the_input(tmp_path):
    zarr = pytest.importorskip("zarr")

    array = zarr.open_array(
        str(tmp_path / "in.zarr"), mode="w", shape=(10, 12, 14), chunks=(5, 6, 7), dtype="f4"
    )
    array[...] = 1
    # A middle chunk: neither the first nor the last window finds it.
    chunk = sorted(
        os.path.join(d, f)
        for d, _, fs in os.walk(tmp_path / "in.zarr")
        for f in fs
        if not f.startswith((".z", "zarr.json"))
    )[1]
    with open(chunk, "wb") as f:
        f.write(b"garbage")
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "velmora_dask",
            "average",
            "in.zarr",
            "out.zarr",
            "--element",
            "box:3",
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 1 and done.stderr.count("\n") == 1, done.stderr
    assert re.match(
        f"velmora-filter: failed: INPUT {re.escape(str(tmp_path / 'in.zarr'))}: "
        r"cannot read \[\d+:\d+, \d+:\d+, \d+:\d+\]: ",
        done.stderr,
    ), done.stderr
    assert sorted(os.listdir(tmp_path)) == ["in.zarr"]


@pytest.mark.parametrize("fails", [False, True], ids=["success", "failure"])
def test_nifti_gz_input_decompressed_once_beside_the_output_and_removed(
    tmp_path, monkeypatch, capsys, fails
):
    nibabel = pytest.importorskip("nibabel")
    import velmora_ndimage as vn
    from support import assert_bits_equal
    from velmora_cli.command import main as cli
    from velmora_cli.files import writers

    volume = np.random.default_rng(3).random((14, 15, 16), np.float32)
    # Scaled int16 voxels: the decompressed copy must keep nibabel's scaling.
    image = nibabel.Nifti1Image(np.round(volume.T * 1000).astype(np.int16), np.eye(4))
    image.header.set_slope_inter(0.5, 3.0)
    nibabel.save(image, tmp_path / "in.nii.gz")
    expected = vn.average(nibabel.load(tmp_path / "in.nii.gz").get_fdata().T, vn.box(3))
    write, seen = writers.write, []

    def checked_write(args, reader, results, chunks, partial, *rest):
        seen.append(os.path.exists(partial.unpacked))
        write(args, reader, results, chunks, partial, *rest)
        if fails:
            raise RuntimeError("disk full")

    monkeypatch.setattr(writers, "write", checked_write)
    monkeypatch.chdir(tmp_path)
    status = cli.main(["average", "in.nii.gz", "out.zarr", "--element", "box:3"])
    assert seen == [True] and status == (1 if fails else 0), capsys.readouterr().err
    if fails:
        assert os.listdir(tmp_path) == ["in.nii.gz"]
    else:
        assert sorted(os.listdir(tmp_path)) == ["in.nii.gz", "out.zarr"]
        assert_bits_equal(pytest.importorskip("zarr").open("out.zarr", mode="r")[...], expected)


# id -> (volume's shape, options, whether a halo warning is printed)
SIZES = {
    "tiny-chunks-of-a-large-volume": ((24, 24, 24), ["--chunks", "2"], True),
    "tiny-chunks-of-a-small-volume": ((6, 7, 8), ["--chunks", "2"], False),
    "reasonable-chunks": ((24, 24, 24), ["--chunks", "12"], False),
}


@pytest.mark.parametrize("shape, options, warned", SIZES.values(), ids=SIZES.keys())
def test_mostly_halo_chunks_warned_in_one_line(tmp_path, capsys, shape, options, warned):
    import velmora_ndimage as vn
    from support import assert_bits_equal
    from velmora_cli.command import main as cli

    volume = np.random.default_rng(4).random(shape, np.float32)
    np.save(tmp_path / "in.npy", volume)
    status = cli.main(
        ["average", str(tmp_path / "in.npy"), str(tmp_path / "out.npy"), "--element", "box:3"]
        + options
    )
    err = capsys.readouterr().err
    assert status == 0
    assert err == (
        "velmora-filter: warning: the halo is 88% of what each chunk 2x2x2 reads; "
        "larger chunks (--chunks, --memory-limit) read less\n"
        if warned
        else ""
    )
    assert_bits_equal(np.load(tmp_path / "out.npy"), vn.average(volume, vn.box(3)))


def test_memory_limit_too_small_for_sensible_chunks_refused(tmp_path, capsys):
    from velmora_cli.command import main as cli

    np.save(tmp_path / "in.npy", np.zeros((64, 64, 64), np.float32))
    status = cli.main(
        [
            "hessian-eigen",
            str(tmp_path / "in.npy"),
            str(tmp_path / "out.zarr"),
            "--sigma",
            "2",
            "--memory-limit",
            "1MB",
        ]
    )
    err = capsys.readouterr().err
    assert status == 2 and err.count("\n") == 1
    assert err.startswith("velmora-filter: error: --memory-limit: too small: a task needs ")
    assert os.listdir(tmp_path) == ["in.npy"]


def test_a_halo_too_wide_for_every_worker_runs_on_fewer(tmp_path, capsys, monkeypatch):
    # A 48**3 window needs 7 MB; 20 MiB shared by 8 workers leaves each task
    # 1.25 MiB, by one worker 10 MiB: the run takes one worker, not a refusal.
    import velmora_ndimage as vn
    from support import assert_bits_equal
    from velmora_cli.command import main as cli

    monkeypatch.setattr(schedulers.resources, "cpu_count", lambda: 8)
    volume = np.random.default_rng(7).standard_normal((48, 48, 48)).astype(np.float32)
    np.save(tmp_path / "in.npy", volume)
    status = cli.main(
        [
            "hessian-eigen",
            str(tmp_path / "in.npy"),
            str(tmp_path / "out.zarr"),
            "--sigma",
            "4",
            "--memory-limit",
            "20MiB",
        ]
    )
    err = capsys.readouterr().err
    assert status == 0, err
    assert err.startswith("velmora-filter: note: 1 of 8 workers, so that each task has the ")
    values, _ = vn.hessian_eigen(volume, 4, eigenvectors=False)
    zarr = pytest.importorskip("zarr")
    assert_bits_equal(zarr.open(str(tmp_path / "out.zarr"), mode="r")["values"][...], values)
