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
SPACE = [{"name": n, "type": "space"} for n in "zyx"]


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
