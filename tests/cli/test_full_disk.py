"""velmora-filter on a disk too small for what it maps: the files written
through a memory map (a .npy OUTPUT, the scratch copy of a TIFF or NIfTI
OUTPUT, a .nii.gz INPUT decompressed beside OUTPUT) have their space
reserved first, so a full disk ends the run in one line, with nothing left
beside OUTPUT, where a store into the map would kill it with SIGBUS."""

import os
import subprocess
import sys
import uuid

import numpy as np
import pytest

pytest.importorskip("dask.array")

# A volume of 2.5 MiB as float32, on a file system of 2 MiB.
SHAPE = (10, 64, 1024)


@pytest.fixture
def small_disk(tmp_path):
    """A 2 MiB tmpfs under tmp_path; skipped where mounting is not permitted."""
    folder = tmp_path / f"small-{uuid.uuid4().hex[:6]}"
    folder.mkdir()
    try:
        mounted = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(folder)],
            capture_output=True,
            text=True,
        )
    except OSError as exc:
        pytest.skip(f"cannot run mount: {exc}")
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs: {mounted.stderr.strip()}")
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", str(folder)], check=False)


def nifti_gz(path):
    """A .nii.gz of SHAPE that compresses to a few KiB."""
    import nibabel

    volume = np.zeros(SHAPE[::-1], np.float32)
    nibabel.save(nibabel.Nifti1Image(volume, np.eye(4)), str(path))


# id -> (INPUT, OUTPUT on the small disk, the file named in the message).
CASES = {
    "npy-output": ("in.npy", "out.npy", "OUTPUT {out}"),
    "tiff-output": ("in.npy", "out.tif", "OUTPUT {out}"),
    "nifti-output": ("in.npy", "out.nii", "OUTPUT {out}"),
    "nii-gz-input": ("in.nii.gz", "out.zarr", "INPUT {input} decompressed"),
}


@pytest.mark.parametrize("name, output, named", CASES.values(), ids=CASES.keys())
def test_a_full_disk_fails_in_one_line_leaving_nothing(tmp_path, small_disk, name, output, named):
    source = tmp_path / name
    if name.endswith(".nii.gz"):
        nifti_gz(source)
    else:
        np.save(source, np.ones(SHAPE, np.float32))
    out = small_disk / output
    command = [os.path.join(os.path.dirname(sys.executable), "velmora-filter")]
    done = subprocess.run(
        command + ["average", str(source), str(out), "--element", "box:3"],
        capture_output=True,
        text=True,
        timeout=600,
    )
    what = named.format(out=out, input=source)
    bytes_ = int(np.prod(SHAPE)) * 4
    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines() == [
        f"velmora-filter: failed: {what}: no room for its {bytes_:,} bytes in {small_disk}: "
        "No space left on device; no output written"
    ]
    assert os.listdir(small_disk) == []
