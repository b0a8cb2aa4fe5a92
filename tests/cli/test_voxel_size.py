"""The voxel size that --spacing auto reads from each input format, and the
refusals where a file records none."""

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
    np.testing.assert_allclose(np.diag(image.affine)[:3], [0.25e-3, 0.5e-3, 6e-3], rtol=1e-6)
    assert image.header.get_xyzt_units()[0] == "mm"
    # Each is read back by --spacing auto as the size it was given, in its unit.
    expected = {"o.ome.zarr/0": 6.0, "o.tif": 6.0, "o.nii.gz": 6e-3}
    for name, z in expected.items():
        sizes = voxel_size.voxel_size(str(tmp_path / name))
        assert sizes == pytest.approx((z, z / 12, z / 24), rel=1e-6)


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
