#!/bin/sh
# Builds the fuzz targets (clang's libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS, starting from the seed
# corpus in tests/fuzz/corpus/<target>. Inputs the fuzzer finds worth keeping
# go to BUILD_DIR/fuzz/corpus, never into the tree; a crashing input is kept
# in BUILD_DIR/fuzz/findings and fails the run. Runs as many targets at once
# as there are processors. Prints the executions of each.
# Usage: scripts/fuzz.sh [SECONDS] [BUILD_DIR]
set -eu
cd "$(dirname "$0")/.."
SECONDS_EACH="${1:-300}"
BUILD="${2:-build-fuzz}"
TARGETS="json_records command_line ssh_config destinations quoting"
# The fuzzers running now, as TARGET:PID words; they end with the script on
# every way out.
batch=""
# shellcheck disable=SC2317 # run by the traps below
cleanup() {
  status=$?
  trap - EXIT INT TERM
  for entry in $batch; do
    kill "${entry#*:}" 2>/dev/null || true
  done
  wait
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
scripts/install-deps.sh --fuzz
scripts/configure.sh "$BUILD" fuzz
# shellcheck disable=SC2046,SC2086 # one word per target
cmake --build "$BUILD" --target $(printf 'fuzz_%s ' $TARGETS)

# One fuzzer per processor at a time: each is one process, so this keeps
# every processor busy without making any target share one.
JOBS="$(nproc)"
status=0

# Waits for each fuzzer of the batch and says how it went, in target order.
finish_batch() {
  for entry in $batch; do
    target="${entry%%:*}"
    log="$BUILD/fuzz/$target.log"
    if wait "${entry#*:}"; then
      outcome="no findings"
    else
      outcome="FINDING (see $log and $BUILD/fuzz/findings/$target)"
      status=1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    printf '%-14s %12s executions  %s\n' "$target" "${runs:-?}" "$outcome"
  done
  batch=""
}

for target in $TARGETS; do
  corpus="$BUILD/fuzz/corpus/$target"
  findings="$BUILD/fuzz/findings/$target"
  mkdir -p "$corpus" "$findings"
  # One process, no forks: the fuzzer ends by itself after the time given,
  # and a finding stops it at once.
  "$BUILD/fuzz/fuzz_$target" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
    -artifact_prefix="$findings/" -rss_limit_mb=2048 -timeout=10 \
    "$corpus" "tests/fuzz/corpus/$target" >"$BUILD/fuzz/$target.log" 2>&1 &
  batch="$batch $target:$!"
  # shellcheck disable=SC2086 # one word per entry
  set -- $batch
  [ "$#" -lt "$JOBS" ] || finish_batch
done
finish_batch
exit "$status"
