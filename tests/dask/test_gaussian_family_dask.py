"""velmora_dask's Gaussian family: bit for bit velmora_ndimage's result for
every chunking and source, and lazy until computed."""

import numpy as np
import pytest

da = pytest.importorskip("dask.array")

import velmora_dask  # noqa: E402
import velmora_ndimage as vn  # noqa: E402
from support import assert_bits_equal  # noqa: E402

MIXED = ("wrap", "constant", "mirror")


def as_source(kind, volume, chunks):
    """Read straight from a NumPy array or a Dask array made from one, or
    gathered from the blocks of a Dask graph of other tasks."""
    if kind == "numpy":
        return volume
    array = da.from_array(volume, chunks=chunks)
    return array if kind == "from-array" else array * np.float32(1)


# The chunkings cut every axis into pieces thinner than the radius, leave
# one whole, and give one chunk; the modes per axis mix "wrap" (whose windows
# continue past a face) with modes the passes extend themselves, and the
# gradient magnitude's and the Laplacian's terms then read windows of
# different extents along an axis.
@pytest.mark.parametrize(
    "name, extra",
    [
        ("gaussian_filter", {"order": (1, 0, 2), "mode": MIXED, "cval": 0.5}),
        ("gaussian_filter", {"radius": (1, 4, 2), "spacing": (1.5, 0.5, 2.0)}),
        ("gaussian_gradient_magnitude", {"mode": MIXED, "truncate": 3.0}),
        ("gaussian_laplace", {"mode": ("nearest", "wrap", "reflect"), "spacing": 1.25}),
    ],
)
@pytest.mark.parametrize("source", ["numpy", "from-array", "graph"])
def test_every_chunking_gives_the_in_memory_bits(name, extra, source):
    v = np.random.default_rng(3).standard_normal((14, 13, 12)).astype(np.float32)
    want = getattr(vn, name)(v, (1.3, 1.0, 1.6), **extra)
    for chunks in [(5, 4, 7), (3, 13, 2), (14, 13, 12)]:
        src = as_source(source, v, chunks)
        if source == "numpy":
            src = da.from_array(v, chunks=chunks)
        lazy = getattr(velmora_dask, name)(src, (1.3, 1.0, 1.6), **extra)
        assert lazy.dtype == np.float32 and lazy.shape == v.shape
        assert_bits_equal(lazy.compute(scheduler="threads"), want)


def test_refusals_are_raised_when_the_graph_is_built():
    v = da.zeros((6, 6, 6), np.float32, chunks=3)
    with pytest.raises(ValueError, match=r"gaussian_laplace\(\): radius must be an integer >= 0"):
        velmora_dask.gaussian_laplace(v, 1.0, radius=-2)
