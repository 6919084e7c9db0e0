#!/usr/bin/env bash
# Configures and builds into build/ (or $BACKHAUL_BUILD_DIR). Extra arguments go to cmake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BACKHAUL_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${BACKHAUL_BUILD_TYPE:-RelWithDebInfo} -DBACKHAUL_TEST_HOOKS=ON "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
