#!/bin/sh
# Builds the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer
# and runs them. Usage: scripts/sanitize.sh [BUILD_DIR]
set -eu
cd "$(dirname "$0")/.."
BUILD="${1:-build-asan}"
scripts/install-deps.sh --test
scripts/configure.sh "$BUILD" asan
cmake --build "$BUILD"
tests/support/untouched-guard.sh snapshot "$BUILD/untouched.before"
status=0
# Twice as many at once as there are processors, as in scripts/test.sh: most
# tests wait rather than compute.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  tests/support/leftover-guard.sh ctest --test-dir "$BUILD" --output-on-failure \
  -j "$(($(nproc) * 2))" -L unit || status=$?
tests/support/untouched-guard.sh check "$BUILD/untouched.before" || status=1
exit "$status"
