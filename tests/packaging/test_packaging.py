"""The built distributions: what the wheel and the sdist hold, the metadata,
and an install of the wheel into a fresh virtual environment.

These run when VELMORA_DIST names a directory holding one wheel and one sdist
(`.ci/package.sh` builds them with `python -m build` and sets it); otherwise
they are skipped.
"""

import email.parser
import os
import subprocess
import tarfile
import venv
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DIST = os.environ.get("VELMORA_DIST")
pytestmark = pytest.mark.skipif(not DIST, reason="set VELMORA_DIST to a directory of built dists")


def only(pattern):
    found = sorted(Path(DIST).glob(pattern))
    assert len(found) == 1, f"expected one {pattern} in {DIST}, found {found}"
    return found[0]


@pytest.fixture(scope="module")
def wheel():
    return only("velmora-*.whl")


@pytest.fixture(scope="module")
def metadata(wheel):
    with zipfile.ZipFile(wheel) as z:
        name = next(n for n in z.namelist() if n.endswith(".dist-info/METADATA"))
        return email.parser.Parser().parsestr(z.read(name).decode())


def tracked(*paths):
    """Files git tracks under `paths`, or None outside a git checkout."""
    try:
        out = subprocess.run(
            ["git", "ls-files", *paths], cwd=ROOT, capture_output=True, text=True, check=True
        ).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    return out.split()


def test_wheel_holds_module_and_stub_package(wheel):
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
        stub = z.read("velmora-stubs/__init__.pyi").decode()
    assert stub == (ROOT / "velmora-stubs" / "__init__.pyi").read_text()
    assert [n for n in names if n.startswith("velmora.") and n.endswith((".so", ".pyd"))]
    # No directory named velmora and no top-level velmora.pyi: the stub package
    # alone carries the types, as PEP 561 asks for a single-file module.
    assert not [n for n in names if n.startswith(("velmora/", "velmora.pyi", "tests/"))]
    # The Python packages with their typing markers; the core with its
    # compiled module and the module's stub.
    assert {
        "velmora_ndimage/__init__.py",
        "velmora_ndimage/py.typed",
        "velmora_core/__init__.py",
        "velmora_core/py.typed",
        "velmora_core/_parallel.pyi",
        "velmora_dask/__init__.py",
        "velmora_cli/__init__.py",
        "velmora_cli/py.typed",
    } <= set(names)
    assert [n for n in names if n.startswith("velmora_core/_parallel.") and n.endswith(".so")]


@pytest.mark.parametrize(
    "field, expected",
    [
        ("Name", "velmora"),
        ("License-Expression", "BSD-3-Clause"),
        ("Requires-Python", ">=3.9"),
    ],
    ids=["name", "license", "python"],
)
def test_metadata_fields(metadata, field, expected):
    assert metadata[field] == expected


def test_metadata_numpy_1_and_2_no_urls(metadata):
    from packaging.requirements import Requirement

    tomllib = pytest.importorskip("tomllib")
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    assert metadata["Version"] == project["version"]
    assert metadata["Summary"] == project["description"]
    numpy = [
        r
        for r in map(Requirement, metadata.get_all("Requires-Dist"))
        if r.name == "numpy" and r.marker is None
    ]
    assert len(numpy) == 1
    assert all(numpy[0].specifier.contains(v) for v in ("1.26.4", "2.0.0", "2.4.0"))
    assert {"test", "examples"} <= set(metadata.get_all("Provides-Extra"))
    assert metadata.get_all("Project-URL") is None and metadata["Home-page"] is None


def test_sdist_holds_every_source_file():
    sdist = only("velmora-*.tar.gz")
    with tarfile.open(sdist) as t:
        top = t.getnames()[0].split("/")[0]
        names = {n[len(top) + 1 :] for n in t.getnames()}
    needed = tracked("tools", "velmora-stubs", "tests", "examples", "docs")
    if needed is None:
        pytest.skip("not a git checkout: the tracked files are unknown")
    needed += ["pyproject.toml", "CMakeLists.txt", "README.md", "CONTRIBUTING.md", "LICENSE"]
    assert sorted(set(needed) - names) == []
    assert not [n for n in names if n.startswith(("build/", "dist/")) or n.endswith(".so")]


def test_wheel_installs_and_imports_in_a_fresh_venv(wheel, tmp_path):
    env_dir = tmp_path / "venv"
    venv.create(env_dir, with_pip=True)
    python = env_dir / ("Scripts/python.exe" if os.name == "nt" else "bin/python")
    subprocess.run(
        [python, "-m", "pip", "install", "-q", "--disable-pip-version-check", str(wheel)],
        check=True,
    )
    check = (
        "import sys, numpy, velmora\n"
        "out = numpy.zeros((3, 3, 3), numpy.float32)\n"
        "velmora.average(numpy.ones((3, 3, 3)), out, numpy.ones((3, 3, 3)))\n"
        "assert out[1, 1, 1] == 1 and out.sum() == 1, out\n"
        "import velmora_ndimage\n"
        "assert velmora_ndimage.average(numpy.ones((3, 3, 3)), numpy.ones((3, 3, 3))).sum() == 27\n"
        "print(velmora.__file__)\n"
    )
    # Run outside the source tree so that nothing there can be imported.
    done = subprocess.run([python, "-c", check], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert Path(done.stdout.strip()).is_relative_to(env_dir)
