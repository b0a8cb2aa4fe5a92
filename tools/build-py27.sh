#!/usr/bin/env bash
# Builds the velmora module for a CPython 2.7 interpreter and installs it into
# that interpreter's site-packages, with NumPy 1.16 beside it:
#
#     tools/build-py27.sh PYTHON2
#
# pip on Python 2.7 cannot run the project's build backend, so this script
# builds with CMake itself: pybind11 2.9.2 (the last release for Python 2.7)
# is fetched with the interpreter's own pip into a temporary folder; Eigen 3
# 3.4.1 (the version the build requires) is the system's (Debian:
# libeigen3-dev) or, where it has no 3.4.1, the headers of cmeel-eigen 3.4.1
# fetched with a Python 3 pip into the same folder.
# The build treats warnings as errors. The top-level build holds the velmora
# module alone on Python 2.7 (CMake says what it skips): the core's compiled
# module, the Python packages and the typing stubs are Python 3 only.
#
# Options, before PYTHON2:
#   --build-dir DIR  keep the CMake build in DIR (default: a temporary folder)
#   --no-install     build only; install neither NumPy nor velmora.so
# Arguments after PYTHON2 go to the CMake configure step
# (-DVELMORA_FORCE_ISA=baseline, say).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
usage="usage: $0 [--build-dir DIR] [--no-install] PYTHON2 [CMAKE_ARGUMENT...]"
build="" install=1
while [[ $# -gt 0 && $1 == --* ]]; do
  case $1 in
    --build-dir) build=${2:?$usage}; shift 2 ;;
    --no-install) install=0; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
py=${1:?$usage}
shift

if ! "$py" -c 'import platform, sys
sys.exit(sys.version_info[:2] != (2, 7) or platform.python_implementation() != "CPython")' \
    2>/dev/null; then
  echo "build-py27.sh: $py is not a CPython 2.7 interpreter" >&2
  exit 2
fi
# The interpreter's full path: CMake, given a bare name such as python2.7,
# would look for a Python of its own on PATH.
py=$("$py" -c 'import sys; print(sys.executable)')
command -v cmake >/dev/null || { echo "build-py27.sh: CMake 3.18 or newer must be on PATH" >&2; exit 2; }

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
build=${build:-$tmp/build}

# pip's own noise: the Python 2.7 end-of-life notice, and on some machines a
# warning for every configured index folder that does not exist.
pip() {
  "$py" -m pip install -q --disable-pip-version-check "$@" 2>&1 \
    | { grep -vE "^DEPRECATION: Python 2.7 |^ *WARNING: (Url|Location) 'file:" || true; }
}

pip --target "$tmp/pybind11" "pybind11==2.9.2"
pybind11_dir="$(PYTHONPATH="$tmp/pybind11" "$py" -m pybind11 --cmakedir)"

# Eigen 3.4.1: Eigen3_DIR from the environment, else the system's (its CMake
# package in a standard place, where CMake finds it) if it is 3.4.1, else
# cmeel-eigen.
eigen=()
found_eigen=0
for dir in /usr/share/eigen3/cmake /usr/local/share/eigen3/cmake /usr/lib/cmake/eigen3 \
           /usr/local/lib/cmake/eigen3; do
  if [[ -e $dir/Eigen3Config.cmake ]] &&
     grep -q 'PACKAGE_VERSION "3\.4\.1"' "$dir/Eigen3ConfigVersion.cmake" 2>/dev/null; then
    found_eigen=1
  fi
done
if [[ -n ${Eigen3_DIR:-} ]]; then
  eigen=("-DEigen3_DIR=$Eigen3_DIR")
elif ((!found_eigen)); then
  if ! command -v python3 >/dev/null; then
    echo "build-py27.sh: no Eigen 3.4.1 found; install it (Debian: apt-get install libeigen3-dev)" \
      "or put a Python 3 with pip on PATH" >&2
    exit 2
  fi
  python3 -m pip install -q --disable-pip-version-check --target "$tmp/eigen" "cmeel-eigen==3.4.1" \
    2>&1 | { grep -vE "^ *WARNING: (Url|Location) 'file:|^WARNING: Running pip as" || true; }
  eigen=("-DCMAKE_PREFIX_PATH=$tmp/eigen/cmeel.prefix")
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMORA_WERROR=ON \
  -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$pybind11_dir" "${eigen[@]}" "$@" >"$tmp/configure.log" \
  || { cat "$tmp/configure.log"; exit 1; }
grep -E "^-- (Found Python|Found pybind11|Eigen3|.* skipped: )" "$tmp/configure.log"
cmake --build "$build" --parallel "$(nproc 2>/dev/null || echo 2)" >"$tmp/build.log" 2>&1 \
  || { cat "$tmp/build.log"; exit 1; }
# The build folder is named only when it outlives the script.
if [[ $build != "$tmp/build" ]]; then echo "built $build/velmora.so"; fi

if ((install)); then
  pip "numpy>=1.7,<1.17"
  site="$("$py" -c 'from distutils.sysconfig import get_python_lib; print(get_python_lib(True))')"
  install -m 0755 "$build/velmora.so" "$site/velmora.so"
  (cd / && "$py" -c 'import velmora, numpy; print("installed %s (NumPy %s)" % (velmora.__file__, numpy.__version__))')
fi
