"""velmora-filter's output, whole or not at all: renames that never replace
a name, so that what appears under OUTPUT during a run survives it; one
live run per OUTPUT; a NIfTI output's second files replaced with it under
--overwrite; the lock files and what killed runs left."""

import os

import numpy as np
import pytest

pytest.importorskip("dask.array")
nibabel = pytest.importorskip("nibabel")

from support.command_line import entries, velmora_filter  # noqa: E402
from velmora_cli.command import main as cli  # noqa: E402
from velmora_cli.files import writers  # noqa: E402
from velmora_cli.run import atomic_output  # noqa: E402

AVERAGE = ["average", "in.npy", "OUT", "--element", "ball:1"]


@pytest.fixture
def folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    np.save(tmp_path / "in.npy", np.random.default_rng(0).random((6, 7, 8), np.float32))
    return tmp_path


def run(argv, capsys):
    status = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


def during_the_run(monkeypatch, action):
    """Runs `action` once the results are written, before the atomic_output."""
    write = writers.write

    def writing(*args, **kwargs):
        write(*args, **kwargs)
        action()

    monkeypatch.setattr(writers, "write", writing)


def make_folder(path):
    os.mkdir(path)
    (path / "notes.txt").write_text("precious")


def make_file(path):
    path.write_text("precious")


def precious(path):
    if path.is_dir():
        return sorted(os.listdir(path)) == ["notes.txt"] and (path / "notes.txt").read_text()
    return path.read_text()


# id -> (OUTPUT, options, what appears there during the run)
APPEARING = {
    "zarr-folder": ("race.zarr", [], make_folder),
    "npy-file": ("race.npy", [], make_file),
    "nifti-with-scale": ("race.nii.gz", ["--scale"], make_file),
    "zarr-under-overwrite": ("race.zarr", ["--overwrite"], make_folder),
    "npy-under-overwrite": ("race.npy", ["--overwrite"], make_file),
}


@pytest.mark.parametrize("out, options, appear", APPEARING.values(), ids=APPEARING.keys())
def test_what_appears_at_output_during_the_run_survives_it(
    folder, monkeypatch, capsys, out, options, appear
):
    argv = ["vesselness", "in.npy", out, "--sigmas", "1", *options]
    during_the_run(monkeypatch, lambda: appear(folder / out))
    status, stdout, err = run(argv, capsys)
    assert (status, stdout) == (1, "")
    assert err.startswith(f"velmora-filter: failed: OUTPUT {folder / out}: ") and err.endswith(
        "left as it is; no output written\n"
    )
    assert precious(folder / out) == "precious"
    assert sorted(os.listdir(folder)) == ["in.npy", out]


def test_an_output_replaced_by_another_during_the_run_is_not_overwritten(
    folder, monkeypatch, capsys
):
    argv = [a.replace("OUT", "out.zarr") for a in AVERAGE] + ["--overwrite"]
    assert run(argv, capsys)[0] == 0

    def replace():
        atomic_output.remove(str(folder / "out.zarr"))
        make_folder(folder / "out.zarr")

    during_the_run(monkeypatch, replace)
    status, _, err = run(argv, capsys)
    assert status == 1 and "is not an output of this program; left as it is" in err
    assert precious(folder / "out.zarr") == "precious"
    assert sorted(os.listdir(folder)) == ["in.npy", "out.zarr"]


def test_a_second_file_replaced_goes_back_when_output_cannot_be(folder, monkeypatch, capsys):
    vessels = ["vesselness", "in.npy", "v.nii.gz", "--sigmas", "1,2", "--scale", "--overwrite"]
    assert run(vessels, capsys)[0] == 0
    scale = os.stat(folder / "v.scale.nii.gz").st_ino

    def replace():
        os.remove(folder / "v.nii.gz")
        make_file(folder / "v.nii.gz")

    during_the_run(monkeypatch, replace)
    status, _, err = run(vessels, capsys)
    assert status == 1 and "is not an output of this program; left as it is" in err
    assert precious(folder / "v.nii.gz") == "precious"
    assert os.stat(folder / "v.scale.nii.gz").st_ino == scale  # the former file
    assert sorted(os.listdir(folder)) == ["in.npy", "v.nii.gz", "v.scale.nii.gz"]


def test_a_second_run_for_the_same_output_is_refused_while_the_first_lives(
    folder, monkeypatch, capsys
):
    argv = [a.replace("OUT", "out.zarr") for a in AVERAGE]
    second = []
    during_the_run(monkeypatch, lambda: second.append(cli.main(argv + ["--overwrite"])))
    status, _, err = run(argv, capsys)
    assert (status, second) == (0, [2])
    assert err == (
        f"velmora-filter: error: OUTPUT {folder / 'out.zarr'}: another run is writing it "
        f"({folder / '.out.zarr.lock'} is locked)\n"
    )
    assert sorted(os.listdir(folder)) == ["in.npy", "out.zarr"]


