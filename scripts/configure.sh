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
# libcurl lives, as CMake will see them: the tree's cache, then the preset's
# variables as CMake resolves them (`cmake --preset -N` configures nothing,
# and follows the presets it inherits), then the -D settings, the last of
# them winning.
settings="$(
  [ ! -f "$BUILD/CMakeCache.txt" ] ||
    sed -n 's/^\([A-Za-z0-9_]*\):[A-Z]*=/\1=/p' "$BUILD/CMakeCache.txt"
  cmake --preset "$PRESET" -N |
    awk '/^Preset CMake variables:/ { cache = 1; next } /^[^ ]/ { cache = 0 } cache' |
    sed -n 's/^  \([A-Za-z0-9_]*\)\(:[A-Z]*\)\{0,1\}="\(.*\)"$/\1=\3/p'
  define=false
  for arg in "$@"; do
    if $define; then
      printf '%s\n' "$arg"
      define=false
    else
      case $arg in
        -D) define=true ;;
        -D*=*) printf '%s\n' "${arg#-D}" ;;
      esac
    fi
  done | sed 's/^\([A-Za-z0-9_]*\):[A-Z]*=/\1=/'
)"
setting() {
  printf '%s\n' "$settings" | sed -n "s/^$1=//p" | tail -n 1
}
static=false
case "$(setting VEXA_STATIC | tr '[:lower:]' '[:upper:]')" in
  ON | YES | TRUE | Y | 1) static=true ;;
esac
# The architecture is the toolchain file's; without one, amd64, the build
# machine's.
case "$(setting CMAKE_TOOLCHAIN_FILE)" in
  *i386-linux-gnu.cmake) arch=i386 ;;
  *aarch64-linux-gnu.cmake) arch=arm64 ;;
  *x86_64-macos.cmake) arch=macos-x86_64 ;;
  *aarch64-macos.cmake) arch=macos-arm64 ;;
  *) arch=amd64 ;;
esac
deps="$(setting VEXA_STATIC_DEPS)"
[ -n "$deps" ] || deps="$BUILD/static-deps"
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
