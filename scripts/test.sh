#!/usr/bin/env bash
# Installs what the tests need, builds, starts the Firebird, PostgreSQL and Samba test servers on
# 127.0.0.1 and runs every test. Needs root or sudo (packages, the servers). Extra arguments go
# to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BACKHAUL_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
started=() # the servers this run started, stopped when it ends
stop_servers() {
  for server in "${started[@]}"; do
    "$root/scripts/$server-test-server.sh" stop >/dev/null 2>&1 || true
  done
}
trap stop_servers EXIT
# Every catalogue test runs on each server too: without it the run fails, unless the developer
# says BACKHAUL_TEST_WITHOUT_FIREBIRD=1 (or ..._POSTGRES=1) and so leaves those cases out knowingly.
start_server() { # script name, server name, the variable its cases need
  local optout=BACKHAUL_TEST_WITHOUT_${1^^} exports
  if [ "${!optout:-}" = 1 ]; then
    echo "test.sh: $optout=1: the $2 cases are left out" >&2
    unset "$3"
    return
  fi
  if ! exports=$("$root/scripts/$1-test-server.sh" start); then
    echo "test.sh: the $2 test server could not be started; the $2 cases cannot run." >&2
    echo "test.sh: set $optout=1 to run without them." >&2
    exit 1
  fi
  eval "$exports"
  started+=("$1")
}
start_server firebird Firebird BACKHAUL_TEST_FIREBIRD_DB
start_server postgres PostgreSQL BACKHAUL_TEST_POSTGRES_DB
# The SMB cases reach disks on a Samba server through smbnetfs (BACKHAUL_TEST_WITHOUT_SAMBA=1
# leaves them out).
start_server samba Samba BACKHAUL_TEST_SMB_PORT
# And on SQLite through unixODBC, with the driver libsqliteodbc registers
# (BACKHAUL_TEST_WITHOUT_ODBC=1 leaves those cases out).
if [ "${BACKHAUL_TEST_WITHOUT_ODBC:-}" = 1 ]; then
  echo "test.sh: BACKHAUL_TEST_WITHOUT_ODBC=1: the ODBC cases are left out" >&2
  unset BACKHAUL_TEST_ODBC_DRIVER
elif odbcinst -q -d -n SQLite3 >/dev/null 2>&1; then
  export BACKHAUL_TEST_ODBC_DRIVER=SQLite3
else
  echo "test.sh: unixODBC knows no driver SQLite3 (libsqliteodbc); the ODBC cases cannot run." >&2
  echo "test.sh: set BACKHAUL_TEST_WITHOUT_ODBC=1 to run without them." >&2
  exit 1
fi
"$root/scripts/build.sh"
ctest --test-dir "$build" --output-on-failure -j2 "$@"
