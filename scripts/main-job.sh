#!/bin/sh
# The main job: on a fresh Debian machine, install what is missing, build, and
# use vexa_cloud for real against a loopback sandbox (sandbox/sandbox.py):
# a remote command through `vexa_cloud ssh`, then a file to the center and
# back through `vexa_cloud scp`, checksums compared. The sandbox is stopped
# on every way out. Usage: scripts/main-job.sh [BUILD_DIR]
set -eu
cd "$(dirname "$0")/.."
BUILD="${1:-build}"

step() { printf '\n== %s\n' "$*"; }
# Prints a command the way it could be typed, then runs it.
show() {
  printf '$'
  for word in "$@"; do
    case $word in
      *[!A-Za-z0-9_@%+=:,./-]*) printf " '%s'" "$(printf '%s' "$word" | sed "s/'/'\\\\''/g")" ;;
      *) printf ' %s' "$word" ;;
    esac
  done
  printf '\n'
  "$@"
}

step "Installing what is missing"
scripts/install-deps.sh --sandbox

# Only the sandbox's program, without the unit tests (and so without
# GoogleTest); the test command later builds the rest in the same build
# directory without rebuilding these.
step "Building"
scripts/configure.sh "$BUILD" -DVEXA_UNIT_TESTS=OFF
cmake --build "$BUILD" --target vexa_cloud vexa_cloud_test

WORK="$(mktemp -d "${TMPDIR:-/tmp}/vexa-main-job.XXXXXX")"
cleanup() {
  scripts/sandbox.sh stop --dir "$WORK/sandbox" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step "Starting the sandbox"
scripts/sandbox.sh start --build "$BUILD" --dir "$WORK/sandbox"
# shellcheck disable=SC1091 # written by the sandbox
. "$WORK/sandbox/env.sh"
USER_AT_CENTER="$VEXA_SANDBOX_ACCOUNT@$VEXA_SANDBOX_CENTER"

step "A remote command through the tunnel"
# shellcheck disable=SC2016 # expanded on the center
show vexa_cloud ssh "$USER_AT_CENTER" \
  'echo "on $(uname -n) as $USER in $PWD"; echo "connection: $SSH_CONNECTION"'

step "A file (8 MiB of random bytes) to the center and back"
head -c 8388608 /dev/urandom >"$WORK/payload.bin"
show vexa_cloud scp "$WORK/payload.bin" "$USER_AT_CENTER:$VEXA_SANDBOX_REMOTE/payload.bin"
show vexa_cloud scp "$USER_AT_CENTER:$VEXA_SANDBOX_REMOTE/payload.bin" "$WORK/payload.back"
sent="$(sha256sum <"$WORK/payload.bin" | cut -d' ' -f1)"
arrived="$(sha256sum <"$VEXA_SANDBOX_REMOTE/payload.bin" | cut -d' ' -f1)"
returned="$(sha256sum <"$WORK/payload.back" | cut -d' ' -f1)"
printf 'sent     %s\narrived  %s\nreturned %s\n' "$sent" "$arrived" "$returned"
if [ "$sent" != "$arrived" ] || [ "$sent" != "$returned" ]; then
  echo "main job: the file changed on its way" >&2
  exit 1
fi

step "Stopping the sandbox"
scripts/sandbox.sh stop --dir "$WORK/sandbox"
echo "main job: done"
