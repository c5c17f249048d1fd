#!/bin/sh
# Runs the own-ssh end-to-end modules (test_own_ssh, test_own_ssh_sandbox,
# test_own_config) against OpenSSH 10: in a minimal Debian 13 root made with
# mmdebstrap, whose ssh, scp, sftp, sshd, Python, rsync, git, tmux, sshfs and
# curl they use, with the program built on this machine. The checkout is
# bound into the root read-only; the build's vexa_cloud and vexa_cloud_test
# are copied into a build folder of the root's own (the tests make sockets'
# folders there). The modules run side by side, each under
# tests/support/leftover-guard.sh as under the test command; a module that
# fails, skips or leaves a process running fails the run.
#
#   scripts/prove-openssh10.sh [BUILD_DIR [WORK_DIR]]
#
# BUILD_DIR (default build) is configured here when it does not exist yet,
# and its two programs brought up to date; a dynamic program must find every
# library it needs in the root (checked with the root's ldd), a static one
# needs none. WORK_DIR (default build-openssh10) keeps each module's output
# of the last run (MODULE.log). The Debian 13 root's tarball is kept for a
# week in ${XDG_CACHE_HOME:-~/.cache}/vexa_cloud/ for every checkout, under a
# name that changes with its list of packages. Everything else lives in a
# temporary directory that is removed, with the root's mounts undone and no
# process started in it left running, on every way out. Needs root (chroot,
# mounts); the modules run as root in the root, as in CI.
set -eu
cd "$(dirname "$0")/.."
SRC="$PWD"
if [ "$(id -u)" -ne 0 ]; then
  echo "prove-openssh10: needs root (it runs the modules in a chroot)" >&2
  exit 1
fi
scripts/install-deps.sh mmdebstrap
if [ ! -f "${1:-build}/CMakeCache.txt" ]; then
  scripts/configure.sh "${1:-build}" -DVEXA_UNIT_TESTS=OFF
fi
BUILD="$(cd "${1:-build}" && pwd)"
WORK="$(mkdir -p "${2:-build-openssh10}" && cd "${2:-build-openssh10}" && pwd)"
MODULES="test_own_ssh test_own_ssh_sandbox test_own_config"
# What the sandbox and the modules start (sshd and ssh-keygen, the test
# services' Python, nss_wrapper), the tools the modules drive through the
# generated configuration, and ps for the leftover guard; the rest is minbase.
PACKAGES="openssh-client openssh-server python3 python3-cryptography libnss-wrapper rsync curl git
  tmux sshfs fuse3 procps"

