"""velmora-filter: every input format and operation against velmora_ndimage
on the volume held in memory, bit for bit; the local schedulers and a
cluster; the console script and python -m; refusals with exit status 2;
failures and interruptions leaving nothing under the output's name."""

import concurrent.futures
import fcntl
import json
import os
import signal
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

pytest.importorskip("dask.array")
pytest.importorskip("distributed")
zarr = pytest.importorskip("zarr")
tifffile = pytest.importorskip("tifffile")
nibabel = pytest.importorskip("nibabel")

import velmora_ndimage as vn  # noqa: E402
from support import assert_bits_equal, wait_for_tasks  # noqa: E402
from velmora_cli.command import chunking  # noqa: E402
from velmora_cli.command import main as cli  # noqa: E402
from velmora_cli.files import readers, windows  # noqa: E402
from velmora_cli.run import atomic_output, schedulers  # noqa: E402
from velmora_dask import chunk_cache  # noqa: E402

ZARR_FORMATS = (2, 3) if int(zarr.__version__.split(".")[0]) >= 3 else (2,)


def rng_volume(shape, seed, dtype=np.float32):
    volume = np.random.default_rng(seed).standard_normal(shape) * 100
    if np.dtype(dtype).kind == "u":
        volume = np.abs(volume)
    return volume.astype(dtype)


def write_zarr(path, volume, zarr_format):
    if hasattr(zarr, "create_array"):
        array = zarr.create_array(
            path, shape=volume.shape, chunks=(5, 6, 7), dtype=volume.dtype, zarr_format=zarr_format
        )
    else:
        array = zarr.open_array(
            path, mode="w", shape=volume.shape, chunks=(5, 6, 7), dtype=volume.dtype
        )
    array[...] = volume
    return path


def write_tiff_folder(path, volume):
    os.mkdir(path)
    # Natural order: slice_2 before slice_10; a file that is no TIFF is ignored.
    for z, plane in enumerate(volume):
        tifffile.imwrite(os.path.join(path, f"slice_{z}.tif"), plane)
    with open(os.path.join(path, "notes.txt"), "w") as f:
        f.write("not a slice")
    return path


def write_nifti(path, volume):
    # The file's axes (i, j, k) are the volume's (x, y, z).
    nibabel.save(nibabel.Nifti1Image(volume.transpose(), np.eye(4)), path)
    return path


# id -> (file name, writer, dtype of the volume)
INPUTS = {
    "npy": ("in.npy", lambda p, v: np.save(p, v) or p, np.float32),
    "npy-uint16": ("in.npy", lambda p, v: np.save(p, v) or p, np.uint16),
    **{
        f"zarr-v{f}": ("in.zarr", lambda p, v, f=f: write_zarr(p, v, f), np.float32)
        for f in ZARR_FORMATS
    },
    "tiff-multipage": ("in.tif", lambda p, v: tifffile.imwrite(p, v) or p, np.uint16),
    "tiff-folder": ("slices", write_tiff_folder, np.float32),
    "nifti": ("in.nii", write_nifti, np.int16),
    "nifti-gz": ("in.nii.gz", write_nifti, np.float32),
}


def run(argv, capsys=None):
    status = cli.main([str(a) for a in argv])
    if capsys is None:
        return status
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")
def test_a_slice_folder_keeps_only_regular_files(tmp_path, capsys):
    from velmora_cli.files import tiff_files

    volume = rng_volume((3, 5, 6), 1, np.float32)
    folder = write_tiff_folder(str(tmp_path / "slices"), volume)
    # Named like slices: a FIFO (whose open blocks), a folder, a link to a slice.
    os.mkfifo(os.path.join(folder, "slice_7.tif"))
    os.mkdir(os.path.join(folder, "slice_8.tif"))
    os.symlink("slice_0.tif", os.path.join(folder, "slice_9.tif"))
    names = [os.path.basename(p) for p in tiff_files.slices(folder)]
    assert names == ["slice_0.tif", "slice_1.tif", "slice_2.tif", "slice_9.tif"]
    out = tmp_path / "out.zarr"
    assert run(["average", folder, out, "--element", "box:1"], capsys)[::2] == (0, "")
    expected = np.concatenate([volume, volume[:1]])
    assert_bits_equal(zarr.open_array(str(out), mode="r")[:], expected)


# id -> (the job's arguments, its result from velmora_ndimage: an array, or
# a group's arrays by name)
JOBS = {
    "average": (["average", "--element", "ball:1"], lambda v: vn.average(v, vn.ball(1))),
    "variance": (["variance", "--element", "ball:1"], lambda v: vn.variance(v, vn.ball(1))),
    "hessian-eigen": (
        ["hessian-eigen", "--sigma", "1"],
        lambda v: {"values": vn.hessian_eigen(v, 1, eigenvectors=False)[0]},
    ),
    "structure-tensor": (
        ["structure-tensor", "--sigma", "1", "--rho", "1.5"],
        lambda v: {"values": vn.structure_tensor_eigen(v, 1, 1.5, eigenvectors=None)[0]},
    ),
    "vesselness": (
        ["vesselness", "--sigmas", "1,2"],
        lambda v: {"response": vn.vesselness(v, [1, 2])},
    ),
}
# The default path (vesselness streamed along z, the others in chunks of
# their choice) and chunks given.
PATHS = {"default": [], "chunks": ["--chunks", "5,4,6"]}


@pytest.mark.parametrize("path", PATHS.values(), ids=PATHS.keys())
@pytest.mark.parametrize("arguments, oracle", JOBS.values(), ids=JOBS.keys())
@pytest.mark.parametrize("name, write, dtype", INPUTS.values(), ids=INPUTS.keys())
def test_every_input_format_equals_ndimage(
    tmp_path, capsys, name, write, dtype, arguments, oracle, path
):
    volume = rng_volume((12, 9, 11), 0, dtype)
    source = write(str(tmp_path / name), volume)
    status, out, err = run(
        [arguments[0], source, tmp_path / "out.zarr", *arguments[1:], *path], capsys
    )
    assert (status, err) == (0, "")
    assert "(1,188 voxels)" in out and out.count("\n") == 1
    written = zarr.open(str(tmp_path / "out.zarr"), mode="r")
    expected = oracle(volume)
    if not isinstance(expected, dict):
        written, expected = {None: written}, {None: expected}
    for key, value in expected.items():
        assert written[key].dtype == np.float32
        if path:
            assert written[key].chunks[-3:] == (5, 4, 6)
        assert_bits_equal(written[key][...], value)
    assert sorted(os.listdir(tmp_path)) == sorted([name, "out.zarr"])


