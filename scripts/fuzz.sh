#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan + UBSan) and runs each for a bounded
# time on a scratch copy of its seed corpus, as many at once as there are cores. Fails when a
# fuzzer finds a crash, a leak, undefined behaviour, a hang or a broken property; the input that
# did it is kept under <build>/fuzz-artifacts/<fuzzer>/.
#
#   scripts/fuzz.sh [seconds per fuzzer, default 60]
#
# Installs clang when missing (needs root or sudo then). Build folder: build-fuzz/ of the repository,
# or $BACKHAUL_FUZZ_BUILD_DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BACKHAUL_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${1:-60}
jobs=$(nproc)

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
if ! dpkg -s clang-14 libclang-rt-14-dev >/dev/null 2>&1; then
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-14 libclang-rt-14-dev >/dev/null
fi

# -O1 for speed; Debug keeps assertions on.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
    -DCMAKE_CXX_COMPILER=clang++-14 -DBACKHAUL_FUZZ=ON -DBACKHAUL_CORE_ONLY=ON >/dev/null
cmake --build "$build" -j"$jobs" --target fuzzers

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Runs one fuzzer in its own scratch folder; its exit code lands in <scratch>/<name>/status.
run_fuzzer() {
    local name=$1 work=$scratch/$1 artifacts=$build/fuzz-artifacts/$1
    mkdir -p "$work/corpus" "$artifacts"
    cp "$root/fuzz/corpus/$name/"* "$work/corpus/"
    local status=0
    (cd "$work" && TMPDIR=$work "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" corpus) >"$work/log" 2>&1 || status=$?
    echo "$status" >"$work/status"
}

names=()
for corpus in "$root"/fuzz/corpus/*/; do
    name=$(basename "$corpus")
    names+=("$name")
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    run_fuzzer "$name" &
done
wait

failed=0
for name in "${names[@]}"; do
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$name/log")
    if [ "$(cat "$scratch/$name/status")" = 0 ]; then
        echo "$name: passed, ${runs:-?} runs in $seconds s"
    else
        echo "$name: FAILED (input kept in $build/fuzz-artifacts/$name/)"
        tail -n 60 "$scratch/$name/log"
        failed=1
    fi
done
exit "$failed"
