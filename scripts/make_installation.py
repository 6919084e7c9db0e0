#!/usr/bin/env python3
"""Builds a small record store in a folder: two computers' drive shares, an archive disk holding
the current archive, a base disk, an SQLite catalogue, the alias file and patch.ini beside copies
of the programs. Used by the demo and the benchmark.

Layout under DIR:
  network/ARCHSRV/D/ARCHIVE   archive disk (Archiv.ini, bin/<id>/...)
  network/BASESRV/D/DATA      base disk (bin/)
  drives/                     drive table (empty: shares get connected on first use)
  catalog.sqlite, aliases.ini, bin/{fetchback,swapback,patch.ini}, env.sh
"""
import argparse
import os
import shutil
import sqlite3
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIRST_ID = 101
CURRENT_ARCHIVE = (2, "A-0042")
OTHER_ARCHIVE = (1, "A-0041")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("dir")
    parser.add_argument("--records", type=int, default=5)
    parser.add_argument("--files", type=int, default=3, help="files per record")
    parser.add_argument("--size", type=int, default=64 * 1024, help="bytes per file")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="folder holding the programs")
    args = parser.parse_args()

    top = os.path.abspath(args.dir)
    if os.path.exists(top):
        shutil.rmtree(top)
    archive = os.path.join(top, "network", "ARCHSRV", "D", "ARCHIVE")
    base = os.path.join(top, "network", "BASESRV", "D", "DATA")
    for folder in (os.path.join(archive, "bin"), os.path.join(base, "bin"), os.path.join(top, "drives"),
                   os.path.join(top, "bin")):
        os.makedirs(folder)
    with open(os.path.join(archive, "Archiv.ini"), "w") as marker:
        marker.write(CURRENT_ARCHIVE[1] + "\n")

    ids = list(range(FIRST_ID, FIRST_ID + args.records))
    block = os.urandom(max(args.size, 1))
    for n, record in enumerate(ids):
        folder = os.path.join(archive, "bin", str(record))
        os.mkdir(folder)
        for k in range(args.files):
            # Distinct contents per file, cheaply: rotate one random block.
            shift = (n * args.files + k) % len(block)
            with open(os.path.join(folder, f"page{k + 1:03d}.bin"), "wb") as f:
                f.write((block[shift:] + block[:shift])[: args.size])

    catalog = os.path.join(top, "catalog.sqlite")
    db = sqlite3.connect(catalog)
    with open(os.path.join(ROOT, "catalog", "schema.sql")) as schema:
        db.executescript(schema.read())
    db.executemany("INSERT INTO COMP (NAME, DISK, REMDISK, STATDISK, STATCOM) VALUES (?, ?, ?, ?, ?)",
                   [("ARCHSRV", "D:\\ARCHIVE", "D:\\ARCHIVE", "A", "S"),
                    ("BASESRV", "D:\\DATA", "D:\\DATA", "B", "S")])
    db.executemany("INSERT INTO ARCHIV (ID, NUMARCHIV) VALUES (?, ?)", [OTHER_ARCHIVE, CURRENT_ARCHIVE])
    db.executemany("INSERT INTO BMP (ID, DRIVBASA, ARCHIV) VALUES (?, ?, ?)",
                   [(record, "ARCHSRV:D:\\ARCHIVE", CURRENT_ARCHIVE[0]) for record in ids]
                   + [(FIRST_ID - 1, "ARCHSRV:D:\\ARCHIVE", OTHER_ARCHIVE[0])])
    db.executemany("INSERT INTO BMPARCH (IDBMP, IDACH) VALUES (?, ?)",
                   [(record, CURRENT_ARCHIVE[0]) for record in ids] + [(FIRST_ID - 1, OTHER_ARCHIVE[0])])
    db.execute("INSERT INTO PARSYSTEM (ARCHIVSIZE) VALUES (1234)")
    db.commit()
    db.close()

    with open(os.path.join(top, "aliases.ini"), "w") as aliases:
        aliases.write(f"[DEMO]\ndriver=QSQLITE\ndatabase={catalog}\n")
    for program in ("fetchback", "swapback"):
        built = os.path.join(os.path.abspath(args.build), program)
        if os.path.exists(built):
            shutil.copy2(built, os.path.join(top, "bin", program))
    with open(os.path.join(top, "bin", "patch.ini"), "w") as patch:
        patch.write("DATABASE=demo\n")
    with open(os.path.join(top, "env.sh"), "w") as env:
        env.write(f"export BACKHAUL_DRIVES='{top}/drives'\n"
                  f"export BACKHAUL_NETWORK='{top}/network'\n"
                  f"export BACKHAUL_ALIASES='{top}/aliases.ini'\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
