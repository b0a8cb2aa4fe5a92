"""The voxel size that --spacing auto reads from each input format, and the
refusals where a file records none."""

import os

import numpy as np
import pytest

pytest.importorskip("dask.array")
zarr = pytest.importorskip("zarr")
tifffile = pytest.importorskip("tifffile")
nibabel = pytest.importorskip("nibabel")

from velmora_cli.command import values  # noqa: E402
from velmora_cli.files import voxel_size  # noqa: E402
from velmora_cli.messages import Refusal  # noqa: E402

VOLUME = np.zeros((4, 5, 6), np.float32)
SPACE = [{"name": n, "type": "space", "unit": "micrometer"} for n in "zyx"]


def imagej(path):
    path = path / "v.tif"
    tifffile.imwrite(
        path,
        VOLUME,
        imagej=True,
        resolution=(1 / 0.4, 1 / 0.5),
        metadata={"spacing": 1.5, "unit": "um"},
    )
    return path


def ome_tiff(path):
    path = path / "v.ome.tif"
    tifffile.imwrite(
        path,
        VOLUME,
        ome=True,
        metadata={
            "axes": "ZYX",
            "PhysicalSizeZ": 2.0,
            "PhysicalSizeY": 0.25,
            "PhysicalSizeX": 0.75,
        },
    )
    return path


def nifti(path):
    path = path / "v.nii.gz"
    # NIfTI's axes are (x, y, z): zooms (0.5, 0.75, 2) are (z, y, x) = (2, 0.75, 0.5).
    image = nibabel.Nifti1Image(VOLUME.transpose(), np.diag([0.5, 0.75, 2.0, 1.0]))
    nibabel.save(image, path)
    return path


def ome_zarr(version):
    def make(path):
        root = zarr.open_group(path / "v.zarr", mode="w", zarr_format=2 if version == 2 else 3)
        root.create_array("0", shape=VOLUME.shape, dtype="f4")
        multiscale = {
            "axes": SPACE,
            "datasets": [
                {
                    "path": "0",
                    "coordinateTransformations": [{"type": "scale", "scale": [3.0, 0.5, 0.25]}],
                }
            ],
            "coordinateTransformations": [{"type": "scale", "scale": [2.0, 1.0, 1.0]}],
        }
        if version == 2:
            root.attrs["multiscales"] = [multiscale]
        else:
            root.attrs["ome"] = {"version": "0.5", "multiscales": [multiscale]}
        return path / "v.zarr" / "0"

    return make


@pytest.mark.skipif(not hasattr(zarr, "create_array"), reason="needs zarr 3")
@pytest.mark.parametrize(
    "make, expected",
    [
        (imagej, (1.5, 0.5, 0.4)),
        (ome_tiff, (2.0, 0.25, 0.75)),
        (nifti, (2.0, 0.75, 0.5)),
        (ome_zarr(2), (6.0, 0.5, 0.25)),
        (ome_zarr(3), (6.0, 0.5, 0.25)),
    ],
    ids=["imagej-tiff", "ome-tiff", "nifti", "ome-zarr-0.4", "ome-zarr-0.5"],
)
def test_voxel_size_as_the_file_records_it(tmp_path, make, expected):
    assert voxel_size.voxel_size(str(make(tmp_path))) == pytest.approx(expected, rel=1e-7)


def plain_tiff(path):
    tifffile.imwrite(path / "v.tif", VOLUME)
    return path / "v.tif"


def tiff_folder(path):
    for k, plane in enumerate(VOLUME):
        tifffile.imwrite(path / f"s{k}.tif", plane)
    return path


def bare_zarr(path):
    zarr.open_array(path / "v.zarr", mode="w", shape=VOLUME.shape, dtype="f4")
    return path / "v.zarr"


def npy(path):
    np.save(path / "v.npy", VOLUME)
    return path / "v.npy"


@pytest.mark.parametrize(
    "make",
    [plain_tiff, tiff_folder, bare_zarr, npy],
    ids=["plain-tiff", "tiff-folder", "bare-zarr", "npy"],
)
def test_a_file_without_a_voxel_size_is_refused(tmp_path, make):
    with pytest.raises(Refusal, match=r"--spacing Z,Y,X"):
        voxel_size.voxel_size(str(make(tmp_path)))


@pytest.mark.parametrize(
    "text, expected",
    [
        ("auto", "auto"),
        ("0.4,0.4,1.4", (0.4, 0.4, 1.4)),
        ("1,2,3", (1.0, 2.0, 3.0)),
        ("1,2", Refusal),
        ("0,1,1", Refusal),
        ("1,nan,1", Refusal),
        ("a,b,c", Refusal),
        ("-1,1,1", Refusal),
        ("1", Refusal),
    ],
    ids=["auto", "decimals", "integers", "two", "zero", "nan", "words", "negative", "one"],
)
def test_spacing_option(text, expected):
    if expected is Refusal:
        with pytest.raises(Refusal, match=r"--spacing"):
            values.spacing(text)
    else:
        assert values.spacing(text) == expected


