#!/usr/bin/env bash
# Configures and builds the server and its tests into build/ (or $BUILD_DIR); extra arguments go
# to cmake (-DQUORVEL_BUILD_BENCH=ON adds the benchmark programs, BUILD_TYPE=RelWithDebInfo
# adds debug information). The build is a unity build (sources compiled in batches), which
# costs least from scratch; for edit-compile cycles on a few files use a folder of its own
# without it: BUILD_DIR=build-dev bash scripts/build.sh -DCMAKE_UNITY_BUILD=OFF
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
JOBS="${JOBS:-$(nproc)}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
