-- The catalogue tables the tool reads and writes. Runs unchanged on SQLite, Firebird 3 and
-- PostgreSQL (sqlite3 catalogue.db < schema.sql, isql-fb -i schema.sql, psql -f schema.sql).
-- PostgreSQL folds the unquoted names to lower case, as it does those of the tool's statements.
-- Every statement ends with a semicolon and no comment holds one, so splitting the text there
-- gives the statements.
-- On Firebird the database is created with DEFAULT CHARACTER SET UTF8, so that no text
-- is cut or recoded on the way in.

-- Computers and their disks: STATDISK 'A' archive disk, 'B' base disk, STATCOM 'S' in use.
CREATE TABLE COMP (
    NAME VARCHAR(80),
    DISK VARCHAR(1000),
    REMDISK VARCHAR(1000),
    STATDISK VARCHAR(1),
    STATCOM VARCHAR(1)
);

-- NUMARCHIV is the number written in Archiv.ini on the archive disk.
CREATE TABLE ARCHIV (
    ID INTEGER NOT NULL PRIMARY KEY,
    NUMARCHIV VARCHAR(80)
);

-- Which record (IDBMP) an archive (IDACH) holds.
CREATE TABLE BMPARCH (
    IDBMP INTEGER NOT NULL,
    IDACH INTEGER NOT NULL
);
-- A restore reads an archive's records and deletes them one by one.
CREATE INDEX BMPARCH_IDACH ON BMPARCH (IDACH);
CREATE INDEX BMPARCH_IDBMP ON BMPARCH (IDBMP);

-- Records: DRIVBASA is the location "COMPUTER:path", ARCHIV the archive id (NULL when none).
CREATE TABLE BMP (
    ID INTEGER NOT NULL PRIMARY KEY,
    DRIVBASA VARCHAR(1000),
    ARCHIV INTEGER
);

CREATE TABLE PARSYSTEM (
    ARCHIVSIZE INTEGER
);
