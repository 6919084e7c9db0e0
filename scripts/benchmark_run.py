#!/usr/bin/env python3
"""The measurements behind scripts/benchmark.sh; run that script rather than this one.

Times fetchback against cp and rsync on synthetic installations built by make_installation.py,
then the rerun of an interrupted restore, the catalogue on the Firebird test server, and the
growth of time and memory with the number of records. Prints the tables; a full run also
writes them to docs/benchmark.md.
"""
import argparse
import datetime
import os
import platform
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_installation as mi  # noqa: E402

ROOT = mi.ROOT
KiB = 1024
MiB = 1024 * KiB


@dataclass
class Shape:
    name: str
    records: int
    files: int
    size: int
    fsync_rounds: int  # rounds of rsync --fsync: one flush per file makes it by far the slowest


@dataclass
class Plan:
    rounds: int  # on the scratch file system, where runs vary most from round to round
    share_rounds: int  # over the latency share, where each round takes longest
    shapes: list
    firebird_records: int
    scale_records: int  # the 1x row; 4x and 16x follow
    scale_files: int
    scale_size: int
    write_doc: bool


# The goals: fetchback's time over each method's, at most, per installation; the rest as named.
RATIO_GOALS = {"small": {"cp -a + sync + rm": 0.8},
               "share": {"rsync + sync": 0.3, "rclone move": 1.0}}
WRITE_SPEED_GOAL = 0.8  # large set: fetchback's bytes per second over the file system's write speed, at least
RERUN_GOAL_FLOOR = 1.3  # rerun over its floor (removing the archive folders alone + a run with nothing to do)
FIREBIRD_GOAL_MS = 1
FLAT_GOAL = 1.25  # time per record at 16x over that at 1x
MEMORY_GOAL_BYTES = 1024  # peak memory per added record

FULL = Plan(rounds=5, share_rounds=3,
            shapes=[Shape("large", 40, 5, 5 * MiB, 3), Shape("small", 2000, 10, 20 * KiB, 1)],
            firebird_records=10000, scale_records=2000, scale_files=1, scale_size=20 * KiB, write_doc=True)
QUICK = Plan(rounds=1, share_rounds=1,
             shapes=[Shape("large", 4, 5, 5 * MiB, 1), Shape("small", 100, 10, 20 * KiB, 1)],
             firebird_records=500, scale_records=100, scale_files=1, scale_size=20 * KiB, write_doc=False)
# Over the latency share: both disks behind a file system that answers every operation after a
# delay, as a file server across a network does.
SHARE = Shape("share", 50, 10, 20 * KiB, 1)
SHARE_QUICK = Shape("share", 10, 10, 20 * KiB, 1)
SHARE_DELAYS_US = (500, 2000)


def run(command, **kwargs):
    subprocess.run(command, check=True, **kwargs)


def remove_tree(path):
    if os.path.lexists(path):
        run(["rm", "-rf", path])


def files(count):
    return f"{count} file" + ("" if count == 1 else "s")


def say(text):
    print(text, file=sys.stderr, flush=True)


