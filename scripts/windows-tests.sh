#!/usr/bin/env bash
# Cross-builds the Qt-free core and its Windows tests with mingw-w64 and runs them under Wine,
# headless. Needs root or sudo for the packages. Build folder: $BACKHAUL_WIN_BUILD_DIR, else
# build-win in the clone. Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BACKHAUL_WIN_BUILD_DIR:-$root/build-win}

packages=(cmake ninja-build g++-mingw-w64-x86-64 googletest wine wine64 libodbc2)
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

# No build type: neither optimised nor with debug information, the quickest to compile and, above
# all, to link statically; these programs are not debugged under Wine.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= -DBACKHAUL_TEST_HOOKS=ON \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build" -j2

# The tests find this prefix through their CTest environment (tests/platform/CMakeLists.txt).
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# Wine's background services must not inherit ctest's output, or ctest waits on them: start the
# server and the services first, with their streams closed, and keep them for the whole run.
mkdir -p "$WINEPREFIX"
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineserver -p30 </dev/null >/dev/null 2>&1
wineboot --init </dev/null >/dev/null 2>&1
ctest --test-dir "$build" --output-on-failure "$@"
