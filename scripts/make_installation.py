#!/usr/bin/env python3
"""Builds a small record store in a folder: two computers' drive shares, an archive disk holding
the current archive, a base disk, an SQLite catalogue, the alias file and patch.ini beside copies
of the programs. Used by the demo and the benchmark.

Layout under DIR:
  network/ARCHSRV/D/ARCHIVE   archive disk (Archiv.ini, bin/<id>/...)
  network/BASESRV/D/DATA      base disk (bin/)
  drives/                     drive table (empty: shares get connected on first use)
  catalog.sqlite, aliases.ini, bin/{fetchback,swapback,patch.ini}, env.sh

With --firebird HOST:PATH the catalogue goes into that Firebird database instead (its tables are
emptied first, then filled in one transaction through isql-fb) and the alias names it.
"""
import argparse
import os
import shutil
import sqlite3
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIRST_ID = 101
CURRENT_ARCHIVE = (2, "A-0042")
OTHER_ARCHIVE = (1, "A-0041")
ALIAS = "DEMO"
TABLES = ("BMPARCH", "BMP", "ARCHIV", "COMP", "PARSYSTEM")


def archive_folder(top):
    return os.path.join(top, "network", "ARCHSRV", "D", "ARCHIVE")


def base_folder(top):
    return os.path.join(top, "network", "BASESRV", "D", "DATA")


def record_ids(records):
    return list(range(FIRST_ID, FIRST_ID + records))


def catalogue_rows(ids):
    """(statement, rows) pairs that fill an empty catalogue."""
    return [
        ("INSERT INTO COMP (NAME, DISK, REMDISK, STATDISK, STATCOM) VALUES (?, ?, ?, ?, ?)",
         [("ARCHSRV", "D:\\ARCHIVE", "D:\\ARCHIVE", "A", "S"), ("BASESRV", "D:\\DATA", "D:\\DATA", "B", "S")]),
        ("INSERT INTO ARCHIV (ID, NUMARCHIV) VALUES (?, ?)", [OTHER_ARCHIVE, CURRENT_ARCHIVE]),
        ("INSERT INTO BMP (ID, DRIVBASA, ARCHIV) VALUES (?, ?, ?)",
         [(record, "ARCHSRV:D:\\ARCHIVE", CURRENT_ARCHIVE[0]) for record in ids]
         + [(FIRST_ID - 1, "ARCHSRV:D:\\ARCHIVE", OTHER_ARCHIVE[0])]),
        ("INSERT INTO BMPARCH (IDBMP, IDACH) VALUES (?, ?)",
         [(record, CURRENT_ARCHIVE[0]) for record in ids] + [(FIRST_ID - 1, OTHER_ARCHIVE[0])]),
        ("INSERT INTO PARSYSTEM (ARCHIVSIZE) VALUES (?)", [(1234,)]),
    ]


def write_records(archive, ids, files, size):
    block = os.urandom(max(size, 1))
    for n, record in enumerate(ids):
        folder = os.path.join(archive, "bin", str(record))
        os.mkdir(folder)
        for k in range(files):
            # Distinct contents per file, cheaply: rotate one random block.
            shift = (n * files + k) % len(block)
            with open(os.path.join(folder, f"page{k + 1:03d}.bin"), "wb") as f:
                f.write((block[shift:] + block[:shift])[:size])


def write_sqlite_catalogue(path, ids):
    db = sqlite3.connect(path)
    with open(os.path.join(ROOT, "catalog", "schema.sql")) as schema:
        db.executescript(schema.read())
    for statement, rows in catalogue_rows(ids):
        db.executemany(statement, rows)
    db.commit()
    db.close()


def sql_literal(value):
    return str(value) if isinstance(value, int) else "'" + value.replace("'", "''") + "'"


def run_isql(database, password_file, script, capture=False):
    """Runs an SQL script on the Firebird database as SYSDBA; the password stays off the command
    line. Answers what the script printed when `capture` is set."""
    with open(password_file) as f:
        password = f.readline().rstrip("\r\n")
    env = dict(os.environ, ISC_USER="SYSDBA", ISC_PASSWORD=password)
    done = subprocess.run(["isql-fb", "-q", "-bail", database], input=script, text=True, env=env, check=True,
                          stdout=subprocess.PIPE if capture else subprocess.DEVNULL)
    return done.stdout


