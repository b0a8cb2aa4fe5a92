"""velmora_dask.vesselness and hessian_eigen with spacing: the bits of
velmora_ndimage for any chunking and source, the volume-wide constants as a
lazy first stage; the command line's vesselness subcommand."""

import threading

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")

import velmora_dask  # noqa: E402
import velmora_ndimage as vn  # noqa: E402
from support import assert_bits_equal  # noqa: E402


def rng_volume(shape, seed):
    return (np.random.default_rng(seed).random(shape) * 100).astype(np.float32)


def as_source(kind, volume, chunks):
    if kind == "numpy":
        return volume
    array = da.from_array(volume, chunks=chunks)
    return array if kind == "from-array" else array * np.float32(1)


def assert_same(results, expected):
    for a, b in zip(results, expected):
        if b is None:
            assert a is None
        elif b.dtype == np.float32:
            assert_bits_equal(a, b)
        else:
            assert a.dtype == b.dtype and np.array_equal(a, b)


# chunks thinner than the halo, uneven chunks, one chunk
CASES = {
    "frangi-chunks-5": ("frangi", 5, "from-array", "reflect", None),
    "frangi-gamma-uneven": ("frangi", (4, 22, 9), "computed", "nearest", 2.0),
    "sato-wrap": ("sato", 7, "from-array", "wrap", None),
    "meijering-one-chunk": ("meijering", -1, "numpy", "mirror", None),
    "jerman-spacing": ("jerman", (6, 8, 23), "computed", "reflect", None),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_vesselness_equals_ndimage(case):
    method, chunks, kind, mode, gamma = CASES[case]
    volume = rng_volume((19, 22, 23), 4)
    spacing = (1.3, 1.0, 0.8) if method == "jerman" else None
    args = dict(method=method, mode=mode, gamma=gamma, spacing=spacing, scale=True, direction=True)
    expected = vn.vesselness(volume, [2.0, 0.9], **args)
    results = dask.compute(
        *velmora_dask.vesselness(as_source(kind, volume, chunks), [2.0, 0.9], **args)
    )
    assert_same(results, expected)


def test_vesselness_is_lazy_and_optional_outputs():
    volume = rng_volume((12, 13, 14), 5)
    calls = []

    def counted(block):
        calls.append(1)
        return block

    source = da.from_array(volume, chunks=6).map_blocks(
        counted, dtype=np.float32, meta=np.empty((0, 0, 0), np.float32)
    )
    response = velmora_dask.vesselness(source, [1.0, 1.5], method="jerman")
    assert calls == [] and isinstance(response, da.Array)
    assert_bits_equal(response.compute(), vn.vesselness(volume, [1.0, 1.5], method="jerman"))
    _, index, towards = velmora_dask.vesselness(volume, [1.0], scale=True)
    assert towards is None and index.dtype == np.uint8


def test_the_outputs_come_from_one_set_of_tasks_each_in_its_dtype():
    volume = rng_volume((12, 13, 14), 5)
    calls = []

    def counted(block):
        calls.append(1)
        return block

    lazy = da.from_array(volume, chunks=6)
    source = lazy.map_blocks(counted, dtype=np.float32, meta=np.empty((0, 0, 0), np.float32))
    outputs = velmora_dask.vesselness(source, [1.0, 1.5], scale=True, direction=True)
    assert [o.dtype for o in outputs] == [np.float32, np.uint8, np.float32]
    computed = dask.compute(*outputs, scheduler="synchronous")
    # Each block read once by the first stage's copy and once by the result.
    assert len(calls) == 2 * lazy.npartitions
    expected = vn.vesselness(volume, [1.0, 1.5], scale=True, direction=True)
    assert_same(computed, expected)


def test_hessian_eigen_spacing_equals_ndimage():
    volume = rng_volume((13, 14, 15), 6)
    values, vectors = velmora_dask.hessian_eigen(
        da.from_array(volume, chunks=5), 1.5, spacing=(2.0, 1.0, 0.5)
    )
    expected = vn.hessian_eigen(volume, 1.5, spacing=(2.0, 1.0, 0.5))
    assert_same(dask.compute(values, vectors), expected)


# The command line -------------------------------------------------------------


def test_cli_vesselness_zarr_group_and_nifti(tmp_path):
    nibabel = pytest.importorskip("nibabel")
    zarr = pytest.importorskip("zarr")
    from velmora_cli.command import main as cli

    volume = rng_volume((18, 20, 22), 8)
    affine = np.diag([0.5, 0.5, 2.0, 1.0])
    image = nibabel.Nifti1Image(volume.T.copy(), affine)
    image.header.set_zooms((0.5, 0.5, 2.0))
    source = str(tmp_path / "in.nii.gz")
    nibabel.save(image, source)
    spacing = (2.0, 0.5, 0.5)  # the zooms reversed to z, y, x

    out = str(tmp_path / "out.zarr")
    assert (
        cli.main(
            [
                "vesselness",
                source,
                out,
                "--sigmas",
                "2,1",
                "--spacing",
                "auto",
                "--scale",
                "--direction",
                "--chunks",
                "7",
                "--dark",
            ]
        )
        == 0
    )
    group = zarr.open_group(out, mode="r")
    expected = vn.vesselness(
        volume, [2, 1], spacing=spacing, bright=False, scale=True, direction=True
    )
    assert_same([group[k][:] for k in ("response", "scale", "direction")], expected)

    nifti = str(tmp_path / "out.nii.gz")
    assert (
        cli.main(
            [
                "vesselness",
                source,
                nifti,
                "--sigmas",
                "1,2",
                "--method",
                "sato",
                "--spacing",
                "2,0.5,0.5",
                "--scale",
            ]
        )
        == 0
    )
    response, scale, _ = vn.vesselness(volume, [1, 2], method="sato", spacing=spacing, scale=True)
    written, beside = nibabel.load(nifti), nibabel.load(str(tmp_path / "out.scale.nii.gz"))
    assert np.array_equal(written.affine, affine) and np.array_equal(beside.affine, affine)
    assert_bits_equal(np.asarray(written.dataobj).T, response)
    assert beside.get_data_dtype() == np.uint8
    assert np.array_equal(np.asarray(beside.dataobj).T, scale)
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "in.nii.gz",
        "out.nii.gz",
        "out.scale.nii.gz",
        "out.zarr",
    ]
    # The second file is an output too: refused without --overwrite.
    assert (
        cli.main(["vesselness", source, str(tmp_path / "new.nii.gz"), "--sigmas", "1", "--scale"])
        == 0
    )
    (tmp_path / "new.nii.gz").unlink()
    assert (
        cli.main(["vesselness", source, str(tmp_path / "new.nii.gz"), "--sigmas", "1", "--scale"])
        == 2
    )


