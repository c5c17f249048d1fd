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

# One reading of each environment file named: "PID tagged", "PID other" or
# "PID empty" (no environment at all: a zombie, a kernel thread, a process
# between two images, or one started without any). Files that cannot be
# read (gone, or another user's) are left out. Each file is read once, so
# that what it says of a process holds for one moment.
environments() {
  awk -v want="VEXA_RUN_TAG=$tag" 'BEGIN {
    RS = "\0"
    for (i = 1; i < ARGC; i++) {
      lines = 0
      found = 0
      while ((got = (getline line < ARGV[i])) > 0) {
        lines++
        if (line == want) found = 1
      }
      close(ARGV[i])
      if (got < 0 && lines == 0) continue
      pid = ARGV[i]
      gsub(/[^0-9]/, "", pid)
      print pid, (found ? "tagged" : lines ? "other" : "empty")
    }
    exit
  }' "$@"
}

# The ids of the processes whose environment holds the tag. A process in the
# middle of an exec shows none for a moment (its new image's is not in place
# yet), like a zombie: each process without one is read again until it shows
# one, or is gone, a zombie or a kernel thread, so that a process that execs
# just as the guard looks (setsid starting its program, say) is not missed.
tagged() {
  environments /proc/[0-9]*/environ | while read -r pid kind; do
    case $kind in
      tagged) echo "$pid" ;;
      empty) settled "$pid" ;;
    esac
  done | sort -un
}

# Prints `pid` when its environment, once there is one, holds the tag. A
# process whose command line shows while its environment is still empty,
# time after time, was started without one.
settled() {
  reads=0
  bare=0
  while [ "$reads" -lt 1000 ] && [ "$bare" -lt 20 ]; do
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 0
    # After the command's name: state, ppid, pgrp, session, tty, tpgid, flags.
    # shellcheck disable=SC2086 # the fields are words
    set -- "$1" ${stat##*) }
    [ "$2" != Z ] || return 0
    [ $(($8 & 0x00200000)) -eq 0 ] || return 0 # PF_KTHREAD
    case $(environments "/proc/$1/environ") in
      *" tagged")
        echo "$1"
        return 0
        ;;
      *" empty") ;;
      *) return 0 ;;
    esac
    ! grep -qz . "/proc/$1/cmdline" 2>/dev/null || bare=$((bare + 1))
    reads=$((reads + 1))
    sleep 0.01
  done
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
