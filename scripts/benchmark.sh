#!/usr/bin/env bash
# Measures fetchback against cp -a, rsync and rclone on the local scratch file system and over
# latency shares (bench/latencyfs: each computer's disk behind a FUSE file system of its own that
# answers every operation after 0.5, 1 or 2 ms, 64 at once, and counts them by kind), over the
# Samba test server (--smb), the file system's write speed, the rerun of an interrupted
# restore, the catalogue on the Firebird test server and the growth with the number of records; prints the tables and, after
# a full run, writes them to docs/benchmark.md. A full run takes 13 to 18 minutes on two cores;
# --quick, small sizes and one round, about a minute once built, and writes nothing to docs/.
#
#   scripts/benchmark.sh [--quick] [--work DIR] [--build DIR] [--no-build] [--rounds N]
#                        [--no-firebird] [--in-place] [--smb] [--shares-only]
#
#   --work DIR     where the installations go (default /var/tmp/backhaul-bench); not a tmpfs,
#                  where flushing costs nothing
#   --build DIR    Release build of the programs (default $BACKHAUL_BUILD_DIR or build-release/)
#   --no-build     take the programs in the build folder as they are (to measure a candidate;
#                  the results then stay out of docs/)
#   --smb          a row over the Samba test server through smbnetfs (needs its variables:
#                  source /tmp/servers.env or eval "$(scripts/samba-test-server.sh start)");
#                  the base disk's mount is declared durable (its share writes through); the
#                  server's own counts give the SMB2 requests per file of each method
#   --shares-only  only the share rows (and the SMB row); prints them, writes nothing to docs/
#   --in-place     measure on the work folder's own file system. By default (as root) the
#                  installations live on a fresh ext4 file system in an image file in the work
#                  folder, loop-mounted with direct I/O: the archive and base disks then share a
#                  file system that holds nothing else, so flushes wait for no other program's
#                  data, and host mount options (such as online discard, which makes every delete
#                  wait for the device) do not decide the outcome.
#
# Needs root for packages (apt-get, when missing) and the scratch file system. Do not run it while
# the test suite runs: both use the Firebird test database (the script waits for running tests).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=/var/tmp/backhaul-bench
build=${BACKHAUL_BUILD_DIR:-$root/build-release}
in_place=
no_build=
quick=
passed=()
while [ $# -gt 0 ]; do
    case $1 in
    --work) work=$2; shift ;;
    --build) build=$2; shift ;;
    --in-place) in_place=1 ;;
    --no-build) no_build=1; passed+=(--no-doc) ;;
    --quick) quick=1; passed+=("$1") ;;
    --rounds) passed+=("$1" "$2"); shift ;;
    --no-firebird | --smb) passed+=("$1") ;;
    --shares-only) passed+=("$1" --no-doc) ;;
    -h | --help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "benchmark: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

say() { echo "benchmark: $*" >&2; }
as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

"$root/scripts/install-deps.sh"
for tool in /usr/bin/time:time rsync:rsync python3:python3 mkfs.ext4:e2fsprogs losetup:mount rclone:rclone \
    fusermount3:fuse3 /usr/include/fuse3/fuse.h:libfuse3-dev gcc:gcc pkg-config:pkg-config; do
    { [ -e "${tool%%:*}" ] || command -v "${tool%%:*}" >/dev/null; } || missing+=("${tool#*:}")
done
if [ -n "${missing[*]:-}" ]; then
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ -z "$no_build" ]; then
    say "building fetchback (Release) in $build"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" -j2 --target fetchback swapback >/dev/null
    programs="Release build of $(git -C "$root" describe --always --dirty 2>/dev/null || echo "an unknown commit")"
else
    programs="programs as found in $build"
fi
[ -x "$build/fetchback" ] || { say "no fetchback in $build"; exit 2; }
# The latency share, a fixture of the benchmark only.
gcc -O2 -Wall -o "$build/latencyfs" "$root/bench/latencyfs.c" $(pkg-config --cflags --libs fuse3)

mkdir -p "$work"
work=$(cd "$work" && pwd)
case $(stat -f -c %T "$work") in
tmpfs | ramfs) say "$work lies on a $(stat -f -c %T "$work"): flushes would cost nothing there"; exit 2 ;;
esac

measured=$work/installations
mountpoint -q "$measured" && umount "$measured" # left by a run that was killed
rm -rf "$measured"
if [ -z "$in_place" ] && [ "$(id -u)" = 0 ]; then
    image=$work/scratch.img
    size_gib=$([ -n "$quick" ] && echo 2 || echo 8)
    free_gib=$(($(stat -f -c '%a * %S' "$work") / 1024 / 1024 / 1024))
    if [ "$free_gib" -lt $((size_gib + 2)) ]; then
        say "$work has ${free_gib} GiB free; the scratch file system needs $((size_gib + 2))"
        exit 2
    fi
    cleanup() {
        mountpoint -q "$measured" && umount "$measured"
        [ -n "${device:-}" ] && losetup -d "$device"
        rm -f "$image"
        rmdir "$measured" 2>/dev/null || true
    }
    trap cleanup EXIT
    rm -f "$image"
    fallocate -l "${size_gib}G" "$image" # allocated up front: no growth of the image while timing
    device=$(losetup --direct-io=on -f --show "$image" 2>/dev/null || losetup -f --show "$image")
    mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0 "$device"
    mkdir -p "$measured"
    mount "$device" "$measured"
    note="scratch ext4 on $device, image in $work (direct I/O: $(cat "/sys/block/${device#/dev/}/loop/dio"))"
else
    mkdir -p "$measured"
    note="measured in place"
fi

python3 "$root/scripts/benchmark_run.py" --work "$measured" --build "$build" --note "$programs" --note "$note" \
    --latencyfs "$build/latencyfs" "${passed[@]}"
[ -n "${device:-}" ] || rm -rf "$measured"
