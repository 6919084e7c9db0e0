#!/usr/bin/env bash
# Installs what the tests need, builds, starts the Firebird test server on 127.0.0.1 and runs
# every test. Needs root or sudo (packages, the server). Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BACKHAUL_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
eval "$("$root/scripts/firebird-test-server.sh" start)"
trap '"$root/scripts/firebird-test-server.sh" stop >/dev/null 2>&1 || true' EXIT
"$root/scripts/build.sh"
ctest --test-dir "$build" --output-on-failure -j2 "$@"