def element_file(tmp_path):
    path = tmp_path / "element.npy"
    np.save(path, rng_volume((3, 1, 5), 1, np.float64))
    return path


# id -> (arguments after INPUT OUTPUT, oracle on the volume and the element file)
OPERATIONS = {
    "average-box-constant": (
        [
            "average",
            "--element",
            "box:3,1,5",
            "--mode",
            "constant",
            "--cval",
            "2.5",
            "--chunks",
            "4",
        ],
        lambda v, e: vn.average(v, vn.box((3, 1, 5)), mode="constant", cval=2.5),
    ),
    "average-file-element-wrap": (
        ["average", "--element", "FILE", "--mode", "wrap", "--chunks", "3,7,5"],
        lambda v, e: vn.average(v, e, mode="wrap"),
    ),
    "variance-interior-nan": (
        [
            "variance",
            "--element",
            "ball:2",
            "--mode",
            "interior",
            "--cval",
            "nan",
            "--chunks",
            "2,20,3",
        ],
        lambda v, e: vn.variance(v, vn.ball(2), mode="interior", cval=np.nan),
    ),
    "average-default-chunks": (
        ["average", "--element", "box:5"],
        lambda v, e: vn.average(v, vn.box(5)),
    ),
    "hessian-values": (
        ["hessian-eigen", "--sigma", "1.5", "--chunks", "3,5,4"],
        lambda v, e: {"values": vn.hessian_eigen(v, 1.5, eigenvectors=False)[0]},
    ),
    "hessian-vectors-per-axis-mirror": (
        [
            "hessian-eigen",
            "--sigma",
            "1,0,2",
            "--vectors",
            "--mode",
            "mirror",
            "--truncate",
            "3",
            "--chunks",
            "6",
        ],
        lambda v, e: dict(
            zip(("values", "vectors"), vn.hessian_eigen(v, (1, 0, 2), mode="mirror", truncate=3))
        ),
    ),
}


