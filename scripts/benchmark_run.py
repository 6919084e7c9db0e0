#!/usr/bin/env python3
"""The measurements behind scripts/benchmark.sh; run that script rather than this one.

Times fetchback against cp and rsync on synthetic installations built by make_installation.py,
then the rerun of an interrupted restore, the catalogue on the Firebird test server, and the
growth of time and memory with the number of records. Prints the tables; a full run also
writes them to docs/benchmark.md.
"""
import argparse
import contextlib
import datetime
import os
import platform
import re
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
RATIO_GOALS = {"small": {"cp -a + sync + rm": 0.7},
               "share": {"rsync --fsync": 0.2, "rclone move": 0.5},
               # Half of rclone's time is asked over 1 and 2 ms; at 0.5 ms the two disks' own speed
               # weighs more and the ratio is shown only.
               "share 0.5 ms": {"rsync --fsync": 0.2},
               "SMB": {"rsync + sync": 1.0, "rclone move": 1.0}}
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
SHARE = Shape("share", 50, 10, 20 * KiB, 3)
SHARE_QUICK = Shape("share", 10, 10, 20 * KiB, 1)
SHARE_DELAYS_US = (500, 1000, 2000)


class SmbClient:
    """An smbnetfs mount of the Samba test server (scripts/samba-test-server.sh; its settings in
    the BACKHAUL_TEST_SMB_* variables), as tests/support/SmbMount makes one."""

    def __init__(self, work):
        self.port = os.environ["BACKHAUL_TEST_SMB_PORT"]
        self.home = tempfile.mkdtemp(prefix="smb-home-", dir=work)
        self.point = os.path.join(self.home, "mnt")
        self.tag = f"bench-{os.getpid()}"
        os.makedirs(os.path.join(self.home, ".smb"))
        os.makedirs(self.point)
        password = open(os.environ["BACKHAUL_TEST_SMB_PASSWORD_FILE"]).readline().strip()
        with open(os.path.join(self.home, ".smb", "smbnetfs.conf"), "w") as conf:
            conf.write(f'auth "{os.environ["BACKHAUL_TEST_SMB_USER"]}" "{password}"\n'
                       'smb_query_browsers "false"\nuse_libsecret "false"\nshow_hidden_hosts "false"\n'
                       'local_charset "UTF-8"\nsamba_charset "UTF-8"\n')
        os.chmod(os.path.join(self.home, ".smb", "smbnetfs.conf"), 0o600)
        with open(os.path.join(self.home, ".smb", "smb.conf"), "w") as conf:
            conf.write("[global]\n    client min protocol = SMB2_02\n    disable netbios = yes\n"
                       "    name resolve order = host\n")
        self.client = subprocess.Popen(["smbnetfs", self.point, "-f"], env=dict(os.environ, HOME=self.home),
                                       stdout=subprocess.DEVNULL, start_new_session=True)
        deadline = time.time() + 30
        while not os.path.isdir(self.share("durable")):
            if time.time() > deadline or self.client.poll() is not None:
                self.close()
                raise RuntimeError("the Samba test server cannot be reached through smbnetfs")
            time.sleep(0.1)

    def share(self, name):
        return os.path.join(self.point, f"127.0.0.1:{self.port}", name)

    def folder(self, computer):
        """The archive computer's disk in share "one"; the base computer's in "durable", which
        writes every change through to the server's disk."""
        return os.path.join(self.share("one" if computer == "ARCHSRV" else "durable"), self.tag, computer)

    @staticmethod
    def requests():
        """The SMB2 requests the server has answered since it started, by kind ("create", "getinfo",
        ...), from its own counts (smbd profiling level, read with smbstatus). smbd writes its counts
        out about once a second: they are read until they stay the same."""
        def read():
            shown = subprocess.run(["smbstatus", "-s", os.environ["BACKHAUL_TEST_SMB_CONF"], "--profile"],
                                   capture_output=True, text=True, check=True).stdout
            return {kind: int(n) for kind, n in re.findall(r"^smb2_(\w+)_count:\s+(\d+)$", shown, re.M)}
        counts = read()
        while True:
            time.sleep(1.5)
            again = read()
            if again == counts:
                return counts
            counts = again

    def close(self):
        for name in ("one", "durable"):
            if os.path.isdir(os.path.join(self.share(name), self.tag)):
                remove_tree(os.path.join(self.share(name), self.tag))
        subprocess.run(["fusermount3", "-u", self.point])
        try:
            self.client.wait(20)
        except subprocess.TimeoutExpired:
            os.killpg(self.client.pid, 15)
            self.client.wait()
        shutil.rmtree(self.home, ignore_errors=True)


def run(command, **kwargs):
    subprocess.run(command, check=True, **kwargs)


