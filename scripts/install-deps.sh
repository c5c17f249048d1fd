#!/bin/sh
# Installs the Debian packages that one kind of reader needs, and nothing more.
# Safe to run again; as root or through sudo. Sets combine:
#
#   scripts/install-deps.sh --runtime   run a built vexa_cloud: the OpenSSH
#                                       client and the shared libraries
#   scripts/install-deps.sh [--build]   build the program (the default)
#   scripts/install-deps.sh --sandbox   build it and run the loopback sandbox
#                                       (the main job): adds sshd and the
#                                       local HTTPS services' Python
#   scripts/install-deps.sh --test      everything the tests need: the above,
#                                       GoogleTest, sshfs, rsync, man, zsh,
#                                       clang-format
#   scripts/install-deps.sh --package   build and check the Debian package
#                                       (dpkg-dev, lintian, mmdebstrap), and
#                                       qemu-user, which runs a 32-bit build's
#                                       own programs on a kernel without
#                                       IA-32 emulation
#   scripts/install-deps.sh --fuzz      build the fuzz targets: clang 16 with
#                                       libFuzzer and LLVM's C++ library
#   scripts/install-deps.sh --list ...  print the packages instead
#   scripts/install-deps.sh PACKAGE ... named packages as well (the other
#                                       scripts' own needs); one of a
#                                       foreign architecture (libssl-dev:i386)
#                                       first adds that architecture to dpkg
#
# --sandbox and --test bring openssh-server, which Debian starts on port 22
# when it is installed on a machine with systemd; the sandbox runs an sshd of
# its own and needs none of that (`systemctl disable --now ssh` stops it).
set -eu

RUNTIME="openssh-client ca-certificates libcurl4 libssl3"
BUILD="build-essential cmake ninja-build git pkg-config
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev"
SANDBOX="openssh-client openssh-server openssl ca-certificates python3
  python3-cryptography libnss-wrapper"
TEST="libgtest-dev libgmock-dev sshfs fuse3 rsync man-db zsh clang-format time"
PACKAGE="dpkg-dev lintian mmdebstrap man-db gzip qemu-user-static"
FUZZ="clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev"

usage() {
  sed -n '2,/^set -eu/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

want=""
list=false
for arg in "$@"; do
  case $arg in
    --runtime) want="$want $RUNTIME" ;;
    --build) want="$want $BUILD" ;;
    --sandbox) want="$want $BUILD $SANDBOX" ;;
    --test) want="$want $BUILD $SANDBOX $TEST" ;;
    --package) want="$want $BUILD $PACKAGE" ;;
    --fuzz) want="$want $BUILD $FUZZ" ;;
    --list) list=true ;;
    -h | --help) usage ;;
    -*)
      echo "install-deps.sh: unknown option '$arg'" >&2
      usage
      ;;
    *) want="$want $arg" ;;
  esac
done
[ -n "$want" ] || want="$BUILD"
want=$(printf '%s\n' $want | sort -u)

if $list; then
  printf '%s\n' $want
  exit 0
fi

missing=""
for p in $want; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -n "$missing" ] || exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "install-deps.sh: installing$missing" >&2
for arch in $(printf '%s\n' $missing | sed -n 's/^[^:]*://p' | sort -u); do
  [ "$arch" = "$(dpkg --print-architecture)" ] ||
    dpkg --print-foreign-architectures | grep -qx "$arch" || $SUDO dpkg --add-architecture "$arch"
done
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
