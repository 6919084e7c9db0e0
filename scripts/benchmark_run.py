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
    rounds: int
    shapes: list
    firebird_records: int
    scale_records: int  # the 1x row; 4x and 16x follow
    scale_files: int
    scale_size: int
    write_doc: bool


# The goals: fetchback's time over each method's, at most, per installation; the rest as named.
RATIO_GOALS = {"large": {"rsync --fsync": 0.8, "cp -a + sync + rm": 1.1},
               "small": {"rsync --fsync": 0.4, "rsync + sync": 1.2}}
RERUN_GOAL_PERCENT = 5
FIREBIRD_GOAL_MS = 1
FLAT_GOAL = 1.25  # time per record at 16x over that at 1x
MEMORY_GOAL_BYTES = 1024  # peak memory per added record

FULL = Plan(rounds=3,
            shapes=[Shape("large", 40, 5, 5 * MiB, 3), Shape("small", 2000, 10, 20 * KiB, 1)],
            firebird_records=10000, scale_records=2000, scale_files=1, scale_size=20 * KiB, write_doc=True)
QUICK = Plan(rounds=1,
             shapes=[Shape("large", 4, 5, 5 * MiB, 1), Shape("small", 100, 10, 20 * KiB, 1)],
             firebird_records=500, scale_records=100, scale_files=1, scale_size=20 * KiB, write_doc=False)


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
        self.catalog = os.path.join(self.top, "catalog.sqlite")
        self.kept = os.path.join(work, name + "-kept") if keep else None
        self.fresh = True  # the archive as built, no round run on it yet
        if self.kept:
            os.makedirs(self.kept)
            os.rename(self.archive_bin, os.path.join(self.kept, "bin"))
            if not firebird:
                shutil.copy2(self.catalog, os.path.join(self.kept, "catalog.sqlite"))
        self.environment = dict(os.environ, **mi.environment(self.top), QT_QPA_PLATFORM="offscreen")

    def prepare(self, rerun=False):
        """The archive as built, an empty base disk (or, for a rerun, one already holding every
        file unchanged), the catalogue as built; everything flushed."""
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
        remove_tree(self.top)
        if self.kept:
            remove_tree(self.kept)


@dataclass
class Timing:
    seconds: list = field(default_factory=list)
    peak_kib: list = field(default_factory=list)
    removal: list = field(default_factory=list)  # cp rounds: the rm -rf of the archive folders alone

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


BASELINES = {"cp -a + sync + rm": cp_sync_rm, "rsync + sync": rsync_sync, "rsync --fsync": rsync_fsync}


def time_baseline(installation, name, timing):
    start = time.perf_counter()
    BASELINES[name](installation, timing)
    timing.seconds.append(time.perf_counter() - start)
    installation.check_moved(name)


def compare(work, build, shape, rounds):
    """Alternating rounds of fetchback and the baselines; the rerun case after them."""
    say(f"[{shape.name}] building {shape.records} records of {files(shape.files)} of {shape.size} bytes")
    installation = Installation(work, shape.name, shape.records, shape.files, shape.size, build)
    timings = {name: Timing() for name in ["fetchback", *BASELINES]}
    for number in range(rounds):
        for name in timings:
            if name == "rsync --fsync" and number >= shape.fsync_rounds:
                continue
            say(f"[{shape.name}] round {number + 1}/{rounds}: {name}")
            installation.prepare()
            if name == "fetchback":
                time_fetchback(installation, timings[name])
            else:
                time_baseline(installation, name, timings[name])
    rerun, idle = Timing(), Timing()
    for number in range(rounds):
        say(f"[{shape.name}] rerun {number + 1}/{rounds}")
        installation.prepare(rerun=True)
        time_fetchback(installation, rerun)
        time_fetchback(installation, idle)  # nothing left to do: start-up, lookups and the end
    installation.remove()
    return timings, rerun, idle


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
    for shape in plan.shapes:
        timings, rerun, idle = results["compare"][shape.name]
        fetchback = timings["fetchback"].median
        rows = [(name, len(t.seconds), seconds(t.median), seconds(min(t.seconds)), seconds(max(t.seconds)),
                 f"{fetchback / t.median:.2f}") for name, t in timings.items()]
        out.append(f"### {shape.name}: {shape.records} records of {files(shape.files)} of "
                   f"{shape.size // KiB} KiB\n")
        out.append(table(["method", "rounds", "median s", "min s", "max s", "fetchback / method"], rows))
        share = rerun.median / fetchback
        removal = statistics.median(timings["cp -a + sync + rm"].removal)
        out.append(f"\nRerun (every file already on the base disk unchanged, catalogue not yet updated): "
                   f"{seconds(rerun.median)} s median of {len(rerun.seconds)}, {share:.1%} of the full run. "
                   f"Removing the archive folders alone (the rm -rf of the cp rounds) takes {seconds(removal)} s, "
                   f"{removal / fetchback:.1%} of the full run; a run with nothing left to do (start-up, "
                   f"lookups, end) takes {seconds(idle.median)} s, {idle.median / fetchback:.1%}. Together they "
                   f"bound the rerun from below at {(removal + idle.median) / fetchback:.1%}.\n")
        for name, limit in RATIO_GOALS[shape.name].items():
            goals.append(goal(f"{shape.name}: fetchback / {name}", fetchback / timings[name].median, limit))
        goals.append(goal(f"{shape.name}: rerun / full run", share * 100, RERUN_GOAL_PERCENT, " %"))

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
    parser.add_argument("--rounds", type=int, help="rounds per method (default 3, quick 1)")
    parser.add_argument("--no-firebird", action="store_true", help="leave out the Firebird catalogue timing")
    parser.add_argument("--no-doc", action="store_true", help="leave docs/benchmark.md as it is")
    parser.add_argument("--note", action="append", default=[], help="a line for the Conditions section")
    args = parser.parse_args()
    plan = QUICK if args.quick else FULL
    if args.rounds:
        plan.rounds = args.rounds

    started = datetime.datetime.now(datetime.timezone.utc)
    notes = machine_notes(args.work, started) + args.note
    if args.quick:
        notes.append("quick run: small sizes, one round; the goals hold for the full sizes only")
    results = {"compare": {}}
    for shape in plan.shapes:
        results["compare"][shape.name] = compare(args.work, args.build, shape, plan.rounds)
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
