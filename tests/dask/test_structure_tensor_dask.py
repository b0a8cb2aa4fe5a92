"""velmora_dask.structure_tensor_eigen and velmora-filter structure-tensor:
bit for bit velmora_ndimage's result for every mode, chunking, source and
choice of eigenvectors; the command line's options and refusals."""

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")
zarr = pytest.importorskip("zarr")
nibabel = pytest.importorskip("nibabel")

import velmora_dask  # noqa: E402
import velmora_ndimage as vn  # noqa: E402
from support import assert_bits_equal  # noqa: E402
from velmora_cli.command import main as cli  # noqa: E402


def rng_volume(shape, seed):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def as_source(kind, volume, chunks):
    """Read straight from a NumPy array or a Dask array made from one, or
    gathered from the blocks of a Dask graph of other tasks."""
    if kind == "numpy":
        return volume
    array = da.from_array(volume, chunks=chunks)
    return array if kind == "from-array" else array * np.float32(1)


# shape, chunks, sigma, rho, spacing: chunks thinner than either halo,
# uneven chunks, radii beyond the volume, an axis skipped, physical units.
CASES = {
    "chunks-of-two": ((9, 10, 11), 2, 1.0, 1.5, None),
    "uneven": ((13, 10, 11), ((4, 9), (1, 6, 3), (11,)), 0.8, 2.0, None),
    "radii-beyond-volume": ((4, 9, 10), (1, 4, 3), 1.5, 2.5, None),
    "skipped-axes": ((8, 9, 10), (3, 4, 5), (0.0, 1.0, 1.2), (1.0, 1.5, 0.0), None),
    "spacing": ((10, 9, 12), (5, 3, 4), 1.5, 3.0, (1.0, 1.0, 3.0)),
}


@pytest.mark.parametrize("source", ["numpy", "from-array", "computed"])
@pytest.mark.parametrize("case", CASES, ids=list(CASES))
@pytest.mark.parametrize("mode", ["reflect", "mirror", "nearest", "wrap", "constant"])
def test_equals_ndimage(mode, case, source):
    shape, chunks, sigma, rho, spacing = CASES[case]
    volume = rng_volume(shape, 40)
    kw = dict(spacing=spacing, mode=mode, cval=0.25)
    expected_values, expected_vectors = vn.structure_tensor_eigen(volume, sigma, rho, **kw)
    values, vectors = velmora_dask.structure_tensor_eigen(
        as_source(source, volume, chunks), sigma, rho, **kw
    )
    assert values.shape == (3,) + shape and vectors.shape == (3, 3) + shape
    got_values, got_vectors = dask.compute(values, vectors, scheduler="sync")
    assert_bits_equal(got_values, expected_values)
    assert_bits_equal(got_vectors, expected_vectors)


@pytest.mark.parametrize(
    "which, k", [("smallest", 2), ("largest", 0), (None, None)], ids=["smallest", "largest", "none"]
)
def test_one_eigenvector_or_none(which, k):
    volume = rng_volume((11, 12, 13), 41)
    expected_values, expected_vectors = vn.structure_tensor_eigen(
        volume, 1.0, 2.0, mode=("wrap", "nearest", "constant")
    )
    values, vector = velmora_dask.structure_tensor_eigen(
        da.from_array(volume, chunks=(4, 5, 6)),
        1.0,
        2.0,
        mode=("wrap", "nearest", "constant"),
        eigenvectors=which,
    )
    assert_bits_equal(values.compute(scheduler="sync"), expected_values)
    if which is None:
        assert vector is None
    else:
        assert vector.shape == (3, 11, 12, 13)
        assert_bits_equal(vector.compute(scheduler="sync"), expected_vectors[k])


