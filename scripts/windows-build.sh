#!/usr/bin/env bash
# Cross-builds the two Windows programs for shipping (Release, no test hooks) with mingw-w64 into
# build-windows/ (or $BACKHAUL_WIN_RELEASE_DIR): build-windows/fetchback.exe and swapback.exe.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BACKHAUL_WIN_RELEASE_DIR:-$root/build-windows}
"$root/scripts/install-deps.sh" cmake ninja-build g++-mingw-w64-x86-64
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build" -j"$(nproc)" --target fetchback swapback
x86_64-w64-mingw32-strip "$build/fetchback.exe" "$build/swapback.exe"
ls -l "$build/fetchback.exe" "$build/swapback.exe"
