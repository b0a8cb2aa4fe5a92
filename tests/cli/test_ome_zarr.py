"""OME-Zarr images in and out of velmora-filter: the metadata read strictly
(malformed or other layouts refused in one line), any level read bit for
bit as velmora_ndimage computes it, outputs that OME-Zarr readers open with
their scale, units and levels, the coarser levels, and --overwrite."""

import json
import os
import re

import numpy as np
import pytest

pytest.importorskip("dask.array")
zarr = pytest.importorskip("zarr")
if not hasattr(zarr, "create_array"):
    pytest.skip("needs zarr 3", allow_module_level=True)

import velmora_ndimage as vn  # noqa: E402
from support import assert_bits_equal  # noqa: E402
from support.command_line import entries, velmora_filter  # noqa: E402
from velmora_cli.command import main as cli  # noqa: E402
from velmora_cli.files import ome_zarr, voxel_size, writers  # noqa: E402
from velmora_cli.messages import Refusal  # noqa: E402
from velmora_cli.run import pyramid  # noqa: E402

VOLUME = (np.random.default_rng(7).random((12, 14, 16)) * 1000).astype(np.uint16)
UNITS = ["millimeter", "micrometer", "micrometer"]


def axes(units=UNITS, names="zyx"):
    return [{"name": n, "type": "space", "unit": u} for n, u in zip(names, units)]


def transforms(scale, translation=None):
    found = [{"type": "scale", "scale": scale}]
    if translation is not None:
        found.append({"type": "translation", "translation": translation})
    return found


def image(path, version, **changes):
    """An OME-Zarr image of VOLUME (level 0) and VOLUME[::2, ::2, ::2]
    (level 1), z in millimetres and y, x in micrometres; `changes` replace
    entries of its multiscale (or, as `attrs`, its NGFF attributes)."""
    root = zarr.open_group(path, mode="w", zarr_format=ome_zarr.VERSIONS[version])
    for name, data in (("0", VOLUME), ("1", VOLUME[::2, ::2, ::2])):
        root.create_array(name, shape=data.shape, chunks=(5, 6, 7), dtype=data.dtype)[...] = data
    multiscale = {
        "axes": axes(),
        "datasets": [
            {"path": "0", "coordinateTransformations": transforms([0.002, 0.5, 0.5], [1, 2, 3])},
            {"path": "1", "coordinateTransformations": transforms([0.004, 1.0, 1.0], [1, 2, 3])},
        ],
    }
    attrs = changes.pop("attrs", None)
    multiscale.update(changes)
    if attrs is None:
        attrs = {"multiscales": [multiscale]}
    if version == "0.4":
        multiscale["version"] = "0.4"
        root.attrs.update(attrs)
    else:
        root.attrs["ome"] = {"version": "0.5", **attrs}
    return str(path)


def run(argv):
    return cli.main([str(a) for a in argv])


def level0(multiscale):
    return multiscale["datasets"][0]["coordinateTransformations"]


