"""velmora_dask: lazy Dask results equal to velmora_ndimage (and the older
forms to velmora) on the whole volume, bit for bit, for every mode and any
chunking, read straight from NumPy, memory-mapped and Zarr sources or
gathered from the blocks of another graph; Zarr in and out; the threaded
scheduler and a process-based cluster; argument errors; velmora itself free
of Dask."""

import itertools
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
import velmora_ndimage as vn  # noqa: E402
from support import assert_bits_equal  # noqa: E402
from velmora_core import kernels, words  # noqa: E402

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
    "uneven-chunks": (
        rng_volume((12, 13, 14), 4),
        rng_volume((3, 5, 7), 5),
        ((5, 7), (2, 6, 5), (9, 5)),
        np.nan,
    ),
    "chunks-of-one": (rng_volume((9, 10, 11), 6), rng_volume((5, 5, 5), 7), 1, np.nan),
    "chunks-below-half-width": (
        rng_volume((14, 15, 16), 8),
        rng_volume((7, 5, 3), 9),
        (2, 1, 3),
        np.nan,
    ),
    "face-chunks-of-half-width": (
        rng_volume((10, 11, 12), 10),
        rng_volume((5, 5, 5), 11),
        ((2, 6, 2), (2, 7, 2), (2, 8, 2)),
        np.nan,
    ),
    "flat-element": (rng_volume((6, 7, 30), 12), rng_volume((1, 1, 9), 13), (2, 3, 4), np.nan),
    "volume-equals-element": (rng_volume((5, 5, 5), 14), rng_volume((5, 5, 5), 15), 2, np.nan),
    "thinner-than-element": (rng_volume((4, 20, 20), 16), rng_volume((5, 3, 3), 17), 3, np.nan),
    # Negative and signed-zero weights; their sum (0.5) is not 0, which the
    # Python layers refuse.
    "specials-signed-zero-weights": (
        with_specials(rng_volume((8, 9, 10), 18)),
        np.array([[[1, -2, 1]], [[0, -0.0, 0]], [[1, 0, -0.5]]], np.float32).reshape(3, 1, 3),
        (3, 4, 3),
        np.nan,
    ),
    "custom-fill": (rng_volume((8, 9, 10), 19), rng_volume((3, 3, 3), 20), (3, 3, 4), -7.25),
    "float64-input": (rng_volume((8, 9, 10), 21, np.float64), rng_volume((3, 3, 5), 22), 4, 0.0),
}


@pytest.mark.parametrize("name", FILTERS)
@pytest.mark.parametrize(
    "volume, element, chunks, fill", FILTER_CASES.values(), ids=FILTER_CASES.keys()
)
def test_filter_equals_eager_whole_volume(name, volume, element, chunks, fill):
    lazy = getattr(velmora_dask, name)(da.from_array(volume, chunks=chunks), element, fill=fill)
    assert lazy.shape == volume.shape and lazy.dtype == np.float32
    assert_bits_equal(lazy.compute(scheduler="sync"), eager_filter(name, volume, element, fill))


def test_default_mode_is_reflect_as_in_ndimage():
    volume, element = rng_volume((7, 8, 9), 30), rng_volume((3, 5, 3), 31)
    result = velmora_dask.average(da.from_array(volume, chunks=3), element)
    assert_bits_equal(result.compute(scheduler="sync"), vn.average(volume, element))


MODES = ("reflect", "mirror", "nearest", "wrap", "constant", "interior")


def as_source(kind, volume, chunks, tmp_path):
    """The volume as one of the inputs velmora_dask accepts: read straight
    from the source (a NumPy array, a memory map, a Dask array made from
    them) or a Dask graph of other tasks (gathered from its blocks)."""
    if kind == "numpy":
        return volume
    if kind == "memmap":
        np.save(tmp_path / "volume.npy", volume)
        return np.load(tmp_path / "volume.npy", mmap_mode="r")
    array = da.from_array(volume, chunks=chunks)
    return array if kind == "from-array" else array * np.float32(1)


SOURCES = ("numpy", "memmap", "from-array", "computed")

