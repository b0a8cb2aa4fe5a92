#!/usr/bin/env bash
# Packaging checks:
#  1. `python -m build`: the sdist, then the wheel built from that sdist alone,
#     so a file missing from the sdist fails here.
#  2. A fresh venv with the wheel, its test and example extras and the newest
#     NumPy 2: mypy and pyright on tests/packaging/typing_usage.py against the installed
#     stubs, the packaging tests (which install the wheel into one more fresh
#     venv and import it) with the compiled module's and the stubs' tests
#     (the main run has already run the whole suite with NumPy 2, on a build
#     of the tree), and examples/demo.py, whose PNG must exist and not be
#     blank.
#  3. A fresh venv with the wheel and NumPy 1.26: the test suite.
#
# Usage: .ci/package.sh [VENV]
# VENV receives the `build` tool; default: the active virtual environment,
# else a new one. Nothing is installed anywhere else.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

section() { printf '\n== %s [%ds]\n' "$1" "$SECONDS"; }
install() {
    # This machine's pip configuration names index folders that may be absent;
    # pip warns about each of them on every install.
    "$1/bin/python" -m pip install -q --disable-pip-version-check "${@:2}" 2>&1 \
        | { grep -v "^WARNING: Location 'file:" || true; }
}
tests() {
    # The installed package, not the tree: pytest's own script puts no source
    # directory on sys.path.
    (cd "$root" && "$1/bin/python" -c 'import numpy, velmora; print("numpy", numpy.__version__, "velmora from", velmora.__file__)' \
        && "$1/bin/pytest" -q -p no:cacheprovider "${@:2}")
}

tool_venv=${1:-${VIRTUAL_ENV:-}}
if [ -z "$tool_venv" ]; then
    tool_venv=$work/tools
    python3 -m venv "$tool_venv"
fi

section "sdist, then the wheel from the sdist"
install "$tool_venv" build
"$tool_venv/bin/python" -m build -q -o "$work/dist" .
wheel=$(ls "$work"/dist/velmora-*.whl)

section "fresh venv: the wheel with NumPy 2"
python3 -m venv "$work/np2"
install "$work/np2" "$wheel[test,examples]" "numpy>=2" mypy pyright

section "typing: mypy and pyright on tests/packaging/typing_usage.py"
mkdir "$work/typing"
cp tests/packaging/typing_usage.py "$work/typing/"
(cd "$work/typing" && "$work/np2/bin/mypy" --strict --warn-unused-ignores \
    --cache-dir "$work/mypy-cache" typing_usage.py)
# The installed velmora_ndimage package itself, through its py.typed marker.
(cd "$work/typing" && "$work/np2/bin/mypy" --strict --cache-dir "$work/mypy-cache" \
    -p velmora_ndimage -p velmora_core)
if command -v node >/dev/null; then
    (cd "$work/typing" && "$work/np2/bin/pyright" --pythonpath "$work/np2/bin/python" typing_usage.py)
else
    echo "pyright skipped: no node on PATH"
fi

section "the wheel's packaging, module and stub tests, NumPy 2"
VELMORA_DIST="$work/dist" tests "$work/np2" tests/packaging/test_packaging.py tests/kernels/test_module.py \
    tests/packaging/test_stubs.py tests/kernels/test_same_bits.py

section "examples/demo.py on the bundled brain template and on the synthetic volume"
check_png() {
    "$work/np2/bin/python" - "$1" <<'EOF'
import sys
import matplotlib.image
image = matplotlib.image.imread(sys.argv[1])[..., :3]
assert min(image.shape[:2]) >= 300, f"{sys.argv[1]}: only {image.shape[:2]} pixels"
assert image.std() > 0.05, f"{sys.argv[1]}: blank (pixel std {image.std():.4f})"
print(f"{sys.argv[1]}: {image.shape[1]}x{image.shape[0]} pixels, std {image.std():.3f}")
EOF
}
(cd "$work" && "$work/np2/bin/python" "$root/examples/demo.py" --output "$work/brain.png" \
    2>/dev/null | tee "$work/demo.log")
grep -q "from the installed nilearn package" "$work/demo.log" \
    || { echo "demo did not read the bundled brain template"; exit 1; }
check_png "$work/brain.png"
(cd "$work" && "$work/np2/bin/python" "$root/examples/demo.py" --synthetic \
    --output "$work/synthetic.png" >/dev/null 2>&1)
check_png "$work/synthetic.png"

section "fresh venv: the wheel with NumPy 1.26, test suite"
python3 -m venv "$work/np1"
install "$work/np1" "$wheel[test]" "numpy==1.26.*"
tests "$work/np1"

section "packaging checks passed"