class Installation:
    """One installation, built once. Its archive folders (and SQLite catalogue) are kept aside and
    put back with cp -a before every round, so each round starts from the same state."""

    def __init__(self, work, name, records, files, size, build, firebird=None, keep=True):
        self.top = os.path.join(work, name)
        self.records, self.files, self.size = records, files, size
        self.firebird = firebird
        database, password_file = firebird or (None, None)
        mi.make_installation(self.top, records, files, size, build, database, password_file)
        self.archive_bin = os.path.join(mi.archive_folder(self.top), "bin")
        self.base_bin = os.path.join(mi.base_folder(self.top), "bin")
        self.share = None  # the latency share's mount point, when one is in use
        self.catalog = os.path.join(self.top, "catalog.sqlite")
        self.kept = os.path.join(work, name + "-kept") if keep else None
        self.fresh = True  # the archive as built, no round run on it yet
        if self.kept:
            os.makedirs(self.kept)
            os.rename(self.archive_bin, os.path.join(self.kept, "bin"))
            if not firebird:
                shutil.copy2(self.catalog, os.path.join(self.kept, "catalog.sqlite"))
        self.environment = dict(os.environ, **mi.environment(self.top), QT_QPA_PLATFORM="offscreen")

    def serve_through_share(self, latencyfs, delay_us):
        """From now on both disks are reached through the latency share, mounted afresh for each
        round (so no round finds the kernel's caches warm), and the peers work through it too."""
        self.latencyfs, self.delay_us = latencyfs, delay_us
        self.share = os.path.join(self.top, "share")
        os.makedirs(self.share, exist_ok=True)
        network = os.path.join(self.top, "network")
        self.backing = (self.archive_bin, self.base_bin)
        self.archive_bin = self.archive_bin.replace(network, self.share, 1)
        self.base_bin = self.base_bin.replace(network, self.share, 1)
        remove_tree(os.path.join(self.top, "drives"))
        os.makedirs(os.path.join(self.top, "drives"))
        self.environment["BACKHAUL_NETWORK"] = self.share

    def unmount(self):
        if self.share and os.path.ismount(self.share):
            run(["fusermount3", "-u", self.share])

    def prepare(self, rerun=False):
        """The archive as built, an empty base disk (or, for a rerun, one already holding every
        file unchanged), the catalogue as built; everything flushed."""
        if self.share:
            self.unmount()
            viewed = (self.archive_bin, self.base_bin)
            self.archive_bin, self.base_bin = self.backing  # laid out behind the share
            try:
                self.prepare_disks(rerun)
            finally:
                self.archive_bin, self.base_bin = viewed
            run([self.latencyfs, self.share, "-o",
                 f"source={os.path.join(self.top, 'network')},delay_us={self.delay_us}"])
            return
        self.prepare_disks(rerun)

    def prepare_disks(self, rerun):
        if self.kept:
            remove_tree(self.archive_bin)
            remove_tree(self.base_bin)
            os.mkdir(self.base_bin)
            run(["cp", "-a", os.path.join(self.kept, "bin"), self.archive_bin])
            if rerun:
                run(["cp", "-a", "--preserve=timestamps", os.path.join(self.kept, "bin") + "/.", self.base_bin])
            if self.firebird:
                mi.write_firebird_catalogue(*self.firebird, mi.record_ids(self.records))
            else:
                shutil.copy2(os.path.join(self.kept, "catalog.sqlite"), self.catalog)
        elif not self.fresh or rerun:
            raise RuntimeError(f"{self.top}: built for one round only")
        self.fresh = False
        run(["sync"])

    def record_folders(self, folder):
        return [entry for entry in os.scandir(folder) if entry.is_dir()] if os.path.isdir(folder) else []

    def check_moved(self, what):
        """Every record folder on the base disk with all its bytes, none left in the archive."""
        moved = self.record_folders(self.base_bin)
        files = [f for record in moved for f in os.scandir(record.path)]
        left = self.record_folders(self.archive_bin)
        if what != "fetchback":  # rsync leaves the emptied source folders behind
            left = [entry for entry in left if any(os.scandir(entry.path))]
        if (len(moved) != self.records or len(files) != self.records * self.files
                or any(f.stat().st_size != self.size for f in files) or left):
            raise RuntimeError(f"{what} on {self.top}: {len(moved)} of {self.records} records moved, "
                               f"{len(files)} files, {len(left)} archive folders left")

    def check_catalogue(self):
        """No record of the current archive left in BMPARCH."""
        if self.firebird:
            output = mi.run_isql(*self.firebird, f"SELECT 'LEFT=' || COUNT(*) FROM BMPARCH WHERE IDACH = "
                                 f"{mi.CURRENT_ARCHIVE[0]};\n", capture=True)
            left = int(output.split("LEFT=")[1].split()[0])
        else:
            with sqlite3.connect(self.catalog) as db:
                left = db.execute("SELECT COUNT(*) FROM BMPARCH WHERE IDACH = ?",
                                  (mi.CURRENT_ARCHIVE[0],)).fetchone()[0]
        if left:
            raise RuntimeError(f"fetchback on {self.top}: {left} records still listed in the archive")

    def remove(self):
        self.unmount()
        remove_tree(self.top)
        if self.kept:
            remove_tree(self.kept)


@dataclass
class Timing:
    seconds: list = field(default_factory=list)
    peak_kib: list = field(default_factory=list)
    removal: list = field(default_factory=list)  # cp rounds: the rm -rf of the archive folders alone
    comparison: list = field(default_factory=list)  # reruns: diff -rq of both copies alone

    @property
    def median(self):
        return statistics.median(self.seconds)