@pytest.mark.parametrize(
    "argv, text",
    [
        (["vesselness", "IN", "OUT.zarr"], "vesselness needs --sigmas"),
        (["vesselness", "IN", "OUT.zarr", "--sigmas", "1,-2"], "--sigmas must be"),
        (["vesselness", "IN", "OUT.nii", "--sigmas", "1", "--direction"], "give a Zarr OUTPUT"),
        (["vesselness", "IN", "OUT.tif", "--sigmas", "1", "--scale"], "give a Zarr OUTPUT"),
        (
            ["vesselness", "IN", "OUT.zarr", "--sigmas", "1", "--spacing", "auto"],
            "records no voxel size",
        ),
        (
            ["average", "IN", "OUT.zarr", "--element", "ball:1", "--spacing", "1,1,1"],
            "--spacing is for hessian-eigen, structure-tensor, vesselness, gaussian, "
            "gradient-magnitude and laplace, not average",
        ),
        (
            ["hessian-eigen", "IN", "OUT.zarr", "--sigma", "1", "--scale"],
            "--scale is for vesselness",
        ),
    ],
    ids=[
        "no-sigmas",
        "negative-sigma",
        "direction-nifti",
        "scale-tiff",
        "auto-npy",
        "spacing-average",
        "scale-hessian",
    ],
)
def test_cli_refusals(argv, text, tmp_path, capsys):
    from velmora_cli.command import main as cli

    source = str(tmp_path / "in.npy")
    np.save(source, rng_volume((6, 6, 6), 9))
    argv = [source if a == "IN" else str(tmp_path / a) if a.startswith("OUT") else a for a in argv]
    assert cli.main(argv) == 2
    assert text in capsys.readouterr().err


