#!/bin/sh
# Installs every Debian package that the build, the tests and the end-to-end
# runs need. Safe to run again; as root or through sudo.
set -eu
PACKAGES="
  build-essential cmake ninja-build git pkg-config
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libgtest-dev libgmock-dev
  openssl ca-certificates python3 python3-cryptography
  openssh-client openssh-server sshfs fuse3 rsync libnss-wrapper
  man-db clang-format
"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
fi