def run(argv, capsys):
    status = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.parametrize(
    "options, vectors, spacing",
    [
        (["--vectors", "smallest", "--chunks", "5,6,7"], "smallest", None),
        (["--vectors", "--mode", "wrap"], "all", None),
        (["--vectors", "none", "--spacing", "2,1,1"], None, (2.0, 1.0, 1.0)),
        (["--vectors", "largest", "--spacing", "auto"], "largest", (3.0, 1.0, 0.5)),
    ],
    ids=["smallest-chunks", "bare-vectors-wrap", "none-spacing", "largest-spacing-auto"],
)
def test_command_line_equals_ndimage(tmp_path, capsys, options, vectors, spacing):
    volume = rng_volume((12, 13, 14), 42)
    # NIfTI: (i, j, k) zooms (0.5, 1, 3) are the volume's (x, y, z).
    image = nibabel.Nifti1Image(volume.T, np.diag([0.5, 1.0, 3.0, 1.0]))
    nibabel.save(image, tmp_path / "in.nii")
    status, out, err = run(
        [
            "structure-tensor",
            tmp_path / "in.nii",
            tmp_path / "out.zarr",
            "--sigma",
            "1",
            "--rho",
            "1.5,2,2",
        ]
        + options,
        capsys,
    )
    assert (status, err) == (0, "") and "structure-tensor 12x13x14" in out
    mode = "wrap" if "wrap" in options else "reflect"
    expected_values, expected_vectors = vn.structure_tensor_eigen(
        volume, 1.0, (1.5, 2.0, 2.0), spacing=spacing, mode=mode, eigenvectors=vectors
    )
    group = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    assert_bits_equal(group["values"][...], expected_values)
    if vectors is None:
        assert "vectors" not in group
    else:
        assert_bits_equal(group["vectors"][...], expected_vectors)


REFUSALS = {
    "no-rho": (["--sigma", "1"], "structure-tensor needs --rho"),
    "no-sigma": (["--rho", "1"], "structure-tensor needs --sigma"),
    "rho-negative": (["--sigma", "1", "--rho", "-1"], "--rho must be a number >= 0"),
    "vectors-word": (
        ["--sigma", "1", "--rho", "1", "--vectors", "min"],
        "argument --vectors: must be one of all, smallest, largest, none",
    ),
    "spacing-two": (["--sigma", "1", "--rho", "1", "--spacing", "1,2"], "--spacing must be"),
    "spacing-auto-npy": (
        ["--sigma", "1", "--rho", "1", "--spacing", "auto"],
        "records no voxel size",
    ),
    "element": (
        ["--sigma", "1", "--rho", "1", "--element", "box:3"],
        "--element is for average, variance, median, percentile, rank, minimum and maximum, "
        "not structure-tensor",
    ),
    "interior": (
        ["--sigma", "1", "--rho", "1", "--mode", "interior"],
        "--mode interior is for average and variance, not structure-tensor",
    ),
}


@pytest.mark.parametrize("options, message", REFUSALS.values(), ids=REFUSALS.keys())
def test_command_line_refusals(tmp_path, capsys, options, message):
    np.save(tmp_path / "in.npy", rng_volume((6, 7, 8), 43))
    status, _, err = run(
        ["structure-tensor", tmp_path / "in.npy", tmp_path / "out.zarr"] + options, capsys
    )
    assert status == 2 and message in err
    assert not (tmp_path / "out.zarr").exists()


@pytest.mark.parametrize(
    "argv, message",
    [
        (["hessian-eigen", "--sigma", "1", "--rho", "2"], "--rho is for structure-tensor"),
        (
            ["hessian-eigen", "--sigma", "1", "--vectors", "smallest"],
            "a word is for structure-tensor",
        ),
        (
            ["average", "--element", "box:3", "--spacing", "1"],
            "--spacing is for hessian-eigen, structure-tensor, vesselness, gaussian, "
            "gradient-magnitude and laplace, not average",
        ),
    ],
    ids=["hessian-rho", "hessian-vectors-word", "average-spacing"],
)
def test_tensor_options_are_refused_elsewhere(tmp_path, capsys, argv, message):
    np.save(tmp_path / "in.npy", rng_volume((6, 7, 8), 44))
    status, _, err = run(argv[:1] + [tmp_path / "in.npy", tmp_path / "out.zarr"] + argv[1:], capsys)
    assert status == 2 and message in err


def test_hessian_eigen_bare_vectors_before_input(tmp_path, capsys):
    # --vectors takes a word for structure-tensor; hessian-eigen's stays a
    # flag, even right before INPUT.
    np.save(tmp_path / "in.npy", rng_volume((6, 7, 8), 45))
    status, _, err = run(
        ["hessian-eigen", "--vectors", tmp_path / "in.npy", tmp_path / "out.zarr", "--sigma", "1"],
        capsys,
    )
    assert (status, err) == (0, "")
    assert zarr.open_group(str(tmp_path / "out.zarr"), mode="r")["vectors"].shape == (3, 3, 6, 7, 8)
