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
# Each fuzzer's pid is kept beside its log while it runs, so that a run that
# is interrupted ends the fuzzers themselves, not only the shells that wait
# for them.
# shellcheck disable=SC2317 # run by the traps below
cleanup() {
  status=$?
  trap - EXIT INT TERM
  for pidfile in "$BUILD"/fuzz/*.log.pid; do
    [ ! -f "$pidfile" ] || kill "$(cat "$pidfile")" 2>/dev/null || true
    rm -f "$pidfile"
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

run_target() {
  target="$1"
  corpus="$BUILD/fuzz/corpus/$target"
  findings="$BUILD/fuzz/findings/$target"
  log="$BUILD/fuzz/$target.log"
  mkdir -p "$corpus" "$findings"
  # One process, no forks: the fuzzer ends by itself after the time given,
  # and a finding stops it at once.
  "$BUILD/fuzz/fuzz_$target" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
    -artifact_prefix="$findings/" -rss_limit_mb=2048 -timeout=10 \
    "$corpus" "tests/fuzz/corpus/$target" >"$log" 2>&1 &
  echo "$!" >"$log.pid"
  if wait "$!"; then
    echo "no findings" >"$log.outcome"
  else
    echo "FINDING (see $log and $findings)" >"$log.outcome"
  fi
  rm -f "$log.pid"
}

running=0
for target in $TARGETS; do
  rm -f "$BUILD/fuzz/$target.log.outcome"
  run_target "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait
    running=0
  fi
done
wait

status=0
for target in $TARGETS; do
  log="$BUILD/fuzz/$target.log"
  outcome="$(cat "$log.outcome" 2>/dev/null || echo "did not run")"
  case $outcome in "no findings") ;; *) status=1 ;; esac
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" 2>/dev/null | tail -n 1)
  printf '%-14s %12s executions  %s\n' "$target" "${runs:-?}" "$outcome"
done
exit "$status"