def quiet(command, **kwargs):
    """`run`, its complaints left out (a peer's thousand lines over Samba)."""
    run(command, stderr=subprocess.DEVNULL, **kwargs)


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

    COMPUTERS = ("ARCHSRV", "BASESRV")

    def serve_through_share(self, latencyfs, delay_us):
        """From now on each computer's disk is reached through a latency share of its own (one
        mount per computer, so that every peer really copies from one to the other), mounted
        afresh for each round (so no round finds the kernel's caches warm)."""
        self.latencyfs, self.delay_us = latencyfs, delay_us
        self.serve(lambda computer: os.path.join(self.top, "served", computer))

    def serve_through_smb(self, smb):
        """From now on each computer's disk is a folder on the Samba test server (the archive in
        one share, the base disk in a share that writes every change through to its disk),
        reached through the smbnetfs mount `smb` and bound in place, one bind per computer."""
        self.smb = smb
        self.serve(lambda computer: smb.folder(computer))
        self.environment["BACKHAUL_DURABLE_MOUNTS"] = os.path.join(self.top, "network", "BASESRV")

    def serve(self, served):
        network = os.path.join(self.top, "network")
        self.servers = {}  # computer -> its latencyfs, while mounted
        self.served = {computer: served(computer) for computer in self.COMPUTERS}
        for computer, folder in self.served.items():
            if os.path.lexists(folder):
                remove_tree(folder)
            os.makedirs(os.path.dirname(folder), exist_ok=True)
            run(["cp", "-a", os.path.join(network, computer), folder])
            remove_tree(os.path.join(network, computer))
            os.makedirs(os.path.join(network, computer))
        self.share = network

        def behind(path):  # where the server keeps what `path` shows
            computer, rest = os.path.relpath(path, network).split(os.sep, 1)
            return os.path.join(self.served[computer], rest)

        self.backing = (behind(self.archive_bin), behind(self.base_bin))

    def mount(self):
        if getattr(self, "smb", None):
            self.requests_before = self.smb.requests()
        for computer, folder in self.served.items():
            point = os.path.join(self.share, computer)
            if getattr(self, "smb", None):
                run(["mount", "--bind", folder, point])
            else:
                # In the foreground: its exit after the unmount means its counts are written.
                self.servers[computer] = subprocess.Popen(
                    [self.latencyfs, point, "-f", "-o", f"source={folder},delay_us={self.delay_us},"
                     f"ops={os.path.join(self.top, 'ops-' + computer)}"])
                deadline = time.time() + 10
                while not os.path.ismount(point):
                    if time.time() > deadline or self.servers[computer].poll() is not None:
                        raise RuntimeError(f"latencyfs did not mount {point}")
                    time.sleep(0.01)

    def unmount(self):
        for computer in getattr(self, "served", {}):
            point = os.path.join(self.share, computer)
            if os.path.ismount(point):
                run(["umount", point] if getattr(self, "smb", None) else ["fusermount3", "-u", point])
            if computer in self.servers:
                self.servers.pop(computer).wait()

    def operations(self):
        """Ends the round's mounts; the operations each disk's server received, by kind (over
        Samba, the SMB2 requests the one server answered, under "server")."""
        self.unmount()
        if getattr(self, "smb", None):
            after = self.smb.requests()
            return {"server": {kind: n - self.requests_before.get(kind, 0) for kind, n in after.items()
                               if n > self.requests_before.get(kind, 0)}}
        counts = {}
        for computer in getattr(self, "served", {}):
            path = os.path.join(self.top, "ops-" + computer)
            if os.path.exists(path):
                counts[computer] = {kind: int(n) for kind, n in
                                    (item.split("=") for item in open(path).read().split())}
                os.remove(path)
        return counts

    def prepare(self, rerun=False):
        """The archive as built, an empty base disk (or, for a rerun, one already holding every
        file unchanged), the catalogue as built; everything flushed."""
        if self.share:
            self.unmount()
            with self.stored():
                self.prepare_disks(rerun)
            self.mount()
            return
        self.prepare_disks(rerun)

    @contextlib.contextmanager
    def stored(self):
        """The disks as their servers hold them, with no mount of this run between."""
        if not self.share:
            yield
            return
        viewed = (self.archive_bin, self.base_bin)
        self.archive_bin, self.base_bin = self.backing
        try:
            yield
        finally:
            self.archive_bin, self.base_bin = viewed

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

    def restored(self, what):
        """How many records are whole on the base disk and gone from the archive (rsync and
        rclone may leave the emptied source folders behind)."""
        whole = 0
        for record in self.record_folders(self.base_bin):
            sizes = [f.stat().st_size for f in os.scandir(record.path)]
            archived = os.path.join(self.archive_bin, record.name)
            left = os.path.isdir(archived) and any(os.scandir(archived))
            if what == "fetchback" and os.path.isdir(archived):
                left = True
            whole += len(sizes) == self.files and all(size == self.size for size in sizes) and not left
        return whole

    def check_moved(self, what, timing=None):
        """Every record folder on the base disk with all its bytes, none left in the archive;
        over the Samba server the number restored is noted instead."""
        with self.stored():
            whole = self.restored(what)
        if timing is not None:
            timing.restored.append(whole)
        if whole != self.records and not getattr(self, "smb", None):
            raise RuntimeError(f"{what} on {self.top}: {whole} of {self.records} records moved whole")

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
        for folder in getattr(self, "served", {}).values():
            remove_tree(folder)
        remove_tree(self.top)
        if self.kept:
            remove_tree(self.kept)


