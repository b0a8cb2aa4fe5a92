"""velmora-filter gaussian, gradient-magnitude and laplace: velmora_ndimage's
bits through every output format and chunking, under a memory limit; the
refusals of their options."""

import numpy as np
import pytest

zarr = pytest.importorskip("zarr")
pytest.importorskip("dask.array")
tifffile = pytest.importorskip("tifffile")

import velmora_ndimage as vn  # noqa: E402
from support import assert_bits_equal  # noqa: E402
from velmora_cli.command import main as cli  # noqa: E402


def run(argv, capsys):
    status = cli.main([str(a) for a in argv])
    _, err = capsys.readouterr()
    return status, err


def read(path):
    if path.suffix == ".npy":
        return np.load(path)
    if path.suffix == ".zarr":
        return zarr.open_array(str(path), mode="r")[...]
    return tifffile.imread(path)


@pytest.mark.parametrize(
    "operation, options, call",
    [
        (
            "gaussian",
            ["--sigma", "1.5,1,2", "--order", "0,1,2"],
            lambda v: vn.gaussian_filter(v, (1.5, 1, 2), (0, 1, 2)),
        ),
        (
            "gradient-magnitude",
            ["--sigma", "1.2", "--mode", "wrap", "--truncate", "3"],
            lambda v: vn.gaussian_gradient_magnitude(v, 1.2, mode="wrap", truncate=3),
        ),
        (
            "laplace",
            ["--sigma", "2", "--spacing", "1,0.5,2", "--mode", "constant", "--cval", "1"],
            lambda v: vn.gaussian_laplace(v, 2, mode="constant", cval=1, spacing=(1, 0.5, 2)),
        ),
    ],
)
def test_command_line_equals_ndimage(tmp_path, capsys, operation, options, call):
    v = np.random.default_rng(5).standard_normal((18, 15, 13)).astype(np.float32)
    np.save(tmp_path / "in.npy", v)
    want = call(v)
    for output, chunks in [("out.zarr", "7,6,5"), ("out.tif", "18,15,13"), ("out.npy", "4")]:
        argv = [operation, tmp_path / "in.npy", tmp_path / output, "--chunks", chunks]
        status, err = run(argv + options + ["--memory-limit", "1GiB"], capsys)
        assert status == 0, err
        assert_bits_equal(read(tmp_path / output), want)


@pytest.mark.parametrize(
    "options, message",
    [
        (["gaussian", "--sigma", "1", "--order", "-1"], "--order must be an integer >= 0"),
        (["gaussian", "--sigma", "1", "--order", "1,2"], "--order must be an integer or 3"),
        (["laplace", "--sigma", "1", "--order", "1"], "--order is for gaussian, not laplace"),
        (["gradient-magnitude"], "gradient-magnitude needs --sigma"),
        (["average", "--element", "ball:1", "--order", "1"], "--order is for gaussian"),
    ],
)
def test_command_line_refusals(tmp_path, capsys, options, message):
    np.save(tmp_path / "in.npy", np.zeros((6, 7, 8), np.float32))
    status, err = run([options[0], tmp_path / "in.npy", tmp_path / "out.npy"] + options[1:], capsys)
    assert status == 2 and message in err
    assert not (tmp_path / "out.npy").exists()