MALFORMED = {
    "multiscales-object": (
        dict(attrs={"multiscales": {}}),
        r"multiscales is an object, not a list",
    ),
    "multiscales-string": (dict(attrs={"multiscales": "0"}), r"multiscales is the string \"0\""),
    "multiscales-empty": (
        dict(attrs={"multiscales": []}),
        r"multiscales is an empty list, not a list of images",
    ),
    "image-null": (dict(attrs={"multiscales": [None]}), r"multiscales holds null, not an image"),
    "scale-null": (
        dict(datasets=[{"path": "0", "coordinateTransformations": transforms(None)}]),
        r"level 0's scale is null, not a list of 3 numbers",
    ),
    "scale-booleans": (
        dict(datasets=[{"path": "0", "coordinateTransformations": transforms([True] * 3)}]),
        r"level 0's scale holds the boolean true, not a finite number",
    ),
    "scale-strings": (
        dict(
            datasets=[{"path": "0", "coordinateTransformations": transforms(["2", "0.5", "0.5"])}]
        ),
        r"level 0's scale holds the string \"2\", not a finite number",
    ),
    "scale-two-numbers": (
        dict(datasets=[{"path": "0", "coordinateTransformations": transforms([1, 1])}]),
        r"level 0's scale is \[1, 1\], not a list of 3 numbers",
    ),
    "scale-zero": (
        dict(datasets=[{"path": "0", "coordinateTransformations": transforms([0, 1, 1])}]),
        r"holds a value that is not > 0",
    ),
    "two-scales": (
        dict(
            datasets=[
                {"path": "0", "coordinateTransformations": transforms([1, 1, 1]) * 2},
            ]
        ),
        r"\['scale', 'scale'\]; NGFF allows one scale, then at most one translation",
    ),
    "translation-first": (
        dict(
            datasets=[
                {"path": "0", "coordinateTransformations": transforms([1, 1, 1], [0, 0, 0])[::-1]},
            ]
        ),
        r"\['translation', 'scale'\]",
    ),
    "no-datasets": (dict(datasets=[]), r"datasets are an empty list, not a list of levels"),
    "dataset-without-path": (
        dict(datasets=[{"coordinateTransformations": transforms([1, 1, 1])}]),
        r"level 0 is not an object with a path",
    ),
    "axes-strings": (dict(axes=["z", "y", "x"]), r"axes are not a list of objects"),
    "unit-not-a-length": (
        dict(axes=axes(["micrometer", "micrometer", "pixel"])),
        r"mix lengths with \"pixel\"",
    ),
    "unit-missing-on-one-axis": (
        dict(axes=axes(["micrometer", "micrometer", None])),
        r"mix lengths with none",
    ),
    "time-axis": (
        dict(axes=[{"name": "t", "type": "time"}] + axes()),
        r"the axes t \(time\) beside its space axes",
    ),
    "channel-axis": (
        dict(axes=[{"name": "c", "type": "channel"}] + axes()),
        r"the axes c \(channel\)",
    ),
    "two-d": (dict(axes=axes(names="yx")), r"has 2 space axes; only a 3-D image"),
    "plate": (dict(attrs={"plate": {}}), r"is a plate of OME-Zarr, not one image"),
    "well": (dict(attrs={"well": {}}), r"is a well of OME-Zarr"),
    "labels-group": (dict(attrs={"labels": ["cells"]}), r"is a labels group of OME-Zarr"),
    "version": (
        dict(attrs={"version": "0.3", "multiscales": [{"version": "0.3"}]}),
        r"is OME-Zarr 0.3",
    ),
}


@pytest.mark.parametrize("version", ["0.4", "0.5"])
@pytest.mark.parametrize("changes, message", MALFORMED.values(), ids=MALFORMED.keys())
def test_malformed_or_other_layouts_refused_in_one_line(
    tmp_path, capsys, version, changes, message
):
    path = image(tmp_path / "in.zarr", version, **changes)
    with pytest.raises(Refusal, match=message) as caught:
        voxel_size.voxel_size(path)
    assert path in str(caught.value) and "\n" not in str(caught.value)
    # The command line refuses it with status 2, whatever --spacing says.
    assert run(["average", path, tmp_path / "o.zarr", "--element", "box:3"]) == 2
    assert re.search(message, capsys.readouterr().err)


def levels_at(*paths):
    return [{"path": p, "coordinateTransformations": transforms([1, 1, 1])} for p in paths]


# id -> a dataset path that leaves the image, from the folder holding it
OUTSIDE = {
    "absolute": lambda folder: str(folder / "secret.zarr"),
    "up": lambda folder: "../secret.zarr",
    "up-through-a-level": lambda folder: "0/../../secret.zarr",
}


@pytest.mark.parametrize("path", OUTSIDE.values(), ids=OUTSIDE.keys())
def test_a_dataset_path_out_of_the_image_is_refused(tmp_path, path):
    zarr.create_array(tmp_path / "secret.zarr", shape=VOLUME.shape, dtype=VOLUME.dtype)[...] = 1
    level = path(tmp_path)
    source = image(tmp_path / "img.ome.zarr", "0.4", datasets=levels_at(level))
    done = velmora_filter(["gaussian", source, "out.npy", "--sigma", "1"], tmp_path)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == (
        f"velmora-filter: error: INPUT {os.path.realpath(source)}: level 0's path "
        f"{json.dumps(level)} is not a relative path to an array inside the image\n"
    )
    assert not (tmp_path / "out.npy").exists()


