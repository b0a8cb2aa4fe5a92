#!/usr/bin/env bash
# The napari plugin: the system libraries Qt and OpenGL need (Mesa, X
# virtual framebuffer, xcb) when missing, the project's `napari` and `test`
# extras into the virtual environment named by the first argument (else the
# active one; the module already built there stays), and the plugin's tests
# under xvfb-run, which gives them a display with OpenGL.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $# -ge 1 ]]; then
  # shellcheck disable=SC1091
  source "$1/bin/activate"
elif [[ -z "${VIRTUAL_ENV:-}" ]]; then
  echo "usage: $0 VENV (or run it inside an active virtual environment)" >&2
  exit 2
fi
packages=(xvfb xauth libgl1-mesa-dri libegl1 libxkbcommon-x11-0 libxcb-icccm4 libxcb-image0
  libxcb-keysyms1 libxcb-randr0 libxcb-render-util0 libxcb-xinerama0 libxcb-xfixes0
  libxcb-shape0 libxcb-cursor0 libdbus-1-3 libfontconfig1)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q "${missing[@]}"
fi
if python -c "import velmora" 2>/dev/null; then
  # The extras' requirements only: the module under test is the one built.
  mapfile -t requirements < <(python - <<'PY'
from importlib.metadata import requires
from packaging.requirements import Requirement

for line in requires("velmora") or ():
    req = Requirement(line)
    if req.marker is None:
        continue
    wanted = any(req.marker.evaluate({"extra": e}) for e in ("napari", "test"))
    if wanted and not req.marker.evaluate({"extra": ""}):
        req.marker = None
        print(req)
PY
)
  python -m pip install -q "${requirements[@]}"
else
  python -m pip install -q ".[napari,test]"
fi
xvfb-run -a -s "-screen 0 1600x1000x24" python -m pytest -q -p no:cacheprovider tests/napari
