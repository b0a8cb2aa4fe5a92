#!/usr/bin/env bash
# CI for the Python 2.7 build of velmora:
#  1. a fresh 2.7 virtual environment, and velmora built and installed into it
#     the README's way (tools/build-py27.sh), with pytest 4.6;
#  2. the Python 3 build writes the stored cases and its results
#     (tests/kernels/same_bits.py);
#  3. the 2.7 test set against the installed module: the module surface, the
#     refusal table, and the same bits as the Python 3 build;
#  4. the same-bits test once more for every other moving-filter path the CPU
#     runs, each against a test build that forces that path
#     (VELMORA_FORCE_ISA); the installed module takes the widest.
# Where no CPython 2.7 interpreter is found, this says so and succeeds.
#
# Usage: .ci/py27.sh [VENV]
# VENV: a Python 3 virtual environment with velmora installed (default: a new
# one with the project installed). PYTHON2 in the environment names the 2.7
# interpreter; default: pyenv's newest 2.7, else python2.7 on PATH.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

is27() {
  [[ -n $1 ]] && "$1" -c 'import platform, sys
sys.exit(sys.version_info[:2] != (2, 7) or platform.python_implementation() != "CPython")' 2>/dev/null
}
candidates=("${PYTHON2:-}")
if command -v pyenv >/dev/null; then
  candidates+=($(ls -d "$(pyenv root)"/versions/2.7*/bin/python2.7 2>/dev/null | sort -rV || true))
fi
candidates+=("$(command -v python2.7 || true)")
py2=""
for candidate in "${candidates[@]}"; do
  if is27 "$candidate"; then py2=$candidate; break; fi
done
if [[ -z $py2 ]]; then
  echo "py27.sh: no CPython 2.7 interpreter on this machine; Python 2.7 checks skipped"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
section() { printf '\n== %s [%ds]\n' "$1" "$SECONDS"; }
quiet() { { grep -vE "^DEPRECATION: Python 2.7 |^ *WARNING: (Url|Location) 'file:" || true; }; }
# The tests import the installed module and write no byte code into the tree.
export PYTHONDONTWRITEBYTECODE=1

section "fresh Python 2.7 virtual environment ($py2)"
"$py2" -m pip install -q --disable-pip-version-check --target "$work/virtualenv" \
  "virtualenv<20.22" 2>&1 | quiet
PYTHONPATH="$work/virtualenv" "$py2" -m virtualenv -q "$work/venv27"
venv27=$work/venv27
"$venv27/bin/python" -m pip install -q --disable-pip-version-check "pytest==4.6.11" 2>&1 | quiet

section "build and install for Python 2.7: tools/build-py27.sh"
# The command as docs/python27.md gives it, in the virtualenv it has the user
# make, whose python2.7 comes first on PATH. It builds the top-level default
# target, which on Python 2.7 is the velmora module alone, and says so.
(PATH="$venv27/bin:$PATH" && bash tools/build-py27.sh python2.7) | tee "$work/build27.log"
grep -q "^-- velmora_core._parallel and the Python packages skipped: " "$work/build27.log" \
  || { echo "py27.sh: the Python 2.7 build does not say what it skips" >&2; exit 1; }

section "the Python 3 build's results on the stored cases"
venv3=${1:-${VIRTUAL_ENV:-}}
if [[ -z $venv3 ]] || ! "$venv3/bin/python" -c 'import velmora' 2>/dev/null; then
  venv3=$work/venv3
  python3 -m venv "$venv3"
  "$venv3/bin/python" -m pip install -q --disable-pip-version-check . 2>&1 | quiet
fi
export VELMORA_SAME_BITS=$work/python3-results.npz
(cd "$work" && "$venv3/bin/python" "$root/tests/kernels/same_bits.py" "$VELMORA_SAME_BITS")

# Moving-filter paths this CPU runs, narrowest first; the dispatcher of the
# installed module takes the last.
isas=(baseline)
if [[ $(uname -m) == x86_64 ]]; then
  grep -qw avx2 /proc/cpuinfo && isas+=(avx2)
  grep -qw avx512f /proc/cpuinfo && isas+=(avx512)
fi
pytest27() { "$venv27/bin/pytest" --noconftest -p no:cacheprovider -q "$@"; }

section "Python 2.7 tests, installed module (moving filters: ${isas[-1]})"
pytest27 tests/kernels/test_module.py tests/kernels/test_refusals.py tests/kernels/test_same_bits.py

for isa in "${isas[@]:0:${#isas[@]}-1}"; do
  section "Python 2.7, a build forcing the $isa path: same bits as Python 3"
  bash tools/build-py27.sh --no-install --build-dir "$work/build-$isa" "$venv27/bin/python" \
    -DVELMORA_FORCE_ISA="$isa"
  (cd "$work" && PYTHONPATH="$work/build-$isa" "$venv27/bin/python" -c \
    'import velmora; print("testing " + velmora.__file__)')
  PYTHONPATH="$work/build-$isa" pytest27 tests/kernels/test_same_bits.py
done

section "Python 2.7 checks passed"
