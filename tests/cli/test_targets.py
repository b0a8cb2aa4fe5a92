"""velmora-filter never writes, replaces or removes a file it reads: every
path a run touches (OUTPUT, the files beside a NIfTI OUTPUT, what killed
runs left beside it) is compared with every file it reads (INPUT, the
mask, the element file) by what it is on disk, so that a companion, a
hard link or a bind mount reaching one is refused, and the files are left
as they were."""

import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("dask.array")
tifffile = pytest.importorskip("tifffile")
pytest.importorskip("nibabel")

from velmora_cli.command import main as cli  # noqa: E402

COMMAND = os.path.join(os.path.dirname(sys.executable), "velmora-filter")


def command(argv, cwd, prefix=()):
    """The installed velmora-filter run on `argv` in `cwd`: (status, stdout, stderr)."""
    if not os.path.exists(COMMAND):
        pytest.skip("velmora-filter is not installed beside this interpreter")
    done = subprocess.run(
        [*prefix, COMMAND, *map(str, argv)],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=300,
    )
    return done.returncode, done.stdout, done.stderr


def tree(root):
    """Every entry under `root`: a file's bytes and inode, None for a folder."""
    entries = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.isdir(path):
                entries[path] = None
            else:
                entries[path] = (os.stat(path).st_ino, open(path, "rb").read())
    return entries


def volume(path, shape=(6, 7, 8), seed=3):
    np.save(path, np.random.default_rng(seed).standard_normal(shape).astype(np.float32))


def ours(t, name):
    """An output of velmora-filter at t / name (a marked file --overwrite may replace)."""
    volume(t / "seed.npy")
    assert cli.main(["gaussian", str(t / "seed.npy"), str(t / name), "--sigma", "1"]) == 0
    os.remove(t / "seed.npy")
    return name


def slices(path):
    os.mkdir(path)
    for z, plane in enumerate(np.random.default_rng(4).standard_normal((4, 5, 6))):
        tifffile.imwrite(path / f"slice_{z}.tif", plane.astype(np.float32))


def killed_runs_partial(t):
    """INPUT named as a killed run's scratch copy beside out.npy, its lock free."""
    volume(t / ".out.npy.partial-0123abcd.npy")
    (t / ".out.npy.partial-0123abcd.lock").write_bytes(b"")
    return ["gaussian", ".out.npy.partial-0123abcd.npy", "out.npy", "--sigma", "1"]


# (setup on the empty tmp_path returning the arguments, what the error says):
# each run must end with status 2 and leave every file as it was.
REFUSED = [
    pytest.param(
        lambda t: (
            ["gaussian", ours(t, "v.scale.nii.gz"), "v.nii.gz"] + ["--sigma", "1", "--overwrite"]
        ),
        "the file {t}/v.scale.nii.gz that --overwrite removes beside it must not be INPUT",
        id="nifti-companion-removed-is-input",
    ),
    pytest.param(
        lambda t: (
            ["vesselness", ours(t, "v.scale.nii.gz"), "v.nii.gz", "--sigmas", "1,2"]
            + ["--scale", "--overwrite"]
        ),
        "the file {t}/v.scale.nii.gz it writes beside it must not be INPUT",
        id="nifti-companion-written-is-input",
    ),
    pytest.param(
        lambda t: (
            volume(t / "vol.npy")
            or volume(t / "w.npy", (3, 3, 3))
            or ["average", "vol.npy", "w.npy", "--element", "w.npy", "--overwrite"]
        ),
        "OUTPUT w.npy: must not be the --element file",
        id="output-is-the-element-file",
    ),
    pytest.param(
        lambda t: (
            volume(t / "vol.npy")
            or volume(t / "w.npy", (3, 3, 3))
            or os.link(t / "w.npy", t / "out.npy")
            or ["average", "vol.npy", "out.npy", "--element", "w.npy", "--overwrite"]
        ),
        "OUTPUT out.npy: must not be the --element file",
        id="output-a-hard-link-of-the-element-file",
    ),
    pytest.param(
        lambda t: (
            os.mkdir(t / "a")
            or os.mkdir(t / "b")
            or volume(t / "a" / "x.npy")
            or os.link(t / "a" / "x.npy", t / "b" / "x.npy")
            or ["gaussian", "a/x.npy", "b/x.npy", "--sigma", "1", "--overwrite"]
        ),
        "OUTPUT b/x.npy: must not be INPUT",
        id="output-a-hard-link-of-input",
    ),
    pytest.param(
        lambda t: (
            volume(t / "in.npy")
            or np.save(t / "mask.npy", np.ones((6, 7, 8), np.float32))
            or os.link(t / "mask.npy", t / "out.npy")
            or ["average", "in.npy", "out.npy", "--element", "box:3", "--mask", "mask.npy"]
            + ["--overwrite"]
        ),
        "OUTPUT out.npy: must not be the --mask file",
        id="output-a-hard-link-of-the-mask",
    ),
    pytest.param(
        lambda t: (
            slices(t / "sl")
            or os.link(t / "sl" / "slice_2.tif", t / "out.tif")
            or ["gaussian", "sl", "out.tif", "--sigma", "1", "--overwrite"]
        ),
        "OUTPUT out.tif: must not be INPUT",
        id="output-a-hard-link-of-a-slice-of-input",
    ),
    pytest.param(
        killed_runs_partial,
        "OUTPUT out.npy: {t}/.out.npy.partial-0123abcd.npy, which a killed run left beside "
        "it, must not be INPUT",
        id="input-named-as-a-killed-runs-partial-output",
    ),
]


