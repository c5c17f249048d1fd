#!/bin/sh
# Starts, shows or stops the loopback sandbox in which vexa_cloud runs for
# real: an sshd of its own, relay stand-ins and the local HTTPS services, all
# on 127.0.0.1 (sandbox/sandbox.py tells the details).
#
#   scripts/sandbox.sh start    [--build DIR] [--dir DIR] [--relays N] [--account NAME] [--own-ssh]
#   scripts/sandbox.sh status   [--dir DIR]
#   scripts/sandbox.sh scenario [NAME] [--dir DIR]   (no NAME: list them)
#   scripts/sandbox.sh log      [--dir DIR]          (what the services saw)
#   scripts/sandbox.sh stop     [--dir DIR]
#
# After start: `. DIR/env.sh` puts the sandbox's vexa_cloud first on PATH.
# With --own-ssh, `. DIR/own-ssh.sh` in a shell of its own makes that shell a
# throwaway account's (zhangsan unless --account), for plain ssh after
# `vexa_cloud config --install`; stop ends what that shell left running.
# `start` installs what the sandbox needs and builds the build directory's
# (default: build) vexa_cloud_test when it is not there yet. It makes DIR with
# mode 0700, or takes an existing one only when it is the caller's own, mode
# 0700, and empty or an earlier sandbox's; stop ends and removes only what
# start made.
set -eu
if [ "${1:-}" = start ]; then
  here="$(cd "$(dirname "$0")" && pwd)"
  build="$here/../build"
  previous=""
  for arg in "$@"; do
    [ "$previous" != --build ] || build="$arg"
    previous="$arg"
  done
  case $build in /*) ;; *) build="$PWD/$build" ;; esac
  "$here/install-deps.sh" --sandbox
  if [ ! -x "$build/vexa_cloud_test" ]; then
    [ -f "$build/CMakeCache.txt" ] || "$here/configure.sh" "$build" -DVEXA_UNIT_TESTS=OFF
    cmake --build "$build" --target vexa_cloud_test
  fi
fi
# The local services need the distribution's python3 with python3-cryptography.
exec /usr/bin/python3 "$(dirname "$0")/../sandbox/sandbox.py" "$@"