# (shape, element or sigma extents, chunks): chunks of one voxel and chunks
# thinner than the halo (merged when gathered from blocks), uneven chunks, a volume
# thinner than the element (or the Gaussian's radius) along z.
CHUNKINGS = {
    "one-chunk": ((6, 7, 8), -1),
    "chunks-of-one": ((5, 6, 7), 1),
    "uneven": ((9, 10, 11), ((4, 5), (1, 6, 3), (11,))),
    "thinner-than-halo": ((9, 10, 11), (2, 1, 3)),
    "volume-thinner-than-element": ((2, 9, 10), (1, 4, 3)),
}


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("shape, chunks", CHUNKINGS.values(), ids=CHUNKINGS.keys())
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name", FILTERS)
def test_filter_mode_equals_ndimage(name, mode, shape, chunks, source, tmp_path):
    volume = with_specials(rng_volume(shape, 32)) if name == "average" else rng_volume(shape, 33)
    element = rng_volume((5, 3, 7), 34)
    lazy = getattr(velmora_dask, name)(
        as_source(source, volume, chunks, tmp_path), element, mode=mode, cval=0.1
    )
    expected = getattr(vn, name)(volume, element, mode=mode, cval=0.1)
    assert lazy.shape == volume.shape and lazy.dtype == np.float32
    assert_bits_equal(lazy.compute(scheduler="sync"), expected)


def as_mask(kind, mask, chunks, tmp_path):
    """The mask as a NumPy bool array, 0/1 uint8 Zarr, a Dask array of its
    own chunking (not the volume's), or a computed Dask array."""
    if kind == "numpy":
        return mask
    if kind == "zarr":
        pytest.importorskip("zarr")
        da.to_zarr(da.from_array(mask.astype(np.uint8), chunks=4), str(tmp_path / "mask.zarr"))
        return da.from_zarr(str(tmp_path / "mask.zarr"))
    array = da.from_array(mask, chunks=3 if chunks == -1 else chunks)
    return array if kind == "from-array" else array | False


# (volume source, mask source): read straight from both, from the volume and
# the mask's blocks, from the blocks of both.
PAIRS = {
    "numpy-numpy": ("numpy", "numpy"),
    "numpy-computed": ("numpy", "computed"),
    "from-array-zarr": ("from-array", "zarr"),
    "computed-from-array": ("computed", "from-array"),
}
# Every chunking with one pair, every pair with the uneven chunking.
MASKED_CASES = [(c, "numpy-computed") for c in CHUNKINGS] + [
    ("uneven", p) for p in PAIRS if p != "numpy-computed"
]


@pytest.mark.parametrize("chunking, pair", MASKED_CASES, ids=[f"{c}-{p}" for c, p in MASKED_CASES])
@pytest.mark.parametrize("mode", ["reflect", "constant", "interior"])
def test_masked_filter_equals_ndimage(mode, chunking, pair, tmp_path):
    (shape, chunks), (source, mask_source) = CHUNKINGS[chunking], PAIRS[pair]
    rng = np.random.default_rng(35)
    volume = with_specials(rng_volume(shape, 36))
    mask = rng.random(shape) < 0.6
    element = rng_volume((5, 3, 7), 37)
    vol = as_source(source, volume, chunks, tmp_path)
    lazy_mask = as_mask(mask_source, mask, chunks, tmp_path)
    for name in FILTERS:
        for kwargs in ({"mask": lazy_mask}, {"mask": lazy_mask, "nan_policy": "omit"}):
            lazy = getattr(velmora_dask, name)(vol, element, mode=mode, cval=0.1, **kwargs)
            expected = getattr(vn, name)(
                volume, element, mode=mode, cval=0.1, **dict(kwargs, mask=mask)
            )
            assert lazy.shape == volume.shape and lazy.dtype == np.float32
            assert_bits_equal(lazy.compute(scheduler="sync"), expected)


@pytest.mark.parametrize("source", SOURCES)
def test_nan_omitted_without_a_mask_equals_ndimage(source, tmp_path):
    volume = with_specials(rng_volume((9, 10, 11), 38))
    element = rng_volume((3, 5, 3), 39)
    for mode in ("wrap", "constant"):
        lazy = velmora_dask.variance(
            as_source(source, volume, (4, 3, 5), tmp_path), element, nan_policy="omit", mode=mode
        )
        assert_bits_equal(
            lazy.compute(scheduler="sync"),
            vn.variance(volume, element, nan_policy="omit", mode=mode),
        )