@pytest.mark.parametrize("arguments, oracle", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_operations_and_options_equal_ndimage(tmp_path, capsys, arguments, oracle):
    volume = rng_volume((14, 13, 12), 2)
    volume.reshape(-1)[[5, 100, 900]] = [np.nan, np.inf, -0.0]
    np.save(tmp_path / "in.npy", volume)
    element = element_file(tmp_path)
    arguments = [str(element) if a == "FILE" else a for a in arguments]
    status, _, err = run(
        [arguments[0], tmp_path / "in.npy", tmp_path / "out.zarr"] + arguments[1:], capsys
    )
    assert (status, err) == (0, "")
    expected = oracle(volume, np.load(element).astype(np.float32))
    written = zarr.open(str(tmp_path / "out.zarr"), mode="r")
    if isinstance(expected, dict):
        assert sorted(written.array_keys()) == sorted(expected)
        for key, value in expected.items():
            assert_bits_equal(written[key][...], value)
    else:
        assert_bits_equal(written[...], expected)


@pytest.mark.parametrize("mask_format", ["tiff", "zarr"])
def test_mask_and_nan_omit_equal_ndimage(tmp_path, capsys, mask_format):
    volume = rng_volume((14, 13, 12), 4)
    volume[np.random.default_rng(5).random(volume.shape) < 0.1] = np.nan
    mask = np.random.default_rng(6).random(volume.shape) < 0.6
    np.save(tmp_path / "in.npy", volume)
    if mask_format == "tiff":
        tifffile.imwrite(tmp_path / "mask.tif", mask.astype(np.uint8))
        mask_path = tmp_path / "mask.tif"
    else:
        mask_path = write_zarr(str(tmp_path / "mask.zarr"), mask, ZARR_FORMATS[-1])
    for name, nan in (("average", "omit"), ("variance", "propagate")):
        out = tmp_path / f"{name}.zarr"
        status, _, err = run(
            [
                name,
                tmp_path / "in.npy",
                out,
                "--element",
                "ball:1",
                "--mode",
                "constant",
                "--mask",
                mask_path,
                "--nan",
                nan,
                "--chunks",
                "5,4,7",
            ],
            capsys,
        )
        assert (status, err) == (0, "")
        assert_bits_equal(
            zarr.open(str(out), mode="r")[...],
            getattr(vn, name)(volume, vn.ball(1), mode="constant", mask=mask, nan_policy=nan),
        )


# A mask's values that are neither 0 nor 1, and how the refusal shows them.
OTHER_MASK_VALUES = {"2": (2, "2"), "half": (0.5, "0.5"), "nan": (np.nan, "nan"), "-1": (-1, "-1")}


@pytest.mark.parametrize("value, shown", OTHER_MASK_VALUES.values(), ids=OTHER_MASK_VALUES.keys())
def test_a_mask_of_other_values_is_refused_naming_it_and_leaves_no_output(
    tmp_path, capsys, value, shown
):
    np.save(tmp_path / "in.npy", rng_volume((6, 7, 8), 7))
    mask = np.ones((6, 7, 8))
    mask[4, 5, 6] = value
    np.save(tmp_path / "mask.npy", mask)
    status, _, err = run(
        [
            "average",
            tmp_path / "in.npy",
            tmp_path / "out.npy",
            "--element",
            "ball:1",
            "--mask",
            tmp_path / "mask.npy",
            "--chunks",
            "3",
        ],
        capsys,
    )
    assert status == 2 and err == (
        f"velmora-filter: error: --mask {tmp_path / 'mask.npy'}: must hold only 0 and 1 "
        f"(or True and False); it holds other values such as {shown}\n"
    )
    assert sorted(os.listdir(tmp_path)) == ["in.npy", "mask.npy"]


def read_nifti(path):
    image = nibabel.load(path)
    assert image.get_data_dtype() == np.float32
    # The file's axes (i, j, k) are the volume's (x, y, z).
    return np.asarray(image.dataobj).transpose()


def read_npy(path):
    return np.load(path, allow_pickle=False)


# id -> (OUTPUT, its reader, more options). Processes receive the output's
# path, not an array in this process's memory.
SINGLE_ARRAY_OUTPUTS = {
    "tiff": ("out.tif", tifffile.imread, []),
    "tiff-processes-beyond-memory-limit": (
        "out.tiff",
        tifffile.imread,
        ["--scheduler", "processes", "--memory-limit", "4KiB"],
    ),
    "nifti": ("out.nii", read_nifti, []),
    "nifti-gz-synchronous": ("out.nii.gz", read_nifti, ["--scheduler", "synchronous"]),
    "npy": ("out.npy", read_npy, []),
    "npy-processes": ("out.npy", read_npy, ["--scheduler", "processes"]),
}


@pytest.mark.parametrize(
    "name, read, options", SINGLE_ARRAY_OUTPUTS.values(), ids=SINGLE_ARRAY_OUTPUTS.keys()
)
def test_single_array_outputs_and_their_overwrite(tmp_path, capsys, name, read, options):
    volume = rng_volume((10, 11, 12), 3)
    np.save(tmp_path / "in.npy", volume)
    out = tmp_path / name
    args = [tmp_path / "in.npy", out, "--element", "ball:1", "--chunks", "4,5,6"] + options
    status, _, err = run(["average"] + args, capsys)
    assert (status, err) == (0, "")
    assert out.is_file()
    assert_bits_equal(read(out), vn.average(volume, vn.ball(1)))
    status, _, err = run(["variance"] + args, capsys)
    assert status == 2 and "exists" in err
    assert run(["variance"] + args + ["--overwrite"], capsys)[0] == 0
    assert_bits_equal(read(out), vn.variance(volume, vn.ball(1)))
    assert sorted(os.listdir(tmp_path)) == sorted(["in.npy", name])
    if name.startswith("out.nii"):
        assert np.array_equal(nibabel.load(out).affine, np.eye(4))


def test_nifti_output_keeps_the_affine_and_header_of_a_nifti_input(tmp_path, capsys):
    affine = np.array([[0, 0, 1.5, -20], [0, 2, 0, 5], [-0.5, 0, 0, 7], [0, 0, 0, 1]])
    values = rng_volume((11, 9, 7), 13, np.float64)  # the file's (i, j, k)
    image = nibabel.Nifti1Image(values, affine)
    image.set_data_dtype(np.int16)  # stored scaled: slope and intercept in the header
    image.header.set_xyzt_units("mm", "sec")
    image.header["descrip"] = b"scan 7"
    image.header.extensions.append(nibabel.nifti1.Nifti1Extension("comment", b"acquired"))
    nibabel.save(image, tmp_path / "in.nii")
    volume = readers.open_input(str(tmp_path / "in.nii"))[:, :, :]
    assert volume.shape == (7, 9, 11)
    # A NIfTI output of a NIfTI output: the header goes through both.
    assert (
        run(["average", tmp_path / "in.nii", tmp_path / "mean.nii", "--element", "box:3"], capsys)[
            0
        ]
        == 0
    )
    assert (
        run(
            ["variance", tmp_path / "mean.nii", tmp_path / "var.nii.gz", "--element", "box:1,1,3"],
            capsys,
        )[0]
        == 0
    )
    mean = vn.average(volume, vn.box(3))
    for name, expected, operations in (
        ("mean.nii", mean, ["average"]),
        ("var.nii.gz", vn.variance(mean, vn.box((1, 1, 3))), ["variance"]),
    ):
        written = nibabel.load(tmp_path / name)
        assert_bits_equal(read_nifti(tmp_path / name), expected)
        assert np.array_equal(written.affine, affine)
        assert written.header.get_zooms() == (0.5, 2.0, 1.5)
        assert written.header.get_xyzt_units() == ("mm", "sec")
        assert written.header["descrip"] == b"scan 7"
        comments = [e.get_content() for e in written.header.extensions]
        assert comments[0] == b"acquired"
        assert [json.loads(c)["velmora-filter"]["operation"] for c in comments[1:]] == operations


def tree(root):
    """Every entry under `root`: a file's bytes, a link's target, None for a folder."""
    entries = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                entries[path] = "-> " + os.readlink(path)
            else:
                entries[path] = None if os.path.isdir(path) else open(path, "rb").read()
    return entries


def ours(tmp_path, name, operation="average"):
    """An output of velmora-filter at tmp_path / name, from tmp_path / "in.npy"."""
    options = (
        ["--sigma", "1", "--vectors"] if operation == "hessian-eigen" else ["--element", "box:3"]
    )
    assert run([operation, tmp_path / "in.npy", tmp_path / name] + options) == 0
    return tmp_path / name


def mkdirs(*paths):
    for path in paths:
        os.makedirs(path)


# Outputs refused and left as they are: id -> (setup on tmp_path, which holds
# in.npy, returning (INPUT, OUTPUT, working folder), what the error says).
# Each run is `average INPUT OUTPUT --element box:3 --overwrite`.
NOT_REPLACED = {
    "folder-with-a-file": (
        lambda t: (
            mkdirs(t / "precious")
            or (t / "precious" / "thesis.txt").write_text("x")
            and ("in.npy", "precious", t)
        ),
        "replaces only a Zarr array or group",
    ),
    "current-folder-of-ours": (lambda t: ("../in.npy", ".", ours(t, "out.zarr")), "current folder"),
    "zarr-of-another-program": (
        lambda t: (
            write_zarr(str(t / "out.zarr"), np.ones((3, 4, 5), np.float32), 3)
            and ("in.npy", "out.zarr", t)
        ),
        "replaces only",
    ),
    "ours-with-a-file-added": (
        lambda t: (
            (ours(t, "out.zarr") / "notes.txt").write_text("mine") and ("in.npy", "out.zarr", t)
        ),
        "replaces only",
    ),
    "our-group-with-an-array-added": (
        lambda t: (
            write_zarr(
                str(ours(t, "out.zarr", "hessian-eigen") / "mask"),
                np.ones((3, 4, 5), np.float32),
                3,
            )
            and ("in.npy", "out.zarr", t)
        ),
        "replaces only",
    ),
    "our-group-with-an-array-of-a-name-it-writes-added": (
        lambda t: (
            write_zarr(
                str(ours(t, "out.zarr", "hessian-eigen") / "response"),
                np.ones((3, 4, 5), np.float32),
                3,
            )
            and ("in.npy", "out.zarr", t)
        ),
        "holds the array response, which is not among the nodes its mark lists",
    ),
    "link-to-ours": (
        lambda t: (
            mkdirs(t / "mine")
            or os.symlink(ours(t, "mine/out.zarr"), t / "out.zarr")
            or ("in.npy", "out.zarr", t)
        ),
        "replaces only",
    ),
    "tiff-of-another-program": (
        lambda t: (
            tifffile.imwrite(
                t / "out.tif", np.ones((3, 4, 5), np.float32), photometric="minisblack"
            )
            or ("in.npy", "out.tif", t)
        ),
        "replaces only a TIFF file",
    ),
    "tiff-not-tiff": (
        lambda t: (t / "out.tif").write_bytes(b"old") and ("in.npy", "out.tif", t),
        "replaces only a TIFF file",
    ),
    "nifti-of-another-program": (
        lambda t: (
            write_nifti(str(t / "out.nii.gz"), np.ones((3, 4, 5), np.float32))
            and ("in.npy", "out.nii.gz", t)
        ),
        "replaces only a NIfTI file",
    ),
    "npy-of-integers": (
        lambda t: np.save(t / "out.npy", np.ones((3, 4, 5), np.uint16)) or ("in.npy", "out.npy", t),
        "replaces only a .npy file",
    ),
    "npy-folder": (
        lambda t: mkdirs(t / "out.npy" / "data") or ("in.npy", "out.npy", t),
        "replaces only a .npy file",
    ),
    # Links that make OUTPUT the input, hold it or lie inside it.
    "link-to-input-as-input": (
        lambda t: (
            write_zarr(str(t / "in.zarr"), np.ones((3, 4, 5), np.float32), 3)
            and os.symlink("in.zarr", t / "link.zarr")
            or ("link.zarr", "in.zarr", t)
        ),
        "must not be INPUT",
    ),
    "output-in-input-through-link": (
        lambda t: (
            write_tiff_folder(str(t / "sl"), np.ones((3, 4, 5), np.float32))
            and os.symlink("sl", t / "sll")
            or ("sl", "sll/mean.tif", t)
        ),
        "must not be INPUT",
    ),
    "input-in-output-through-link": (
        lambda t: (
            mkdirs(t / "data")
            or np.save(t / "data" / "in.npy", np.ones((3, 4, 5)))
            or os.symlink("data", t / "dl")
            or ("dl/in.npy", "data", t)
        ),
        "must not be INPUT",
    ),
}


@pytest.mark.parametrize("setup, message", NOT_REPLACED.values(), ids=NOT_REPLACED.keys())
def test_overwrite_leaves_what_is_not_an_output_of_ours(
    tmp_path, monkeypatch, capsys, setup, message
):
    np.save(tmp_path / "in.npy", rng_volume((6, 7, 8), 9))
    source, output, cwd = setup(tmp_path)
    before = tree(tmp_path)
    monkeypatch.chdir(cwd)
    capsys.readouterr()
    status, out, err = run(["average", source, output, "--element", "box:3", "--overwrite"], capsys)
    assert (status, out) == (2, "") and err.count("\n") == 1
    assert message in err and err.startswith("velmora-filter: error: ")
    assert tree(tmp_path) == before


def write_marked_zarr_v2(path):
    """An array as velmora-filter writes it with zarr-python 2: .zarray,
    .zattrs and chunks named 0.0.0."""
    if hasattr(zarr, "create_array"):
        array = zarr.create_array(
            path, shape=(6, 7, 8), chunks=(4, 4, 4), dtype="float32", zarr_format=2
        )
    else:
        array = zarr.open_array(path, mode="w", shape=(6, 7, 8), chunks=(4, 4, 4), dtype="float32")
    array[...] = 1
    array.attrs["velmora-filter"] = {"operation": "average"}
    assert os.path.exists(os.path.join(path, "0.0.0"))
    return path


# id -> setup writing an output of velmora-filter at tmp_path / "out.zarr"
OURS = {
    "zarr-array": lambda t: ours(t, "out.zarr"),
    "zarr-group": lambda t: ours(t, "out.zarr", "hessian-eigen"),
    "zarr-v2-array": lambda t: write_marked_zarr_v2(str(t / "out.zarr")),
}


@pytest.mark.parametrize("setup", OURS.values(), ids=OURS.keys())
def test_overwrite_replaces_an_output_of_ours(tmp_path, capsys, setup):
    volume = rng_volume((6, 7, 8), 10)
    np.save(tmp_path / "in.npy", volume)
    setup(tmp_path)
    capsys.readouterr()
    status, _, err = run(
        [
            "variance",
            tmp_path / "in.npy",
            tmp_path / "out.zarr",
            "--element",
            "ball:1",
            "--overwrite",
        ],
        capsys,
    )
    assert (status, err) == (0, "")
    assert_bits_equal(
        zarr.open(str(tmp_path / "out.zarr"), mode="r")[...], vn.variance(volume, vn.ball(1))
    )
    assert sorted(os.listdir(tmp_path)) == ["in.npy", "out.zarr"]


def test_old_output_kept_when_the_new_one_cannot_take_its_name(tmp_path, monkeypatch):
    out, temp = tmp_path / "out.zarr", tmp_path / ".out.zarr.partial-0123abcd"
    mkdirs(out, temp)
    (out / "zarr.json").write_text("old")
    rename = atomic_output.rename_new

    def failing(source, target):
        if str(source) == str(temp):
            raise OSError("no room")
        rename(source, target)

    monkeypatch.setattr(atomic_output, "rename_new", failing)
    monkeypatch.setattr(atomic_output.ownership, "is_ours", lambda path, kind: True)
    with pytest.raises(OSError, match="no room"):
        atomic_output.finalize(str(temp), str(out), f"{temp}.old", "zarr", True)
    assert (out / "zarr.json").read_text() == "old"
    assert sorted(os.listdir(tmp_path)) == [".out.zarr.partial-0123abcd", "out.zarr"]


def test_next_run_removes_what_a_killed_run_left_but_not_a_live_run(tmp_path, capsys):
    np.save(tmp_path / "in.npy", rng_volume((160, 160, 160), 8))
    process = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "velmora_dask",
            "hessian-eigen",
            "in.npy",
            "out.zarr",
            "--sigma",
            "2",
            "--vectors",
            "--chunks",
            "8",
        ],
        cwd=tmp_path,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    deadline = time.monotonic() + 60
    while not any(os.path.isdir(tmp_path / n) for n in os.listdir(tmp_path) if "partial" in n):
        assert process.poll() is None and time.monotonic() < deadline
        time.sleep(0.05)
    process.kill()
    process.wait(timeout=60)
    killed = sorted(n for n in os.listdir(tmp_path) if n.startswith(".out.zarr.partial-"))
    assert len(killed) == 2 and killed[1] == killed[0] + ".lock"
    # A live run's partial output, its lock held; one without a lock; one
    # killed while it renamed: the output it replaced moved aside, the
    # output missing.
    live, unlocked, renaming = (tmp_path / f".out.zarr.partial-0000000{c}" for c in "abc")
    mkdirs(live, unlocked, renaming, f"{renaming}.old")
    (tmp_path / f"{renaming.name}.lock").write_bytes(b"")
    with open(f"{live}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        status, _, err = run(
            ["average", tmp_path / "in.npy", tmp_path / "out.zarr", "--element", "box:3"], capsys
        )
    assert status == 0
    assert err.count("\n") == 2
    assert f"{unlocked.name} as it is" in err and f"{renaming.name}.old as it is" in err
    assert sorted(os.listdir(tmp_path)) == sorted(
        [
            "in.npy",
            "out.zarr",
            live.name,
            f"{live.name}.lock",
            unlocked.name,
            renaming.name,
            f"{renaming.name}.old",
            f"{renaming.name}.lock",
        ]
    )


