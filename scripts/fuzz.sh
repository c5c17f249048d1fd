#!/bin/sh
# Builds the fuzz targets (clang's libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS, starting from the seed
# corpus in tests/fuzz/corpus/<target>. Inputs the fuzzer finds worth keeping
# go to BUILD_DIR/fuzz/corpus, never into the tree; a crashing input is kept
# in BUILD_DIR/fuzz/findings and fails the run. Prints the executions of each.
# Usage: scripts/fuzz.sh [SECONDS] [BUILD_DIR]
set -eu
cd "$(dirname "$0")/.."
SECONDS_EACH="${1:-300}"
BUILD="${2:-build-fuzz}"
TARGETS="json_records command_line ssh_config destinations quoting"
scripts/install-deps.sh --fuzz
scripts/configure.sh "$BUILD" fuzz
# shellcheck disable=SC2046,SC2086 # one word per target
cmake --build "$BUILD" --target $(printf 'fuzz_%s ' $TARGETS)

status=0
for target in $TARGETS; do
  corpus="$BUILD/fuzz/corpus/$target"
  findings="$BUILD/fuzz/findings/$target"
  log="$BUILD/fuzz/$target.log"
  mkdir -p "$corpus" "$findings"
  # One process, no forks: the fuzzer ends by itself after the time given,
  # and a finding stops it at once.
  if "$BUILD/fuzz/fuzz_$target" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
       -artifact_prefix="$findings/" -rss_limit_mb=2048 -timeout=10 \
       "$corpus" "tests/fuzz/corpus/$target" >"$log" 2>&1; then
    outcome="no findings"
  else
    outcome="FINDING (see $log and $findings)"
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  printf '%-14s %12s executions  %s\n' "$target" "${runs:-?}" "$outcome"
done
exit "$status"
