#!/bin/sh
# Builds everything and runs the whole test suite (unit, black-box and
# end-to-end). Usage: scripts/test.sh [BUILD_DIR [PRESET] [CMAKE_ARGS...]]
# (for instance scripts/test.sh build-static static). VEXA_TEST_SELECT, when
# set, is a ctest -R pattern that narrows the run (the fixtures it needs
# come along).
set -eu
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
[ "$#" -eq 0 ] || shift
scripts/install-deps.sh --test
scripts/configure.sh "$BUILD" "$@" -DVEXA_UNIT_TESTS=ON
cmake --build "$BUILD"
# The run must leave everything outside its own directories as it found it.
tests/support/untouched-guard.sh snapshot "$BUILD/untouched.before"
status=0
# ... and must stop every process it started (the guard fails it otherwise).
# Most tests wait (for a deadline, a stalled peer, the sandbox's sshd) rather
# than compute, so twice as many run at once as there are processors. The
# results also go to a JUnit file (in the build directory), which names the
# tests that skipped.
rm -f "$BUILD/ctest-results.xml"
set -- --test-dir "$BUILD" --output-on-failure -j "$(($(nproc) * 2))" --output-junit ctest-results.xml
[ -z "${VEXA_TEST_SELECT:-}" ] || set -- "$@" -R "$VEXA_TEST_SELECT"
tests/support/leftover-guard.sh ctest "$@" || status=$?
# Where every test must run (CI sets VEXA_NO_UNEXPECTED_SKIPS=1), a skipped
# test that VEXA_EXPECTED_SKIPS does not name fails the run.
if [ "${VEXA_NO_UNEXPECTED_SKIPS:-}" = 1 ]; then
  if [ -f "$BUILD/ctest-results.xml" ]; then
    /usr/bin/python3 tests/support/skips.py "$BUILD/ctest-results.xml" || status=1
  else
    echo "test.sh: ctest wrote no results, so its skips are unknown" >&2
    status=1
  fi
fi
tests/support/untouched-guard.sh check "$BUILD/untouched.before" || status=1
exit "$status"
