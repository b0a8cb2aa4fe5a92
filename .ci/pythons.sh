#!/usr/bin/env bash
# CI on the oldest and the newest Python 3 the project supports, besides the
# main run's: for each, a fresh virtual environment, the project installed
# the README's way (`pip install ".[test]"`, which builds the wheel) and the
# test suite. An interpreter this machine lacks is named and skipped.
#
# Usage: .ci/pythons.sh [VERSION...]   (default: 3.9 3.13)
# Each VERSION is found as pythonVERSION among pyenv's versions, else on PATH.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
section() { printf '\n== %s [%ds]\n' "$1" "$SECONDS"; }

find_python() {
  local found=""
  if command -v pyenv >/dev/null; then
    found=$(ls -d "$(pyenv root)/versions/$1".*/bin/"python$1" 2>/dev/null | sort -V | tail -1 || true)
  fi
  [[ -n $found ]] || found=$(command -v "python$1" || true)
  [[ -n $found ]] && "$found" -c 'import sys' 2>/dev/null && echo "$found"
  return 0
}

versions=("$@")
[[ ${#versions[@]} -gt 0 ]] || versions=(3.9 3.13)
for version in "${versions[@]}"; do
  python=$(find_python "$version")
  if [[ -z $python ]]; then
    echo "pythons.sh: no Python $version on this machine; skipped"
    continue
  fi
  section "Python $version ($python): install and test"
  "$python" -m venv "$work/$version"
  "$work/$version/bin/python" -m pip install -q --disable-pip-version-check ".[test]" 2>&1 \
    | { grep -vE "^ *WARNING: (Url|Location) 'file:" || true; }
  "$work/$version/bin/python" -m pytest -q -p no:cacheprovider
done
section "pythons.sh done"
