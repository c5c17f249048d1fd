#!/bin/sh
# Shows that the static programs run on a system they were not built on: a
# minimal Debian 11 root (older C library, nothing but openssh-client added)
# runs the amd64, the i386 and the arm64 program, `--version` and a real
# launch through the loopback sandbox. The arm64 program runs there under
# qemu-aarch64-static (and the i386 one under qemu-i386-static where the
# kernel runs no 32-bit programs), with the root's own amd64 ssh as its tool. The test program reaches the sandbox's services by a
# host name only the root's /etc/hosts knows, and finds its home through the
# root's user database, where HOME points nowhere.
#
#   scripts/prove-elsewhere.sh [STATIC_BUILD [WORK_DIR]]
#
# STATIC_BUILD (default build-static) is an amd64 tree configured with
# -DVEXA_STATIC=ON, configured here when it does not exist yet (its
# vexa_cloud and vexa_cloud_test are used, its libcurl directory shared);
# WORK_DIR (default build-elsewhere) keeps the i386 and arm64 builds for the
# next run;
# the Debian 11 root's tarball is kept for a week in
# ${XDG_CACHE_HOME:-~/.cache}/vexa_cloud/ for every checkout. Everything else lives in a temporary
# directory that is removed, with the sandbox stopped, on every way out.
# Needs root (chroot). VEXA_PROOF_ARCHES (default "amd64 i386 arm64") narrows
# the run to some architectures; VEXA_PROOF_FOREIGN_ROOTS=no runs the arm64
# programs under the emulator in the amd64 root, as on a kernel that runs no
# foreign roots.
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
ARCHES="${VEXA_PROOF_ARCHES:-amd64 i386 arm64}"

TMP="$(mktemp -d "${TMPDIR:-/tmp}/vexa-elsewhere.XXXXXX")"
ROOT="$TMP/root"
ARM64_ROOT="$TMP/root-arm64"
SANDBOX="$TMP/sandbox"
BINFMT=/proc/sys/fs/binfmt_misc
# What this run changed in the kernel's handlers of foreign programs, to be
# undone on the way out.
mounted_binfmt=false
registered_binfmt=false
cleanup() {
  status=$?
  trap - EXIT INT TERM
  if [ -f "$SANDBOX/sandbox.json" ]; then scripts/sandbox.sh stop --dir "$SANDBOX" >/dev/null || status=1; fi
  if $registered_binfmt; then echo -1 >"$BINFMT/qemu-aarch64" || status=1; fi
  if $mounted_binfmt; then umount "$BINFMT" || status=1; fi
  rm -rf "$TMP"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

grep -q '^VEXA_STATIC:BOOL=ON' "$AMD64/CMakeCache.txt" ||
  { echo "prove-elsewhere: $AMD64 is no static build (-DVEXA_STATIC=ON)" >&2; exit 1; }
cmake --build "$AMD64" --target vexa_cloud vexa_cloud_test
for arch in $ARCHES; do
  [ "$arch" != amd64 ] || continue
  echo "== Building the $arch programs"
  # (the 32-bit or cross compiler and libcurl come first, with the configure)
  scripts/configure.sh "$WORK/$arch" "$arch" -DVEXA_STATIC_DEPS="$DEPS"
  cmake --build "$WORK/$arch" --target vexa_cloud vexa_cloud_test
done

CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/vexa_cloud"
mkdir -p "$CACHE"
# debian11_root DIR TARBALL [MMDEBSTRAP_OPTION...]: a minimal Debian 11 root
# with openssh-client in DIR, from TARBALL when it is less than a week old.
debian11_root() {
  dir="$1"
  tarball="$2"
  shift 2
  find "$CACHE" -maxdepth 1 -name "$(basename "$tarball")" -mtime +6 -delete
  if [ ! -f "$tarball" ]; then
    # Debian 11 leaves the main mirror for the archive some time after its
    # end of life; either will do.
    for mirror in http://deb.debian.org/debian http://archive.debian.org/debian; do
      rm -f "$tarball.part"
      mmdebstrap --quiet --variant=minbase --format=tar --include=openssh-client "$@" bullseye \
        "$tarball.part" "$mirror" && break
    done
    mv "$tarball.part" "$tarball"
  fi
  mkdir "$dir"
  tar -C "$dir" -xf "$tarball"
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n127.0.0.1\tservices.vexa.test\n' \
    >"$dir/etc/hosts"
  echo "$USER_NAME:x:$USER_ID:$USER_ID:vexa proof:/home/$USER_NAME:/bin/sh" >>"$dir/etc/passwd"
  echo "$USER_NAME:x:$USER_ID:" >>"$dir/etc/group"
  # Each program in a folder of its own, under its own name: the parse-error
  # line names the program as it was started.
  mkdir -p "$dir/opt/vexa/reference"
  cp "$AMD64/vexa_cloud" "$dir/opt/vexa/reference/vexa_cloud"
}

# Whether this kernel runs arm64 programs through qemu-aarch64-static, the
# handler registered here if need be (with the F flag: the emulator is opened
# now, so that it also serves inside a root that lacks it).
arm64_runs_natively() {
  [ "${VEXA_PROOF_FOREIGN_ROOTS:-yes}" = yes ] || return 1
  # (arch-test: mmdebstrap asks it whether the foreign root can run)
  scripts/install-deps.sh qemu-user-static arch-test >/dev/null
  if [ ! -e "$BINFMT/register" ]; then
    mount -t binfmt_misc binfmt_misc "$BINFMT" 2>/dev/null || return 1
    mounted_binfmt=true
  fi
  if [ ! -e "$BINFMT/qemu-aarch64" ]; then
    conf=/usr/lib/binfmt.d/qemu-aarch64.conf
    [ -f "$conf" ] || return 1
    sed 's/:[A-Z]*$/:OPF/' "$conf" >"$BINFMT/register" 2>/dev/null || return 1
    registered_binfmt=true
  fi
  "$WORK/arm64/vexa_cloud" --version >/dev/null 2>&1
}

echo "== Making the Debian 11 root"
debian11_root "$ROOT" "$CACHE/bullseye-openssh-client.tar"
arm64_root=""
case " $ARCHES " in
  *" arm64 "*)
    if arm64_runs_natively; then
      echo "== Making the Debian 11 arm64 root (its programs run under qemu-aarch64-static)"
      debian11_root "$ARM64_ROOT" "$CACHE/bullseye-arm64-openssh-client.tar" --architectures=arm64
      arm64_root="$ARM64_ROOT"
    fi
    ;;
