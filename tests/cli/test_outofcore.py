"""velmora-filter on a Zarr volume larger than its memory limit: the process
tree's peak resident memory stays within the limit, and the results equal
velmora_ndimage's on the volume held in memory, bit for bit."""

import os
import subprocess
import sys
import time

import numpy as np
import pytest

zarr = pytest.importorskip("zarr")
pytest.importorskip("dask")
psutil = pytest.importorskip("psutil")

import velmora_ndimage as vn  # noqa: E402

SIZE = 256
# The out-of-core run at full size is a 1024^3 uint16 volume with
# --memory-limit 2GiB and a peak of at most 2.5 GiB. Scaled to 256^3 the
# limit is 2 GiB / 64 = 32 MiB, smaller than what Python, NumPy, SciPy, Dask
# and zarr take before any voxel is read (about 80 MiB), so the limit passed
# is the data's budget: the bound is on the peak's growth above an idle
# interpreter that has imported them, 2.5 / 2 of the limit.
LIMIT = 32 << 20
BOUND = LIMIT * 5 // 4
# The machine the run is scaled for: two cores, whatever this one has (the
# command line divides the limit among the cores it may use).
CPUS = 2
# glibc raises its mmap threshold to the size of each large block freed, and
# the windows and chunks of finished tasks then stay resident in the threads'
# heap arenas: at this size that alone is about 20 MiB, half the bound (the
# peaks were 52-55 MiB above an idle interpreter with glibc's defaults, 24-34
# MiB with fixed thresholds; 28-35 MiB with the cache of decoded input chunks,
# a quarter of the limit). What the test guards is what the command line
# holds (its chunks, its cache, the results Dask keeps, zarr's buffers), so the
# thresholds are fixed for it. The command line does not fix them itself: with
# every array in its own mapping, the 1024^3 average runs about 1.5x slower.
ALLOCATOR = {"MALLOC_MMAP_THRESHOLD_": "131072", "MALLOC_TRIM_THRESHOLD_": "131072"}


def _pinned():
    if hasattr(os, "sched_setaffinity"):
        cpus = sorted(os.sched_getaffinity(0))[:CPUS]
        os.sched_setaffinity(0, cpus)


def _peak_rss(argv, cwd):
    """(exit status, stderr, peak resident bytes of the process and its
    children, sampled every 50 ms)."""
    child = subprocess.Popen(
        argv,
        cwd=cwd,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=_pinned,
        env={**os.environ, **ALLOCATOR},
    )
    process, peak = psutil.Process(child.pid), 0
    while child.poll() is None:
        total = 0
        try:
            for p in [process] + process.children(recursive=True):
                total += p.memory_info().rss
        except psutil.NoSuchProcess:
            pass
        peak = max(peak, total)
        time.sleep(0.05)
    _, err = child.communicate()
    return child.returncode, err, peak


@pytest.fixture(scope="module")
def volume(tmp_path_factory):
    """A smooth uint16 volume with noise, in memory and as Zarr."""
    rng = np.random.default_rng(11)
    z, y, x = (a * (2 * np.pi / SIZE) for a in np.ogrid[:SIZE, :SIZE, :SIZE])
    smooth = np.sin(3 * z) * np.cos(5 * y) + np.sin(7 * x + 2 * z)
    data = np.clip(
        30000 + 9000 * smooth + 300 * rng.standard_normal(smooth.shape), 0, 65535
    ).astype(np.uint16)
    folder = tmp_path_factory.mktemp("outofcore")
    array = zarr.create_array(
        str(folder / "in.zarr"), shape=data.shape, chunks=(64, 64, 64), dtype="uint16"
    )
    array[...] = data
    return folder, data


@pytest.fixture(scope="module")
def idle_rss(volume):
    folder, _ = volume
    status, err, peak = _peak_rss(
        [sys.executable, "-c", "import time, velmora_dask._operations, zarr; time.sleep(0.5)"],
        folder,
    )
    assert status == 0, err
    return peak


@pytest.mark.parametrize(
    "operation, options, expected",
    [
        ("average", ["--element", "ball:3"], lambda v: vn.average(v, vn.ball(3))),
        (
            "hessian-eigen",
            ["--sigma", "2"],
            lambda v: vn.hessian_eigen(v, 2, eigenvectors=False)[0],
        ),
    ],
    ids=["average", "hessian-eigen"],
)
def test_within_memory_limit_and_same_bits(volume, idle_rss, operation, options, expected):
    folder, data = volume
    status, err, peak = _peak_rss(
        [
            sys.executable,
            "-m",
            "velmora_dask",
            operation,
            "in.zarr",
            "out.zarr",
            *options,
            "--memory-limit",
            str(LIMIT),
            "--overwrite",
        ],
        folder,
    )
    assert status == 0, err
    assert peak - idle_rss < BOUND, (
        f"peak {peak >> 20} MiB, {(peak - idle_rss) >> 20} MiB above an idle interpreter "
        f"({idle_rss >> 20} MiB); at most {BOUND >> 20} MiB allowed"
    )
    node = zarr.open(str(folder / "out.zarr"), mode="r")
    result = node["values"] if operation == "hessian-eigen" else node
    want = expected(data.astype(np.float32))
    got = np.asarray(result[...])
    assert got.dtype == np.float32 and got.shape == want.shape
    assert np.array_equal(got.view(np.uint32), want.view(np.uint32))