def test_cli_hessian_eigen_spacing(tmp_path):
    zarr = pytest.importorskip("zarr")
    from velmora_cli.command import main as cli

    volume = rng_volume((12, 13, 14), 10)
    source, out = str(tmp_path / "in.npy"), str(tmp_path / "he.zarr")
    np.save(source, volume)
    assert (
        cli.main(
            ["hessian-eigen", source, out, "--sigma", "2", "--spacing", "2,1,0.5", "--chunks", "5"]
        )
        == 0
    )
    expected, _ = vn.hessian_eigen(volume, 2.0, spacing=(2.0, 1.0, 0.5), eigenvectors=False)
    assert_bits_equal(zarr.open_group(out, mode="r")["values"][:], expected)


# Streamed along z (the command line's local runs) -----------------------------


class CountedReads:
    """A source that counts the times each plane is read."""

    def __init__(self, volume):
        self.volume, self.shape, self.dtype = volume, volume.shape, volume.dtype
        self.reads = np.zeros(volume.shape[0], int)

    def __getitem__(self, key):
        self.reads[key] += 1
        return self.volume[key]


# blocks thinner than the halo, uneven last block, one block; the first pass
# (frangi without gamma, jerman), its eigenvalues kept by each block or not,
# and none (gamma given)
STREAMS = {
    "frangi-blocks-3": ("frangi", None, 3, "reflect", False),
    "frangi-blocks-3-kept": ("frangi", None, 3, "reflect", True),
    "jerman-blocks-7-wrap": ("jerman", None, 7, "wrap", False),
    "jerman-blocks-7-wrap-kept": ("jerman", None, 7, "wrap", True),
    "meijering-one-block-kept": ("meijering", None, 40, "mirror", True),
    "frangi-gamma-one-block": ("frangi", 3.0, 40, "nearest", False),
    "sato-blocks-11-constant": ("sato", None, 11, "constant", False),
}


@pytest.mark.parametrize("case", STREAMS, ids=list(STREAMS))
def test_streamed_equals_ndimage_reading_each_plane_once_a_pass(case):
    from velmora_cli.run import streamed
    from velmora_cli.run.stopping import Stop
    from velmora_core import measures

    method, gamma, block, mode, keep = STREAMS[case]
    volume = (rng_volume((31, 17, 15), 10) * 50).astype(np.uint16)
    source = CountedReads(volume)
    given = measures.arguments(
        "test", [2.0, 1.0], method, True, 0.5, 0.5, gamma, 0.5, None, mode, 0.5, 4.0
    )
    run = streamed.Vesselness(
        source,
        given,
        scale=True,
        direction=True,
        block=block,
        engine=64 << 10,
        threads=3,
        keep=keep,
    )
    outputs = [run.response, run.index, run.towards]
    results = [np.full(o.shape, 7, o.dtype) for o in outputs]
    steps = []
    run.write(list(zip(outputs, results)), lambda: steps.append(1), Stop())
    expected = vn.vesselness(
        volume,
        [2.0, 1.0],
        method=method,
        gamma=gamma,
        mode=mode,
        cval=0.5,
        scale=True,
        direction=True,
    )
    assert_same(results, expected)
    assert len(steps) == run.steps
    passes = 2 if measures.first_pass(given.measure) and not keep else 1
    if mode != "wrap":
        # (wrap reads the planes beyond a face from the other one)
        assert (source.reads == passes).all()


class Stopping:
    """A source or target that asks `stop` for a stop on its first use:
    a read is inside a block's compute, a write outside it."""

    def __init__(self, array, stop):
        self.array, self.stop, self.shape, self.dtype = array, stop, array.shape, array.dtype

    def __getitem__(self, key):
        self.stop.request()
        return self.array[key]

    def __setitem__(self, key, value):
        self.stop.request()
        # A KeyboardInterrupt posted to this thread would be raised here.
        self.array[key] = value


