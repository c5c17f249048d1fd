#!/bin/sh
# The one configuration that the main job, the test command and the release
# share, so that running them one after another in the same build directory
# builds every object once. Extra arguments go to cmake (-D settings).
# Usage: scripts/configure.sh BUILD_DIR [CMAKE_ARGS...]
set -eu
cd "$(dirname "$0")/.."
BUILD="$1"
shift
# ccache (part of the build set) keeps compiled objects across build trees and
# clean clones.
launcher=""
if command -v ccache >/dev/null 2>&1; then launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"; fi
# shellcheck disable=SC2086 # empty or one word
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_WERROR=ON $launcher "$@" >/dev/null