@pytest.mark.parametrize(
    "name, call, computed",
    [
        pytest.param(
            "average",
            lambda v, m: velmora_dask.average(v, np.ones((3, 3, 3)), mask=m),
            False,
            id="average-read-directly",
        ),
        pytest.param(
            "median_filter",
            lambda v, m: velmora_dask.median_filter(v, size=3, mask=m),
            True,
            id="median-from-blocks",
        ),
    ],
)
def test_a_lazy_mask_of_other_values_is_refused_when_read(name, call, computed):
    volume = np.zeros((4, 4, 4), np.float32)
    mask = da.from_array(np.full((4, 4, 4), 2, np.uint8), chunks=2)
    # A mask computed by another graph is read from its blocks.
    lazy = call(volume, mask + 0 if computed else mask)
    with pytest.raises(ValueError, match=rf"{name}\(\): mask must hold only 0 and 1"):
        lazy.compute(scheduler="sync")


# sigma per case: one for all axes, one axis skipped (sigma 0), a radius
# (truncate * sigma) beyond the volume's extent.
SIGMAS = {"sigma-1": 1.0, "z-skipped": (0.0, 1.5, 0.7), "radius-beyond-volume": 3.0}


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("shape, chunks", CHUNKINGS.values(), ids=CHUNKINGS.keys())
@pytest.mark.parametrize("sigma", SIGMAS.values(), ids=SIGMAS.keys())
@pytest.mark.parametrize("mode", words.SCIPY_MODES)
def test_hessian_eigen_equals_ndimage(mode, sigma, shape, chunks, source, tmp_path):
    volume = rng_volume(shape, 35)
    values, vectors = velmora_dask.hessian_eigen(
        as_source(source, volume, chunks, tmp_path), sigma, mode=mode, cval=0.1
    )
    expected_values, expected_vectors = vn.hessian_eigen(volume, sigma, mode=mode, cval=0.1)
    assert values.shape == (3,) + shape and vectors.shape == (3, 3) + shape
    got_values, got_vectors = dask.compute(values, vectors, scheduler="sync")
    assert_bits_equal(got_values, expected_values)
    assert_bits_equal(got_vectors, expected_vectors)


def test_hessian_eigen_values_only_and_truncate():
    volume = rng_volume((8, 9, 10), 36)
    values, vectors = velmora_dask.hessian_eigen(
        da.from_array(volume, chunks=3), 1.2, truncate=2.5, eigenvectors=False
    )
    assert vectors is None
    expected, _ = vn.hessian_eigen(volume, 1.2, truncate=2.5, eigenvectors=False)
    assert_bits_equal(values.compute(scheduler="sync"), expected)


EIGEN_CHUNKS = {
    "aligned": ((3, 4, 5), (3, 4, 5)),
    "misaligned": (((2, 5), (8,), (4, 4, 1)), (3, 2, 6)),
    "chunks-of-one": (1, 2),
}


@pytest.mark.parametrize("eigenvectors", [True, False], ids=["vectors", "values-only"])
@pytest.mark.parametrize("chunks, other_chunks", EIGEN_CHUNKS.values(), ids=EIGEN_CHUNKS.keys())
def test_symmetric_eigen_equals_ndimage(chunks, other_chunks, eigenvectors):
    parts = hessian_components((7, 8, 9), 37)[:6]
    lazy = velmora_dask.symmetric_eigen(
        *[da.from_array(p, chunks=chunks if k == 0 else other_chunks) for k, p in enumerate(parts)],
        eigenvectors=eigenvectors,
    )
    expected = vn.symmetric_eigen(*parts, eigenvectors=eigenvectors)
    got = dask.compute(*(x for x in lazy if x is not None), scheduler="sync")
    assert (lazy[1] is None) == (not eigenvectors)
    for g, e in zip(got, expected):
        assert_bits_equal(g, e)


def test_threaded_scheduler_equals_ndimage():
    volume, element = rng_volume((20, 21, 22), 38), rng_volume((3, 3, 3), 39)
    array = da.from_array(volume, chunks=(7, 6, 9))
    average = velmora_dask.average(array, element, mode="wrap")
    variance = velmora_dask.variance(array * np.float32(1), element, mode="mirror")
    values, vectors = velmora_dask.hessian_eigen(array, 1.5, mode="nearest")
    got = dask.compute(average, variance, values, vectors, scheduler="threads", num_workers=4)
    expected_values, expected_vectors = vn.hessian_eigen(volume, 1.5, mode="nearest")
    for g, e in zip(
        got,
        (
            vn.average(volume, element, mode="wrap"),
            vn.variance(volume, element, mode="mirror"),
            expected_values,
            expected_vectors,
        ),
    ):
        assert_bits_equal(g, e)


