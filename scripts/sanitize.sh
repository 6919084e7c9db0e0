#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole test
# suite; a sanitizer report, leaks included, fails the test it occurs in. The Firebird rows run
# when the caller has started the test server first:
#
#   eval "$(scripts/firebird-test-server.sh start)"   # optional
#   scripts/sanitize.sh [ctest arguments]
#
# Build folder: build-asan/ of the repository, or $BACKHAUL_SANITIZE_BUILD_DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BACKHAUL_SANITIZE_BUILD_DIR:-$root/build-asan}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBACKHAUL_SANITIZE=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

# Reports go to files, so that one from a program a test starts is seen even when the test
# does not pass the program's output on. The caller's own options come last, so they win.
reports=$build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS=detect_leaks=1:log_exe_name=1:log_path=$reports/asan${ASAN_OPTIONS:+:$ASAN_OPTIONS}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_exe_name=1:log_path=$reports/ubsan${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}

status=0
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@" || status=$?
for report in "$reports"/*; do
    [ -e "$report" ] || continue
    echo "==== sanitizer report $(basename "$report")"
    cat "$report"
    status=1
done
exit "$status"
