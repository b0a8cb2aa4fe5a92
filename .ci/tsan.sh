#!/usr/bin/env bash
# CI, data-race run: the modules built with ThreadSanitizer into a fresh
# virtual environment of its own, then the tests of the threaded module
# against it. Any ThreadSanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 -m venv "$work/venv"
# shellcheck disable=SC1091
source "$work/venv/bin/activate"
python -m pip install -q --upgrade pip
python -m pip install -q -Ccmake.define.VELMORA_TSAN=ON -Ccmake.build-type=RelWithDebInfo ".[test]"

# The interpreter is not instrumented, so the TSan runtime is preloaded.
# Reports go to files, one per process (subprocesses started by the tests
# report there too).
cxx="${CXX:-g++}"
runtime="$("$cxx" -print-file-name=libtsan.so)"
[[ -e "$runtime" ]] || { echo "tsan.sh: $runtime not found" >&2; exit 1; }
reports="$work/reports"
mkdir -p "$reports"
status=0
env CI="${CI:-1}" VELMORA_SANITIZED=1 LD_PRELOAD="$runtime" \
  TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=0:report_signal_unsafe=0:allocator_may_return_null=1" \
  python -m pytest -q -p no:cacheprovider tests/ndimage/test_ndimage.py tests/ndimage/test_threads.py \
  tests/ndimage/test_cancel.py || status=$?
found=0
for report in "$reports"/*; do
  [[ -e "$report" ]] || continue
  echo "==== ThreadSanitizer report $report" >&2
  cat "$report" >&2
  found=1
done
if ((found)); then
  echo "tsan.sh: ThreadSanitizer reports found" >&2
  exit 1
fi
exit "$status"