def nifti_with_zoom(path, axis, zoom):
    """An uncompressed NIfTI file whose stored pixdim[axis] is `zoom`, as
    written (nibabel's own save would correct it)."""
    target = path / "v.nii"
    nibabel.save(nibabel.Nifti1Image(VOLUME.transpose(), np.eye(4)), target)
    data = bytearray(target.read_bytes())
    # pixdim is 8 float32 from byte 76 of a NIfTI-1 header.
    data[76 + 4 * axis : 80 + 4 * axis] = np.float32(zoom).tobytes()
    target.write_bytes(bytes(data))
    return target


@pytest.mark.parametrize(
    "axis, zoom",
    [(1, 0.0), (2, -1.0), (3, 1e30), (1, 1e-30), (2, np.nan), (3, np.inf)],
    ids=["zero", "negative", "huge", "tiny", "nan", "inf"],
)
def test_a_nifti_zoom_that_is_no_length_is_refused(tmp_path, capfd, axis, zoom):
    path = nifti_with_zoom(tmp_path, axis, zoom)
    with pytest.raises(Refusal, match=rf"{path}: the header's pixdim\[{axis}\] .* not a length"):
        voxel_size.voxel_size(str(path))
    # nibabel's own notes on the header are not printed, by the command
    # line either: its refusal is one line.
    assert capfd.readouterr().err == ""
    from velmora_cli.command import main as cli

    argv = ["vesselness", str(path), str(tmp_path / "o.zarr"), "--sigmas", "1", "--spacing", "auto"]
    assert cli.main(argv) == 2
    err = capfd.readouterr().err
    assert err.count("\n") == 1 and f"pixdim[{axis}]" in err


def ome_zarr_input(path):
    return ome_zarr(3)(path)


def read_tiff(path):
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        x, y = (page.tags[t].value for t in ("XResolution", "YResolution"))
        return (y[1] / y[0], x[1] / x[0]), int(page.tags["ResolutionUnit"].value)


@pytest.mark.skipif(not hasattr(zarr, "create_array"), reason="needs zarr 3")
def test_every_output_carries_the_voxel_size_the_run_used(tmp_path, capsys):
    from velmora_cli.command import main as cli

    # (6, 0.5, 0.25) in micrometres, as ome_zarr() records it.
    source = str(ome_zarr_input(tmp_path))
    outputs = ["o.zarr", "o.ome.zarr", "o.tif", "o.nii.gz"]
    for name in outputs:
        argv = ["vesselness", source, str(tmp_path / name), "--sigmas", "1", "--spacing", "auto"]
        assert cli.main(argv) == 0, capsys.readouterr().err
    mark = zarr.open_group(tmp_path / "o.zarr").attrs["velmora-filter"]
    assert mark["spacing"] == [6.0, 0.5, 0.25] and mark["method"] == "frangi"
    assert mark["sigmas"] == [1.0]
    # Resolution in pixels per centimetre: 0.5 um and 0.25 um.
    (y, x), unit = read_tiff(tmp_path / "o.tif")
    assert (y, x) == pytest.approx((0.5e-4, 0.25e-4)) and unit == 3
    image = nibabel.load(tmp_path / "o.nii.gz")
    np.testing.assert_allclose(np.diag(image.affine)[:3], [0.25, 0.5, 6.0], rtol=1e-6)
    assert image.header.get_xyzt_units()[0] == "micron"
    # Each is read back by --spacing auto as the size it was given, in its unit.
    for name in ("o.ome.zarr/0", "o.tif", "o.nii.gz"):
        found = voxel_size.recorded(str(tmp_path / name))
        assert found.sizes == pytest.approx((6.0, 0.5, 0.25), rel=1e-6)
        assert found.unit == "micrometer"


def test_an_explicit_spacing_goes_to_a_nifti_output_of_a_nifti_input(tmp_path, capsys):
    from velmora_cli.command import main as cli

    source = nifti(tmp_path)
    out = tmp_path / "o.nii"
    argv = ["hessian-eigen", str(source), str(tmp_path / "h.zarr"), "--sigma", "1"]
    assert cli.main(argv + ["--spacing", "1,1,1"]) == 0
    argv = ["vesselness", str(source), str(out), "--sigmas", "1", "--spacing", "4,1.5,1"]
    assert cli.main(argv) == 0, capsys.readouterr().err
    assert nibabel.load(out).header.get_zooms()[:3] == pytest.approx((1.0, 1.5, 4.0))
    assert zarr.open_group(tmp_path / "h.zarr").attrs["velmora-filter"]["spacing"] == [1, 1, 1]


