#!/bin/sh
# The one way the scripts configure a build tree: a configure preset of
# CMakePresets.json (default: "default", which the main job, the test command
# and the package share, so that running them one after another in the same
# build directory builds every object once), ccache when it is installed,
# and, for a self-contained build, the static libcurl made first by
# scripts/static-deps.sh (configuring itself installs and builds nothing).
# Extra arguments go to cmake (-D settings).
# Usage: scripts/configure.sh BUILD_DIR [PRESET] [CMAKE_ARGS...]
set -eu
cd "$(dirname "$0")/.."
BUILD="$1"
shift
PRESET=default
case "${1:-}" in
  "" | -*) ;;
  *) PRESET="$1"; shift ;;
esac

# Whether the tree is self-contained, for which architecture, and where its
# libcurl lives: the tree's cache, then the preset, then the -D settings.
static=false
arch=amd64
deps="$BUILD/static-deps"
if [ -f "$BUILD/CMakeCache.txt" ]; then
  grep -q '^VEXA_STATIC:BOOL=ON' "$BUILD/CMakeCache.txt" && static=true
  grep -q '^CMAKE_TOOLCHAIN_FILE:.*i386-linux-gnu.cmake' "$BUILD/CMakeCache.txt" && arch=i386
  grep -q '^CMAKE_TOOLCHAIN_FILE:.*aarch64-linux-gnu.cmake' "$BUILD/CMakeCache.txt" && arch=arm64
  grep -q '^CMAKE_TOOLCHAIN_FILE:.*x86_64-macos.cmake' "$BUILD/CMakeCache.txt" && arch=macos-x86_64
  grep -q '^CMAKE_TOOLCHAIN_FILE:.*aarch64-macos.cmake' "$BUILD/CMakeCache.txt" && arch=macos-arm64
  cached="$(sed -n 's/^VEXA_STATIC_DEPS:PATH=//p' "$BUILD/CMakeCache.txt")"
  [ -z "$cached" ] || deps="$cached"
fi
case $PRESET in
  static | release) static=true ;;
  i386 | release-i386) static=true; arch=i386 ;;
  arm64 | release-arm64) static=true; arch=arm64 ;;
  macos-x86_64 | macos-arm64) static=true; arch=$PRESET ;;
esac
for arg in "$@"; do
  case $arg in
    -DVEXA_STATIC=ON | -DVEXA_STATIC:BOOL=ON) static=true ;;
    -DVEXA_STATIC=OFF | -DVEXA_STATIC:BOOL=OFF) static=false ;;
    -DVEXA_STATIC_DEPS=* | -DVEXA_STATIC_DEPS:PATH=*) deps="${arg#*=}" ;;
    -DCMAKE_TOOLCHAIN_FILE=*i386-linux-gnu.cmake) arch=i386 ;;
    -DCMAKE_TOOLCHAIN_FILE=*aarch64-linux-gnu.cmake) arch=arm64 ;;
    -DCMAKE_TOOLCHAIN_FILE=*x86_64-macos.cmake) arch=macos-x86_64 ;;
    -DCMAKE_TOOLCHAIN_FILE=*aarch64-macos.cmake) arch=macos-arm64 ;;
  esac
done
if $static; then
  case $deps in /*) ;; *) deps="$PWD/$deps" ;; esac
  scripts/static-deps.sh "$arch" "$deps/$arch"
  set -- -DVEXA_STATIC_DEPS="$deps" "$@"
fi

# ccache (part of the build set) keeps compiled objects across build trees
# and clean clones: paths under the checkout are hashed relative to it, and
# the build directory is left out of the hash, so the ordinary and the static
# tree of one checkout share the objects they compile alike (the debugging
# information then names the directory of the first).
if command -v ccache >/dev/null 2>&1; then
  set -- "-DCMAKE_CXX_COMPILER_LAUNCHER=env;CCACHE_BASEDIR=$PWD;CCACHE_NOHASHDIR=1;ccache" "$@"
fi
cmake --preset "$PRESET" -B "$BUILD" "$@" >/dev/null
