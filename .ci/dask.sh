#!/usr/bin/env bash
# The Dask path: installs the project's `dask` extra into the virtual
# environment named by the first argument (else the active one) and runs its
# tests. When velmora is already installed there, only the extra's
# requirements (as the installed metadata lists them) are added, so the
# module under test is the one already built; otherwise the project is built
# and installed with the extra.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $# -ge 1 ]]; then
  # shellcheck disable=SC1091
  source "$1/bin/activate"
elif [[ -z "${VIRTUAL_ENV:-}" ]]; then
  echo "usage: $0 VENV (or run it inside an active virtual environment)" >&2
  exit 2
fi
extra=$(python - <<'PY' 2>/dev/null || true
from importlib.metadata import requires
from packaging.requirements import Requirement

for line in requires("velmora") or ():
    req = Requirement(line)
    if req.marker is not None and req.marker.evaluate({"extra": "dask"}) \
            and not req.marker.evaluate({"extra": ""}):
        req.marker = None
        print(req)
PY
)
if [[ -n "$extra" ]]; then
  mapfile -t requirements <<<"$extra"
  python -m pip install -q "${requirements[@]}"
else
  python -m pip install -q ".[test,dask]"
fi
python -m pytest -q -p no:cacheprovider tests/dask tests/cli tests/packaging/test_docs.py
