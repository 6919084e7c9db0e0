#!/usr/bin/env bash
# Cross-builds the two Windows programs for shipping (Release, no test hooks) with mingw-w64 into
# build-windows/ (or $BACKHAUL_WIN_RELEASE_DIR): build-windows/fetchback.exe and swapback.exe.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BACKHAUL_WIN_RELEASE_DIR:-$root/build-windows}
packages=(cmake ninja-build g++-mingw-w64-x86-64)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build" -j"$(nproc)" --target fetchback swapback
x86_64-w64-mingw32-strip "$build/fetchback.exe" "$build/swapback.exe"
ls -l "$build/fetchback.exe" "$build/swapback.exe"