TMP="$(mktemp -d "${TMPDIR:-/tmp}/vexa-openssh10.XXXXXX")"
ROOT="$TMP/root"
# Inside the root: the checkout, and the build folder the modules are given.
IN_SRC=/vexa/src
IN_BUILD=/vexa/build
# A tarball this run was making when it ended.
partial=""
# Processes whose root is the chroot, then the mounts, deepest first. The tree
# is removed only when nothing is mounted under it any more: a removal through
# a bind mount would reach the host's /dev or the checkout.
in_root_processes() {
  find /proc/[0-9]*/root -maxdepth 0 -lname "$ROOT" 2>/dev/null | sed 's|^/proc/\([0-9]*\)/root$|\1|'
}
mounted_under() { awk -v root="$ROOT" '$5 == root || index($5, root "/") == 1 { print $5 }' /proc/self/mountinfo; }
cleanup() {
  status=$?
  trap - EXIT INT TERM
  for pid in $(in_root_processes); do kill -KILL "$pid" 2>/dev/null || true; done
  [ -z "$(in_root_processes)" ] || sleep 1
  mounted_under | sort -r | while read -r point; do umount -l "$point" 2>/dev/null || true; done
  if [ -n "$(mounted_under)" ]; then
    echo "prove-openssh10: still mounted under $ROOT, left in place:" >&2
    mounted_under >&2
    exit 1
  fi
  rm -rf "$TMP"
  [ -z "$partial" ] || rm -f "$partial"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cmake --build "$BUILD" --target vexa_cloud vexa_cloud_test

CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/vexa_cloud"
mkdir -p "$CACHE"
# shellcheck disable=SC2086 # package lists are words
PACKAGE_LIST="$(printf '%s,' $PACKAGES | sed 's/,$//')"
TARBALL="$CACHE/trixie-own-ssh-$(printf '%s' "$PACKAGE_LIST" | cksum | cut -d ' ' -f 1).tar"
find "$CACHE" -maxdepth 1 -name 'trixie-own-ssh-*.tar' -mtime +6 -delete
echo "== Making the Debian 13 root"
begun=$(date +%s)
if [ -f "$TARBALL" ]; then
  echo "(from $TARBALL)"
else
  partial="$TARBALL.part"
  rm -f "$partial"
  mmdebstrap --quiet --variant=minbase --format=tar --include="$PACKAGE_LIST" trixie \
    "$partial" http://deb.debian.org/debian
  mv "$partial" "$TARBALL"
  partial=""
fi
mkdir "$ROOT"
tar -C "$ROOT" -xf "$TARBALL"
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$ROOT/etc/hosts"
mkdir -p "$ROOT$IN_SRC" "$ROOT$IN_BUILD"
cp "$BUILD/vexa_cloud" "$BUILD/vexa_cloud_test" "$ROOT$IN_BUILD/"
# All the sandbox reads of a build's cache: the services' Python.
echo "VEXA_TEST_PYTHON:FILEPATH=/usr/bin/python3" >"$ROOT$IN_BUILD/CMakeCache.txt"
mount -t proc proc "$ROOT/proc"
# With /dev/pts (terminals for tmux and the selection prompt) and /dev/fuse
# (sshfs); a slave, so that nothing undone here is undone on the host.
mount --rbind /dev "$ROOT/dev"
mount --make-rslave "$ROOT/dev"
mount --bind "$SRC" "$ROOT$IN_SRC"
mount -o remount,bind,ro "$ROOT$IN_SRC"
echo "root ready in $(($(date +%s) - begun)) s"

# in_root COMMAND...: the command in the root, as root, with nothing of this
# machine's environment.
in_root() {
  chroot "$ROOT" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LC_ALL=C.UTF-8 "$@"
}
echo "root: Debian $(cat "$ROOT/etc/debian_version"), $(in_root python3 --version)," \
  "$(in_root /usr/bin/ldd --version | head -n 1)"
echo "\$ ssh -V"
in_root ssh -V
# A program built here against Debian 12 takes the root's libraries under
# the same names (libcurl.so.4, libssl.so.3, ...): each one it names itself,
# as the root's loader finds it.
for program in vexa_cloud vexa_cloud_test; do
  needed="$(readelf -d "$BUILD/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | tr '\n' ' ')"
  if [ -z "$needed" ]; then
    echo "$program: static, no libraries"
    continue
  fi
  libraries="$(in_root ldd "$IN_BUILD/$program" 2>&1)" || true
  if printf '%s\n' "$libraries" | grep -q 'not found'; then
    printf '%s\n' "$libraries" >&2
    echo "prove-openssh10: $program needs libraries the Debian 13 root lacks (above)" >&2
    exit 1
  fi
  echo "$program in the root:"
  printf '%s\n' "$libraries" | awk -v needed=" $needed" 'index(needed, " " $1 " ") { print "  " $1, $2, $3 }'
done
echo "\$ vexa_cloud --version"
in_root "$IN_BUILD/vexa_cloud" --version

echo "== $MODULES, side by side as ctest runs them"
begun=$(date +%s)
pids=""
for module in $MODULES; do
  rm -f "$WORK/$module.log" "$WORK/$module.status"
  # As tests/e2e/CMakeLists.txt has ctest run it, with a sandbox of its own,
  # and under the guard that the test command puts ctest under: a process
  # the module started and left running fails it.
  (
    started=$(date +%s)
    rc=0
    in_root VEXA_BUILD_DIR="$IN_BUILD" PYTHONDONTWRITEBYTECODE=1 PYTHONUNBUFFERED=1 \
      VEXA_TOOL_ENDS_WITH_LAUNCHER=1 sh -c "cd $IN_SRC/tests/e2e &&
        exec sh $IN_SRC/tests/support/leftover-guard.sh python3 run_suite.py $module" \
      </dev/null >"$WORK/$module.log" 2>&1 || rc=$?
    echo "$rc $(($(date +%s) - started))" >"$WORK/$module.status"
  ) &
  pids="$pids $!"
done
# Waited for here, so that a signal reaches the clean-up at once.
for pid in $pids; do wait "$pid" || true; done
echo "(all done in $(($(date +%s) - begun)) s)"
failed=""
for module in $MODULES; do
  echo "== $module"
  cat "$WORK/$module.log"
  rc=1
  took="?"
  [ ! -f "$WORK/$module.status" ] || read -r rc took <"$WORK/$module.status"
  case $rc in
    0) verdict=passed ;;
    77) verdict="SKIPPED (a skip fails the run)" ;;
    *) verdict="FAILED ($rc)" ;;
  esac
  echo "== $module: $verdict in $took s"
  [ "$rc" -eq 0 ] || failed="$failed $module"
done

if [ -n "$failed" ]; then
  echo "prove-openssh10: FAILED:$failed; the failed and skipped cases:" >&2
  for module in $MODULES; do
    grep -E '^(FAIL|ERROR): |\.\.\. skipped |^leftover-guard: ' "$WORK/$module.log" | sed "s/^/  $module: /" >&2 || true
  done
  exit 1
fi
echo "prove-openssh10: $MODULES passed with $(in_root ssh -V 2>&1 | cut -d , -f 1)"