# id -> (the image's dataset paths, INPUT, OUTPUT)
IN_THE_IMAGE = {
    "a-level-beside-the-group-read": (("0", "1"), "img.ome.zarr", "img.ome.zarr/3"),
    "a-level-beside-the-level-read": (("0", "1"), "img.ome.zarr/1", "img.ome.zarr/3"),
    "an-image-in-the-image": (("0", "1"), "img.ome.zarr", "img.ome.zarr/mean.ome.zarr"),
    "a-level-of-a-dotted-path": (("./0", "1"), "img.ome.zarr/0", "img.ome.zarr/3"),
}


@pytest.mark.parametrize("paths, source, output", IN_THE_IMAGE.values(), ids=IN_THE_IMAGE.keys())
def test_no_output_inside_the_input_image(tmp_path, paths, source, output):
    group = image(tmp_path / "img.ome.zarr", "0.4", datasets=levels_at(*paths))
    before = entries(group)
    done = velmora_filter(["gaussian", source, output, "--sigma", "1"], tmp_path)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == (
        f"velmora-filter: error: OUTPUT {output}: must not lie inside INPUT's OME-Zarr image "
        f"{os.path.realpath(group)}\n"
    )
    assert entries(group) == before


def test_a_string_ome_entry_is_refused(tmp_path):
    root = zarr.open_group(tmp_path / "in.zarr", mode="w", zarr_format=3)
    root.attrs["ome"] = "nonsense"
    with pytest.raises(Refusal, match=r"its \"ome\" metadata is the string \"nonsense\""):
        voxel_size.voxel_size(str(tmp_path / "in.zarr"))


@pytest.mark.parametrize(
    "units, scale, expected, unit",
    [
        (UNITS, [0.002, 0.5, 0.5], (2.0, 0.5, 0.5), "micrometer"),
        (["millimeter"] * 3, [2, 0.5, 0.5], (2.0, 0.5, 0.5), "millimeter"),
        (
            ["meter", "nanometer", "nanometer"],
            [1e-6, 500, 500],
            (1000.0, 500.0, 500.0),
            "nanometer",
        ),
        (["inch", "millimeter", "millimeter"], [1, 1, 1], (25.4, 1.0, 1.0), "millimeter"),
        ([None] * 3, [2, 0.5, 0.5], (2.0, 0.5, 0.5), None),
    ],
    ids=["mm-and-um", "one-unit", "m-and-nm", "inch-and-mm", "no-units"],
)
def test_units_brought_to_the_finest(tmp_path, units, scale, expected, unit):
    datasets = [{"path": "0", "coordinateTransformations": transforms(scale)}]
    path = image(tmp_path / "in.zarr", "0.5", axes=axes(units), datasets=datasets)
    found = voxel_size.recorded(path)
    assert found.sizes == pytest.approx(expected, rel=1e-12) and found.unit == unit


def ngff_reader_nodes(path):
    reader = pytest.importorskip("ome_zarr.reader")
    io = pytest.importorskip("ome_zarr.io")
    return list(reader.Reader(io.parse_url(str(path)))())


def validated(path, version):
    """The image at `path`, validated by the NGFF models of its version."""
    models = pytest.importorskip(f"ome_zarr_models.v0{version[-1]}.image")
    return models.Image.from_zarr(zarr.open_group(path, mode="r"))


