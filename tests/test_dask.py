"""velmora_dask: lazy Dask results equal to the eager velmora call on the whole
volume, bit for bit, for any chunking; Zarr in and out; a process-based
cluster; argument errors; velmora itself free of Dask."""

import logging
import subprocess
import sys

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")

from dask.callbacks import Callback  # noqa: E402

import velmora  # noqa: E402
import velmora_dask  # noqa: E402
from conftest import assert_bits_equal  # noqa: E402

FILTERS = ("average", "variance")


def rng_volume(shape, seed, dtype=np.float32):
    return (np.random.default_rng(seed).standard_normal(shape) * 10).astype(dtype)


def eager_filter(name, volume, element, fill):
    out = np.full(volume.shape, fill, np.float32)
    getattr(velmora, name)(volume, out, element)
    return out


def eager_hessian(components):
    outs = [np.empty(components[0].shape, np.float32) for _ in range(12)]
    velmora.hessian(*components, *outs)
    return outs


def with_specials(volume):
    flat = volume.reshape(-1)
    flat[[3, flat.size // 2, flat.size // 3, -5]] = [np.nan, np.inf, -np.inf, -0.0]
    return volume


# (volume, element, chunks, fill). Chunks below the element's half-width must
# be merged before the overlap; chunks of exactly the half-width at a face
# hold only border voxels; a voxel of the interior next to a chunk edge needs
# its window from the neighbouring chunk.
FILTER_CASES = {
    "one-chunk": (rng_volume((9, 10, 11), 0), rng_volume((3, 3, 3), 1), -1, np.nan),
    "regular-chunks": (rng_volume((12, 13, 14), 2), rng_volume((3, 5, 7), 3), (4, 4, 7), np.nan),
    "uneven-chunks": (rng_volume((12, 13, 14), 4), rng_volume((3, 5, 7), 5),
                      ((5, 7), (2, 6, 5), (9, 5)), np.nan),
    "chunks-of-one": (rng_volume((9, 10, 11), 6), rng_volume((5, 5, 5), 7), 1, np.nan),
    "chunks-below-half-width": (rng_volume((14, 15, 16), 8), rng_volume((7, 5, 3), 9),
                                (2, 1, 3), np.nan),
    "face-chunks-of-half-width": (rng_volume((10, 11, 12), 10), rng_volume((5, 5, 5), 11),
                                  ((2, 6, 2), (2, 7, 2), (2, 8, 2)), np.nan),
    "flat-element": (rng_volume((6, 7, 30), 12), rng_volume((1, 1, 9), 13), (2, 3, 4), np.nan),
    "volume-equals-element": (rng_volume((5, 5, 5), 14), rng_volume((5, 5, 5), 15), 2, np.nan),
    "thinner-than-element": (rng_volume((4, 20, 20), 16), rng_volume((5, 3, 3), 17), 3, np.nan),
    "specials-zero-sum-weights": (with_specials(rng_volume((8, 9, 10), 18)),
                                  np.array([[[1, -2, 1]], [[0, -0.0, 0]], [[1, 0, -1]]],
                                           np.float32).reshape(3, 1, 3), (3, 4, 3), np.nan),
    "custom-fill": (rng_volume((8, 9, 10), 19), rng_volume((3, 3, 3), 20), (3, 3, 4), -7.25),
    "float64-input": (rng_volume((8, 9, 10), 21, np.float64), rng_volume((3, 3, 5), 22), 4, 0.0),
}


@pytest.mark.parametrize("name", FILTERS)
@pytest.mark.parametrize("volume, element, chunks, fill", FILTER_CASES.values(),
                         ids=FILTER_CASES.keys())
def test_filter_equals_eager_whole_volume(name, volume, element, chunks, fill):
    lazy = getattr(velmora_dask, name)(da.from_array(volume, chunks=chunks), element, fill=fill)
    assert lazy.shape == volume.shape and lazy.dtype == np.float32
    assert_bits_equal(lazy.compute(scheduler="sync"), eager_filter(name, volume, element, fill))


def test_default_fill_is_nan_in_border_only():
    volume, element = rng_volume((7, 8, 9), 30), np.ones((3, 5, 3), np.float32)
    result = velmora_dask.average(da.from_array(volume, chunks=3), element).compute(
        scheduler="sync")
    interior = np.zeros(volume.shape, bool)
    interior[1:-1, 2:-2, 1:-1] = True
    assert np.isnan(result[~interior]).all() and not np.isnan(result[interior]).any()


def hessian_components(shape, seed):
    components = [rng_volume(shape, seed + k) for k in range(9)]
    components[0].reshape(-1)[[0, 7]] = [np.nan, np.inf]
    components[4][0, 0, 1:3] = 0.0  # with zeros elsewhere on that row: degenerate matrices
    return components


# Chunks for hzz and for the other eight: all nine are brought to hzz's.
HESSIAN_CASES = {
    "one-chunk": ((7, 8, 9), -1, -1),
    "aligned": ((7, 8, 9), (3, 4, 5), (3, 4, 5)),
    "misaligned": ((7, 8, 9), ((2, 5), (8,), (4, 4, 1)), (3, 2, 6)),
    "chunks-of-one": ((3, 4, 5), 1, 2),
}


@pytest.mark.parametrize("shape, chunks, other_chunks", HESSIAN_CASES.values(),
                         ids=HESSIAN_CASES.keys())
def test_hessian_equals_eager_whole_volume(shape, chunks, other_chunks):
    components = hessian_components(shape, 40)
    lazy = velmora_dask.hessian(*[da.from_array(c, chunks=chunks if k == 0 else other_chunks)
                                  for k, c in enumerate(components)])
    assert len(lazy) == 12
    for got, expected in zip(dask.compute(*lazy, scheduler="sync"), eager_hessian(components)):
        assert_bits_equal(got, expected)


def test_hessian_decomposes_each_chunk_once(monkeypatch):
    calls = []
    eager = velmora.hessian

    def counting(*args):
        calls.append(args[0].shape)
        return eager(*args)

    monkeypatch.setattr(velmora, "hessian", counting)
    components = [da.from_array(c, chunks=(4, 5, 6)) for c in hessian_components((8, 10, 12), 50)]
    dask.compute(*velmora_dask.hessian(*components), scheduler="sync")
    assert sorted(calls) == [(4, 5, 6)] * 8


class _LargestResult(Callback):
    """Records the largest array any task of a synchronous run produced."""

    def __init__(self):
        super().__init__()
        self.nbytes = 0

    def _posttask(self, key, result, dsk, state, worker_id):
        self.nbytes = max(self.nbytes, getattr(result, "nbytes", 0))


@pytest.fixture(scope="module")
def cluster_client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  dashboard_address=None, silence_logs=logging.ERROR) as cluster:
        with distributed.Client(cluster) as client:
            yield client


@pytest.fixture(params=["sync", "local-cluster"])
def scheduler(request):
    return "sync" if request.param == "sync" else request.getfixturevalue("cluster_client")


def test_zarr_to_zarr_equals_eager(tmp_path, scheduler):
    pytest.importorskip("zarr")
    shape, chunks = (16, 18, 20), (8, 9, 10)
    volume = rng_volume(shape, 60)
    components = hessian_components(shape, 61)
    element = rng_volume((3, 5, 3), 62)
    da.to_zarr(da.from_array(volume, chunks=chunks), str(tmp_path / "volume.zarr"))
    da.to_zarr(da.from_array(np.stack(components), chunks=(1,) + chunks),
               str(tmp_path / "hessian-in.zarr"))

    stored = da.from_zarr(str(tmp_path / "volume.zarr"))
    hin = da.from_zarr(str(tmp_path / "hessian-in.zarr"))
    assert stored.dtype == np.float32 and stored.chunks == da.from_array(volume, chunks).chunks
    writes = [da.to_zarr(getattr(velmora_dask, name)(stored, element), str(tmp_path / name),
                         compute=False) for name in FILTERS]
    writes.append(da.to_zarr(da.stack(velmora_dask.hessian(*[hin[k] for k in range(9)])),
                             str(tmp_path / "hessian-out.zarr"), compute=False))
    largest = _LargestResult()
    with largest:
        dask.compute(*writes, scheduler=scheduler)

    for name in FILTERS:
        assert_bits_equal(da.from_zarr(str(tmp_path / name)).compute(scheduler="sync"),
                          eager_filter(name, volume, element, np.nan))
    got = da.from_zarr(str(tmp_path / "hessian-out.zarr")).compute(scheduler="sync")
    for k, expected in enumerate(eager_hessian(components)):
        assert_bits_equal(got[k], expected)
    if scheduler == "sync":
        # Chunk-sized blocks only (the Hessian's a stack of twelve outputs for
        # one chunk), never a whole volume.
        assert 0 < largest.nbytes < 12 * volume.nbytes / 4


ERROR_CASES = {
    "volume-2d": ("average", (np.zeros((4, 4), np.float32), np.ones((1, 1, 1), np.float32)),
                  ValueError, "average(): volume must be a 3-D array"),
    "element-even": ("variance", (np.zeros((4, 4, 4), np.float32), np.ones((3, 2, 3), np.float32)),
                     ValueError, "variance(): element must be a 3-D array with odd extents"),
    "element-2d": ("average", (np.zeros((4, 4, 4), np.float32), np.ones((3, 3), np.float32)),
                   ValueError, "average(): element must be a 3-D array with odd extents"),
    "element-not-numeric": ("average", (np.zeros((4, 4, 4), np.float32), "weights"),
                            TypeError, "average(): element must be an array of float32 weights"),
    "hessian-shapes-differ": ("hessian", [np.zeros((2, 3, 4), np.float32)] * 4
                              + [np.zeros((2, 3, 5), np.float32)] * 5,
                              ValueError, "hessian(): hyy must have the shape of hzz (2, 3, 4)"),
    "hessian-2d": ("hessian", [np.zeros((3, 4), np.float32)] * 9,
                   ValueError, "hessian(): hzz must be a 3-D array"),
}


@pytest.mark.parametrize("name, args, error, message", ERROR_CASES.values(),
                         ids=ERROR_CASES.keys())
def test_argument_errors_raised_at_call(name, args, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        getattr(velmora_dask, name)(*args)


def test_velmora_import_needs_no_dask():
    code = ("import sys, velmora; "
            "print(sorted(n for n in dir(velmora) if not n.startswith('_'))); "
            "print(sorted({m.split('.')[0] for m in sys.modules}\n"
            "             & {'dask', 'distributed', 'zarr'}))")
    lines = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                           text=True).stdout.splitlines()
    assert lines == ["['average', 'hessian', 'variance']", "[]"]
