"""velmora_dask's rank filters: velmora_ndimage's bits on the whole volume
for any chunking (chunks thinner than the footprint's reach included), read
from NumPy and Zarr or gathered from another graph's blocks, with masks and
nan_policy; the core's refusals before any graph is built."""

import tracemalloc

import numpy as np
import pytest

da = pytest.importorskip("dask.array")

import velmora_dask  # noqa: E402
import velmora_ndimage as vn  # noqa: E402
from support import assert_bits_equal  # noqa: E402

RNG = np.random.default_rng(0)
VOL = RNG.standard_normal((9, 11, 14)).astype(np.float32)
VOL[2, 3, 4] = np.nan
MASK = RNG.random(VOL.shape) < 0.6
FOOTPRINT = RNG.random((4, 3, 2)) < 0.6
CHUNKS = [(9, 11, 14), (4, 5, 6), (1, 2, 3)]

CASES = [
    ("median_filter", (), dict(size=3)),
    (
        "percentile_filter",
        (-25,),
        dict(footprint=FOOTPRINT, origin=(1, 0, -1), mode="constant", cval=0.5),
    ),
    ("rank_filter", (2,), dict(size=(2, 3, 4), mode="wrap", mask=MASK)),
    ("minimum_filter", (), dict(size=5, mode="mirror", nan_policy="omit")),
    (
        "maximum_filter",
        (),
        dict(footprint=FOOTPRINT, mode="constant", mask=MASK, nan_policy="omit"),
    ),
]


# Footprints that reach past the whole of an axis (x is 14 long, z 9): the
# chunks read that axis whole, which the kernel extends by the mode.
LONG_CASES = [
    pytest.param("median_filter", (), dict(size=(1, 2, 31)), id="median-reflect"),
    pytest.param(
        "rank_filter", (-3,), dict(size=(20, 1, 3), mode="wrap", origin=(4, 0, 0)), id="rank-wrap"
    ),
    pytest.param(
        "percentile_filter", (30,), dict(size=(3, 1, 29), mode="mirror"), id="percentile-mirror"
    ),
    pytest.param(
        "minimum_filter",
        (),
        dict(size=(1, 1, 40), mode="nearest", nan_policy="omit"),
        id="minimum-nearest-omit",
    ),
    pytest.param(
        "maximum_filter",
        (),
        dict(size=(11, 3, 1), mode="constant", cval=9.0, mask=MASK),
        id="maximum-constant-masked",
    ),
    pytest.param(
        "median_filter",
        (),
        dict(size=(1, 1, 15), mode="constant", cval=-1.0, origin=(0, 0, 7)),
        id="median-constant-origin",
    ),
    # NaN left out makes a mask: the cells past the faces are out too.
    pytest.param(
        "median_filter",
        (),
        dict(size=3, mode="constant", cval=5.0, nan_policy="omit"),
        id="median-constant-omit",
    ),
    pytest.param(
        "rank_filter",
        (1,),
        dict(size=(2, 3, 16), mode="constant", cval=-5.0, nan_policy="omit"),
        id="rank-constant-omit-long",
    ),
]


@pytest.mark.parametrize("name, args, kwargs", CASES + LONG_CASES)
def test_any_chunking_gives_ndimage_bits(name, args, kwargs):
    expected = getattr(vn, name)(VOL, *args, **kwargs)
    function = getattr(velmora_dask, name)
    sources = [VOL] + [da.from_array(VOL, chunks=c) for c in CHUNKS]
    sources.append(da.from_array(VOL, chunks=(4, 5, 6)) + 0)  # another graph's blocks
    for source in sources:
        lazy_kwargs = dict(kwargs)
        if "mask" in kwargs and isinstance(source, da.Array):
            lazy_kwargs["mask"] = da.from_array(MASK, chunks=(3, 7, 5))
        result = function(source, *args, **lazy_kwargs)
        assert isinstance(result, da.Array)
        assert_bits_equal(result.compute(scheduler="threads"), expected)


@pytest.mark.parametrize(
    "name, kwargs",
    [
        pytest.param("maximum_filter", dict(), id="maximum"),
        pytest.param("median_filter", dict(mode="wrap", mask=MASK), id="median-wrap-masked"),
    ],
)
def test_a_footprint_far_longer_than_the_volume_reads_only_the_volume(name, kwargs):
    # A window of the footprint's whole reach would hold 9 x 11 x 100_013
    # float32 samples (40 MB); the volume is 5.5 kB and the footprint 100 kB.
    size = (1, 1, 100_001)
    expected = getattr(vn, name)(VOL, size=size, **kwargs)
    tracemalloc.start()
    try:
        result = getattr(velmora_dask, name)(VOL, size=size, **kwargs).compute(
            scheduler="synchronous"
        )
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert_bits_equal(result, expected)
    assert peak < 8 << 20


def test_zarr_source(tmp_path):
    zarr = pytest.importorskip("zarr")
    stored = zarr.open(
        str(tmp_path / "v.zarr"), mode="w", shape=VOL.shape, chunks=(3, 4, 5), dtype="f4"
    )
    stored[...] = VOL
    assert_bits_equal(
        velmora_dask.median_filter(stored, size=3, mask=MASK).compute(),
        vn.median_filter(VOL, size=3, mask=MASK),
    )


def test_refusals_are_the_cores():
    with pytest.raises(ValueError, match=r"percentile_filter\(\): percentile must lie"):
        velmora_dask.percentile_filter(VOL, 120, size=3)
    with pytest.raises(ValueError, match=r"median_filter\(\): footprint must have a cell"):
        velmora_dask.median_filter(VOL, footprint=np.zeros((2, 2, 2)))