SAMPLES = np.random.default_rng(11).random((8, 10, 12)).astype(np.float32)


def image(path, scale, unit="micrometer"):
    """An OME-Zarr 0.4 image of SAMPLES, its voxels `scale` (z, y, x) in `unit`."""
    root = zarr.open_group(path, mode="w", zarr_format=2)
    root.create_array("0", shape=SAMPLES.shape, dtype="f4")[...] = SAMPLES
    root.attrs["multiscales"] = [
        {
            "version": "0.4",
            "axes": [{"name": n, "type": "space", "unit": unit} for n in "zyx"],
            "datasets": [
                {"path": "0", "coordinateTransformations": [{"type": "scale", "scale": scale}]}
            ],
        }
    ]
    return str(path)


def written(path):
    """The voxel size (z, y, x) and unit of each level an output records,
    as a reader of its format finds them: an OME-Zarr image's scales, a
    Zarr store's mark, a TIFF file's mark and resolution, a NIfTI header."""
    name = str(path)
    if name.endswith(".ome.zarr"):
        entry = zarr.open_group(name, mode="r").attrs["multiscales"][0]
        unit = entry["axes"][-1]["unit"]
        scales = [d["coordinateTransformations"][0]["scale"][-3:] for d in entry["datasets"]]
        return [(tuple(s), unit) for s in scales]
    if name.endswith(".zarr"):
        mark = zarr.open(name, mode="r").attrs["velmora-filter"]
        return [(tuple(mark["voxel_size"]), mark["unit"])]
    found = voxel_size.recorded(name)
    if name.endswith(".tif"):
        # Pixels per centimetre across y and x, of sizes in micrometres.
        (y, x), _ = read_tiff(path)
        assert (y * 1e4, x * 1e4) == pytest.approx(found.sizes[1:], rel=1e-6)
    return [(found.sizes, found.unit)]


# id -> (operation and options, whether it takes --spacing)
OPERATIONS = {
    "gaussian": (["gaussian", "--sigma", "1"], True),
    "gradient-magnitude": (["gradient-magnitude", "--sigma", "1"], True),
    "laplace": (["laplace", "--sigma", "1"], True),
    "hessian-eigen": (["hessian-eigen", "--sigma", "1"], True),
    "structure-tensor": (["structure-tensor", "--sigma", "1", "--rho", "1"], True),
    "vesselness": (["vesselness", "--sigmas", "1"], True),
    "average": (["average", "--element", "ball:1"], False),
    "median": (["median", "--element", "ball:1"], False),
}
GROUPS_ONLY = ("hessian-eigen", "structure-tensor")


WRITTEN = [
    pytest.param(options, spaced, output, id=f"{name}-{output}")
    for name, (options, spaced) in OPERATIONS.items()
    for output in ["o.zarr", "o.ome.zarr", "o.tif", "o.nii.gz"]
    if name not in GROUPS_ONLY or output.endswith(".zarr")
]


@pytest.mark.skipif(not hasattr(zarr, "create_array"), reason="needs zarr 3")
@pytest.mark.parametrize("options, spaced, output", WRITTEN)
def test_each_operation_writes_the_voxel_size_it_ran_with(
    tmp_path, capsys, options, spaced, output
):
    from velmora_cli.command import main as cli

    # The input records (2, 1, 1) um; --spacing 4,1,1 is what the run uses.
    source = image(tmp_path / "in.ome.zarr", [2.0, 1.0, 1.0])
    extra = ["--spacing", "4,1,1"] if spaced else []
    if output.endswith(".ome.zarr"):
        extra += ["--pyramid", "1"]
    argv = [options[0], source, str(tmp_path / output)] + options[1:] + extra
    assert cli.main(argv) == 0, capsys.readouterr().err
    z = 4.0 if spaced else 2.0
    levels = written(tmp_path / output)
    assert levels[0] == ((z, 1.0, 1.0), "micrometer")
    if len(levels) > 1:
        # A coarser level halves the finest axes and keeps z.
        assert levels[1] == ((z, 2.0, 2.0), "micrometer")
    if spaced and output == "o.zarr":
        assert zarr.open(tmp_path / output).attrs["velmora-filter"]["spacing"] == [4, 1, 1]