@pytest.mark.parametrize("setup, message", REFUSED)
def test_what_a_run_writes_or_removes_is_never_a_file_it_reads(tmp_path, setup, message):
    argv = setup(tmp_path)
    before = tree(tmp_path)
    status, out, err = command(argv, tmp_path)
    assert (status, out) == (2, ""), err
    assert err.startswith("velmora-filter: error: ") and err.count("\n") == 1
    assert message.format(t=tmp_path) in err
    assert tree(tmp_path) == before


def test_a_nifti_input_named_as_a_companion_is_read_when_nothing_removes_it(tmp_path):
    # Without --overwrite (nor --scale), the file beside OUTPUT is not touched.
    ours(tmp_path, "v.scale.nii.gz")
    before = tree(tmp_path)
    status, _, err = command(["gaussian", "v.scale.nii.gz", "v.nii.gz", "--sigma", "1"], tmp_path)
    assert (status, err) == (0, "")
    assert {p: e for p, e in tree(tmp_path).items() if p in before} == before
    assert (tmp_path / "v.nii.gz").is_file()


def bind_mount(a, b):
    """The command prefix that runs a command with the folder `a` also
    mounted at `b`, in a mount namespace of its own (nothing stays mounted
    after it), or a skip where this user may not mount."""
    if shutil.which("unshare") is None:
        pytest.skip("needs unshare to bind-mount a folder")
    prefix = ["unshare", "--map-root-user", "--mount", "sh", "-c"]
    prefix += ['mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", str(a), str(b)]
    probe = subprocess.run([*prefix, "true"], capture_output=True, text=True, timeout=60)
    if probe.returncode != 0:
        pytest.skip(f"bind mounts are not permitted here: {probe.stderr.strip()}")
    return prefix


@pytest.mark.parametrize(
    "make_input, argv, message",
    [
        pytest.param(
            lambda a: volume(a / "x.npy"),
            ["gaussian", "a/x.npy", "b/x.npy", "--sigma", "1", "--overwrite"],
            "OUTPUT b/x.npy: must not be INPUT",
            id="output-is-input-through-the-mount",
        ),
        pytest.param(
            lambda a: slices(a / "sl"),
            ["gaussian", "a/sl", "b/sl/mean.tif", "--sigma", "1"],
            "OUTPUT b/sl/mean.tif: must not be INPUT or lie inside it",
            id="output-inside-input-through-the-mount",
        ),
        # Another name in the same folder is written (it appears in a/ as well).
        pytest.param(
            lambda a: volume(a / "x.npy"),
            ["gaussian", "a/x.npy", "b/y.npy", "--sigma", "1"],
            None,
            id="another-name-beside-input-through-the-mount",
        ),
    ],
)
def test_input_reached_through_a_bind_mount_is_input(tmp_path, make_input, argv, message):
    os.mkdir(tmp_path / "a")
    os.mkdir(tmp_path / "b")
    prefix = bind_mount(tmp_path / "a", tmp_path / "b")
    make_input(tmp_path / "a")
    before = tree(tmp_path)
    status, out, err = command(argv, tmp_path, prefix)
    if message is None:
        assert (status, err) == (0, "")
        assert (tmp_path / "a" / "y.npy").is_file() and not os.listdir(tmp_path / "b")
        assert {p: e for p, e in tree(tmp_path).items() if p in before} == before
        return
    assert (status, out) == (2, ""), err
    assert err.startswith(f"velmora-filter: error: {message}") and err.count("\n") == 1
    assert tree(tmp_path) == before
