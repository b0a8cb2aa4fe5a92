#!/usr/bin/env bash
# Lint: the C++ sources (tools/filters/src, benchmarks/*.cpp) must be as the
# pinned clang-format formats them with the repository's .clang-format.
# Installs that clang-format (a PyPI wheel) into the virtual environment
# named by the first argument, else the active one.
#
# Usage: .ci/lint.sh [VENV]
# To format the sources the same way: clang-format -i with the files below.
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format_version=23.1.5
if [[ $# -ge 1 ]]; then
  # shellcheck disable=SC1091
  source "$1/bin/activate"
elif [[ -z "${VIRTUAL_ENV:-}" ]]; then
  echo "usage: $0 VENV (or run it inside an active virtual environment)" >&2
  exit 2
fi
python -m pip install -q --disable-pip-version-check "clang-format==$clang_format_version"
found=$(clang-format --version)
if [[ $found != *"version $clang_format_version"* ]]; then
  echo "lint.sh: expected clang-format $clang_format_version, found: $found" >&2
  exit 1
fi

mapfile -t cxx < <(find tools/filters/src -name '*.cpp' -o -name '*.hpp' | sort; ls benchmarks/*.cpp)
clang-format --dry-run --Werror "${cxx[@]}"
echo "lint.sh: ${#cxx[@]} C++ files formatted as clang-format $clang_format_version does"
