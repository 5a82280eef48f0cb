#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite against that build.  The interpreter is not
# rebuilt: the sanitizer runtime is preloaded into it.
#
#   tools/sanitize.sh [pytest arguments...]
#
# Needs the test extras (pip install ".[test]") and g++.  The build goes to
# build/sanitize, or to $TARVIX_SANITIZE_BUILD.  Exits non-zero when a test
# fails or a sanitizer reported anything, and prints the reports.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${TARVIX_SANITIZE_BUILD:-build/sanitize}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIX_SANITIZE=ON \
  -DPython_EXECUTABLE="$(command -v python)" >/dev/null
cmake --build "$build" >/dev/null

asan="$(g++ -print-file-name=libasan.so)"
ubsan="$(g++ -print-file-name=libubsan.so)"

# pytest captures descriptor 2, and a report written there by a process
# that then aborts would be lost with it: reports go to files instead, one
# per process (test subprocesses included), and are shown at the end.
reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"

# The interpreter keeps memory until exit on purpose; leak checking would
# report that, not the module (tests/test_leaks.py checks the module's own
# references and memory).  A request beyond what the allocator can serve
# returns null rather than a report, as the system allocator does, so that a
# model claiming an impossible size takes the module's own path.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_init_order=1:check_initialization_order=1:allocator_may_return_null=1:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
export TARVIX_SANITIZED=1

status=0
LD_PRELOAD="$asan:$ubsan" PYTHONPATH="$build" python -m pytest -p no:cacheprovider "$@" || status=$?

# A warning that an allocation was refused is expected; anything else is a
# finding.
found=0
for report in "$reports"/*; do
  [ -e "$report" ] || continue
  if grep -qE "ERROR: |runtime error: " "$report"; then
    found=1
    echo "==== sanitizer report: $report" >&2
    cat "$report" >&2
  fi
done
if [ "$found" -ne 0 ]; then
  echo "sanitizer reports found" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
