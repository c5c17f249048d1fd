#!/bin/sh
# Runs a command with a tag in its environment, which every process it starts
# inherits, and fails when a process carrying the tag is still there after the
# command has returned: a server or tool that a test started and never
# stopped. Those are listed, then ended by their process ids.
#   tests/support/leftover-guard.sh COMMAND [ARG...]
# The status is the command's, or 1 when it succeeded but left something
# (129, 130 or 143 when the guard itself got SIGHUP, SIGINT or SIGTERM).
set -eu
if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi

tag="$(hostname)-$$-$(date +%s%N)"

# The ids of the processes whose environment holds the tag. Zombies have an
# empty environment and count as gone.
tagged() {
  grep -lzxF "VEXA_RUN_TAG=$tag" /proc/[0-9]*/environ 2>/dev/null |
    sed 's|^/proc/\([0-9]*\)/environ$|\1|' || true
}

# In the background, with the guard's own standard input, so that a signal to
# the guard is acted on at once: it is handed on to the command, and the
# leftovers are swept up all the same.
exec 3<&0
VEXA_RUN_TAG="$tag" "$@" <&3 3<&- &
command_pid=$!
exec 3<&-
interrupted=""
# shellcheck disable=SC2317 # called from the traps below
on_signal() {
  interrupted=$1
  kill -TERM "$command_pid" 2>/dev/null || true
}
trap 'on_signal 129' HUP
trap 'on_signal 130' INT
trap 'on_signal 143' TERM
status=0
wait "$command_pid" || status=$?
# A wait cut short by a signal returns before the command has ended.
while kill -0 "$command_pid" 2>/dev/null; do
  wait "$command_pid" || status=$?
done
trap - HUP INT TERM
[ -n "$interrupted" ] && status=$interrupted

# A process on its way out (a file system daemon after its unmount, say) is
# given a few seconds to finish going.
left=$(tagged)
tries=0
while [ -n "$left" ] && [ "$tries" -lt 50 ]; do
  sleep 0.1
  tries=$((tries + 1))
  left=$(tagged)
done
[ -z "$left" ] && exit "$status"

echo "leftover-guard: still running after the run, now ended:" >&2
# shellcheck disable=SC2086 # one word per id
ps -o pid=,ppid=,etime=,args= -p "$(echo $left | tr ' ' ',')" >&2 || true
for pid in $left; do kill -TERM "$pid" 2>/dev/null || true; done
tries=0
while [ -n "$(tagged)" ] && [ "$tries" -lt 30 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
for pid in $(tagged); do kill -KILL "$pid" 2>/dev/null || true; done
[ "$status" -ne 0 ] && exit "$status"
exit 1
