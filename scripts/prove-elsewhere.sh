#!/bin/sh
# Shows that the static programs run on a system they were not built on: a
# minimal Debian 11 root (older C library, nothing but openssh-client added)
# runs the amd64 and the i386 program, `--version` and a real launch through
# the loopback sandbox. The test program used for the launch reaches its
# services by the host name localhost, resolved from the root's /etc/hosts,
# and finds its home through the root's user database, where HOME points
# nowhere.
#
#   scripts/prove-elsewhere.sh [WORK_DIR]      (default build-elsewhere)
#
# Needs root (chroot). WORK_DIR keeps the two builds, the libcurl they link
# ($VEXA_STATIC_DEPS_DIR instead, if set) and the Debian 11 root's tarball
# for the next run; everything else lives in a temporary directory that is
# removed, with the sandbox stopped, on every way out.
set -eu
cd "$(dirname "$0")/.."
SRC="$PWD"
WORK="$(mkdir -p "${1:-build-elsewhere}" && cd "${1:-build-elsewhere}" && pwd)"
DEPS="${VEXA_STATIC_DEPS_DIR:-$WORK/static-deps}"
ACCESS_PORT="${VEXA_PROOF_ACCESS_PORT:-47445}"
KNOP_PORT="${VEXA_PROOF_KNOP_PORT:-47446}"
# Debian 11's own user for the launch; any uid the host does not use will do.
USER_NAME=proof
USER_ID=4242

if [ "$(id -u)" -ne 0 ]; then
  echo "prove-elsewhere: needs root (it runs the programs in a chroot)" >&2
  exit 1
fi
scripts/install-deps.sh
for p in mmdebstrap libgtest-dev:i386 libgmock-dev:i386; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" && continue
  dpkg --print-foreign-architectures | grep -qx i386 || { dpkg --add-architecture i386; apt-get update; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$p"
done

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

echo "== Building the static programs (test endpoints at localhost)"
build() {
  arch="$1"
  shift
  cmake -S "$SRC" -B "$WORK/$arch" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_STATIC=ON \
    -DVEXA_STATIC_DEPS="$DEPS" -DVEXA_TEST_HOST=localhost \
    -DVEXA_TEST_ACCESS_PORT="$ACCESS_PORT" -DVEXA_TEST_KNOP_PORT="$KNOP_PORT" "$@" >/dev/null
  cmake --build "$WORK/$arch" --target vexa_cloud vexa_cloud_test
}
build amd64
build i386 -DCMAKE_TOOLCHAIN_FILE="$SRC/cmake/i386-linux-gnu.cmake"

echo "== Making the Debian 11 root"
if [ ! -f "$WORK/bullseye.tar" ]; then
  mmdebstrap --quiet --variant=minbase --include=openssh-client bullseye "$WORK/bullseye.tar.part" \
    http://deb.debian.org/debian
  mv "$WORK/bullseye.tar.part" "$WORK/bullseye.tar"
fi
mkdir "$ROOT"
tar -C "$ROOT" -xf "$WORK/bullseye.tar"
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$ROOT/etc/hosts"
echo "$USER_NAME:x:$USER_ID:$USER_ID:vexa proof:/home/$USER_NAME:/bin/sh" >>"$ROOT/etc/passwd"
echo "$USER_NAME:x:$USER_ID:" >>"$ROOT/etc/group"
mkdir -p "$ROOT/opt/vexa"
for arch in amd64 i386; do
  cp "$WORK/$arch/vexa_cloud" "$ROOT/opt/vexa/vexa_cloud-$arch"
  cp "$WORK/$arch/vexa_cloud_test" "$ROOT/opt/vexa/vexa_cloud_test-$arch"
done
echo "root: Debian $(cat "$ROOT/etc/debian_version"), $(chroot "$ROOT" /usr/bin/ldd --version | head -n 1)"

in_root() {
  chroot --userspec="$USER_ID:$USER_ID" "$ROOT" /usr/bin/env -i PATH=/usr/bin:/bin \
    HOME=/nonexistent SSL_CERT_FILE=/opt/vexa/test-ca.pem LC_ALL=C.UTF-8 "$@"
}

echo "== Starting the sandbox"
scripts/sandbox.sh start --build "$WORK/amd64" --dir "$SANDBOX" >/dev/null
. "$SANDBOX/env.sh"
ca="$(sed -n "s/^export SSL_CERT_FILE='\(.*\)'$/\1/p" "$SANDBOX/bin/vexa_cloud")"
cp "$ca" "$ROOT/opt/vexa/test-ca.pem"
# The sandbox's key as the proof user's default key file, in the home the
# root's user database names.
install -d -m 0700 -o "$USER_ID" -g "$USER_ID" "$ROOT/home/$USER_NAME" "$ROOT/home/$USER_NAME/.ssh"
install -m 0600 -o "$USER_ID" -g "$USER_ID" "$SANDBOX/keys/id_ed25519" "$ROOT/home/$USER_NAME/.ssh/identity"

failed=0
for arch in amd64 i386; do
  echo "== $arch"
  file="$ROOT/opt/vexa/vexa_cloud-$arch"
  printf '%s: %s\n' "$(readelf -h "$file" | sed -n 's/^ *Machine: *//p')" "$(ldd "$file" 2>&1 | tr -d '\t')"
  echo "\$ vexa_cloud --version"
  in_root "/opt/vexa/vexa_cloud-$arch" --version || failed=1
  marker="proof-$arch-$$"
  echo "\$ vexa_cloud ssh $VEXA_SANDBOX_ACCOUNT@$VEXA_SANDBOX_CENTER 'echo $marker as \$USER'"
  out="$(in_root "/opt/vexa/vexa_cloud_test-$arch" ssh "$VEXA_SANDBOX_ACCOUNT@$VEXA_SANDBOX_CENTER" \
    "echo $marker as \$USER" 2>&1)" || { echo "$out"; failed=1; continue; }
  echo "$out"
  case "$out" in
    *"$marker as "*) ;;
    *) echo "prove-elsewhere: the remote command's output is missing" >&2; failed=1 ;;
  esac
done
[ "$failed" -eq 0 ] || { echo "prove-elsewhere: FAILED" >&2; exit 1; }
echo "prove-elsewhere: both programs ran in the Debian 11 root"
