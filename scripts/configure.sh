#!/bin/sh
# The one configuration that the main job, the test command and the release
# share, so that running them one after another in the same build directory
# builds every object once. Extra arguments go to cmake (-D settings).
# Usage: scripts/configure.sh BUILD_DIR [CMAKE_ARGS...]
set -eu
cd "$(dirname "$0")/.."
BUILD="$1"
shift
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_WERROR=ON "$@" >/dev/null
