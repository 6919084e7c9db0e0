#!/usr/bin/env python3
"""What each file-system call costs through smbnetfs: the SMB2 requests the Samba test server
answers for it, by kind, as the server itself counts them (smbd profiling level, read with
smbstatus). Each call is made 20 times, one after another, on files of 20 KiB in a share that
writes through; the table gives the requests per call.

    eval "$(scripts/samba-test-server.sh start)"; scripts/smb_call_costs.py [--work DIR]

A name's lookup is "expired" once the kernel's one second of caching (smbnetfs's default) is
over: the next call by name then looks the name up again (reading the counts takes longer than
that, so every call measured by name meets an expired name unless a row says otherwise). The benchmark's SMB row counts the
same requests per file for each method.
"""
import argparse
import ctypes
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchmark_run import SmbClient  # noqa: E402

CALLS = 20
AT_EMPTY_PATH, AT_SYMLINK_NOFOLLOW, AT_STATX_FORCE_SYNC = 0x1000, 0x100, 0x2000
RENAME_NOREPLACE = 1
libc = ctypes.CDLL(None, use_errno=True)
statx_buffer = ctypes.create_string_buffer(256)


def server_stat(folder, name, flags=AT_SYMLINK_NOFOLLOW):
    """statx asking the server, never the client's cache, as the programs' checks do."""
    return libc.statx(folder, name.encode(), flags | AT_STATX_FORCE_SYNC, 0x7FF, statx_buffer)


def expire():
    time.sleep(1.2)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", default="/var/tmp", help="where the smbnetfs mount's home goes")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="smb-call-costs-", dir=args.work)
    smb = SmbClient(work)
    rows = []
    folder = -1
    try:
        top = os.path.join(smb.share("durable"), smb.tag)
        os.makedirs(top)
        folder = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
        data = os.urandom(20 * 1024)
        for i in range(CALLS):
            with open(os.path.join(top, f"old{i}"), "wb") as file:
                file.write(data)
        held = [0] * CALLS

        def measure(what, call):
            before = smb.requests()
            for i in range(CALLS):
                call(i)
            after = smb.requests()
            kinds = {kind: (n - before.get(kind, 0)) / CALLS for kind, n in after.items()
                     if n != before.get(kind, 0) and kind != "keepalive"}
            rows.append((what, sum(kinds.values()), kinds))

        expire()
        measure("server stat by name, name expired", lambda i: server_stat(folder, f"old{i}"))
        expire()
        measure("two server stats by name at once, name expired",
                lambda i: (server_stat(folder, f"old{i}"), server_stat(folder, f"old{i}")))
        measure("server stat of a missing name", lambda i: server_stat(folder, f"missing{i}"))
        expire()
        measure("open to read, name expired",
                lambda i: held.__setitem__(i, os.open(f"old{i}", os.O_RDONLY, dir_fd=folder)))
        measure("server stat of the open file", lambda i: server_stat(held[i], "", AT_EMPTY_PATH))
        measure("read 20 KiB", lambda i: os.pread(held[i], 2 * len(data), 0))
        measure("close after reading", lambda i: os.close(held[i]))
        measure("create under a new name",
                lambda i: held.__setitem__(i, os.open(f"new{i}", os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644,
                                                      dir_fd=folder)))
        measure("write 20 KiB", lambda i: os.write(held[i], data))
        measure("flush (smbnetfs sends none)", lambda i: os.fsync(held[i]))
        measure("close after writing", lambda i: os.close(held[i]))
        measure("set the time by name", lambda i: os.utime(f"new{i}", ns=(10**18, 10**18), dir_fd=folder))
        measure("rename that refuses to replace (refused)",
                lambda i: libc.renameat2(folder, f"new{i}".encode(), folder, f"named{i}".encode(), RENAME_NOREPLACE))
        measure("hard link (refused)", lambda i: libc.linkat(folder, f"new{i}".encode(), folder,
                                                             f"named{i}".encode(), 0))
        measure("rename", lambda i: os.rename(f"new{i}", f"named{i}", src_dir_fd=folder, dst_dir_fd=folder))
        measure("make a folder", lambda i: os.mkdir(f"folder{i}", dir_fd=folder))
        measure("open a folder", lambda i: os.close(os.open(f"folder{i}", os.O_RDONLY | os.O_DIRECTORY,
                                                            dir_fd=folder)))
        measure("list a folder", lambda i: os.listdir(os.path.join(top, f"folder{i}")))
        expire()
        measure("remove a file, name expired", lambda i: os.unlink(f"named{i}", dir_fd=folder))
        measure("remove a folder", lambda i: os.rmdir(f"folder{i}", dir_fd=folder))
    finally:
        if folder >= 0:
            os.close(folder)
        smb.close()
        os.rmdir(work) if os.path.isdir(work) and not os.listdir(work) else None
    print("| call | SMB2 requests | by kind |\n|---|---|---|")
    for what, total, kinds in rows:
        print(f"| {what} | {total:.0f} | " + ", ".join(f"{kind} {n:.0f}" for kind, n in
                                                      sorted(kinds.items(), key=lambda kv: -kv[1])) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
