"""velmora-filter's rank operations: each against velmora_ndimage on the
volume in memory, bit for bit, through more than one chunk, with a mask
and --nan omit; their own options' refusals with status 2."""

import numpy as np
import pytest

pytest.importorskip("dask.array")
zarr = pytest.importorskip("zarr")

import velmora_ndimage as vn  # noqa: E402
from support import assert_bits_equal  # noqa: E402
from velmora_cli.command import main as cli  # noqa: E402

VOLUME = np.random.default_rng(0).standard_normal((12, 9, 11)).astype(np.float32)
MASK = np.random.default_rng(1).random(VOLUME.shape) < 0.7
BALL = vn.ball(1) != 0

CASES = [
    (["median", "--element", "box:3"], lambda: vn.median_filter(VOLUME, size=3)),
    (
        [
            "percentile",
            "--element",
            "ball:1",
            "--percentile",
            "-30",
            "--mode",
            "constant",
            "--cval",
            "2",
        ],
        lambda: vn.percentile_filter(VOLUME, -30, footprint=BALL, mode="constant", cval=2),
    ),
    (
        ["rank", "--element", "box:3,1,5", "--rank", "-2", "--mode", "wrap", "--mask", "mask.npy"],
        lambda: vn.rank_filter(VOLUME, -2, size=(3, 1, 5), mode="wrap", mask=MASK),
    ),
    (
        ["minimum", "--element", "box:5", "--nan", "omit", "--mode", "mirror"],
        lambda: vn.minimum_filter(VOLUME, size=5, mode="mirror", nan_policy="omit"),
    ),
    (
        ["maximum", "--element", "ball:1", "--mask", "mask.npy", "--mode", "constant"],
        lambda: vn.maximum_filter(VOLUME, footprint=BALL, mask=MASK, mode="constant"),
    ),
]


@pytest.mark.parametrize("argv, expected", CASES, ids=[c[0][0] for c in CASES])
def test_rank_operations_equal_ndimage(tmp_path, monkeypatch, capsys, argv, expected):
    monkeypatch.chdir(tmp_path)
    np.save("in.npy", VOLUME)
    np.save("mask.npy", MASK)
    status = cli.main([argv[0], "in.npy", "out.zarr", *argv[1:], "--chunks", "5,4,6"])
    out, err = capsys.readouterr()
    assert (status, err) == (0, "") and out.startswith(f"velmora-filter: {argv[0]} ")
    assert_bits_equal(zarr.open("out.zarr", mode="r")[...], expected())


@pytest.mark.parametrize(
    "argv, text",
    [
        (["percentile", "--element", "box:3"], "percentile needs --percentile"),
        (
            ["percentile", "--element", "box:3", "--percentile", "x"],
            "--percentile must be a number",
        ),
        (["percentile", "--element", "box:3", "--percentile", "101"], "percentile must lie in"),
        (["rank", "--element", "box:3", "--rank", "27"], "rank must lie in"),
        (["rank", "--element", "box:3", "--rank", "1.5"], "--rank must be an integer"),
        (["median", "--element", "box:3", "--mode", "interior"], "--mode interior is for"),
    ],
)
def test_refusals(tmp_path, monkeypatch, capsys, argv, text):
    monkeypatch.chdir(tmp_path)
    np.save("in.npy", VOLUME)
    assert cli.main([argv[0], "in.npy", "out.zarr", *argv[1:]]) == 2
    assert text in capsys.readouterr().err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.npy"]
