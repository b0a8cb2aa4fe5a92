#!/usr/bin/env bash
# CI, memory-safety run: the module built with AddressSanitizer and
# UndefinedBehaviorSanitizer into a fresh virtual environment of its own, then
# the whole test suite against it, a process per test file. Any sanitizer
# report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
venv="${VELMORA_SANITIZE_VENV:-$work/venv}"
python3 -m venv "$venv"
# shellcheck disable=SC1091
source "$venv/bin/activate"
python -m pip install -q --upgrade pip
# RelWithDebInfo (-g; CMake adds -O1 for the sanitizers, the other flags as in the release)
# keeps the symbols that the Release build strips, so reports name files and
# lines.
python -m pip install -q -Ccmake.define.VELMORA_SANITIZE=ON -Ccmake.build-type=RelWithDebInfo \
  ".[test]"

# The interpreter is not instrumented, so the ASan runtime is preloaded (it
# must come first); libstdc++ is preloaded with it so that ASan's exception
# interceptor finds the real __cxa_throw. libubsan is a dependency of the
# module and loads with it.
cxx="${CXX:-g++}"
preload="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libstdc++.so)"
for lib in $preload; do
  [[ -e "$lib" ]] || { echo "sanitize.sh: $lib not found" >&2; exit 1; }
done

# ASan reports go to files, one per process: a report that ends the process
# would otherwise be lost in pytest's capture, and subprocesses started by
# tests report there too. UBSan, a runtime of its own here, ignores log_path
# and writes to stderr, so pytest captures sys.stderr but leaves the file
# descriptor alone (--capture=sys).
reports="$work/reports"
mkdir -p "$reports"
# malloc_context_size=2: an allocation stack is the allocator and its direct
# caller, so lsan.supp can tell the interpreter's and NumPy's own allocations
# (kept until exit) from velmora's. allocator_may_return_null: an allocation
# that cannot be had returns NULL (NumPy raises MemoryError), as without the
# sanitizer, instead of ending the run.
asan_options="detect_leaks=1:malloc_context_size=2:allocator_may_return_null=1"
asan_options+=":check_initialization_order=1:strict_string_checks=1"
# CI selects the tests' CI profile (Hypothesis: fixed examples, no deadline).
# The packaging tests install a release wheel; they belong to the normal run.
# Each test file runs in a process of its own, so that a leak found at exit
# names its file. LeakSanitizer's own tracer sometimes crashes at the exit of
# a process ("Tracer caught signal 11", a fatal error of the sanitizer, not a
# finding): reading a thread's dynamic thread-local blocks, whose record it
# finds corrupt ("DTLS … at 0x100"). A file whose only report is that crash
# runs again, up to three times in all; a file where it crashes every time
# runs once more with the leak check still on but without scanning
# thread-local storage (use_tls=0), and is named as such.
run_file() {
  env -u VELMORA_DIST CI="${CI:-1}" VELMORA_SANITIZED=1 LD_PRELOAD="$preload" \
    ASAN_OPTIONS="$asan_options:log_path=$1/asan" \
    LSAN_OPTIONS="suppressions=$root/.ci/lsan.supp:print_suppressions=0${3:-}" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    python -m pytest -q -p no:cacheprovider --capture=sys "$2"
}

# A refused allocation is logged as a warning (the tests ask for copies that
# cannot be had on purpose); any other line in a log is a report.
reports_in() {
  local report
  for report in "$1"/*; do
    [[ -e "$report" ]] || continue
    if grep -qvE '^==[0-9]+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes$' \
        "$report"; then
      echo "$report"
    fi
  done
}

tracer_crash_only() {
  grep -qE '^Tracer caught signal' "$1" && ! grep -vE \
    '^(Tracer caught signal|==[0-9]+==(WARNING: AddressSanitizer failed to allocate|LeakSanitizer has encountered a fatal error|HINT: ))' \
    "$1" | grep -q .
}

status=0
found=0
for file in tests/*/test_*.py; do
  for attempt in 1 2 3; do
    logs="$reports/$(basename "$file" .py).$attempt"
    mkdir -p "$logs"
    # Status 5: the file's tests were all skipped at collection (no Dask).
    # Only the status of the run that is kept counts: a run whose only report
    # is the tracer's crash exits non-zero and is run again.
    rc=0
    run_file "$logs" "$file" || rc=$?
    mapfile -t found_reports < <(reports_in "$logs")
    retry=0
    if ((attempt < 3 && ${#found_reports[@]} > 0)); then
      retry=1
      for report in "${found_reports[@]}"; do
        tracer_crash_only "$report" || retry=0
      done
    fi
    if ((retry)); then
      echo "sanitize.sh: $file: LeakSanitizer's tracer crashed at exit; running it again" >&2
      continue
    fi
    crashed=$((${#found_reports[@]} > 0))
    for report in "${found_reports[@]}"; do
      tracer_crash_only "$report" || crashed=0
    done
    if ((crashed)); then
      echo "sanitize.sh: $file: LeakSanitizer's tracer crashed at every exit;" \
        "checked once more without scanning thread-local storage" >&2
      logs="$reports/$(basename "$file" .py).noleak"
      mkdir -p "$logs"
      rc=0
      run_file "$logs" "$file" ":use_tls=0" || rc=$?
      mapfile -t found_reports < <(reports_in "$logs")
    fi
    if ((rc != 0 && rc != 5)); then
      echo "sanitize.sh: $file: the tests failed (status $rc)" >&2
      status=$rc
    fi
    for report in "${found_reports[@]}"; do
      echo "==== sanitizer report $report ($file)" >&2
      cat "$report" >&2
      found=1
    done
    break
  done
done
if ((found)); then
  echo "sanitize.sh: sanitizer reports found" >&2
  exit 1
fi
exit "$status"