esac
runner_i386=""
runner_arm64=""
for arch in $ARCHES; do
  dir="$WORK/$arch"
  [ "$arch" != amd64 ] || dir="$AMD64"
  root="$ROOT"
  [ "$arch" != arm64 ] || [ -z "$arm64_root" ] || root="$arm64_root"
  mkdir -p "$root/opt/vexa/$arch"
  cp "$dir/vexa_cloud" "$dir/vexa_cloud_test" "$root/opt/vexa/$arch/"
  # A kernel without IA-32 emulation (execve answers "Exec format error")
  # runs the i386 programs only under qemu-user, itself a static program;
  # so does one that cannot run foreign roots for the arm64 programs.
  if [ "$arch" = i386 ] && ! "$dir/vexa_cloud" --version >/dev/null 2>&1; then
    scripts/install-deps.sh qemu-user-static
    cp "$(command -v qemu-i386-static)" "$ROOT/opt/vexa/qemu-i386-static"
    runner_i386=/opt/vexa/qemu-i386-static
  fi
  if [ "$arch" = arm64 ] && [ -z "$arm64_root" ]; then
    scripts/install-deps.sh qemu-user-static
    cp "$(command -v qemu-aarch64-static)" "$ROOT/opt/vexa/qemu-aarch64-static"
    runner_arm64=/opt/vexa/qemu-aarch64-static
  fi
done
for root in "$ROOT" $arm64_root; do
  echo "root: Debian $(cat "$root/etc/debian_version") $(chroot "$root" dpkg --print-architecture)," \
    "$(chroot "$root" /usr/bin/ldd --version | head -n 1)"
done

