#!/usr/bin/env bash
# Installs what the tests need, builds, starts the Firebird test server on 127.0.0.1 and runs
# every test. Needs root or sudo (packages, the server). Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BACKHAUL_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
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
  trap '"$root/scripts/firebird-test-server.sh" stop >/dev/null 2>&1 || true' EXIT
fi
"$root/scripts/build.sh"
ctest --test-dir "$build" --output-on-failure -j2 "$@"