def time_fetchback(installation, timing):
    with tempfile.NamedTemporaryFile() as report:
        start = time.perf_counter()
        run(["/usr/bin/time", "-f", "%M", "-o", report.name, os.path.join(installation.top, "bin", "fetchback")],
            env=installation.environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        timing.seconds.append(time.perf_counter() - start)
        timing.peak_kib.append(int(open(report.name).read().split()[-1]))
    installation.check_moved("fetchback")
    installation.check_catalogue()


def archive_entries(installation):
    return [os.path.join(installation.archive_bin, name) for name in sorted(os.listdir(installation.archive_bin))]


# The ways of moving the record folders that fetchback is held against. "sync -f" flushes the base
# disk's file system, as fetchback's own flush does; a bare sync would also wait for other disks.
def cp_sync_rm(i, timing):
    run(["cp", "-a", i.archive_bin + "/.", i.base_bin + "/"])
    run(["sync", "-f", i.base_bin])
    start = time.perf_counter()
    run(["rm", "-rf", *archive_entries(i)])
    timing.removal.append(time.perf_counter() - start)


def rsync_sync(i, timing):
    run(["rsync", "-a", "--remove-source-files", i.archive_bin + "/", i.base_bin + "/"])
    run(["sync", "-f", i.base_bin])


def rsync_fsync(i, timing):
    run(["rsync", "-a", "--fsync", "--remove-source-files", i.archive_bin + "/", i.base_bin + "/"])


def rclone_move(i, timing):
    run(["rclone", "move", "--transfers", "8", "--checkers", "8", "--delete-empty-src-dirs", i.archive_bin,
         i.base_bin], env=dict(os.environ, RCLONE_CONFIG="/dev/null"), stderr=subprocess.DEVNULL)
    run(["sync", "-f", i.base_bin])


BASELINES = {"cp -a + sync + rm": cp_sync_rm, "rsync + sync": rsync_sync, "rsync --fsync": rsync_fsync,
             "rclone move": rclone_move}


def time_baseline(installation, name, timing):
    start = time.perf_counter()
    BASELINES[name](installation, timing)
    timing.seconds.append(time.perf_counter() - start)
    installation.check_moved(name)


def compare(work, build, shape, rounds, share=None):
    """Alternating rounds of fetchback and the baselines; the rerun case after them. `share`:
    (latencyfs, delay in microseconds) to reach both disks through the latency share."""
    label = shape.name if not share else f"share {share[1] / 1000:g} ms"
    say(f"[{label}] building {shape.records} records of {files(shape.files)} of {shape.size} bytes")
    installation = Installation(work, shape.name, shape.records, shape.files, shape.size, build)
    if share:
        installation.serve_through_share(*share)
    timings = {name: Timing() for name in ["fetchback", *BASELINES]}
    for number in range(rounds):
        for name in timings:
            if name == "rsync --fsync" and number >= shape.fsync_rounds:
                continue
            say(f"[{label}] round {number + 1}/{rounds}: {name}")
            installation.prepare()
            if name == "fetchback":
                time_fetchback(installation, timings[name])
            else:
                time_baseline(installation, name, timings[name])
    rerun, idle = Timing(), Timing()
    for number in range(0 if share else rounds):
        say(f"[{shape.name}] rerun {number + 1}/{rounds}")
        installation.prepare(rerun=True)
        # Comparing both copies byte for byte is part of the rerun's proof: diff -rq does that
        # much alone, and so belongs to the floor.
        start = time.perf_counter()
        run(["diff", "-rq", installation.archive_bin, installation.base_bin], stdout=subprocess.DEVNULL)
        idle.comparison.append(time.perf_counter() - start)
        time_fetchback(installation, rerun)
        time_fetchback(installation, idle)  # nothing left to do: start-up, lookups and the end
    installation.remove()
    return timings, rerun, idle


def write_speed(work, size):
    """The file system's own write speed in bytes per second: dd of `size` bytes with fdatasync."""
    path = os.path.join(work, "write-speed")
    start = time.perf_counter()
    run(["dd", "if=/dev/zero", f"of={path}", "bs=1M", f"count={size // MiB}", "conv=fdatasync"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    os.remove(path)
    run(["sync", "-f", work])
    return size / elapsed


def time_catalogue(work, build, records, firebird):
    """A restore of records with empty folders: the catalogue's share of the work per record."""
    results = {}
    for name, server in (("SQLite", None), ("Firebird", firebird)):
        if name == "Firebird" and not server:
            continue
        say(f"[catalogue] {records} records with empty folders on {name}")
        installation = Installation(work, "catalogue", records, 0, 0, build, firebird=server, keep=False)
        timing = Timing()
        try:
            installation.prepare()
            time_fetchback(installation, timing)
            if server and tests_running():
                raise RuntimeError("the test suite started meanwhile")
            results[name] = timing.median
        except RuntimeError as error:
            if not server:
                raise
            say(f"[catalogue] Firebird timing discarded: {error}")
        finally:
            installation.remove()
            if server and not tests_running():  # running tests own the shared database now
                mi.empty_firebird_catalogue(*server)
    return results


def time_scale(work, build, plan):
    rows = []
    for factor in (1, 4, 16):
        records = plan.scale_records * factor
        say(f"[scale] {records} records of {files(plan.scale_files)}")
        installation = Installation(work, f"scale{factor}", records, plan.scale_files, plan.scale_size, build,
                                    keep=False)
        timing = Timing()
        installation.prepare()
        time_fetchback(installation, timing)
        installation.remove()
        rows.append((factor, records, timing.median, timing.peak_kib[0]))
    return rows


def tests_running():
    return subprocess.run(["pgrep", "^tst_|^ctest$"], stdout=subprocess.DEVNULL).returncode == 0


def firebird_server(wait_seconds):
    """(database, password file) of the Firebird test server, started when needed; None when it
    cannot be had or the test suite, which shares its database, keeps running."""
    deadline = time.monotonic() + wait_seconds
    while tests_running():
        if time.monotonic() > deadline:
            say("[catalogue] the test suite is running and shares the Firebird database: skipped")
            return None
        time.sleep(5)
    started = subprocess.run([os.path.join(ROOT, "scripts", "firebird-test-server.sh"), "start"],
                             capture_output=True, text=True)
    if started.returncode != 0:
        say("[catalogue] no Firebird test server: " + started.stderr.strip())
        return None
    exports = dict(line.removeprefix("export ").split("=", 1) for line in started.stdout.splitlines()
                   if line.startswith("export "))
    return exports["BACKHAUL_TEST_FIREBIRD_DB"], exports["BACKHAUL_TEST_FIREBIRD_PASSWORD_FILE"]


# ---- report -------------------------------------------------------------------------------------

def seconds(value):
    return f"{value:.2f}"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def goal(text, value, limit, unit=""):
    return f"- {text}: {value:.3g}{unit} (goal <= {limit:g}{unit}): {'met' if value <= limit else 'MISSED'}"


def report(plan, results, notes):
    out = []
    goals = []
    out.append("## fetchback against cp and rsync\n")
    out.append("Median of the rounds; each round starts from the same archive, copied into place and "
               "flushed before the clock starts.\n")
    for label, shape, (timings, rerun, idle) in results["compare"]:
        fetchback = timings["fetchback"].median
        rows = [(name, len(t.seconds), seconds(t.median), seconds(min(t.seconds)), seconds(max(t.seconds)),
                 f"{fetchback / t.median:.2f}") for name, t in timings.items() if t.seconds]
        out.append(f"### {label}: {shape.records} records of {files(shape.files)} of "
                   f"{shape.size // KiB} KiB\n")
        out.append(table(["method", "rounds", "median s", "min s", "max s", "fetchback / method"], rows))
        for name, limit in RATIO_GOALS.get(shape.name, {}).items():
            goals.append(goal(f"{label}: fetchback / {name}", fetchback / timings[name].median, limit))
        if shape.name == "large":
            speed = shape.records * shape.files * shape.size / fetchback
            written = results["write speed"]
            out.append(f"\nfetchback moves {speed / MiB:.0f} MiB/s; the file system writes {written / MiB:.0f} "
                       f"MiB/s (dd with fdatasync of the set's size).\n")
            goals.append(f"- large: fetchback's speed / the write speed: {speed / written:.3g} (goal >= "
                         f"{WRITE_SPEED_GOAL:g}): {'met' if speed / written >= WRITE_SPEED_GOAL else 'MISSED'}")
        if not rerun.seconds:
            out.append("")
            continue
        removal = statistics.median(timings["cp -a + sync + rm"].removal)
        comparison = statistics.median(idle.comparison)
        floor = removal + idle.median + comparison
        out.append(f"\nRerun (every file already on the base disk unchanged, catalogue not yet updated): "
                   f"{seconds(rerun.median)} s median of {len(rerun.seconds)}, {rerun.median / fetchback:.1%} of "
                   f"the full run. Its floor is what it must do in any case: remove the archive folders (the rm "
                   f"-rf of the cp rounds alone: {seconds(removal)} s), start up and end (a run with nothing left "
                   f"to do: {seconds(idle.median)} s), and prove the copies by comparing them byte for byte "
                   f"(diff -rq of both alone: {seconds(comparison)} s); together {seconds(floor)} s.\n")
        goals.append(goal(f"{label}: rerun / its floor", rerun.median / floor, RERUN_GOAL_FLOOR))

    catalogue = results.get("catalogue", {})
    if catalogue:
        records = plan.firebird_records
        out.append(f"## Catalogue: {records} records with empty folders\n")
        out.append(table(["catalogue", "total s", "ms per record"],
                         [(name, seconds(t), f"{t / records * 1000:.3f}") for name, t in catalogue.items()]))
        out.append("")
    if "Firebird" in catalogue:
        goals.append(goal("Firebird on loopback: time per record",
                          catalogue["Firebird"] / plan.firebird_records * 1000, FIREBIRD_GOAL_MS, " ms"))
    else:
        goals.append("- Firebird on loopback: time per record: not measured (no server, or the test suite ran)")
    rows = results["scale"]
    out.append(f"## Growth with the number of records ({files(plan.scale_files)} of "
               f"{plan.scale_size // KiB} KiB per record)\n")
    out.append(table(["records", "total s", "ms per record", "peak RSS MiB"],
                     [(f"{records} ({factor}x)", seconds(total), f"{total / records * 1000:.3f}",
                       f"{peak / 1024:.1f}") for factor, records, total, peak in rows]))
    first, last = rows[0], rows[-1]
    per_record = [total / records for _, records, total, _ in rows]
    growth = (last[3] - first[3]) * 1024 / (last[1] - first[1])
    out.append(f"\nTime per record at 16x / at 1x: {per_record[-1] / per_record[0]:.2f}; peak memory grows by "
               f"{growth:.0f} bytes per added record.\n")
    goals.append(goal("time per record, 16x / 1x (flat: within 25 %)", per_record[-1] / per_record[0], FLAT_GOAL))
    goals.append(goal("peak memory growth per record", growth, MEMORY_GOAL_BYTES, " B"))
    out.append("## Goals\n")
    out.append("\n".join(goals) + "\n")
    out.append("## Conditions\n")
    out.append("\n".join(f"- {note}" for note in notes) + "\n")
    return "\n".join(out)


def machine_notes(work, started):
    fs = subprocess.run(["findmnt", "-n", "-o", "SOURCE,FSTYPE,OPTIONS", "--target", work], capture_output=True,
                        text=True).stdout.strip()
    return [f"{started:%Y-%m-%d %H:%M} UTC",
            f"{os.cpu_count()} cores, {platform.system()} {platform.release()}",
            f"work folder {work} on {fs}",
            f"load average at the start {os.getloadavg()[0]:.2f}"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", required=True, help="empty folder on the file system to measure")
    parser.add_argument("--build", required=True, help="folder holding the Release programs")
    parser.add_argument("--quick", action="store_true", help="small sizes, one round, no docs/benchmark.md")
    parser.add_argument("--rounds", type=int, help="rounds per method (default 5 on the scratch file system and 3 over the share, quick 1)")
    parser.add_argument("--no-firebird", action="store_true", help="leave out the Firebird catalogue timing")
    parser.add_argument("--no-doc", action="store_true", help="leave docs/benchmark.md as it is")
    parser.add_argument("--note", action="append", default=[], help="a line for the Conditions section")
    parser.add_argument("--latencyfs", help="the latency share's program (bench/latencyfs); none: no share")
    args = parser.parse_args()
    plan = QUICK if args.quick else FULL
    if args.rounds:
        plan.rounds = plan.share_rounds = args.rounds

    started = datetime.datetime.now(datetime.timezone.utc)
    notes = machine_notes(args.work, started) + args.note
    if args.quick:
        notes.append("quick run: small sizes, one round; the goals hold for the full sizes only")
    results = {"compare": [], "write speed": write_speed(args.work, plan.shapes[0].records * plan.shapes[0].files *
                                                          plan.shapes[0].size)}
    for shape in plan.shapes:
        results["compare"].append((shape.name, shape, compare(args.work, args.build, shape, plan.rounds)))
    if args.latencyfs:
        share = SHARE_QUICK if args.quick else SHARE
        for delay in SHARE_DELAYS_US:
            label = f"share {delay / 1000:g} ms"
            results["compare"].append((label, share, compare(args.work, args.build, share, plan.share_rounds,
                                                             (args.latencyfs, delay))))
    server = None if args.no_firebird else firebird_server(wait_seconds=30 if args.quick else 120)
    results["catalogue"] = time_catalogue(args.work, args.build, plan.firebird_records, server)
    results["scale"] = time_scale(args.work, args.build, plan)
    elapsed = datetime.datetime.now(datetime.timezone.utc) - started
    notes.append(f"load average at the end {os.getloadavg()[0]:.2f}; the whole run took "
                 f"{elapsed.total_seconds() / 60:.1f} min")

    text = report(plan, results, notes)
    print(text)
    if plan.write_doc and not args.no_doc:
        with open(os.path.join(ROOT, "docs", "benchmark.md"), "w") as doc:
            doc.write("# Benchmark results\n\nWritten by `scripts/benchmark.sh`; the last full run.\n\n" + text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
