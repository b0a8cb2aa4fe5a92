"""The rank filter's compiled paths: every instruction set gives the
baseline's bits (selection networks, chains of extremes, separable
extremes of boxes, rows of every width against the vector widths), and the
entry point refuses what would let a kernel read out of bounds."""

import numpy as np
import pytest

from support import assert_bits_equal
from velmora_core import kernels

B = kernels.Border


def run(vol, fp, rank, isa, border=B.reflect, threads=3, anchor=None):
    fp = np.ascontiguousarray(fp, bool)
    k = int(fp.sum())
    ranks = np.full(k + 1, -1, np.int64)
    ranks[k] = rank % k
    out = np.empty_like(vol)
    anchor = [n // 2 for n in fp.shape] if anchor is None else anchor
    kernels.rank_filter(vol, fp, anchor, ranks, out, border, 0.5, threads, isa)
    return out


RNG = np.random.default_rng(0)
FOOTPRINTS = {
    "box5": np.ones((5, 5, 5), bool),
    "random": RNG.random((3, 4, 5)) < 0.5,
    "row": np.ones((1, 1, 7), bool),
}


@pytest.mark.parametrize("name", FOOTPRINTS)
@pytest.mark.parametrize("pick", ["low", "middle", "high"])
@pytest.mark.parametrize("nx", [5, 33, 70])
def test_paths_match_baseline(isa, name, pick, nx):
    fp = FOOTPRINTS[name]
    k = int(fp.sum())
    rank = {"low": 0, "middle": k // 3, "high": -1}[pick]
    vol = RNG.standard_normal((6, 7, nx)).astype(np.float32)
    vol[0, 0, :3] = [np.nan, -0.0, 0.0]
    for border in (B.mirror, B.constant):
        expected = run(vol, fp, rank, "baseline", border, threads=1)
        assert_bits_equal(run(vol, fp, rank, isa, border), expected)
        # The network's pick among sorted keys: the rank's sample.
        if name == "row" and border == B.constant:
            padded = np.pad(vol, ((0, 0), (0, 0), (3, 3)), constant_values=np.float32(0.5))
            windows = np.lib.stride_tricks.sliding_window_view(padded, 7, axis=2)
            ordered = np.sort(np.where(np.isnan(windows), np.inf, windows), axis=-1)
            finite = ~np.isnan(windows).any(axis=-1)
            got = expected[finite]
            assert np.array_equal(got, ordered[finite][:, rank])


def test_workers_reuse_rings_across_items():
    # Many items on few threads, each worker reusing its ring from item to item.
    vol = RNG.standard_normal((3, 40, 9)).astype(np.float32)
    fp = np.ones((3, 3, 3), bool)
    assert_bits_equal(run(vol, fp, 13, "auto", threads=8), run(vol, fp, 13, "auto", threads=1))


VOL = np.zeros((4, 4, 4), np.float32)
FP = np.ones((3, 3, 3), bool)
RANKS = np.full(28, -1, np.int64)
RANKS[27] = 13


@pytest.mark.parametrize(
    "change, text",
    [
        (dict(footprint=np.zeros((3, 3, 3), bool)), "footprint must have a cell"),
        (dict(anchor=[0, 3, 0]), "anchor must lie in the footprint"),
        (dict(ranks=RANKS[:27]), "ranks must hold one entry per count"),
        (dict(ranks=np.where(np.arange(28) == 27, 27, -1)), r"ranks\[27\] must lie in"),
        (dict(ranks=np.where(np.arange(28) == 27, -1, -1)), r"ranks\[27\] must lie in"),
        (dict(ranks=np.where(np.arange(28) == 3, 3, RANKS)), r"ranks\[3\] must lie in"),
        (dict(border=B.interior), "border must extend the volume"),
        (dict(output=np.zeros((4, 4, 5), np.float32)), "output of the volume's shape"),
        (dict(output=VOL), "output must share no memory"),
        (dict(mask=np.ones((4, 4, 3), bool)), "mask must have the volume's shape"),
    ],
)
def test_entry_point_refusals(change, text):
    args = dict(
        volume=VOL,
        footprint=FP,
        anchor=[1, 1, 1],
        ranks=RANKS,
        output=np.empty_like(VOL),
        border=B.reflect,
        cval=0.0,
        threads=1,
    )
    args.update(change)
    with pytest.raises(ValueError, match=text):
        kernels.rank_filter(**args)