@dataclass
class Timing:
    seconds: list = field(default_factory=list)
    peak_kib: list = field(default_factory=list)
    removal: list = field(default_factory=list)  # cp rounds: the rm -rf of the archive folders alone
    comparison: list = field(default_factory=list)  # reruns: diff -rq of both copies alone
    restored: list = field(default_factory=list)  # records restored whole, each round
    operations: list = field(default_factory=list)  # over latency shares: {computer: {kind: n}}, each round

    @property
    def median(self):
        return statistics.median(self.seconds)


def time_fetchback(installation, timing):
    with tempfile.NamedTemporaryFile() as report:
        start = time.perf_counter()
        # Over Samba a run that leaves records behind is counted, not a failure of the benchmark.
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name,
                        os.path.join(installation.top, "bin", "fetchback")], env=installation.environment,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=not getattr(installation, "smb", None))
        timing.seconds.append(time.perf_counter() - start)
        timing.peak_kib.append(int(open(report.name).read().split()[-1]))
    timing.operations.append(installation.operations())
    installation.check_moved("fetchback", timing)
    if not getattr(installation, "smb", None):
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
    quiet(["rsync", "-a", "--remove-source-files", i.archive_bin + "/", i.base_bin + "/"])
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
    try:
        BASELINES[name](installation, timing)
    except subprocess.CalledProcessError as failure:
        if not getattr(installation, "smb", None):
            raise
        say(f"{name} failed over Samba (status {failure.returncode}); what it restored is counted")
    timing.seconds.append(time.perf_counter() - start)
    timing.operations.append(installation.operations())
    installation.check_moved(name, timing)


def compare(work, build, shape, rounds, share=None):
    """Alternating rounds of fetchback and the baselines; the rerun case after them. `share`:
    ("latencyfs", program, delay in microseconds) to reach each disk through a latency share of its
    own, or ("smb", SmbClient) to keep both on the Samba test server."""
    label = shape.name if not share else (f"share {share[2] / 1000:g} ms" if share[0] == "latencyfs" else "SMB")
    say(f"[{label}] building {shape.records} records of {files(shape.files)} of {shape.size} bytes")
    installation = Installation(work, shape.name, shape.records, shape.files, shape.size, build)
    if share and share[0] == "latencyfs":
        installation.serve_through_share(share[1], share[2])
    elif share:
        installation.serve_through_smb(share[1])
    try:
        timings = {name: Timing() for name in ["fetchback", *BASELINES]}
        for number in range(rounds):
            for name in timings:
                if name == "rsync --fsync" and number >= shape.fsync_rounds:
                    continue
                # Over Samba the peers that move files as the tool does: smbnetfs drops every flush,
                # so a flush of each file would tell nothing.
                if label == "SMB" and name not in ("fetchback", "fetchback candidate", "rsync + sync", "rclone move"):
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
    finally:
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


def operations_per_file(timing, shape, by_kind=False, servers=Installation.COMPUTERS):
    """The operations each disk's server received per file moved: totals, or by kind."""
    rounds = [counts for counts in timing.operations if counts]
    if not rounds:
        return ("-",) * len(servers)
    moved = shape.records * shape.files
    cells = []
    for computer in servers:
        kinds = {}
        for counts in rounds:
            for kind, n in counts.get(computer, {}).items():
                kinds[kind] = kinds.get(kind, 0) + n / len(rounds) / moved
        if by_kind:
            cells.append(", ".join(f"{kind} {n:.2f}" for kind, n in sorted(kinds.items(), key=lambda kv: -kv[1])
                                   if n >= 0.005) or "none")
        else:
            cells.append(f"{sum(kinds.values()):.1f}")
    return tuple(cells)


