// A whole record store for one test, as a user has it: the archive computer ARCHSRV and the base
// computer BASESRV reachable only as drive shares, a catalogue (the fixture's), the current
// archive's records as folders of files on the archive disk, and copies of both programs with
// patch.ini beside them. It remembers every record's files so it can tell, at any moment, whether
// a record is whole somewhere and whether the catalogue names a place that holds it.
//
//     DriveTable drives;  CatalogFixture catalog;  catalog.Open(driver);
//     Installation store(drives, catalog);
//     QVERIFY(store.Build({.records = 20}));
//     QCOMPARE(store.RunProgram("fetchback"), 0);
//     QCOMPARE(store.CheckEndState(Variant::RestoreOnly), QString());
#pragma once

#include "support/CatalogFixture.h"
#include "support/DriveTable.h"

#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

enum class Variant { RestoreOnly, RestoreAndDetach };

struct InstallationShape {
    int records = 5;
    int files = 3;       // files per record
    int fileSize = 4096; // bytes of every file
    int bigEvery = 0;    // every n-th record also holds one file of bigSize (0: none)
    int bigSize = 3 << 20;
};

class Installation {
public:
    static inline const QString kArchiveLocation = QStringLiteral("ARCHSRV:D:\\ARCHIVE");
    static inline const QString kBaseLocation = QStringLiteral("BASESRV:D:\\DATA ");
    static constexpr int kCurrentArchive = 2;
    static constexpr int kFirstId = 101;

    Installation(DriveTable& drives, CatalogFixture& catalog);

    // Lays out disks, record folders, catalogue rows and the program folder; false on any failure.
    bool Build(const InstallationShape& shape);
    QString lastError() const { return error; }

    QStringList ids() const { return records.keys(); }
    QString archiveFolder(const QString& id) const; // host paths
    QString baseFolder(const QString& id) const;
    QString archiveRoot() const { return archiveDisk; }
    QString baseRoot() const { return baseDisk; }
    QString programFolder() const; // holds fetchback, swapback and patch.ini

    // A command the programs are started through, their path appended (empty: started directly).
    QStringList launcher;

    // The environment a program is started with: the drive table, network root and alias file,
    // offscreen. `extraEnv` adds NAME=value entries.
    QProcessEnvironment ProgramEnvironment(const QStringList& extraEnv = {}) const;
    // Starts the program from the program folder with ProgramEnvironment(extraEnv).
    void StartProgram(QProcess& process, const QString& program, const QStringList& extraEnv = {}) const;
    // Runs it to its end (or `timeoutMs`); answers its exit status, -1 when it crashed or hung.
    int RunProgram(const QString& program, const QStringList& extraEnv = {}, int timeoutMs = 120000) const;
    // The text of the newest run report the programs wrote (they keep them in <root>/state).
    QString LastReport() const;

    // Empty when no record is lost: every record is whole in its archive or base folder, and the
    // catalogue (BMPARCH row, DRIVBASA, and ARCHIV for swapback) names a whole copy, never half
    // updated. Otherwise the first faults found. `restored` counts records found restored.
    QString CheckInvariant(Variant variant, int* restored = nullptr);
    // Empty when every record is restored exactly as `variant` says and gone from the archive.
    QString CheckEndState(Variant variant);

    // Writes a file into record `id`'s archive folder and counts it as part of the record from
    // then on (a record that changes under a run: its newest bytes are the ones to keep).
    bool WriteArchiveFile(const QString& id, const QString& name, const QByteArray& data);
    // Copies record `id`'s archive files into `folder` (host path) as a finished copy leaves them:
    // the same bytes and modification times.
    bool CopyArchiveFilesTo(const QString& id, const QString& folder) const;
    // A list of removals owed on the archive disk, as a run leaves its own; `legacy`: the one list older versions
    // kept at the archive disk's root.
    bool WriteOwed(const QStringList& ids, bool legacy = false) const;

    // What other runs and the archiving may do while a run waits: record `id` restored (the whole
    // copy of whichever folder holds it is kept, its archive folder goes), then archived again:
    // its files moved to the bin folder of `disk` (a host folder), listed in archive `archive`
    // alone, its location `location`. From then on CheckInvariant holds the record to that place.
    bool ArchiveAgain(const QString& id, int archive, const QString& location, const QString& disk);

private:
    bool WholeIn(const QString& folder, const QMap<QString, QByteArray>& files) const;

    DriveTable& drives;
    CatalogFixture& catalog;
    QString archiveDisk;                              // host folder of D:\ARCHIVE on ARCHSRV
    QString baseDisk;                                 // host folder of D:\DATA on BASESRV
    QMap<QString, QMap<QString, QByteArray>> records; // id -> file name -> SHA-256
    struct Elsewhere {
        int archive;
        QString location;
        QString folder; // host path
    };
    QMap<QString, Elsewhere> elsewhere; // records archived again, see ArchiveAgain
    QString error;
};

// The set-up most tests start from: a drive table, a catalogue on `driver` and an installation
// of `shape` built in them.
//
//     StoreFixture s;
//     QVERIFY2(s.Build(driver, {.records = 3}), qPrintable(s.lastError()));
struct StoreFixture {
    DriveTable drives;
    CatalogFixture catalog; // before the installation, which refers to it
    Installation store{drives, catalog};
    QString driver;

    bool Build(const QString& catalogDriver, const InstallationShape& shape)
    {
        driver = catalogDriver;
        if (!catalog.Open(driver)) {
            error = catalog.lastError();
            return false;
        }
        if (!store.Build(shape)) {
            error = store.lastError();
            return false;
        }
        return true;
    }
    QString lastError() const { return error; }

private:
    QString error;
};
