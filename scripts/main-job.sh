#!/bin/sh
# The main job: build the program and show what it offers.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build
build/vexa_cloud --help