@pytest.mark.skipif(not hasattr(zarr, "create_array"), reason="needs zarr 3")
def test_a_nifti_round_trip_keeps_the_unit_the_scales_are_read_in(tmp_path, capsys):
    from velmora_cli.command import main as cli

    source = image(tmp_path / "in.ome.zarr", [2.0, 0.5, 0.5])
    gaussian = ["--sigma", "1", "--spacing", "auto"]

    def run(inp, out):
        assert cli.main(["gaussian", inp, str(tmp_path / out)] + gaussian) == 0
        assert capsys.readouterr().err == ""

    run(source, "s.nii.gz")
    header = nibabel.load(tmp_path / "s.nii.gz").header
    assert header.get_xyzt_units()[0] == "micron"
    assert header.get_zooms() == pytest.approx((0.5, 0.5, 2.0))
    run(str(tmp_path / "s.nii.gz"), "r.ome.zarr")
    # The same as without NIfTI between the runs, in the same unit.
    run(source, "d.ome.zarr")
    run(str(tmp_path / "d.ome.zarr"), "e.ome.zarr")
    assert written(tmp_path / "r.ome.zarr") == [((2.0, 0.5, 0.5), "micrometer")]
    np.testing.assert_array_equal(
        zarr.open_array(tmp_path / "r.ome.zarr" / "0")[...],
        zarr.open_array(tmp_path / "e.ome.zarr" / "0")[...],
    )


# id -> (options on a NIfTI input of 0.0005 mm voxels, 4x5x6, the start of
# the warning or None)
SCALES = {
    "sigma": (["gaussian", "--sigma", "0.01", "--spacing", "auto"], "--sigma 0.01 is (20, 20, 20)"),
    "largest-of-sigmas": (
        ["vesselness", "--sigmas", "0.0005,0.005", "--spacing", "auto"],
        "--sigmas 0.0005,0.005 is (10, 10, 10)",
    ),
    "rho": (
        ["structure-tensor", "--sigma", "0.0005", "--rho", "0.004", "--spacing", "auto"],
        "--rho 0.004 is (8, 8, 8)",
    ),
    "in-voxels": (["laplace", "--sigma", "7,1,1"], "--sigma 7,1,1 is (7, 1, 1) voxels (z, y, x),"),
    "within": (["gaussian", "--sigma", "0.002", "--spacing", "auto"], None),
}


@pytest.mark.parametrize("options, warned", SCALES.values(), ids=SCALES.keys())
def test_a_scale_beyond_the_volume_is_warned_of_before_the_work(tmp_path, capsys, options, warned):
    from velmora_cli.command import main as cli

    path = tmp_path / "v.nii"
    image = nibabel.Nifti1Image(VOLUME.transpose(), np.diag([0.0005] * 3 + [1]))
    image.header.set_xyzt_units("mm")
    nibabel.save(image, path)
    argv = [options[0], str(path), str(tmp_path / "o.zarr")] + options[1:]
    assert cli.main(argv) == 0
    err = capsys.readouterr().err
    if warned is None:
        assert err == ""
        return
    assert err.startswith(f"velmora-filter: warning: {warned}") and err.count("\n") == 1
    assert "more than the volume's 4x5x6 voxels" in err
    if "auto" in options:
        assert "at the voxel size (0.0005, 0.0005, 0.0005) millimeter of --spacing" in err


# id -> (the input's scale and unit, OUTPUT, options, what the refusal says)
EXTREMES = {
    "nifti-beyond-float32": (1e20, "yottameter", "o.nii.gz", [], "beyond the float32 numbers"),
    "nifti-below-float32": (1e-40, "micrometer", "o.nii.gz", [], "beyond the float32 numbers"),
    "tiff-below-a-rational": (1e20, "yottameter", "o.tif", [], "a TIFF resolution"),
    "tiff-beyond-a-rational": (1.0, "yoctometer", "o.tif", [], "a TIFF resolution"),
    "ome-zarr-levels-beyond-float": (
        1e308,
        "meter",
        "o.ome.zarr",
        ["--pyramid", "1"],
        "at level 1",
    ),
    "gaussian-over-tiny-voxels": (
        5e-324,
        "micrometer",
        "o.zarr",
        ["--sigma", "1", "--spacing", "auto"],
        "sigma * truncate must be finite",
    ),
}


@pytest.mark.skipif(not hasattr(zarr, "create_array"), reason="needs zarr 3")
@pytest.mark.parametrize("scale, unit, output, options, message", EXTREMES.values(), ids=EXTREMES)
def test_a_voxel_size_an_output_cannot_hold_is_refused_before_the_work(
    tmp_path, capfd, scale, unit, output, options, message
):
    from velmora_cli.command import main as cli

    source = image(tmp_path / "in.ome.zarr", [scale] * 3, unit)
    operation = ["gaussian"] if options[:1] == ["--sigma"] else ["average", "--element", "ball:1"]
    argv = [operation[0], source, str(tmp_path / output)] + operation[1:] + options
    assert cli.main(argv) == 2
    err = capfd.readouterr().err
    assert err.startswith("velmora-filter: error: ") and message in err
    assert err.count("\n") == 1, err
    assert sorted(os.listdir(tmp_path)) == ["in.ome.zarr"]