def test_overwrite_removes_the_second_file_of_ours_a_run_without_it_does_not_write(folder, capsys):
    vessels = ["vesselness", "in.npy", "v.nii.gz", "--sigmas", "1,2", "--overwrite"]
    assert run(vessels + ["--scale"], capsys)[0] == 0
    assert sorted(os.listdir(folder)) == ["in.npy", "v.nii.gz", "v.scale.nii.gz"]
    assert run(vessels, capsys)[0] == 0
    assert sorted(os.listdir(folder)) == ["in.npy", "v.nii.gz"]


def test_overwrite_refuses_over_a_second_file_not_of_ours(folder, capsys):
    vessels = ["vesselness", "in.npy", "v.nii.gz", "--sigmas", "1,2", "--overwrite"]
    assert run(vessels, capsys)[0] == 0
    nibabel.save(nibabel.Nifti1Image(np.zeros((2, 2, 2), np.uint8), np.eye(4)), "v.scale.nii.gz")
    before = {n: (folder / n).read_bytes() for n in os.listdir(folder)}
    status, _, err = run(vessels, capsys)
    assert status == 2 and f"OUTPUT {folder / 'v.scale.nii.gz'}: exists, and --overwrite" in err
    assert {n: (folder / n).read_bytes() for n in os.listdir(folder)} == before


@pytest.mark.parametrize("system", [True, False], ids=["renameat2", "fallback"])
@pytest.mark.parametrize("kind", ["file", "folder"])
def test_rename_new_never_replaces_a_name(tmp_path, monkeypatch, system, kind):
    if not system:
        monkeypatch.setattr(atomic_output, "_RENAMEAT2", None)
    source, target, taken = (tmp_path / n for n in ("source", "target", "taken"))
    (make_file if kind == "file" else make_folder)(source)
    for occupant in (make_file, make_folder):
        occupant(taken)
        with pytest.raises(FileExistsError):
            atomic_output.rename_new(str(source), str(taken))
        assert precious(taken) == "precious" and precious(source) == "precious"
        atomic_output.remove(str(taken))
    atomic_output.rename_new(str(source), str(target))
    assert precious(target) == "precious" and sorted(os.listdir(tmp_path)) == ["target"]


@pytest.mark.parametrize(
    "held, status",
    [(b"", 0), (atomic_output.MARK, 0), (b"the user's own notes\n", 2)],
    ids=["empty-left-by-a-killed-run", "marked-left-by-a-killed-run", "a-file-of-the-user"],
)
def test_a_file_at_the_lock_name_is_taken_only_when_it_is_a_lock(folder, capsys, held, status):
    lock_file = folder / ".out.zarr.lock"
    lock_file.write_bytes(held)
    argv = [a.replace("OUT", "out.zarr") for a in AVERAGE]
    code, _, err = run(argv, capsys)
    assert code == status, err
    if status:
        assert "exists and is not a lock of this program" in err
        assert lock_file.read_bytes() == held
    else:
        assert not lock_file.exists()


def link_to_an_empty_file(folder, name):
    (folder / "mine.txt").write_bytes(b"")
    os.symlink("mine.txt", name)


def dangling_link(folder, name):
    (folder / "elsewhere").mkdir()
    os.symlink(folder / "elsewhere" / "made.lock", name)


def hard_link(folder, name):
    (folder / "mine.txt").write_bytes(b"")
    os.link(folder / "mine.txt", name)


# id -> (what is at the lock's name, what the refusal says it is)
NOT_LOCKS = {
    "link-to-an-empty-file": (link_to_an_empty_file, "a symbolic link"),
    "dangling-link": (dangling_link, "a symbolic link"),
    "fifo": (lambda folder, name: os.mkfifo(name), "a FIFO"),
    "folder": (lambda folder, name: os.mkdir(name), "a folder"),
    "hard-link-to-an-empty-file": (hard_link, "a file of other names too"),
}


@pytest.mark.parametrize("make, what", NOT_LOCKS.values(), ids=NOT_LOCKS.keys())
def test_a_lock_name_holding_anything_but_a_file_of_ours_is_refused_and_left(folder, make, what):
    lock_name = folder / ".out.zarr.lock"
    make(folder, lock_name)
    before = entries(folder)
    argv = [a.replace("OUT", "out.zarr") for a in AVERAGE]
    done = velmora_filter(argv, folder)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == (
        f"velmora-filter: error: OUTPUT {folder / 'out.zarr'}: {lock_name} exists and is not "
        f"a lock of this program (it is {what}); move it away or choose another OUTPUT\n"
    )
    assert entries(folder) == before


def test_leftovers_whose_lock_is_a_link_are_reported_and_left(folder):
    partial = folder / ".out.zarr.partial-0123abcd"
    partial.mkdir()
    link_to_an_empty_file(folder, f"{partial}.lock")
    before = entries(folder)
    argv = [a.replace("OUT", "out.zarr") for a in AVERAGE]
    done = velmora_filter(argv, folder)
    assert done.returncode == 0
    assert done.stderr == (
        f"velmora-filter: note: left {partial.name} as it is: its lock {partial.name}.lock is "
        f"a symbolic link, not a file of this program\n"
    )
    after = entries(folder)
    assert {p: after[p] for p in before} == before