@pytest.mark.parametrize("version", ["0.4", "0.5"])
@pytest.mark.parametrize("level", [0, 1])
def test_a_level_read_and_written_as_an_image_with_its_pyramid(tmp_path, capsys, version, level):
    path = image(tmp_path / "in.zarr", version)
    out = tmp_path / "vessels.ome.zarr"
    argv = ["vesselness", path, out, "--sigmas", "1,2", "--spacing", "auto", "--scale"]
    argv += ["--direction", "--pyramid", "2", "--level", level]
    assert run(argv) == 0, capsys.readouterr().err
    data = VOLUME if level == 0 else VOLUME[::2, ::2, ::2]
    spacing = (2.0, 0.5, 0.5) if level == 0 else (4.0, 1.0, 1.0)
    response, index, towards = vn.vesselness(
        data, [1, 2], spacing=spacing, scale=True, direction=True
    )
    group = zarr.open_group(out, mode="r")
    assert_bits_equal(group["0"][...], response)
    # The label image's 0 is the background: the scales are 1 and 2, and
    # voxels without response are 0 (the sample has both, and first-scale wins).
    assert ((response > 0) & (index == 0)).any() and (response == 0).any()
    labels = np.where(response > 0, index.astype(np.int64) + 1, 0)
    np.testing.assert_array_equal(group["labels/scale/0"][...], labels)
    assert_bits_equal(group["direction/0"][...], towards)
    # Each coarser level halves y and x, which are finer than z, by the mean
    # (the most frequent value for the scale index).
    half = response[:, : data.shape[1] // 2 * 2, : data.shape[2] // 2 * 2]
    means = half.reshape(half.shape[0], half.shape[1] // 2, 2, half.shape[2] // 2, 2)
    np.testing.assert_allclose(
        group["1"][:, : means.shape[1], : means.shape[3]], means.mean(axis=(2, 4)), rtol=1e-6
    )
    assert group["labels/scale/1"].dtype == np.uint8
    meta = group.attrs.asdict()
    ngff = meta if version == "0.4" else meta["ome"]
    entry = ngff["multiscales"][0]
    assert [a.get("unit") for a in entry["axes"]] == ["micrometer"] * 3
    scales = [d["coordinateTransformations"][0]["scale"] for d in entry["datasets"]]
    z, y, x = spacing
    assert scales == [[z, y, x], [z, 2 * y, 2 * x], [z, 4 * y, 4 * x]]
    assert level0(entry)[1]["translation"] == [1000.0, 2.0, 3.0]
    mark = meta["velmora-filter"]
    assert mark["spacing"] == list(spacing) and mark["method"] == "frangi"
    assert mark["sigmas"] == [1.0, 2.0] and mark["unit"] == "micrometer"
    assert mark["level"] == level
    levels = [str(k) for k in range(3)]
    assert sorted(mark["nodes"]) == sorted(
        levels
        + ["labels", "labels/scale", "direction"]
        + [f"{image}/{k}" for image in ("labels/scale", "direction") for k in levels]
    )
    # What an NGFF reader finds: the response first, then its label image.
    nodes = ngff_reader_nodes(out)
    assert [len(n.data) for n in nodes][:1] == [3]
    assert nodes[0].metadata["name"] == "response"
    assert any(n.metadata.get("name") == "scale" for n in nodes)
    validated(out, version)
    validated(out / "direction", version)
    # The output is read back as an image, with its own voxel size.
    assert voxel_size.voxel_size(str(out / "0")) == spacing
    assert run(argv + ["--overwrite"]) == 0


def test_eigenvectors_are_nine_channels_of_an_image(tmp_path, capsys):
    path = image(tmp_path / "in.zarr", "0.5")
    out = tmp_path / "h.ome.zarr"
    argv = ["hessian-eigen", path, out, "--sigma", "1", "--vectors", "--spacing", "auto"]
    assert run(argv) == 0, capsys.readouterr().err
    found, vectors = vn.hessian_eigen(VOLUME, 1, spacing=(2.0, 0.5, 0.5))
    group = zarr.open_group(out, mode="r")
    assert_bits_equal(group["0"][...], found)
    assert_bits_equal(group["vectors/0"][...], vectors.reshape((9,) + VOLUME.shape))
    assert [a["name"] for a in group.attrs["ome"]["multiscales"][0]["axes"]] == list("czyx")
    validated(out, "0.5")
    validated(out / "vectors", "0.5")


def test_a_plain_input_gives_an_ngff_0_4_image_in_voxels(tmp_path, capsys):
    np.save(tmp_path / "v.npy", VOLUME.astype(np.float32))
    out = tmp_path / "mean.ome.zarr"
    assert run(["average", tmp_path / "v.npy", out, "--element", "box:3", "--chunks", "5"]) == 0
    assert_bits_equal(
        zarr.open_array(out / "0")[...], vn.average(VOLUME.astype(np.float32), vn.box(3))
    )
    entry = validated(out, "0.4").attributes.multiscales[0]
    assert entry.datasets[0].coordinateTransformations[0].scale == [1.0, 1.0, 1.0]
    assert all(a.unit is None for a in entry.axes)


LEVEL_REFUSALS = {
    "beyond": (["--level", "2"], True, r"--level 2: INPUT .* has the levels 0 \(0\), 1 \(1\)"),
    "for-an-array": (["--level", "1"], False, r"--level 1 is for an OME-Zarr image's group"),
    "negative": (["--level", "-1"], True, r"--level: must be an integer >= 0"),
    "pyramid-plain-zarr": (["--pyramid", "1"], True, r"give an OUTPUT named \*\.ome\.zarr"),
}


@pytest.mark.parametrize(
    "extra, group, message", LEVEL_REFUSALS.values(), ids=LEVEL_REFUSALS.keys()
)
def test_level_and_pyramid_refusals(tmp_path, capsys, extra, group, message):
    path = image(tmp_path / "in.zarr", "0.4")
    source = path if group else os.path.join(path, "0")
    out = tmp_path / ("o.zarr" if "--pyramid" in extra else "o.ome.zarr")
    assert run(["average", source, out, "--element", "box:3"] + extra) == 2
    assert re.search(message, capsys.readouterr().err)
    assert not out.exists()


def test_overwrite_refuses_an_image_holding_a_file_of_another(tmp_path, capsys):
    path = image(tmp_path / "in.zarr", "0.4")
    out = tmp_path / "o.ome.zarr"
    argv = ["average", path, out, "--element", "box:3", "--pyramid", "1"]
    assert run(argv) == 0
    (out / "labels").mkdir()
    (out / "labels" / "notes.txt").write_text("precious")
    assert run(argv + ["--overwrite"]) == 2
    assert "replaces only an OME-Zarr image that velmora-filter wrote" in capsys.readouterr().err
    assert (out / "labels" / "notes.txt").read_text() == "precious"


def add_array(path):
    def add(out):
        group = zarr.open_group(out, mode="r+")
        group.create_array(path, shape=(2, 2, 2), dtype="float32")[...] = 7

    return add


def add_label_image(out):
    group = zarr.open_group(
        out / "labels" / "values", mode="w", zarr_format=zarr.open(out).metadata.zarr_format
    )
    group.create_array("0", shape=(2, 2, 2), dtype="uint8")[...] = 1


def forget_the_nodes(out):
    """The mark as a run wrote it before the mark listed its nodes."""
    group = zarr.open_group(out, mode="r+")
    mark = dict(group.attrs["velmora-filter"])
    del mark["nodes"]
    group.attrs["velmora-filter"] = mark


# id -> (what is done to a velmora-filter image, what the refusal says)
NOT_OURS = {
    "an-array-beside-the-levels": (
        add_array("7"),
        r"holds the array 7, which is not among the nodes its mark lists",
    ),
    "a-label-image-of-the-user": (
        add_label_image,
        r"holds the group labels/values, which is not among the nodes its mark lists",
    ),
    "a-level-added-to-the-label-image": (
        add_array("labels/scale/2"),
        r"holds the array labels/scale/2, which is not among the nodes its mark lists",
    ),
    "a-mark-listing-no-nodes": (
        forget_the_nodes,
        r"holds the (array|group) [\w/]+, and its mark lists no nodes below it \(as an earlier "
        r"velmora-filter's does not\), so none is known to be its run's",
    ),
}


@pytest.mark.parametrize("version", ["0.4", "0.5"])
@pytest.mark.parametrize("change, message", NOT_OURS.values(), ids=NOT_OURS.keys())
def test_overwrite_replaces_only_the_nodes_the_mark_lists(tmp_path, version, change, message):
    source = image(tmp_path / "in.zarr", version)
    argv = ["vesselness", source, "a.ome.zarr", "--sigmas", "1", "--scale", "--pyramid", "1"]
    assert velmora_filter(argv, tmp_path).returncode == 0
    out = tmp_path / "a.ome.zarr"
    change(out)
    before = entries(out)
    done = velmora_filter(["gaussian", source, out, "--sigma", "1", "--overwrite"], tmp_path)
    assert done.returncode == 2 and done.stderr.count("\n") == 1
    assert re.search(
        rf"OUTPUT {out}: exists, and {message}; --overwrite replaces only", done.stderr
    )
    assert entries(out) == before


@pytest.mark.parametrize(
    "scale, shape, expected",
    [
        ((1.0, 1.0, 1.0), (8, 8, 8), [(1, 1, 1), (2, 2, 2), (4, 4, 4)]),
        ((4.0, 1.0, 1.0), (8, 64, 64), [(4, 1, 1), (4, 2, 2), (4, 4, 4), (8, 8, 8)]),
        ((3.0, 1.0, 1.0), (8, 64, 64), [(3, 1, 1), (3, 2, 2), (6, 4, 4)]),
        ((1.0, 1.0, 1.0), (1, 8, 8), [(1, 1, 1), (1, 2, 2)]),
    ],
    ids=["isotropic", "anisotropic-4", "anisotropic-3", "one-plane"],
)
def test_levels_halve_the_finest_axes(scale, shape, expected):
    found = pyramid.levels(scale, shape, (4, 4, 4), len(expected) - 1)
    assert [lv.scale for lv in found] == [tuple(map(float, e)) for e in expected]
    for finer, coarser in zip(found, found[1:]):
        assert coarser.shape == tuple(-(-n // f) for n, f in zip(finer.shape, coarser.factors))


def test_block_mean_and_mode_at_the_far_faces():
    block = np.arange(3 * 3 * 1, dtype=np.float32).reshape(3, 3, 1)
    means = pyramid.block_mean(block, (2, 2, 1))
    np.testing.assert_array_equal(
        means[..., 0], [[(0 + 1 + 3 + 4) / 4, (2 + 5) / 2], [(6 + 7) / 2, 8]]
    )
    block[0, 0, 0] = np.nan
    assert np.isnan(pyramid.block_mean(block, (2, 2, 1))[0, 0, 0])
    labels = np.array([[[1, 1], [2, 2]], [[0, 0], [3, 3]]], np.uint8)
    # Equally frequent values: the smallest wins; a lone voxel is its own mode.
    assert pyramid.block_mode(labels, (2, 2, 2)).tolist() == [[[0]]]
    assert pyramid.block_mode(labels[:1, :1, :1], (2, 2, 2)).tolist() == [[[1]]]


MEAN, MODE, STRONGEST = pyramid.METHOD_MEAN, pyramid.METHOD_MODE, pyramid.METHOD_STRONGEST


@pytest.mark.parametrize(
    "shape, dtype, factors, method, main",
    [
        ((32, 32, 32), np.float32, (2, 2, 2), MEAN, 0),
        ((32, 32, 32), np.uint16, (1, 2, 2), MEAN, 0),
        ((3, 16, 32, 32), np.float32, (2, 2, 2), MEAN, 0),
        ((32, 32, 32), np.float64, (1, 1, 1), MEAN, 0),
        ((32, 32, 32), np.uint8, (2, 2, 2), MODE, 0),
        ((32, 32, 32), np.uint8, (1, 2, 2), MODE, 0),
        ((3, 32, 32, 32), np.float32, (2, 2, 2), STRONGEST, 1),
        ((9, 16, 32, 32), np.float32, (1, 2, 2), STRONGEST, 3),
    ],
    ids=[
        "mean",
        "mean-uint16-yx",
        "mean-channels",
        "mean-unreduced",
        "mode",
        "mode-yx",
        "strongest-direction",
        "strongest-frames-yx",
    ],
)
def test_a_pyramid_task_holds_at_most_its_bytes(shape, dtype, factors, method, main):
    import tracemalloc

    rng = np.random.default_rng(3)
    block = rng.integers(0, 6, shape).astype(dtype)
    strength = rng.random(((main,) if main > 1 else ()) + shape[-3:], np.float32)
    tracemalloc.start()
    try:
        if method == STRONGEST:
            pyramid.block_strongest(strength, block, factors)
        else:
            (pyramid.block_mode if method == MODE else pyramid.block_mean)(block, factors)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # Beside the blocks and the decoded chunks they are read from.
    beside = 2 * block.nbytes + (2 * strength.nbytes if method == STRONGEST else 0)
    bound = pyramid.task_bytes(shape, block.itemsize, factors, method, max(main, 1)) - beside
    assert peak <= bound < 3 * peak


def test_pyramid_tasks_run_as_many_at_once_as_the_memory_limit_holds(tmp_path, monkeypatch):
    from velmora_cli.run import schedulers
    from velmora_core import resources

    monkeypatch.setattr(resources, "cpu_count", lambda: 8)
    limit = 1 << 19
    scheduler = schedulers.Scheduler("threads", limit)
    # The tasks share half the limit.
    for task, workers in [(1, 8), (limit // 2 // 3, 3), (limit // 2 // 3 + 1, 2), (limit, 1)]:
        assert scheduler.workers_for(task) == workers
    used = []
    real_run = schedulers.Scheduler.run

    def counted(self, task, progress, workers=None):
        used.append(workers)
        return real_run(self, task, progress, workers)

    monkeypatch.setattr(schedulers.Scheduler, "run", counted)
    path = image(tmp_path / "in.zarr", "0.5")
    out = tmp_path / "o.ome.zarr"
    argv = ["vesselness", path, out, "--sigmas", "1", "--spacing", "1,1,1", "--scale"]
    assert run(argv + ["--pyramid", "2", "--memory-limit", str(limit), "--chunks", "12,8,8"]) == 0
    # The main pass on every worker; each coarser level by its tasks' bytes.
    levels = pyramid.levels((1, 1, 1), VOLUME.shape, (12, 8, 8), 2)
    expected = []
    for lv in levels[1:]:
        read = tuple(c * f for c, f in zip(lv.chunks, lv.factors))
        most = max(
            pyramid.task_bytes(read, n, lv.factors, MODE if n == 1 else MEAN) for n in (4, 1)
        )
        expected.append(min(8, max(1, limit // 2 // most)))
    assert used == [None] + expected and expected[0] < 8


def strongest_reference(strength, vectors, factors):
    """Each block's vectors at its voxel of largest strength (the first of
    equal ones in z, y, x order, NaN weakest), block by block."""
    fz, fy, fx = factors
    nz, ny, nx = strength.shape
    out = np.empty(vectors.shape[:1] + (-(-nz // fz), -(-ny // fy), -(-nx // fx)), vectors.dtype)
    for z, y, x in np.ndindex(*out.shape[1:]):
        block = strength[z * fz : (z + 1) * fz, y * fy : (y + 1) * fy, x * fx : (x + 1) * fx]
        block = np.where(np.isnan(block), -1, block)
        dz, dy, dx = np.unravel_index(np.argmax(block), block.shape)
        out[:, z, y, x] = vectors[:, z * fz + dz, y * fy + dy, x * fx + dx]
    return out


def tilted_tube(shape=(12, 20, 22)):
    """A bright tube across the volume, off the axes, with some noise and a
    NaN in a corner (which the results spread over the voxels near it)."""
    z, y, x = np.indices(shape, dtype=np.float32)
    axis = np.array([1.0, 0.6, 0.3]) / np.linalg.norm([1.0, 0.6, 0.3])
    points = np.stack([z - 6, y - 10, x - 11])
    along = np.tensordot(axis, points, axes=1)
    across = np.sum(points**2, axis=0) - along**2
    noise = np.random.default_rng(5).random(shape, np.float32) * 0.05
    volume = (np.exp(-across / (2 * 2.0**2)) + noise).astype(np.float32)
    volume[0, 0, 0] = np.nan
    return volume


# id -> (arguments, the group of vectors, vectors per voxel).
VECTOR_IMAGES = {
    "vesselness-direction": (["vesselness", "--sigmas", "1.5,2", "--direction"], "direction", 1),
    "hessian-eigen-all": (["hessian-eigen", "--sigma", "1.5", "--vectors"], "vectors", 3),
    "structure-tensor-smallest": (
        ["structure-tensor", "--sigma", "1", "--rho", "2", "--vectors", "smallest"],
        "vectors",
        1,
    ),
}


@pytest.mark.parametrize("arguments, group, count", VECTOR_IMAGES.values(), ids=VECTOR_IMAGES)
def test_coarser_levels_of_vectors_take_the_strongest_voxels_vectors(
    tmp_path, arguments, group, count
):
    np.save(tmp_path / "in.npy", tilted_tube())
    out = tmp_path / "o.ome.zarr"
    operation, options = arguments[0], arguments[1:]
    argv = [operation, tmp_path / "in.npy", out, *options, "--pyramid", "2", "--chunks", "6,8,8"]
    assert run(argv) == 0
    root = zarr.open_group(out, mode="r")
    entry = root[group].attrs.asdict()
    entry = entry.get("multiscales", entry.get("ome", {}).get("multiscales"))[0]
    assert entry["type"] == pyramid.METHOD_STRONGEST
    for k in (1, 2):
        # The main image's level before: the response, or the eigenvalues'
        # largest magnitude.
        main = np.asarray(root[str(k - 1)][...])
        strength = np.abs(main) if main.ndim == 3 else np.abs(main).max(axis=0)
        assert np.isnan(strength).any()
        finer, found = root[f"{group}/{k - 1}"][...], root[f"{group}/{k}"][...]
        expected = strongest_reference(strength, finer, (2, 2, 2))
        np.testing.assert_array_equal(found, expected)
        # Unit vectors (each of a frame of three), as at level 0, wherever
        # the block has a strength (vesselness: 0 where no voxel responds).
        norms = np.linalg.norm(found.reshape((count, 3) + found.shape[1:]), axis=1)
        strong = strongest_reference(strength, strength[None], (2, 2, 2))[0] > 0
        assert strong.mean() > 0.1
        np.testing.assert_allclose(norms[:, strong], 1, atol=1e-5)
    # The tube's axis survives: the direction along the tube at its voxels.
    if group == "direction":
        axis = np.array([1.0, 0.6, 0.3]) / np.linalg.norm([1.0, 0.6, 0.3])
        coarse, response = root["direction/1"][...], root["1"][...]
        inside = response > np.nanquantile(response, 0.95)
        assert np.median(np.abs(np.tensordot(axis, coarse, axes=1))[inside]) > 0.95


def test_irregular_chunks_are_made_regular_before_storing():
    import dask.array as da

    array = da.zeros((10,), chunks=((3, 4, 3),))
    assert writers.regular(array).chunks == ((4, 4, 2),)
    even = da.zeros((10,), chunks=4)
    assert writers.regular(even) is even


def test_ngff_attributes_written_match_what_is_read(tmp_path):
    entry = ome_zarr.multiscales(
        "r", "micrometer", False, [(2.0, 0.5, 0.5), (2.0, 1.0, 1.0)], (1.0, 2.0, 3.0), "mean"
    )
    root = zarr.open_group(tmp_path / "o.zarr", mode="w", zarr_format=3)
    for k, shape in enumerate([(4, 4, 4), (4, 2, 2)]):
        root.create_array(str(k), shape=shape, dtype="f4")
    root.attrs.update(ome_zarr.image_attributes("0.5", entry, False))
    found = ome_zarr.read_image(str(tmp_path / "o.zarr"))
    assert found.unit == "micrometer" and found.version == "0.5"
    assert [lv.scale for lv in found.levels] == [(2.0, 0.5, 0.5), (2.0, 1.0, 1.0)]
    assert found.levels[1].translation == (1.0, 2.25, 3.25)
    json.dumps(root.attrs.asdict())


def test_napari_ome_zarr_opens_an_output_with_its_scale_and_levels(tmp_path):
    plugin = pytest.importorskip("napari_ome_zarr")
    path = image(tmp_path / "in.zarr", "0.4")
    out = str(tmp_path / "v.ome.zarr")
    argv = ["vesselness", path, out, "--sigmas", "1", "--spacing", "auto", "--scale"]
    assert run(argv + ["--pyramid", "1"]) == 0
    layers = plugin.napari_get_reader(out)(out)
    kinds = {kind: (data, options) for data, options, kind in layers}
    data, options = kinds["image"]
    assert [d.shape for d in data] == [VOLUME.shape, (12, 7, 8)]
    assert list(options["scale"]) == [2.0, 0.5, 0.5]
    assert "labels" in kinds