@pytest.fixture
def unwritable_folder(tmp_path):
    """A folder in which no file can be made: read-only, or /sys for root,
    whom permissions do not stop."""
    folder = tmp_path / "read-only"
    folder.mkdir()
    folder.chmod(0o555)
    for candidate in (str(folder), "/sys"):
        probe = os.path.join(candidate, "probe")
        try:
            os.close(os.open(probe, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        except OSError:
            yield candidate
            break
        os.remove(probe)
    else:
        pytest.skip("every folder here takes new files")
    folder.chmod(0o755)


@pytest.mark.parametrize("name", ["out.zarr", "out.tif"])
def test_unwritable_output_folder_refused_before_computing(
    tmp_path, monkeypatch, capsys, unwritable_folder, name
):
    np.save(tmp_path / "in.npy", rng_volume((6, 7, 8), 11))
    computed = []
    monkeypatch.setattr(schedulers.Scheduler, "run", lambda *a: computed.append(a))
    status, out, err = run(
        [
            "average",
            tmp_path / "in.npy",
            os.path.join(unwritable_folder, name),
            "--element",
            "box:3",
        ],
        capsys,
    )
    assert (status, out, computed) == (2, "", [])
    assert "cannot write in" in err and err.count("\n") == 1


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as c:
        yield c


@pytest.mark.parametrize("scheduler", ["synchronous", "processes", "cluster"])
def test_schedulers(tmp_path, capsys, request, scheduler):
    if scheduler == "cluster":
        scheduler = request.getfixturevalue("cluster").scheduler_address
        assert scheduler.startswith("tcp://")
    volume = rng_volume((12, 10, 9), 4, np.uint16)
    source = write_zarr(str(tmp_path / "in.zarr"), volume, ZARR_FORMATS[-1])
    status, _, err = run(
        [
            "hessian-eigen",
            source,
            tmp_path / "out.zarr",
            "--sigma",
            "1",
            "--vectors",
            "--chunks",
            "4,5,9",
            "--scheduler",
            scheduler,
        ],
        capsys,
    )
    assert (status, err) == (0, "")
    values, vectors = vn.hessian_eigen(volume, 1)
    written = zarr.open(str(tmp_path / "out.zarr"), mode="r")
    assert_bits_equal(written["values"][...], values)
    assert_bits_equal(written["vectors"][...], vectors)


@pytest.mark.parametrize(
    "command",
    [["velmora-filter"], [sys.executable, "-m", "velmora_dask"]],
    ids=["console-script", "python-m"],
)
def test_installed_commands(tmp_path, command):
    if command[0] == "velmora-filter":
        command = [os.path.join(os.path.dirname(sys.executable), "velmora-filter")]
        if not os.path.exists(command[0]):
            pytest.skip("velmora-filter is not installed beside this interpreter")
    volume = rng_volume((8, 9, 10), 5)
    np.save(tmp_path / "in.npy", volume)
    done = subprocess.run(
        command + ["average", "in.npy", "out.zarr", "--element", "box:3"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith("velmora-filter: average 8x9x10 (720 voxels) in ")
    assert "Mvoxel/s" in done.stdout and done.stdout.endswith("-> out.zarr\n")
    assert_bits_equal(
        zarr.open(str(tmp_path / "out.zarr"), mode="r")[...], vn.average(volume, vn.box(3))
    )
    bad = subprocess.run(
        command + ["average", "missing.npy", "out2.zarr", "--element", "box:3"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert bad.returncode == 2 and bad.stderr.count("\n") == 1
    assert "Traceback" not in bad.stderr


def bad_inputs(tmp_path):
    """Inputs that cannot be filtered, by name."""
    np.save(tmp_path / "flat.npy", np.zeros((4, 5), np.float32))
    np.save(tmp_path / "complex.npy", np.zeros((4, 5, 6), np.complex64))
    np.save(tmp_path / "text.npy", np.full((4, 5, 6), "abc"))
    np.save(tmp_path / "empty.npy", np.zeros((0, 5, 6), np.float32))
    (tmp_path / "garbage.npy").write_bytes(b"\x93NUMPY garbage")
    (tmp_path / "garbage.tif").write_bytes(b"II*\x00garbage")
    (tmp_path / "garbage.nii").write_bytes(b"garbage")
    (tmp_path / "volume.raw").write_bytes(b"\0" * 64)
    (tmp_path / "emptydir").mkdir()
    group = zarr.open_group(str(tmp_path / "group.zarr"), mode="w")
    write_zarr(
        str(tmp_path / "group.zarr" / "scan"), np.zeros((3, 3, 3), np.float32), ZARR_FORMATS[-1]
    )
    del group
    np.save(tmp_path / "flat-element.npy", np.ones((3, 3), np.float32))
    np.save(tmp_path / "other-shape.npy", np.ones((6, 7, 9), bool))
    np.save(tmp_path / "mask.npy", np.ones((6, 7, 8), bool))
    np.save(tmp_path / "even-element.npy", np.ones((3, 2, 3), np.float32))
    np.save(tmp_path / "zero-sum-element.npy", np.array([1, -1, 0], np.float32).reshape(1, 1, 3))
    os.mkfifo(tmp_path / "fifo.npy")
    # A group holding a file of no Zarr hierarchy, which Zarr warns about.
    zarr.open_group(str(tmp_path / "notes.zarr"), mode="w").attrs["velmora-filter"] = {}
    write_zarr(
        str(tmp_path / "notes.zarr" / "scan"), np.zeros((3, 3, 3), np.float32), ZARR_FORMATS[-1]
    )
    (tmp_path / "notes.zarr" / "notes.txt").write_text("not a Zarr array")


OK = ["average", "in.npy", "out.zarr", "--element", "ball:1"]
HESSIAN = ["hessian-eigen", "in.npy", "out.zarr", "--sigma", "1"]
# id -> (arguments, what the one-line error must say)
REFUSALS = {
    "unknown-operation": (["smooth", "in.npy", "out.zarr"], "invalid choice"),
    "unknown-mode": (OK + ["--mode", "periodic"], "invalid choice"),
    "missing-output": (["average", "in.npy"], "required"),
    "average-without-element": (["average", "in.npy", "out.zarr"], "needs --element"),
    "average-with-sigma": (
        OK + ["--sigma", "1"],
        "--sigma is for hessian-eigen, structure-tensor, gaussian, gradient-magnitude and "
        "laplace, not average",
    ),
    "variance-with-vectors": (
        OK + ["--vectors"],
        "--vectors is for hessian-eigen and structure-tensor, not average",
    ),
    "average-with-truncate": (
        OK + ["--truncate", "3"],
        "--truncate is for hessian-eigen, structure-tensor, vesselness, gaussian, "
        "gradient-magnitude and laplace, not average",
    ),
    "hessian-without-sigma": (["hessian-eigen", "in.npy", "out.zarr"], "needs --sigma"),
    "hessian-with-element": (
        HESSIAN + ["--element", "ball:1"],
        "--element is for average, variance, median, percentile, rank, minimum and maximum, "
        "not hessian-eigen",
    ),
    "hessian-interior": (HESSIAN + ["--mode", "interior"], "--mode interior is for average"),
    "hessian-to-tiff": (["hessian-eigen", "in.npy", "out.tif", "--sigma", "1"], "Zarr group"),
    "hessian-to-nifti": (["hessian-eigen", "in.npy", "out.nii.gz", "--sigma", "1"], "Zarr group"),
    "hessian-to-npy": (["hessian-eigen", "in.npy", "out.npy", "--sigma", "1"], "Zarr group"),
    "element-unknown-kind": (
        ["average", "in.npy", "out.zarr", "--element", "disk:3"],
        "--element must be",
    ),
    "element-ball-radius": (["average", "in.npy", "out.zarr", "--element", "ball:-1"], "radius"),
    "element-box-even": (["average", "in.npy", "out.zarr", "--element", "box:4"], "odd"),
    "element-file-missing": (
        ["average", "in.npy", "out.zarr", "--element", "nope.npy"],
        "cannot read",
    ),
    "element-file-2d": (
        ["average", "in.npy", "out.zarr", "--element", "flat-element.npy"],
        "3-D array",
    ),
    "element-file-even": (
        ["average", "in.npy", "out.zarr", "--element", "even-element.npy"],
        "odd extents",
    ),
    "element-file-zero-sum": (
        ["average", "in.npy", "out.zarr", "--element", "zero-sum-element.npy"],
        "--element zero-sum-element.npy must have weights whose float32 sum is finite and not 0",
    ),
    "sigma-negative": (["hessian-eigen", "in.npy", "out.zarr", "--sigma", "-1"], "--sigma"),
    "sigma-two-values": (["hessian-eigen", "in.npy", "out.zarr", "--sigma", "1,2"], "--sigma"),
    "truncate-negative": (HESSIAN + ["--truncate", "-2"], "--truncate"),
    "cval-text": (OK + ["--cval", "zero"], "--cval must be a number"),
    "chunks-zero": (OK + ["--chunks", "0"], "--chunks must be >= 1"),
    "chunks-two-values": (OK + ["--chunks", "4,4"], "--chunks"),
    "memory-limit-text": (OK + ["--memory-limit", "lots"], "--memory-limit"),
    "memory-limit-too-small": (HESSIAN + ["--vectors", "--memory-limit", "1KiB"], "--memory-limit"),
    "scheduler-unknown": (OK + ["--scheduler", "fast"], "--scheduler"),
    "input-missing": (["average", "nope.npy", "out.zarr", "--element", "ball:1"], "no such file"),
    "input-unknown-format": (
        ["average", "volume.raw", "out.zarr", "--element", "ball:1"],
        "unknown format",
    ),
    "input-empty-folder": (
        ["average", "emptydir", "out.zarr", "--element", "ball:1"],
        "neither a Zarr array nor",
    ),
    "input-2d": (["average", "flat.npy", "out.zarr", "--element", "ball:1"], "3-D"),
    "input-complex": (
        ["average", "complex.npy", "out.zarr", "--element", "ball:1"],
        "real numbers",
    ),
    "input-complex-gaussian": (
        ["gaussian", "complex.npy", "out.zarr", "--sigma", "1"],
        "real numbers",
    ),
    "input-text-gradient-magnitude": (
        ["gradient-magnitude", "text.npy", "out.zarr", "--sigma", "1"],
        "real numbers",
    ),
    "input-complex-median": (
        ["median", "complex.npy", "out.zarr", "--element", "box:3"],
        "real numbers",
    ),
    "input-empty": (["average", "empty.npy", "out.zarr", "--element", "ball:1"], "empty"),
    "input-garbage-npy": (
        ["average", "garbage.npy", "out.zarr", "--element", "ball:1"],
        "cannot read it as npy",
    ),
    "input-garbage-tiff": (
        ["average", "garbage.tif", "out.zarr", "--element", "ball:1"],
        "cannot read it as tiff",
    ),
    "input-garbage-nifti": (
        ["average", "garbage.nii", "out.zarr", "--element", "ball:1"],
        "cannot read it as nifti",
    ),
    "input-zarr-group": (
        ["average", "group.zarr", "out.zarr", "--element", "ball:1"],
        "group.zarr/scan",
    ),
    "output-folder-missing": (
        ["average", "in.npy", "nope/out.zarr", "--element", "ball:1"],
        "does not exist",
    ),
    "output-is-input": (
        ["average", "in.npy", "in.npy", "--element", "ball:1", "--overwrite"],
        "must not be INPUT",
    ),
    "mask-other-shape": (
        OK + ["--mask", "other-shape.npy"],
        ("--mask other-shape.npy: must have INPUT's shape (6, 7, 8); it has (6, 7, 9)"),
    ),
    "mask-missing": (OK + ["--mask", "nope.npy"], "--mask nope.npy: no such file"),
    "mask-complex": (OK + ["--mask", "complex.npy"], "--mask"),
    "mask-is-output": (
        [
            "average",
            "in.npy",
            "mask.npy",
            "--element",
            "ball:1",
            "--mask",
            "mask.npy",
            "--overwrite",
        ],
        "must not be the --mask file",
    ),
    "input-fifo": (
        ["average", "fifo.npy", "out.zarr", "--element", "ball:1"],
        "fifo.npy: is neither a regular file nor a folder",
    ),
    "mask-fifo": (OK + ["--mask", "fifo.npy"], "--mask fifo.npy: is neither a regular file"),
    "element-fifo": (
        ["average", "in.npy", "out.zarr", "--element", "fifo.npy"],
        "--element fifo.npy: is not a regular file",
    ),
    "input-zarr-group-with-other-files": (
        ["average", "notes.zarr", "out.zarr", "--element", "ball:1"],
        "notes.zarr/scan",
    ),
    "overwrite-zarr-group-with-other-files": (
        OK[:2] + ["notes.zarr"] + OK[3:] + ["--overwrite"],
        "notes.zarr: exists, and --overwrite replaces only",
    ),
    "nan-unknown": (OK + ["--nan", "ignore"], "invalid choice"),
    "hessian-with-mask": (
        HESSIAN + ["--mask", "mask.npy"],
        "--mask is for average, variance, median, percentile, rank, minimum and maximum, "
        "not hessian-eigen",
    ),
    "hessian-with-nan-omit": (
        HESSIAN + ["--nan", "omit"],
        "--nan is for average, variance, median, percentile, rank, minimum and maximum, "
        "not hessian-eigen",
    ),
}


@pytest.mark.parametrize("arguments, message", REFUSALS.values(), ids=REFUSALS.keys())
def test_refusals(tmp_path, monkeypatch, capsys, arguments, message):
    np.save(tmp_path / "in.npy", rng_volume((6, 7, 8), 6))
    bad_inputs(tmp_path)
    before = sorted(os.listdir(tmp_path))
    monkeypatch.chdir(tmp_path)
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        status, out, err = run(arguments, capsys)
    assert status == 2 and out == "" and [str(w.message) for w in warned] == []
    assert message in err and "Traceback" not in err
    if "invalid choice" not in message and "required" not in message:
        assert err.startswith("velmora-filter: error: ") and err.count("\n") == 1
    assert sorted(os.listdir(tmp_path)) == before


def test_failure_while_running_keeps_the_old_output(tmp_path, capsys):
    volume = rng_volume((10, 12, 14), 7)
    source = write_zarr(str(tmp_path / "in.zarr"), volume, ZARR_FORMATS[-1])
    out = tmp_path / "out.zarr"
    assert run(["average", source, out, "--element", "box:3"], capsys)[0] == 0
    # A chunk of the input no decoder can read, neither the first nor the
    # last (those are read up front): the run fails part way.
    chunk = sorted(
        os.path.join(d, f)
        for d, _, fs in os.walk(source)
        for f in fs
        if not f.startswith((".z", "zarr.json"))
    )[1]
    with open(chunk, "wb") as f:
        f.write(b"not a compressed chunk")
    status, out_text, err = run(
        ["variance", source, out, "--element", "box:3", "--overwrite"], capsys
    )
    assert status == 1 and out_text == "" and err.count("\n") == 1
    assert err.startswith("velmora-filter: failed: ") and "no output written" in err
    assert_bits_equal(zarr.open(str(out), mode="r")[...], vn.average(volume, vn.box(3)))
    assert sorted(os.listdir(tmp_path)) == ["in.zarr", "out.zarr"]


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_interrupted_run_leaves_no_output(tmp_path, signum):
    # Enough small chunks of the Hessian's values and vectors to take seconds.
    np.save(tmp_path / "in.npy", rng_volume((160, 160, 160), 8))
    process = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "velmora_dask",
            "hessian-eigen",
            "in.npy",
            "out.zarr",
            "--sigma",
            "2",
            "--vectors",
            "--chunks",
            "8",
        ],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    wait_for_tasks(tmp_path, process)
    time.sleep(0.5)
    process.send_signal(signum)
    out, err = process.communicate(timeout=120)
    # 130, or (for SIGINT, at times) ended by the signal itself, which a
    # shell reports as 130 too.
    assert process.returncode in ((130, -signal.SIGINT) if signum == signal.SIGINT else (130,)), err
    assert "interrupted" in err and "Traceback" not in err and out == ""
    assert os.listdir(tmp_path) == ["in.npy"]


# (shape, halos, bytes per window voxel, budget, workers, chunks): the largest
# cube edge whose window fits the budget, made smaller while there are fewer
# than 4 chunks per worker, but not below 16, and clipped to each axis; None
# when even an edge of 16 does not fit.
CHUNKINGS = {
    "memory-bound": ((1024, 1024, 1024), (8, 8, 8), 136, 70 * 2**20, 15, [65, 65, 65]),
    "parallel-bound": ((128, 128, 128), (1, 1, 1), 20, 2**30, 8, [42, 42, 42]),
    "small-volume-floor": ((20, 30, 40), (3, 3, 3), 20, 2**30, 64, [16, 16, 16]),
    "thin-volume": ((3, 2000, 2000), (2, 2, 2), 20, 64 * 2**20, 4, [3, 666, 666]),
    "halo-too-large": ((100, 100, 100), (8, 8, 8), 136, 2**16, 4, None),
    "below-the-least-edge": ((1024, 1024, 1024), (8, 8, 8), 136, 2**21, 4, None),
    "halo-beyond-int64": ((1000, 1000, 1000), (10**7,) * 3, 136, 2**30, 4, None),
}


@pytest.mark.parametrize(
    "shape, halos, per_voxel, budget, workers, expected", CHUNKINGS.values(), ids=CHUNKINGS.keys()
)
def test_default_chunks(shape, halos, per_voxel, budget, workers, expected):
    assert chunking.default_chunks(shape, halos, per_voxel, budget, workers) == expected


def test_a_gaussian_radius_beyond_the_volume_is_clipped(tmp_path):
    # A radius of 200 on a 20x30x40 volume: the windows are the volume, which
    # fits a small memory limit.
    volume = rng_volume((20, 30, 40), 60)
    np.save(tmp_path / "in.npy", volume)
    assert (
        cli.main(
            [
                "hessian-eigen",
                str(tmp_path / "in.npy"),
                str(tmp_path / "out.zarr"),
                "--sigma",
                "50",
                "--memory-limit",
                "64MiB",
            ]
        )
        == 0
    )
    values, _ = vn.hessian_eigen(volume, 50, eigenvectors=False)
    assert_bits_equal(zarr.open(str(tmp_path / "out.zarr"), mode="r")["values"][...], values)


def test_the_command_line_starts_without_dask():
    # So that Ctrl-C while it starts lands in main, which exits 130 quietly.
    loaded = subprocess.run(
        [
            sys.executable,
            "-c",
            "import sys, velmora_cli.command.main; "
            "print(sorted(m for m in sys.modules if m.split('.')[0] in "
            "('dask', 'distributed', 'scipy')))",
        ],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.split("\n")[-2]
    assert loaded == "[]"


def test_an_npy_input_is_mapped_once_for_all_threads(tmp_path):
    # One memory map per process: each thread's own would count its pages
    # again in the resident set.
    np.save(tmp_path / "in.npy", rng_volume((6, 7, 8), 61))
    reader = readers.Reader("npy", str(tmp_path / "in.npy"))
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        arrays = list(pool.map(lambda _: reader._array(), range(8)))
    assert all(a is arrays[0] for a in arrays)


def test_a_memory_limit_beyond_the_machine_is_clamped(capsys):
    from distributed.system import MEMORY_LIMIT

    scheduler = schedulers.Scheduler("threads", 2**50)
    assert scheduler.memory_limit == MEMORY_LIMIT and scheduler.cache == MEMORY_LIMIT // 4
    assert "more than this machine's" in capsys.readouterr().err


# Windows read through the cache of decoded chunks: (zarr chunks, cache size in
# chunks). One chunk of cache evicts at every step; 64 hold them all.
# id -> (a window as the engine, Dask or a planner asks for it, its text in
# a message)
WINDOWS = {
    "bare-slice": (np.s_[2:5], "[2:5, 0:9, 0:11]"),
    "tuple": (np.s_[1:3, 2:4, 5:6], "[1:3, 2:4, 5:6]"),
    "ellipsis": (np.s_[..., -4:], "[0:12, 0:9, 7:11]"),
    "index": (np.s_[-1, 3], "[11:12, 3:4, 0:11]"),
    "wrapped-indices": (np.array([10, 11, 0, 1]), "[10:12 0:2, 0:9, 0:11]"),
}


@pytest.mark.parametrize("name, write, dtype", INPUTS.values(), ids=INPUTS.keys())
def test_every_reader_reads_every_window_as_numpy_indexes(tmp_path, name, write, dtype):
    volume = rng_volume((12, 9, 11), 3, dtype)
    reader = readers.open_input(write(str(tmp_path / name), volume))
    for key, _ in WINDOWS.values():
        read = np.asarray(reader[key])
        assert read.dtype == volume.dtype
        np.testing.assert_array_equal(read, volume[key])


@pytest.mark.parametrize("key, text", WINDOWS.values(), ids=WINDOWS.keys())
def test_a_window_prints_as_its_bounds(key, text):
    assert windows.text(windows.window(key, (12, 9, 11))[0]) == text


CACHES = {
    "evicting": ((4, 5, 6), 1),
    "holding-all": ((4, 5, 6), 64),
    "one-chunk-volume": ((20, 20, 20), 2),
}


@pytest.mark.parametrize("grid, cached", CACHES.values(), ids=CACHES.keys())
def test_cached_windows_equal_the_stored_array(tmp_path, grid, cached):
    volume = rng_volume((13, 17, 19), 12, np.uint16)
    path = str(tmp_path / "in.zarr")
    array = zarr.open_array(path, mode="w", shape=volume.shape, chunks=grid, dtype=volume.dtype)
    array[...] = volume
    chunk_bytes = int(np.prod(grid)) * volume.itemsize
    reader = readers.cached(readers.Reader("zarr", path), cached * chunk_bytes)
    decoded = []
    decode = reader._decode
    reader._decode = lambda key: decoded.append(key) or decode(key)
    rng = np.random.default_rng(3)
    boxes = [
        (slice(0, 13), slice(0, 17), slice(0, 19)),
        (slice(12, 13), slice(16, 17), slice(0, 1)),
        (slice(None), slice(3, 4), slice(None, 5)),
    ]
    for _ in range(40):
        lo = [int(rng.integers(0, n)) for n in volume.shape]
        boxes.append(
            tuple(slice(a, int(rng.integers(a + 1, n + 1))) for a, n in zip(lo, volume.shape))
        )
    for box in boxes:
        window = reader[box]
        assert window.dtype == volume.dtype
        assert np.array_equal(window, volume[box]), box
        assert reader._stored._bytes <= max(reader.limit, chunk_bytes)
    if cached == 64:
        # Every stored chunk decoded once however often windows touch it.
        assert len(decoded) == len(set(map(str, decoded))) == 4 * 4 * 4


def test_cached_chunk_decoded_once_for_its_waiters_and_an_error_not_kept():
    stored = chunk_cache.StoredChunks((2, 2, 2), 1 << 20)
    release, decodes = threading.Event(), []

    def failing(key):
        decodes.append(key)
        release.wait(10)
        raise OSError("unreadable chunk")

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        owner = pool.submit(stored.get, (0, 1, 0), failing)
        while not decodes:
            time.sleep(0.01)
        # Waits for the owner's decode instead of decoding again.
        waiter = pool.submit(stored.get, (0, 1, 0), failing)
        time.sleep(0.2)
        release.set()
        for future in (owner, waiter):
            with pytest.raises(OSError, match="unreadable chunk"):
                future.result()
    assert decodes == [(slice(0, 2), slice(2, 4), slice(0, 2))]
    # The failure is not kept: the next read decodes the chunk again.
    assert stored.get((0, 1, 0), lambda key: np.ones((2, 2, 2), np.uint16)).sum() == 8
