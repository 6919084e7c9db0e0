#!/usr/bin/env bash
# Installs what the tests need, builds, starts the Firebird and PostgreSQL test servers on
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
# Every catalogue test runs on Firebird too: without its server the run fails, unless the
# developer says BACKHAUL_TEST_WITHOUT_FIREBIRD=1 and so leaves those cases out knowingly.
if [ "${BACKHAUL_TEST_WITHOUT_FIREBIRD:-}" = 1 ]; then
  echo "test.sh: BACKHAUL_TEST_WITHOUT_FIREBIRD=1: the Firebird cases are left out" >&2
  unset BACKHAUL_TEST_FIREBIRD_DB
else
  if ! firebird_env=$("$root/scripts/firebird-test-server.sh" start); then
    echo "test.sh: the Firebird test server could not be started; the Firebird cases cannot run." >&2
    echo "test.sh: set BACKHAUL_TEST_WITHOUT_FIREBIRD=1 to run without them." >&2
    exit 1
  fi
  eval "$firebird_env"
  started+=(firebird)
fi
# The same for PostgreSQL (BACKHAUL_TEST_WITHOUT_POSTGRES=1).
if [ "${BACKHAUL_TEST_WITHOUT_POSTGRES:-}" = 1 ]; then
  echo "test.sh: BACKHAUL_TEST_WITHOUT_POSTGRES=1: the PostgreSQL cases are left out" >&2
  unset BACKHAUL_TEST_POSTGRES_DB
else
  if ! postgres_env=$("$root/scripts/postgres-test-server.sh" start); then
    echo "test.sh: the PostgreSQL test server could not be started; the PostgreSQL cases cannot run." >&2
    echo "test.sh: set BACKHAUL_TEST_WITHOUT_POSTGRES=1 to run without them." >&2
    exit 1
  fi
  eval "$postgres_env"
  started+=(postgres)
fi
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