# in_root ROOT COMMAND...: the command in ROOT as the proof user.
in_root() {
  root="$1"
  shift
  chroot --userspec="$USER_ID:$USER_ID" "$root" /usr/bin/env -i PATH=/usr/bin:/bin \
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
access_url="$(exported VEXA_TEST_ACCESS_URL | sed 's|//127\.0\.0\.1:|//services.vexa.test:|')"
knop_url="$(exported VEXA_TEST_KNOP_URL | sed 's|//127\.0\.0\.1:|//services.vexa.test:|')"
echo "services: $access_url, $knop_url"
for root in "$ROOT" $arm64_root; do
  cp "$(exported SSL_CERT_FILE)" "$root/opt/vexa/test-ca.pem"
  # The sandbox's key as the proof user's default key file, in the home the
  # root's user database names.
  install -d -m 0700 -o "$USER_ID" -g "$USER_ID" "$root/home/$USER_NAME" "$root/home/$USER_NAME/.ssh"
  install -m 0600 -o "$USER_ID" -g "$USER_ID" "$SANDBOX/keys/id_ed25519" "$root/home/$USER_NAME/.ssh/identity"
done

failed=0
for arch in $ARCHES; do
  echo "== $arch"
  runner=""
  root="$ROOT"
  if [ "$arch" = i386 ] && [ -n "$runner_i386" ]; then
    runner="$runner_i386"
    echo "(this kernel runs no 32-bit programs: the i386 ones run under qemu-i386-static)"
  fi
  if [ "$arch" = arm64 ]; then
    if [ -n "$arm64_root" ]; then
      root="$arm64_root"
      echo "(in the arm64 root, whose programs, its ssh among them, run under qemu-aarch64-static)"
    else
      runner="$runner_arm64"
      echo "(this kernel runs no foreign roots: the arm64 programs run under qemu-aarch64-static" \
        "in the amd64 root, with its ssh)"
    fi
  fi
  file="$root/opt/vexa/$arch/vexa_cloud"
  printf '%s: %s\n' "$(readelf -h "$file" | sed -n 's/^ *Machine: *//p')" "$(ldd "$file" 2>&1 | tr -d '\t')"
  echo "\$ vexa_cloud --version"
  in_root "$root" $runner "/opt/vexa/$arch/vexa_cloud" --version || failed=1
  marker="proof-$arch-$$"
  echo "\$ vexa_cloud ssh $VEXA_SANDBOX_ACCOUNT@$VEXA_SANDBOX_CENTER 'echo $marker as \$USER'"
  out="$(in_root "$root" $runner "/opt/vexa/$arch/vexa_cloud_test" ssh "$VEXA_SANDBOX_ACCOUNT@$VEXA_SANDBOX_CENTER" \
    "echo $marker as \$USER" 2>&1)" || { echo "$out"; failed=1; continue; }
  echo "$out"
  case "$out" in
    *"$marker as "*) ;;
    *) echo "prove-elsewhere: the remote command's output is missing" >&2; failed=1 ;;
  esac
  # The system the program says it runs on, as the access service saw it.
  case $arch in i386) system="linux;386" ;; *) system="linux;$arch" ;; esac
  seen="$(scripts/sandbox.sh log --dir "$SANDBOX" | grep '^routes' | tail -n 1)"
  echo "access service: $seen"
  case "$seen" in
    *" on $system/"*) ;;
    *) echo "prove-elsewhere: the route query did not come from $system" >&2; failed=1 ;;
  esac
  # The usage screens are the amd64 program's, byte for byte.
  for words in "" "--help-long" "ssh" "scp --bogus"; do
    # shellcheck disable=SC2086 # the words are split on purpose
    in_root "$root" $runner "/opt/vexa/$arch/vexa_cloud" $words >"$TMP/screen-$arch" 2>&1 || true
    # shellcheck disable=SC2086
    in_root "$root" /opt/vexa/reference/vexa_cloud $words >"$TMP/screen-reference" 2>&1 || true
    cmp -s "$TMP/screen-reference" "$TMP/screen-$arch" ||
      { echo "prove-elsewhere: '$words' differs from the amd64 program's" >&2; failed=1; }
  done
done
[ "$failed" -eq 0 ] || { echo "prove-elsewhere: FAILED" >&2; exit 1; }
echo "prove-elsewhere: ran in the Debian 11 root: $ARCHES${arm64_root:+ (arm64 in an arm64 root)}"