def report(plan, results, notes):
    out = []
    goals = []
    out.append("## fetchback against cp and rsync\n")
    out.append("Median of the rounds; each round starts from the same archive, copied into place and "
               "flushed before the clock starts.\n")
    for label, shape, (timings, rerun, idle) in results["compare"]:
        fetchback = timings["fetchback"].median
        rows = [(name, len(t.seconds), seconds(t.median), seconds(min(t.seconds)), seconds(max(t.seconds)),
                 f"{fetchback / t.median:.2f}", f"{min(t.restored)} of {shape.records}",
                 *operations_per_file(t, shape)) for name, t in timings.items() if t.seconds]
        out.append(f"### {label}: {shape.records} records of {files(shape.files)} of "
                   f"{shape.size // KiB} KiB\n")
        header = ["method", "rounds", "median s", "min s", "max s", "fetchback / method", "restored (fewest)"]
        if label.startswith("share"):
            header += ["archive ops per file", "base ops per file"]
            rows = [row[:len(header)] for row in rows]
            out.append(table(header, rows))
            out.append("\nOperations per file by kind, as each disk's server received them (mean of the rounds; "
                       "a lookup counts as a getattr):\n")
            out.append(table(["method", "archive disk", "base disk"],
                             [(name, *operations_per_file(t, shape, by_kind=True)) for name, t in timings.items()
                              if t.operations and any(t.operations)]))
        elif label == "SMB":
            header += ["SMB2 requests per file"]
            rows = [(*row[:len(header) - 1], *operations_per_file(t, shape, servers=("server",)))
                    for row, t in zip(rows, [t for t in timings.values() if t.seconds])]
            out.append(table(header, rows))
            out.append("\nSMB2 requests per file by kind, as the server counted them (mean of the rounds):\n")
            out.append(table(["method", "requests"],
                             [(name, *operations_per_file(t, shape, by_kind=True, servers=("server",)))
                              for name, t in timings.items() if t.operations and any(t.operations)]))
        else:
            out.append(table(header, [row[:len(header)] for row in rows]))
        for name, limit in RATIO_GOALS.get(label, RATIO_GOALS.get(shape.name, {})).items():
            if name in timings:
                goals.append(goal(f"{label}: fetchback / {name}", fetchback / timings[name].median, limit))
        if shape.name == "large" and "write speed" in results:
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

    if "scale" not in results:  # the share rows alone
        out.append("## Goals\n")
        out.append("\n".join(goals) + "\n")
        out.append("## Conditions\n")
        out.append("\n".join(f"- {note}" for note in notes) + "\n")
        return "\n".join(out)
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
    parser.add_argument("--smb", action="store_true", help="a row over the Samba test server (smbnetfs)")
    parser.add_argument("--shares-only", action="store_true", help="only the share rows (and the SMB row)")
    parser.add_argument("--shapes", help="only these local installations, comma-separated (large, small), and "
                        "the share rows asked for; nothing more")
    parser.add_argument("--delays", help="the share rows' delays in ms, comma-separated (default 0.5,1,2)")
    parser.add_argument("--candidate", help="another fetchback to time beside this one, as \"fetchback candidate\"")
    parser.add_argument("--methods", help="only these methods, comma-separated (fetchback always)")
    args = parser.parse_args()
    plan = QUICK if args.quick else FULL
    if args.rounds:
        plan.rounds = plan.share_rounds = args.rounds
    delays = [int(float(ms) * 1000) for ms in args.delays.split(",")] if args.delays else SHARE_DELAYS_US
    if args.candidate:
        def candidate(i, timing):  # beside patch.ini, which the program looks for in its own folder
            program = os.path.join(i.top, "bin", "fetchback-candidate")
            if not os.path.exists(program):
                shutil.copy2(args.candidate, program)
            run([program], env=i.environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        BASELINES["fetchback candidate"] = candidate
    if args.methods:
        wanted = args.methods.split(",")
        for name in [name for name in BASELINES if name not in wanted]:
            del BASELINES[name]

    started = datetime.datetime.now(datetime.timezone.utc)
    notes = machine_notes(args.work, started) + args.note
    if args.quick:
        notes.append("quick run: small sizes, one round; the goals hold for the full sizes only")
    results = {"compare": []}
    if not args.shares_only:
        results["write speed"] = write_speed(args.work, plan.shapes[0].records * plan.shapes[0].files *
                                             plan.shapes[0].size)
        for shape in [s for s in plan.shapes if not args.shapes or s.name in args.shapes.split(",")]:
            results["compare"].append((shape.name, shape, compare(args.work, args.build, shape, plan.rounds)))
    share = SHARE_QUICK if args.quick else SHARE
    if args.latencyfs:
        for delay in delays:
            label = f"share {delay / 1000:g} ms"
            results["compare"].append((label, share, compare(args.work, args.build, share, plan.share_rounds,
                                                             ("latencyfs", args.latencyfs, delay))))
    if args.smb:
        smb = SmbClient(args.work)
        try:
            results["compare"].append(("SMB", share, compare(args.work, args.build, share, plan.share_rounds,
                                                             ("smb", smb))))
        finally:
            smb.close()
    if args.shares_only or args.shapes:
        text = report(plan, results, notes)
        print(text)
        return 0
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