def empty_statements():
    return "".join(f"DELETE FROM {table};\n" for table in TABLES)


def write_firebird_catalogue(database, password_file, ids):
    """Empties the catalogue tables and fills them, all in one transaction."""
    lines = [empty_statements()]
    for statement, rows in catalogue_rows(ids):
        head = statement.split(" VALUES ")[0]
        lines += [f"{head} VALUES ({', '.join(map(sql_literal, row))});\n" for row in rows]
    lines.append("COMMIT;\n")
    run_isql(database, password_file, "".join(lines))


def empty_firebird_catalogue(database, password_file):
    run_isql(database, password_file, empty_statements() + "COMMIT;\n")


def firebird_alias(database, password_file):
    """The alias entry for a "host:path" database."""
    host, path = database.split(":", 1)
    return f"driver=QIBASE\ndatabase={path}\nhost={host}\npassword_file={os.path.abspath(password_file)}\n"


def make_installation(top, records=5, files=3, size=64 * 1024, build=os.path.join(ROOT, "build"),
                      firebird=None, password_file=None):
    top = os.path.abspath(top)
    if os.path.exists(top):
        shutil.rmtree(top)
    archive = archive_folder(top)
    for folder in (os.path.join(archive, "bin"), os.path.join(base_folder(top), "bin"),
                   os.path.join(top, "drives"), os.path.join(top, "bin")):
        os.makedirs(folder)
    with open(os.path.join(archive, "Archiv.ini"), "w") as marker:
        marker.write(CURRENT_ARCHIVE[1] + "\n")

    ids = record_ids(records)
    write_records(archive, ids, files, size)

    if firebird:
        write_firebird_catalogue(firebird, password_file, ids)
        alias = firebird_alias(firebird, password_file)
    else:
        catalog = os.path.join(top, "catalog.sqlite")
        write_sqlite_catalogue(catalog, ids)
        alias = f"driver=QSQLITE\ndatabase={catalog}\n"
    with open(os.path.join(top, "aliases.ini"), "w") as aliases:
        aliases.write(f"[{ALIAS}]\n{alias}")
    for program in ("fetchback", "swapback"):
        built = os.path.join(os.path.abspath(build), program)
        if os.path.exists(built):
            shutil.copy2(built, os.path.join(top, "bin", program))
    with open(os.path.join(top, "bin", "patch.ini"), "w") as patch:
        patch.write(f"DATABASE={ALIAS.lower()}\n")
    with open(os.path.join(top, "env.sh"), "w") as env:
        env.write(f"export BACKHAUL_DRIVES='{top}/drives'\n"
                  f"export BACKHAUL_NETWORK='{top}/network'\n"
                  f"export BACKHAUL_ALIASES='{top}/aliases.ini'\n")
    return top


def environment(top):
    """The settings of env.sh, for running the programs from another script."""
    return {"BACKHAUL_DRIVES": f"{top}/drives", "BACKHAUL_NETWORK": f"{top}/network",
            "BACKHAUL_ALIASES": f"{top}/aliases.ini"}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("dir")
    parser.add_argument("--records", type=int, default=5)
    parser.add_argument("--files", type=int, default=3, help="files per record (0: empty record folders)")
    parser.add_argument("--size", type=int, default=64 * 1024, help="bytes per file")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="folder holding the programs")
    parser.add_argument("--firebird", metavar="HOST:PATH", help="the catalogue in this Firebird database")
    parser.add_argument("--password-file", help="SYSDBA's password for --firebird (a file only you can read)")
    args = parser.parse_args()
    if args.firebird and (":" not in args.firebird or not args.password_file):
        parser.error("--firebird takes HOST:PATH and needs --password-file")
    make_installation(args.dir, args.records, args.files, args.size, args.build, args.firebird, args.password_file)
    return 0


if __name__ == "__main__":
    sys.exit(main())
