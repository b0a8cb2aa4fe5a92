#!/usr/bin/env bash
# Lint: the Python sources as ruff checks and formats them (pyproject.toml's
# [tool.ruff]), the C++ sources (tools/filters/src, benchmarks/*.cpp) as the
# pinned clang-format formats them with the repository's .clang-format, and
# the Python packages under mypy --strict against the installed project.
# Installs the pinned tools (PyPI wheels) into the virtual environment named
# by the first argument, else the active one, which must hold the project
# with its dask and napari extras.
#
# Usage: .ci/lint.sh [VENV]
# To format the sources the same way: ruff format, and clang-format -i with
# the files below.
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format_version=23.1.5
ruff_version=0.17.8
mypy_version=2.5.0
if [[ $# -ge 1 ]]; then
  # shellcheck disable=SC1091
  source "$1/bin/activate"
elif [[ -z "${VIRTUAL_ENV:-}" ]]; then
  echo "usage: $0 VENV (or run it inside an active virtual environment)" >&2
  exit 2
fi
python -m pip install -q --disable-pip-version-check "clang-format==$clang_format_version" \
  "ruff==$ruff_version" "mypy==$mypy_version"

ruff check --no-cache .
ruff format --no-cache --check .
found=$(clang-format --version)
if [[ $found != *"version $clang_format_version"* ]]; then
  echo "lint.sh: expected clang-format $clang_format_version, found: $found" >&2
  exit 1
fi

mapfile -t cxx < <(find tools/filters/src -name '*.cpp' -o -name '*.hpp' | sort; ls benchmarks/*.cpp)
clang-format --dry-run --Werror "${cxx[@]}"
echo "lint.sh: ${#cxx[@]} C++ files formatted as clang-format $clang_format_version does"

# mypy from a folder of its own, so that it checks the installed packages
# (with the compiled module's stub) rather than the source tree.
typing="$(mktemp -d)"
trap 'rm -rf "$typing"' EXIT
(cd "$typing" && mypy --strict --cache-dir "$typing/cache" -p velmora_core -p velmora_ndimage \
  -p velmora_dask -p velmora_cli -p velmora_napari --untyped-calls-exclude=dask \
  --untyped-calls-exclude=distributed --untyped-calls-exclude=nibabel \
  --untyped-calls-exclude=napari --untyped-calls-exclude=magicgui)
