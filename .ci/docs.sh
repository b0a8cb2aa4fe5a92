#!/usr/bin/env bash
# CI, the documentation site: the docs extra into VENV and the site built as
# the README says, with every warning an error (the gallery's examples run).
set -euo pipefail
cd "$(dirname "$0")/.."
venv="${1:?usage: docs.sh VENV}"
# shellcheck disable=SC1091
source "$venv/bin/activate"
python -m pip install -q ".[docs]"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
MPLBACKEND=Agg python -m sphinx -W --keep-going -q -b html docs "$out/site"
test -s "$out/site/api.html" && test -s "$out/site/gallery/index.html"
