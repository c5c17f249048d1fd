#!/bin/sh
# Shows that the README's two commands and the release need nothing but what
# they install themselves, without trusting this machine: a minimal Debian 12
# root (mmdebstrap, variant apt, with only ca-certificates, git and sudo), a
# clone of this checkout's HEAD in it, and there, one after the other,
# scripts/main-job.sh, scripts/test.sh and scripts/release.sh, as root. Each
# step's time is printed. A test skipped for want of a package fails the proof,
# and the release must leave both programs and both packages in dist/.
#
#   scripts/prove-fresh.sh            (as root; needs the Debian mirror)
#
# Only committed work is proven (the clone is of HEAD). The root lives in a
# temporary directory; its mounts are undone and it is removed on every way
# out, and no process started in it is left running. A run takes about ten
# minutes on two cores.
set -eu
cd "$(dirname "$0")/.."
SRC="$PWD"
[ "$(id -u)" -eq 0 ] || { echo "prove-fresh: needs root (mmdebstrap, chroot, mounts)" >&2; exit 1; }
scripts/install-deps.sh mmdebstrap

TMP="$(mktemp -d "${TMPDIR:-/tmp}/vexa-fresh.XXXXXX")"
ROOT="$TMP/root"
# Processes whose root is the chroot, then the mounts, deepest first. The tree
# is removed only when nothing is mounted under it any more: a removal through
# a bind mount would reach the host's /dev.
mounted_under() { awk -v root="$ROOT" '$5 == root || index($5, root "/") == 1 { print $5 }' /proc/self/mountinfo; }
cleanup() {
  status=$?
  trap - EXIT INT TERM
  for proc in /proc/[0-9]*; do
    if [ "$(readlink "$proc/root" 2>/dev/null)" = "$ROOT" ]; then kill -KILL "${proc#/proc/}" 2>/dev/null || true; fi
  done
  sleep 1
  mounted_under | sort -r | while read -r point; do umount -l "$point" 2>/dev/null || true; done
  if [ -n "$(mounted_under)" ]; then
    echo "prove-fresh: still mounted under $ROOT, left in place:" >&2
    mounted_under >&2
    exit 1
  fi
  rm -rf "$TMP"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

started=$(date +%s)
echo "== Making a minimal Debian 12 root"
mmdebstrap --quiet --variant=apt --include=ca-certificates,git,sudo bookworm "$ROOT"
# What the installer writes on every Debian machine, and a bare root lacks.
cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
printf '127.0.0.1\tlocalhost\n127.0.1.1\tfresh\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$ROOT/etc/hosts"
echo fresh >"$ROOT/etc/hostname"
mount -t proc proc "$ROOT/proc"
mount -t sysfs sysfs "$ROOT/sys"
mount --rbind /dev "$ROOT/dev"
mount --make-rslave "$ROOT/dev"
mount -t tmpfs tmpfs "$ROOT/run"
git clone --quiet "$SRC" "$ROOT/root/vexa_cloud"
echo "root made in $(($(date +%s) - started)) s; clone of $(git rev-parse --short HEAD)"

times=""
# step NAME COMMAND: runs COMMAND in the clone inside the root, as a fresh
# login would, with its output also kept in $TMP/NAME.log.
step() {
  name="$1"
  shift
  echo "== $name"
  begun=$(date +%s)
  rc=0
  # In the background and waited for, so that a signal reaches the clean-up
  # at once instead of after the step.
  chroot "$ROOT" /usr/bin/env -i HOME=/root USER=root LOGNAME=root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    sh -c "cd /root/vexa_cloud && $*" </dev/null >"$TMP/$name.log" 2>&1 &
  wait $! || rc=$?
  cat "$TMP/$name.log"
  took=$(($(date +%s) - begun))
  times="$times$(printf '%-16s %5d s  %s' "$name" "$took" "$([ "$rc" -eq 0 ] && echo passed || echo "FAILED ($rc)")")
"
  [ "$rc" -eq 0 ] || { printf '\n%s' "$times"; echo "prove-fresh: $name failed" >&2; exit 1; }
}

step main-job scripts/main-job.sh
step test scripts/test.sh
if grep -Eq '\((Skipped|Not Run)\)|\[  SKIPPED \]' "$TMP/test.log"; then
  grep -E '\((Skipped|Not Run)\)|\[  SKIPPED \]' "$TMP/test.log" >&2
  echo "prove-fresh: tests were skipped (above)" >&2
  exit 1
fi
step release scripts/release.sh
missing=""
for pattern in 'vexa_cloud-*-linux-amd64' 'vexa_cloud-*-linux-i386' 'vexa-cloud_*_amd64.deb' 'vexa-cloud_*_i386.deb'; do
  # shellcheck disable=SC2086 # the pattern is meant to match
  set -- "$ROOT"/root/vexa_cloud/dist/$pattern
  [ -e "$1" ] || missing="$missing $pattern"
done
[ -z "$missing" ] || { echo "prove-fresh: the release did not make:$missing" >&2; exit 1; }
ls -l "$ROOT/root/vexa_cloud/dist"

printf '\n%s' "$times"
echo "prove-fresh: passed in $(($(date +%s) - started)) s"