@pytest.mark.parametrize("asked", ["reading", "writing"])
def test_streamed_stop_ends_a_compute_at_once_and_a_write_once_it_is_whole(asked):
    from velmora_cli.run import streamed
    from velmora_cli.run.stopping import Stop
    from velmora_core import measures

    volume, stop = rng_volume((12, 9, 10), 3), Stop()
    given = measures.arguments(
        "test", [1.0], "sato", True, 0.5, 0.5, None, 0.5, None, "reflect", 0.0, 4.0
    )
    source = Stopping(volume, stop) if asked == "reading" else volume
    run = streamed.Vesselness(
        source, given, scale=False, direction=False, block=4, engine=64 << 10, threads=2
    )
    written = np.full(volume.shape, np.nan, np.float32)
    target = Stopping(written, stop) if asked == "writing" else written
    raised = []

    def body():
        try:
            run.write([(run.response, target)], lambda: None, stop)
        except BaseException as exc:
            raised.append(exc)

    # On a thread of its own, as the command line runs it.
    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    assert [type(e) for e in raised] == [KeyboardInterrupt]
    whole = 4 if asked == "writing" else 0
    assert_bits_equal(written[:whole], vn.vesselness(volume, [1.0], method="sato")[:whole])
    assert np.isnan(written[whole:]).all()


@pytest.mark.parametrize(
    "method, gamma, direction, memory, kept",
    [
        ("frangi", None, False, 4 * 2 * 12 * 1000, 2 * 12 * 1000),
        ("frangi", None, False, 4 * 2 * 12 * 1000 - 1, 0),
        ("jerman", None, True, 4 * 2 * 24 * 1000, 2 * 24 * 1000),
        ("frangi", 3.0, False, 1 << 40, 0),  # no first pass
        ("sato", None, True, 1 << 40, 0),
    ],
)
def test_streamed_keeps_within_a_quarter_of_the_limit(method, gamma, direction, memory, kept):
    from velmora_cli.run import streamed
    from velmora_core import measures

    given = measures.arguments(
        "test", [2.0, 1.0], method, True, 0.5, 0.5, gamma, 0.5, None, "reflect", 0.0, 4.0
    )
    assert streamed.keeps((10, 10, 10), given, direction, memory) == kept


def test_held_planes_views_and_reads():
    from velmora_core.engine import HeldPlanes

    volume = np.arange(10 * 2 * 3, dtype=np.uint16).reshape(10, 2, 3)
    source = CountedReads(volume)
    held = HeldPlanes(source, 5)
    held.hold(2, 6)
    held.hold(4, 9)  # carries planes 4 and 5 over
    assert source.reads.tolist() == [0, 0, 1, 1, 1, 1, 1, 1, 1, 0]
    view = held[5:8]
    assert view.dtype == np.float32 and view.base is not None
    assert_bits_equal(view, volume[5:8].astype(np.float32))
    assert_bits_equal(held[[9, 4, 0]], volume[[9, 4, 0]].astype(np.float32))
    held.hold(1, 3)  # backwards: read again
    assert_bits_equal(held[1:3], volume[1:3].astype(np.float32))
    with pytest.raises(ValueError, match="6 planes asked for, 5 held"):
        held.hold(0, 6)


