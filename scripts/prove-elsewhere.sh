#!/bin/sh
# Shows that the static programs run on a system they were not built on: a
# minimal Debian 11 root (older C library, nothing but openssh-client added)
# runs the amd64 and the i386 program, `--version` and a real launch through
# the loopback sandbox. The test program reaches the sandbox's services by a
# host name only the root's /etc/hosts knows, and finds its home through the
# root's user database, where HOME points nowhere.
#
#   scripts/prove-elsewhere.sh [STATIC_BUILD [WORK_DIR]]
#
# STATIC_BUILD (default build-static) is an amd64 tree configured with
# -DVEXA_STATIC=ON, configured here when it does not exist yet (its
# vexa_cloud and vexa_cloud_test are used, its libcurl directory shared);
# WORK_DIR (default build-elsewhere) keeps the i386 build for the next run;
# the Debian 11 root's tarball is kept for a week in
# ${XDG_CACHE_HOME:-~/.cache}/vexa_cloud/ for every checkout. Everything else lives in a temporary
# directory that is removed, with the sandbox stopped, on every way out.
# Needs root (chroot). VEXA_PROOF_ARCHES (default "amd64 i386") narrows the
# run to one architecture.
set -eu
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "prove-elsewhere: needs root (it runs the programs in a chroot)" >&2
  exit 1
fi
scripts/install-deps.sh --sandbox mmdebstrap
if [ ! -f "${1:-build-static}/CMakeCache.txt" ]; then
  scripts/configure.sh "${1:-build-static}" static -DVEXA_UNIT_TESTS=OFF
fi
AMD64="$(cd "${1:-build-static}" && pwd)"
WORK="$(mkdir -p "${2:-build-elsewhere}" && cd "${2:-build-elsewhere}" && pwd)"
DEPS="$(sed -n 's/^VEXA_STATIC_DEPS:PATH=//p' "$AMD64/CMakeCache.txt")"
# Debian 11's own user for the launch; any uid the host does not use will do.
USER_NAME=proof
USER_ID=4242
ARCHES="${VEXA_PROOF_ARCHES:-amd64 i386}"

TMP="$(mktemp -d "${TMPDIR:-/tmp}/vexa-elsewhere.XXXXXX")"
ROOT="$TMP/root"
SANDBOX="$TMP/sandbox"
cleanup() {
  status=$?
  trap - EXIT INT TERM
  if [ -f "$SANDBOX/sandbox.json" ]; then scripts/sandbox.sh stop --dir "$SANDBOX" >/dev/null || status=1; fi
  rm -rf "$TMP"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

grep -q '^VEXA_STATIC:BOOL=ON' "$AMD64/CMakeCache.txt" ||
  { echo "prove-elsewhere: $AMD64 is no static build (-DVEXA_STATIC=ON)" >&2; exit 1; }
cmake --build "$AMD64" --target vexa_cloud vexa_cloud_test
case " $ARCHES " in
  *" i386 "*)
    echo "== Building the i386 programs"
    # (the 32-bit compiler and libcurl come first, with the configure)
    scripts/configure.sh "$WORK/i386" i386 -DVEXA_STATIC_DEPS="$DEPS"
    cmake --build "$WORK/i386" --target vexa_cloud vexa_cloud_test
    ;;
esac

echo "== Making the Debian 11 root"
CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/vexa_cloud"
TARBALL="$CACHE/bullseye-openssh-client.tar"
mkdir -p "$CACHE"
find "$CACHE" -maxdepth 1 -name "$(basename "$TARBALL")" -mtime +6 -delete
if [ ! -f "$TARBALL" ]; then
  # Debian 11 leaves the main mirror for the archive some time after its end
  # of life; either will do.
  for mirror in http://deb.debian.org/debian http://archive.debian.org/debian; do
    rm -f "$TARBALL.part"
    mmdebstrap --quiet --variant=minbase --format=tar --include=openssh-client bullseye \
      "$TARBALL.part" "$mirror" && break
  done
  mv "$TARBALL.part" "$TARBALL"
fi
mkdir "$ROOT"
tar -C "$ROOT" -xf "$TARBALL"
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n127.0.0.1\tservices.vexa.test\n' \
  >"$ROOT/etc/hosts"