@pytest.mark.parametrize("source", ["numpy", "memmap", "from-array", "zarr"])
def test_source_read_by_one_task_per_chunk(source, tmp_path):
    volume = rng_volume((12, 13, 14), 40)
    if source == "zarr":
        pytest.importorskip("zarr")
        da.to_zarr(da.from_array(volume, chunks=5), str(tmp_path / "v.zarr"))
        array = da.from_zarr(str(tmp_path / "v.zarr"))
    else:
        array = as_source(source, volume, 5, tmp_path)
    result = velmora_dask.average(array, vn.box(3))
    chunks = result.npartitions
    # The chunks' tasks and the source, held once.
    assert len(result.__dask_graph__()) == chunks + 1
    assert_bits_equal(result.compute(scheduler="sync"), vn.average(volume, vn.box(3)))


class StoredInChunks:
    """A volume stored in chunks of `grid`, as Zarr stores one: every read
    decodes whole chunks, and the chunks it decodes are counted."""

    def __init__(self, volume, grid):
        self.volume, self.chunks = volume, grid
        self.shape, self.dtype, self.ndim = volume.shape, volume.dtype, volume.ndim
        self.decoded = []

    def __getitem__(self, key):
        spans = [range(k.start // g, (k.stop - 1) // g + 1) for k, g in zip(key, self.chunks)]
        self.decoded += list(itertools.product(*spans))
        return self.volume[key].copy()


# (Dask chunks over stored chunks of 5, operation): windows spanning several
# stored chunks along every axis, each stored chunk decoded once.
DECODED_CASES = {
    "misaligned-variance-wrap": (
        (4, 7, 3),
        lambda a: velmora_dask.variance(a, vn.ball(1), mode="wrap"),
        lambda v: vn.variance(v, vn.ball(1), mode="wrap"),
    ),
    "aligned-hessian": (
        (5, 5, 5),
        lambda a: velmora_dask.hessian_eigen(a, 1.0, eigenvectors=False)[0],
        lambda v: vn.hessian_eigen(v, 1.0, eigenvectors=False)[0],
    ),
}


@pytest.mark.parametrize("chunks, lazy, eager", DECODED_CASES.values(), ids=DECODED_CASES.keys())
def test_chunked_source_decoded_once_on_the_threaded_scheduler(chunks, lazy, eager):
    volume = rng_volume((12, 13, 14), 41)
    stored = StoredInChunks(volume, (5, 5, 5))
    result = lazy(da.from_array(stored, chunks=chunks))
    assert_bits_equal(result.compute(scheduler="threads"), eager(volume))
    assert sorted(stored.decoded) == sorted(itertools.product(range(3), range(3), range(3)))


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


@pytest.mark.parametrize(
    "shape, chunks, other_chunks", HESSIAN_CASES.values(), ids=HESSIAN_CASES.keys()
)
def test_hessian_equals_eager_whole_volume(shape, chunks, other_chunks):
    components = hessian_components(shape, 40)
    lazy = velmora_dask.hessian(
        *[
            da.from_array(c, chunks=chunks if k == 0 else other_chunks)
            for k, c in enumerate(components)
        ]
    )
    assert len(lazy) == 12
    for got, expected in zip(dask.compute(*lazy, scheduler="sync"), eager_hessian(components)):
        assert_bits_equal(got, expected)


def test_hessian_decomposes_each_chunk_once(monkeypatch):
    calls = []
    eager = kernels.symmetric_eigen

    def counting(inputs, values, vectors, threads):
        calls.append((inputs[0].shape, threads))
        return eager(inputs, values, vectors, threads)

    monkeypatch.setattr(kernels, "symmetric_eigen", counting)
    components = [da.from_array(c, chunks=(4, 5, 6)) for c in hessian_components((8, 10, 12), 50)]
    dask.compute(*velmora_dask.hessian(*components), scheduler="sync")
    assert sorted(calls) == [((4, 5, 6), 1)] * 8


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
    with distributed.LocalCluster(
        n_workers=2,
        processes=True,
        threads_per_worker=1,
        dashboard_address=None,
        silence_logs=logging.ERROR,
    ) as cluster:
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
    da.to_zarr(
        da.from_array(np.stack(components), chunks=(1,) + chunks), str(tmp_path / "hessian-in.zarr")
    )

    stored = da.from_zarr(str(tmp_path / "volume.zarr"))
    hin = da.from_zarr(str(tmp_path / "hessian-in.zarr"))
    assert stored.dtype == np.float32 and stored.chunks == da.from_array(volume, chunks).chunks
    writes = [
        da.to_zarr(
            getattr(velmora_dask, name)(stored, element, mode=mode),
            str(tmp_path / name),
            compute=False,
        )
        for name, mode in zip(FILTERS, ("wrap", "constant"))
    ]
    writes.append(
        da.to_zarr(
            velmora_dask.average(stored * np.float32(1), element, fill=np.nan),
            str(tmp_path / "overlap-fill"),
            compute=False,
        )
    )
    writes.append(
        da.to_zarr(
            da.stack(velmora_dask.hessian(*[hin[k] for k in range(9)])),
            str(tmp_path / "hessian-out.zarr"),
            compute=False,
        )
    )
    values, vectors = velmora_dask.hessian_eigen(stored, 1.5, mode="mirror")
    writes += [
        da.to_zarr(values, str(tmp_path / "values"), compute=False),
        da.to_zarr(vectors, str(tmp_path / "vectors"), compute=False),
    ]
    largest = _LargestResult()
    with largest:
        dask.compute(*writes, scheduler=scheduler)

    def stored_result(name):
        return da.from_zarr(str(tmp_path / name)).compute(scheduler="sync")

    for name, mode in zip(FILTERS, ("wrap", "constant")):
        assert_bits_equal(stored_result(name), getattr(vn, name)(volume, element, mode=mode))
    assert_bits_equal(
        stored_result("overlap-fill"), eager_filter("average", volume, element, np.nan)
    )
    got = stored_result("hessian-out.zarr")
    for k, expected in enumerate(eager_hessian(components)):
        assert_bits_equal(got[k], expected)
    expected_values, expected_vectors = vn.hessian_eigen(volume, 1.5, mode="mirror")
    assert_bits_equal(stored_result("values"), expected_values)
    assert_bits_equal(stored_result("vectors"), expected_vectors)
    if scheduler == "sync":
        # Chunk-sized blocks only (the Hessian's a stack of twelve outputs for
        # one chunk), never a whole volume.
        assert 0 < largest.nbytes < 12 * volume.nbytes / 4


ERROR_CASES = {
    "volume-2d": (
        "average",
        (np.zeros((4, 4), np.float32), np.ones((1, 1, 1), np.float32)),
        ValueError,
        "average(): volume must be a 3-D array",
    ),
    "element-even": (
        "variance",
        (np.zeros((4, 4, 4), np.float32), np.ones((3, 2, 3), np.float32)),
        ValueError,
        "variance(): element must be a 3-D array with odd extents",
    ),
    "element-2d": (
        "average",
        (np.zeros((4, 4, 4), np.float32), np.ones((3, 3), np.float32)),
        ValueError,
        "average(): element must be a 3-D array with odd extents",
    ),
    "element-not-numeric": (
        "average",
        (np.zeros((4, 4, 4), np.float32), "weights"),
        TypeError,
        "average(): element must be an array of float32 weights",
    ),
    "hessian-shapes-differ": (
        "hessian",
        [np.zeros((2, 3, 4), np.float32)] * 4 + [np.zeros((2, 3, 5), np.float32)] * 5,
        ValueError,
        "hessian(): hyy must have the shape of hzz (2, 3, 4)",
    ),
    "hessian-2d": (
        "hessian",
        [np.zeros((3, 4), np.float32)] * 9,
        ValueError,
        "hessian(): hzz must be a 3-D array",
    ),
    "numpy-volume-2d": (
        "hessian_eigen",
        (np.zeros((4, 4), np.float32), 1.0),
        ValueError,
        "hessian_eigen(): volume must be a 3-D array",
    ),
    "mode-unknown": (
        "average",
        (np.zeros((4, 4, 4), np.float32), np.ones((3, 3, 3)), {"mode": "periodic"}),
        ValueError,
        "average(): mode must be one of",
    ),
    "fill-and-mode": (
        "variance",
        (np.zeros((4, 4, 4), np.float32), np.ones((3, 3, 3)), {"fill": 0.0, "mode": "reflect"}),
        TypeError,
        "variance(): fill is mode='interior' with cval=fill",
    ),
    "cval-not-number": (
        "average",
        (np.zeros((4, 4, 4), np.float32), np.ones((3, 3, 3)), {"mode": "constant", "cval": "x"}),
        TypeError,
        "average(): cval must be a real number",
    ),
    "hessian-eigen-interior": (
        "hessian_eigen",
        (np.zeros((4, 4, 4), np.float32), 1.0, {"mode": "interior"}),
        ValueError,
        "hessian_eigen(): mode must be one of",
    ),
    "sigma-negative": (
        "hessian_eigen",
        (np.zeros((4, 4, 4), np.float32), -1.0),
        ValueError,
        "hessian_eigen(): sigma must be >= 0",
    ),
    "mask-shape": (
        "average",
        (np.zeros((4, 4, 4), np.float32), np.ones((3, 3, 3)), {"mask": da.ones((4, 4, 5), bool)}),
        ValueError,
        ("average(): mask must have the volume's shape (4, 4, 4); got (4, 4, 5)"),
    ),
    "mask-numpy-values": (
        "variance",
        (np.zeros((4, 4, 4), np.float32), np.ones((3, 3, 3)), {"mask": np.full((4, 4, 4), 3)}),
        ValueError,
        "variance(): mask must hold only 0 and 1",
    ),
    "mask-strings": (
        "average",
        (
            np.zeros((4, 4, 4), np.float32),
            np.ones((3, 3, 3)),
            {"mask": da.from_array(np.full((4, 4, 4), "1"))},
        ),
        TypeError,
        "average(): mask must be an array of bool or of numbers",
    ),
    "nan-policy-unknown": (
        "average",
        (np.zeros((4, 4, 4), np.float32), np.ones((3, 3, 3)), {"nan_policy": "ignore"}),
        ValueError,
        "average(): nan_policy must be one of",
    ),
    "eigen-shapes-differ": (
        "symmetric_eigen",
        [np.zeros((2, 3, 4), np.float32)] * 5 + [np.zeros((2, 3, 5), np.float32)],
        ValueError,
        "symmetric_eigen(): xx must have the shape of zz",
    ),
    "hessian-spacing-zero": (
        "hessian_eigen",
        (np.zeros((4, 4, 4), np.float32), 1.0, {"spacing": 0}),
        ValueError,
        "hessian_eigen(): spacing must be > 0",
    ),
    "vessel-sigmas-empty": (
        "vesselness",
        (np.zeros((4, 4, 4), np.float32), []),
        ValueError,
        "vesselness(): sigmas must hold 1 to 255 scales",
    ),
    "vessel-method": (
        "vesselness",
        (np.zeros((4, 4, 4), np.float32), [1], {"method": "x"}),
        ValueError,
        "vesselness(): method must be one of",
    ),
    "vessel-spacing-count": (
        "vesselness",
        (np.zeros((4, 4, 4), np.float32), [1], {"spacing": (1, 1)}),
        ValueError,
        "vesselness(): spacing must be",
    ),
}


@pytest.mark.parametrize("name, args, error, message", ERROR_CASES.values(), ids=ERROR_CASES.keys())
def test_argument_errors_raised_at_call(name, args, error, message):
    # A dict closing the arguments holds the keyword arguments.
    kwargs = args[-1] if isinstance(args[-1], dict) else {}
    args = args[:-1] if kwargs else args
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        getattr(velmora_dask, name)(*args, **kwargs)


def test_velmora_import_needs_no_dask():
    code = (
        "import sys, velmora; "
        "print(sorted(n for n in dir(velmora) if not n.startswith('_'))); "
        "print(sorted({m.split('.')[0] for m in sys.modules}\n"
        "             & {'dask', 'distributed', 'zarr'}))"
    )
    lines = subprocess.run(
        [sys.executable, "-c", code], check=True, capture_output=True, text=True
    ).stdout.splitlines()
    assert lines == ["['average', 'hessian', 'variance']", "[]"]