def test_cli_vesselness_streams_in_blocks(tmp_path, capsys):
    zarr = pytest.importorskip("zarr")
    from velmora_cli.command import main as cli

    volume = (rng_volume((40, 24, 26), 11) * 30).astype(np.uint16)
    source = str(tmp_path / "in.zarr")
    zarr.open_array(source, mode="w", shape=volume.shape, chunks=(8, 8, 8), dtype=volume.dtype)[
        :
    ] = volume
    out = str(tmp_path / "out.zarr")
    assert (
        cli.main(
            ["vesselness", source, out, "--sigmas", "1,2", "--scale", "--memory-limit", "300KiB"]
        )
        == 0
    )
    group = zarr.open_group(out, mode="r")
    assert group["response"].chunks[0] < 40  # several blocks
    expected = vn.vesselness(volume, [1, 2], scale=True)
    assert_same([group["response"][:], group["scale"][:]], expected[:2])
    # A limit that holds the first pass's eigenvalues (2 scales, 12 bytes a
    # voxel each) four times over: kept, the same bits.
    kept = str(tmp_path / "kept.zarr")
    argv = ["vesselness", source, kept, "--sigmas", "1,2", "--scale", "--memory-limit", "4MiB"]
    assert cli.main(argv) == 0
    group = zarr.open_group(kept, mode="r")
    assert_same([group["response"][:], group["scale"][:]], expected[:2])
    assert (
        cli.main(
            [
                "vesselness",
                source,
                str(tmp_path / "no.zarr"),
                "--sigmas",
                "1,2",
                "--memory-limit",
                "20KiB",
            ]
        )
        == 2
    )
    assert "hold no block of planes 24x26" in capsys.readouterr().err


def core_gamma(volume, sigmas, spacing=None, mode="reflect"):
    """Frangi's gamma over the whole volume by the core's first pass."""
    from velmora_core import measures
    from velmora_core.jobs import vesselness as vessels

    given = measures.arguments(
        "vesselness", sigmas, "frangi", True, 0.5, 0.5, None, 0.5, spacing, mode, 0.0, 4.0
    )
    scales = vessels.ordered(given.sigmas, given.spacing)
    found = vessels.maxima(volume, scales, given.modes, 0.0, 4.0, given.spacing, given.measure, 1)
    return measures.constants(given.measure, found).gamma


def test_vesselness_with_gamma_returns_the_gamma_it_uses():
    volume = rng_volume((13, 15, 17), 5)
    source = da.from_array(volume, chunks=(5, 6, 7))
    response, gamma = velmora_dask.vesselness(source, [1.0, 2.0], with_gamma=True)
    assert gamma.shape == () and gamma.dtype == np.float64
    found, value = dask.compute(response, gamma)
    assert value == core_gamma(volume, [1.0, 2.0]) and value != 1.0
    assert_bits_equal(found, vn.vesselness(volume, [1.0, 2.0], gamma=float(value)))
    four = velmora_dask.vesselness(source, [1.0], gamma=2.5, scale=True, with_gamma=True)
    assert len(four) == 4 and float(four[3].compute()) == 2.5
    with pytest.raises(ValueError, match="with_gamma is for method 'frangi'.*'sato'"):
        velmora_dask.vesselness(source, [1.0], method="sato", with_gamma=True)


@pytest.mark.parametrize(
    "output, options",
    [
        ("streamed.zarr", []),
        ("kept.zarr", ["--memory-limit", "4MiB"]),
        ("blocks.zarr", ["--memory-limit", "300KiB"]),
        ("chunked.ome.zarr", ["--chunks", "7"]),
        ("streamed.tif", []),
        ("chunked.tif", ["--chunks", "7"]),
        ("sato.zarr", ["--method", "sato"]),
    ],
)
def test_cli_vesselness_marks_the_gamma_it_used(tmp_path, output, options):
    zarr = pytest.importorskip("zarr")
    from velmora_cli.command import main as cli

    volume = rng_volume((16, 18, 20), 12)
    source = str(tmp_path / "in.npy")
    np.save(source, volume)
    out = str(tmp_path / output)
    assert cli.main(["vesselness", source, out, "--sigmas", "1,2"] + options) == 0
    if output.endswith(".tif"):
        tifffile = pytest.importorskip("tifffile")
        with tifffile.TiffFile(out) as tif:
            mark = tif.shaped_metadata[0]["velmora-filter"]
            response = tif.asarray()
    else:
        group = zarr.open_group(out, mode="r")
        mark = group.attrs["velmora-filter"]
        response = group["0" if "ome" in output else "response"][:]
    if "sato" in output:
        assert "gamma" not in mark
        return
    assert type(mark["gamma"]) is float and mark["gamma"] == core_gamma(volume, [1, 2])
    assert_bits_equal(response, vn.vesselness(volume, [1, 2], gamma=mark["gamma"]))
