#!/usr/bin/env bash
# Cross-builds both Windows programs and the Windows tests with mingw-w64 and runs them under
# Wine on a virtual screen (Xvfb). The programs' catalogue is an ODBC data source on SQLite:
# Wine's ODBC hands the calls to the host's unixODBC, which loads Debian's SQLite ODBC driver.
# Needs root or sudo for the packages. Build folder: $BACKHAUL_WIN_BUILD_DIR, else build-win in
# the clone. Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BACKHAUL_WIN_BUILD_DIR:-$root/build-win}

"$root/scripts/install-deps.sh" cmake ninja-build g++-mingw-w64-x86-64 googletest wine wine64 libodbc2 unixodbc odbcinst libsqliteodbc xvfb xauth

# No build type: neither optimised nor with debug information, the quickest to compile and, above
# all, to link statically; these programs are not debugged under Wine.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= -DBACKHAUL_TEST_HOOKS=ON \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build" -j2

# The data source the program tests use, in files of our own (unixODBC reads ODBCSYSINI).
odbc=$build/odbc
mkdir -p "$odbc"
cat > "$odbc/odbcinst.ini" <<EOF
[SQLite3]
Driver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so
EOF
cat > "$odbc/odbc.ini" <<EOF
[BACKHAUL_TEST]
Driver=SQLite3
Database=$odbc/catalogue.sqlite
Timeout=5000
EOF
export ODBCSYSINI=$odbc BACKHAUL_TEST_ODBC_DSN=BACKHAUL_TEST

# A Russian system, as the operators': Wine takes its ANSI code page (1251) from the locale.
if ! locale -a 2>/dev/null | grep -qi '^ru_RU\.utf-\?8$'; then
  "$root/scripts/install-deps.sh" locales
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" sed -i 's/^# *\(ru_RU.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  "${as_root[@]}" locale-gen >/dev/null
fi
export LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8

# The tests find this prefix through their CTest environment (tests/platform/CMakeLists.txt).
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# Everything inside one virtual screen: Wine's desktop process, started by wineboot, must reach
# the same display as the programs. Wine's background services must not inherit ctest's output,
# or ctest waits on them: start the server and the services first, with their streams closed.
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  wineserver -k >/dev/null 2>&1 || true
  wineserver -p30 </dev/null >/dev/null 2>&1
  wineboot --init </dev/null >/dev/null 2>&1
  ctest --test-dir "$0" --output-on-failure "$@"' "$build" "$@"
