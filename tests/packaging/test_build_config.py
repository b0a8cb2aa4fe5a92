"""The kept build folder of `pip install`: ignored by git, and never
carrying a CMake option over from an earlier install."""

import re
import subprocess
from pathlib import Path

import pytest

tomllib = pytest.importorskip("tomllib")

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def skbuild():
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["tool"]["scikit-build"]


def test_every_cmake_option_is_given_on_every_build(skbuild):
    # A kept CMakeCache.txt would otherwise keep, say, VELMORA_SANITIZE=ON
    # from the sanitizers' install in the next plain one.
    text = (ROOT / "CMakeLists.txt").read_text()
    options = set(re.findall(r"^\s*option\((VELMORA_\w+)", text, re.M))
    options |= set(re.findall(r"^\s*set\((VELMORA_\w+)\s[^)]*\bCACHE\b", text, re.M))
    assert {"VELMORA_WERROR", "VELMORA_SANITIZE", "VELMORA_FORCE_ISA"} <= options
    assert sorted(options - set(skbuild["cmake"]["define"])) == []


def test_the_build_folder_is_ignored_by_git_and_per_interpreter(skbuild):
    build_dir = skbuild["build-dir"]
    assert "{wheel_tag}" in build_dir and "{build_type}" in build_dir
    probe = build_dir.format(wheel_tag="cp311-cp311-linux_x86_64", build_type="Release")
    try:
        ignored = subprocess.run(
            ["git", "check-ignore", "-q", probe + "/CMakeCache.txt"], cwd=ROOT
        ).returncode
    except OSError:
        pytest.skip("git is not installed")
    if ignored == 128:
        pytest.skip("not a git checkout")
    assert ignored == 0
