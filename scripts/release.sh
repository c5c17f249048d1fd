#!/bin/sh
# Builds the release artifacts into dist/ with the shipped settings (or the
# -D options given, a deployment's own endpoints and knop key, say): the
# program and the Debian package made from it.
#
#   scripts/release.sh [-DVARIABLE=VALUE ...]
#
# The build tree goes to build-release/ (or $VEXA_RELEASE_BUILD).
set -eu
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD="${VEXA_RELEASE_BUILD:-$ROOT/build-release}"
DIST="$ROOT/dist"

scripts/install-deps.sh --package
mkdir -p "$DIST"
dir="$BUILD/native"
cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" >/dev/null
cmake --build "$dir" --target vexa_cloud
version=$(sed -n 's/^VEXA_VERSION:STRING=v\{0,1\}//p' "$dir/CMakeCache.txt")
arch=$(dpkg --print-architecture)
name="vexa_cloud-$version-linux-$arch"
strip -o "$DIST/$name" "$dir/vexa_cloud"
(cd "$DIST" && sha256sum "$name" >"$name.sha256")
echo "release: dist/$name"
# Further artifacts are built from the programs above, one line each.
scripts/package-deb.sh "$dir" "$arch" "$DIST/$name"
