#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole test
# suite; a finding, leaks included, in a test or in a program that a test starts fails the run.
# The Firebird, PostgreSQL, SMB and ODBC rows run when the caller has set them up first:
#
#   eval "$(scripts/firebird-test-server.sh start)"   # optional
#   eval "$(scripts/postgres-test-server.sh start)"   # optional
#   eval "$(scripts/samba-test-server.sh start)"      # optional
#   export BACKHAUL_TEST_ODBC_DRIVER=SQLite3          # optional
#   scripts/sanitize.sh [ctest arguments]
#
# Build folder: build-asan/ of the repository, or $BACKHAUL_SANITIZE_BUILD_DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BACKHAUL_SANITIZE_BUILD_DIR:-$root/build-asan}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBACKHAUL_SANITIZE=ON -DBACKHAUL_TEST_HOOKS=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

# ASan and LSan reports go to files, so that one from a program a test starts is seen even when
# the test does not pass the program's output on. GCC's UBSan writes to stderr only: its findings
# are looked for in the output of every test, passed ones too. The caller's options win.
reports=$build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS=detect_leaks=1:log_exe_name=1:log_path=$reports/asan${ASAN_OPTIONS:+:$ASAN_OPTIONS}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}
export LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}

ubsan_findings() { grep -A12 'runtime error:' "$build/Testing/Temporary/LastTest.log"; }

status=0
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@" || status=$?
ubsan_findings && status=1
# LeakSanitizer's stop-the-world tracer itself now and then dies at exit ("Tracer caught
# signal 11"), failing a test that found nothing. Failed tests then get one more run; a real
# failure fails again, and every report of the first run is still read below.
if [ "$status" -ne 0 ] && grep -qs 'Tracer caught signal' "$reports"/*; then
    echo "note: LeakSanitizer's tracer crashed; running the failed tests once more"
    status=0
    ctest --test-dir "$build" --output-on-failure --rerun-failed || status=$?
    ubsan_findings && status=1
fi
for report in "$reports"/*; do
    [ -e "$report" ] || continue
    if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$report"; then
        echo "==== sanitizer report $(basename "$report")"
        cat "$report"
        status=1
    else
        # No finding, only the sanitizer's own failure, such as LeakSanitizer's tracer dying at exit
        # in a program that a test killed. Where a test looks at the exit code, it fails already.
        echo "note: $(basename "$report") holds no finding: $(grep -m1 . "$report")"
    fi
done
exit "$status"