echo "$USER_NAME:x:$USER_ID:$USER_ID:vexa proof:/home/$USER_NAME:/bin/sh" >>"$ROOT/etc/passwd"
echo "$USER_NAME:x:$USER_ID:" >>"$ROOT/etc/group"
mkdir -p "$ROOT/opt/vexa"
runner_i386=""
for arch in $ARCHES; do
  dir="$WORK/i386"
  [ "$arch" = i386 ] || dir="$AMD64"
  cp "$dir/vexa_cloud" "$ROOT/opt/vexa/vexa_cloud-$arch"
  cp "$dir/vexa_cloud_test" "$ROOT/opt/vexa/vexa_cloud_test-$arch"
  # A kernel without IA-32 emulation (execve answers "Exec format error")
  # runs the i386 programs only under qemu-user, itself a static program.
  if [ "$arch" = i386 ] && ! "$dir/vexa_cloud" --version >/dev/null 2>&1; then
    scripts/install-deps.sh qemu-user-static
    cp "$(command -v qemu-i386-static)" "$ROOT/opt/vexa/qemu-i386-static"
    runner_i386=/opt/vexa/qemu-i386-static
  fi
done
echo "root: Debian $(cat "$ROOT/etc/debian_version"), $(chroot "$ROOT" /usr/bin/ldd --version | head -n 1)"

in_root() {
  chroot --userspec="$USER_ID:$USER_ID" "$ROOT" /usr/bin/env -i PATH=/usr/bin:/bin \
    HOME=/nonexistent SSL_CERT_FILE=/opt/vexa/test-ca.pem LC_ALL=C.UTF-8 \
    VEXA_TEST_ACCESS_URL="$access_url" VEXA_TEST_KNOP_URL="$knop_url" "$@"
}
# What the sandbox's own wrapper exports, by name.
exported() {
  sed -n "s/^export $1='\\(.*\\)'\$/\\1/p" "$SANDBOX/bin/vexa_cloud"
}
access_url=""
knop_url=""

echo "== Starting the sandbox"
scripts/sandbox.sh start --build "$AMD64" --dir "$SANDBOX" >/dev/null
# shellcheck disable=SC1091 # written by the sandbox
. "$SANDBOX/env.sh"
cp "$(exported SSL_CERT_FILE)" "$ROOT/opt/vexa/test-ca.pem"
access_url="$(exported VEXA_TEST_ACCESS_URL | sed 's|//127\.0\.0\.1:|//services.vexa.test:|')"
knop_url="$(exported VEXA_TEST_KNOP_URL | sed 's|//127\.0\.0\.1:|//services.vexa.test:|')"
echo "services: $access_url, $knop_url"
# The sandbox's key as the proof user's default key file, in the home the
# root's user database names.
install -d -m 0700 -o "$USER_ID" -g "$USER_ID" "$ROOT/home/$USER_NAME" "$ROOT/home/$USER_NAME/.ssh"
install -m 0600 -o "$USER_ID" -g "$USER_ID" "$SANDBOX/keys/id_ed25519" "$ROOT/home/$USER_NAME/.ssh/identity"

failed=0
for arch in $ARCHES; do
  echo "== $arch"
  runner=""
  if [ "$arch" = i386 ] && [ -n "$runner_i386" ]; then
    runner="$runner_i386"
    echo "(this kernel runs no 32-bit programs: the i386 ones run under qemu-i386-static)"
  fi
  file="$ROOT/opt/vexa/vexa_cloud-$arch"
  printf '%s: %s\n' "$(readelf -h "$file" | sed -n 's/^ *Machine: *//p')" "$(ldd "$file" 2>&1 | tr -d '\t')"
  echo "\$ vexa_cloud --version"
  in_root $runner "/opt/vexa/vexa_cloud-$arch" --version || failed=1
  marker="proof-$arch-$$"
  echo "\$ vexa_cloud ssh $VEXA_SANDBOX_ACCOUNT@$VEXA_SANDBOX_CENTER 'echo $marker as \$USER'"
  out="$(in_root $runner "/opt/vexa/vexa_cloud_test-$arch" ssh "$VEXA_SANDBOX_ACCOUNT@$VEXA_SANDBOX_CENTER" \
    "echo $marker as \$USER" 2>&1)" || { echo "$out"; failed=1; continue; }
  echo "$out"
  case "$out" in
    *"$marker as "*) ;;
    *) echo "prove-elsewhere: the remote command's output is missing" >&2; failed=1 ;;
  esac
done
[ "$failed" -eq 0 ] || { echo "prove-elsewhere: FAILED" >&2; exit 1; }
echo "prove-elsewhere: ran in the Debian 11 root: $ARCHES"
