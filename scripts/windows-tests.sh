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

# A base disk on an SMB share: the Samba test server (started here unless it runs), mounted with
# smbnetfs; Wine reaches it as a host folder through Z:. BACKHAUL_TEST_WITHOUT_SAMBA=1 leaves
# that case out.
smb_started= smb_mount=
stop_smb() {
  [ -z "$smb_mount" ] || fusermount3 -u -z "$smb_mount" >/dev/null 2>&1 || true
  [ -z "$smb_started" ] || "$root/scripts/samba-test-server.sh" stop >/dev/null 2>&1 || true
}
if [ "${BACKHAUL_TEST_WITHOUT_SAMBA:-}" != 1 ]; then
  "$root/scripts/install-deps.sh" samba smbclient smbnetfs fuse3
  # Started here unless it answers already (its variables may outlive it in the caller).
  if ! (exec 3<>"/dev/tcp/127.0.0.1/${BACKHAUL_TEST_SMB_PORT:-44545}") 2>/dev/null; then
    smb_started=1
  fi
  eval "$("$root/scripts/samba-test-server.sh" start)"
  smb=$build/smb
  fusermount3 -u -z "$smb/mnt" >/dev/null 2>&1 || true
  mkdir -p -m 0700 "$smb/home/.smb"; mkdir -p "$smb/mnt"
  printf 'auth "%s" "%s"\nsmb_query_browsers "false"\nuse_libsecret "false"\nlocal_charset "UTF-8"\nsamba_charset "UTF-8"\n' \
    "$BACKHAUL_TEST_SMB_USER" "$(head -n1 "$BACKHAUL_TEST_SMB_PASSWORD_FILE")" >"$smb/home/.smb/smbnetfs.conf"
  chmod 600 "$smb/home/.smb/smbnetfs.conf"
  printf '[global]\n    client min protocol = SMB2_02\n    disable netbios = yes\n    name resolve order = host\n' \
    >"$smb/home/.smb/smb.conf"
  smb_mount=$smb/mnt
  share=$smb/mnt/127.0.0.1:$BACKHAUL_TEST_SMB_PORT/one
  # The server answers a connection before it serves a session: wait for a listing.
  printf 'username = %s\npassword = %s\n' "$BACKHAUL_TEST_SMB_USER" "$(head -n1 "$BACKHAUL_TEST_SMB_PASSWORD_FILE")" \
    >"$smb/home/.smb/credentials"
  chmod 600 "$smb/home/.smb/credentials"
  for _ in $(seq 100); do
    smbclient -p "$BACKHAUL_TEST_SMB_PORT" -A "$smb/home/.smb/credentials" //127.0.0.1/one -c ls >/dev/null 2>&1 && break
    sleep 0.3
  done
  # smbnetfs remembers a server that failed to answer for a while: a mount made as the server
  # comes up may keep failing, so a mount that does not answer is made again.
  for _ in 1 2 3 4; do
    HOME=$smb/home smbnetfs "$smb/mnt" </dev/null >/dev/null 2>&1 || true
    for _ in $(seq 50); do ls "$share" >/dev/null 2>&1 && break 2; sleep 0.2; done
    fusermount3 -u -z "$smb/mnt" >/dev/null 2>&1 || true
    sleep 1
  done
  ls "$share" >/dev/null || { echo "windows-tests.sh: the SMB share does not answer at $share" >&2; stop_smb; exit 1; }
  # Windows paths carry no colon in a folder name.
  ln -sfn "$share" "$smb/one"
  export BACKHAUL_TEST_WIN_SMB_FOLDER="Z:${smb//\//\\}\\one"
fi

# The tests find this prefix through their CTest environment (tests/platform/CMakeLists.txt).
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
trap 'wineserver -k >/dev/null 2>&1 || true; stop_smb' EXIT
# Everything inside one virtual screen: Wine's desktop process, started by wineboot, must reach
# the same display as the programs. Wine's background services must not inherit ctest's output,
# or ctest waits on them: start the server and the services first, with their streams closed.
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  wineserver -k >/dev/null 2>&1 || true
  wineserver -p30 </dev/null >/dev/null 2>&1
  wineboot --init </dev/null >/dev/null 2>&1
  ctest --test-dir "$0" --output-on-failure "$@"' "$build" "$@"
