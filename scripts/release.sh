#!/bin/sh
# Builds the release artifacts into dist/: the self-contained program for
# each architecture, stripped, each with its SHA-256 sum file.
#
#   scripts/release.sh [-DVARIABLE=VALUE ...]
#
# The shipped settings are the build-time defaults; -D options (a
# deployment's own endpoints and knop key, say) are passed to every build.
# Build trees go to build-release/ (or $VEXA_RELEASE_BUILD), which also keeps
# the libcurl built from Debian's source for the next run.
set -eu
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD="${VEXA_RELEASE_BUILD:-$ROOT/build-release}"
DIST="$ROOT/dist"

# The release text without its leading "v", as file names carry it.
version_of() {
  sed -n 's/^VEXA_VERSION:STRING=v\{0,1\}//p' "$1/CMakeCache.txt"
}

# program ARCH [CMAKE ARGS]: dist/vexa_cloud-VERSION-linux-ARCH and its sum.
program() {
  arch="$1"
  shift
  dir="$BUILD/$arch"
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DVEXA_STATIC=ON -DVEXA_STATIC_DEPS="$BUILD/static-deps" "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log" >&2; return 1; }
  cmake --build "$dir" --target vexa_cloud
  name="vexa_cloud-$(version_of "$dir")-linux-$arch"
  strip -o "$DIST/$name" "$dir/vexa_cloud"
  (cd "$DIST" && sha256sum "$name" >"$name.sha256")
  echo "release: dist/$name"
}

mkdir -p "$BUILD" "$DIST"
scripts/install-deps.sh
program amd64 "$@"
program i386 -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/i386-linux-gnu.cmake" "$@"
# Further artifacts are built from the programs above, one line each.
