#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite against that build.  The interpreter is not
# rebuilt: the sanitizer runtime is preloaded into it.
#
#   tools/sanitize.sh [pytest arguments...]
#
# Needs the test extras (pip install ".[test]") and g++.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${TARVIX_SANITIZE_BUILD:-build/sanitize}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIX_SANITIZE=ON \
  -DPython_EXECUTABLE="$(command -v python)" >/dev/null
cmake --build "$build" >/dev/null

asan="$(g++ -print-file-name=libasan.so)"
ubsan="$(g++ -print-file-name=libubsan.so)"
# The interpreter itself keeps memory until exit on purpose; leak checking
# would report that, not the module.  Any finding of the module ends the run.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_init_order=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TARVIX_SANITIZED=1
LD_PRELOAD="$asan:$ubsan" PYTHONPATH="$PWD/$build" python -m pytest -p no:cacheprovider "$@"
