/*
 * Builds a small record store on disk and in the catalogue, runs the programs on it and judges the
 * outcome. Build() writes random files and keeps their hashes in records, the reference that the
 * later checks compare both disks with. CheckInvariant() sets the catalogue rows against the
 * folders that are whole and may be called in the middle of a run, while CheckEndState() builds on
 * it for a finished one. WriteArchiveFile() and ArchiveAgain() change the store and that reference
 * together, so a test that alters records by other means will see faults reported.
 */
#include "support/Installation.h"
#include "support/TestFiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>

namespace {

QByteArray Hash(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

} // namespace

// Only references are kept, so both fixtures must outlive the store.
Installation::Installation(DriveTable& drives, CatalogFixture& catalog) : drives(drives), catalog(catalog) {}

// archiveDisk is empty until Build has made the shares; before that, id 101 would give "/bin/101"
// at the root of the host.
QString Installation::archiveFolder(const QString& id) const
{
    return archiveDisk + "/bin/" + id;
}

QString Installation::baseFolder(const QString& id) const
{
    return baseDisk + "/bin/" + id;
}

QString Installation::programFolder() const
{
    return drives.root() + "/programs";
}

// Stops at the first failure with its reason in error and leaves what was made so far in place.
// The catalogue must already be open, and its tables empty, since the rows go in with fixed keys.
bool Installation::Build(const InstallationShape& shape)
{
    // The share D plays the computer's drive D:, so D:\ARCHIVE in the catalogue rows is the folder
    // ARCHIVE below this one.
    const QString archiveShare = drives.addShare("ARCHSRV", "D");
    const QString baseShare = drives.addShare("BASESRV", "D");
    if (archiveShare.isEmpty() || baseShare.isEmpty())
        return (error = "shares not made"), false;
    archiveDisk = archiveShare + "/ARCHIVE";
    baseDisk = baseShare + "/DATA";
    if (!QDir().mkpath(archiveDisk + "/bin") || !QDir().mkpath(baseDisk + "/bin") || !QDir().mkpath(programFolder()))
        return (error = "folders not made"), false;
    // The marker carries the NUMARCHIV of the ARCHIV row with ID 2, which is kCurrentArchive; the
    // two must change together.
    if (!WriteFile(archiveDisk + "/Archiv.ini", "A-0042\n"))
        return (error = "marker not written"), false;

    auto* random = QRandomGenerator::global();
    for (int n = 0; n < shape.records; ++n) {
        const QString id = QString::number(kFirstId + n);
        if (!QDir().mkpath(archiveFolder(id)))
            return (error = "record folder not made"), false;
        QMap<QString, QByteArray>& files = records[id];
        // With files = 3 and bigEvery = 5, records 101, 106 and 111 (n = 0, 5, 10) get a fourth
        // file, page004.bin, of bigSize bytes; the others stop at page003.bin.
        const int count = shape.files + (shape.bigEvery > 0 && n % shape.bigEvery == 0 ? 1 : 0);
        for (int k = 0; k < count; ++k) {
            QByteArray data(k < shape.files ? shape.fileSize : shape.bigSize, Qt::Uninitialized);
            // Fills whole 32-bit words, 1024 of them for 4096 bytes, so sizes should be multiples
            // of 4. Random contents let the hashes tell a mixed-up or stale file from the right
            // one.
            random->fillRange(reinterpret_cast<quint32*>(data.data()), data.size() / 4);
            const QString name = QString("page%1.bin").arg(k + 1, 3, 10, QChar('0'));
            if (!WriteFile(archiveFolder(id) + "/" + name, data))
                return (error = "record file not written"), false;
            files[name] = Hash(data);
        }
    }

    // The chain ends at the first statement that fails, so lastError() is read before another one
    // runs.
    const bool rows =
        catalog.exec("INSERT INTO COMP (NAME, DISK, REMDISK, STATDISK, STATCOM) VALUES (?, ?, ?, 'A', 'S')",
                     {"ARCHSRV", "D:\\ARCHIVE", "D:\\ARCHIVE"}) &&
        catalog.exec("INSERT INTO COMP (NAME, DISK, REMDISK, STATDISK, STATCOM) VALUES (?, ?, ?, 'B', 'S')",
                     {"BASESRV", "D:\\DATA", "D:\\DATA"}) &&
        catalog.exec("INSERT INTO ARCHIV (ID, NUMARCHIV) VALUES (1, 'A-0041')") &&
        catalog.exec("INSERT INTO ARCHIV (ID, NUMARCHIV) VALUES (2, 'A-0042')") &&
        catalog.exec("INSERT INTO PARSYSTEM (ARCHIVSIZE) VALUES (1234)");
    if (!rows)
        return (error = catalog.lastError()), false;
    // Each record starts out as archived: its location is the archive disk, ARCHIV is 2, and one
    // BMPARCH row lists it in archive 2. CheckInvariant accepts exactly this as the state before a
    // restore.
    for (const QString& id : records.keys()) {
        if (!catalog.exec("INSERT INTO BMP (ID, DRIVBASA, ARCHIV) VALUES (?, ?, ?)",
                          {id.toInt(), kArchiveLocation, kCurrentArchive}) ||
            !catalog.exec("INSERT INTO BMPARCH (IDBMP, IDACH) VALUES (?, ?)", {id.toInt(), kCurrentArchive}))
            return (error = catalog.lastError()), false;
    }

    for (const auto& [name, built] : {std::pair{"fetchback", FETCHBACK_EXE}, std::pair{"swapback", SWAPBACK_EXE}}) {
        const QString target = programFolder() + "/" + name;
        // QFile::copy refuses to overwrite, so an earlier copy has to go first.
        QFile::remove(target);
        if (!QFile::copy(built, target))
            return (error = QString("program not copied: ") + built), false;
    }
    return WriteFile(programFolder() + "/patch.ini", "DATABASE=catalog\n") || ((error = "patch.ini"), false);
}

// The drive table comes in through the system environment, where the DriveTable constructor put
// it, so the table must still be alive here.
QProcessEnvironment Installation::ProgramEnvironment(const QStringList& extraEnv) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("BACKHAUL_ALIASES", catalog.aliasFile());
    env.insert("XDG_STATE_HOME", drives.root() + "/state");
    // Inserted last, so a test can override the settings above. Only the first "=" separates:
    // "A=b=c" sets A to "b=c".
    for (const QString& entry : extraEnv)
        env.insert(entry.section('=', 0, 0), entry.section('=', 1));
    return env;
}

void Installation::StartProgram(QProcess& process, const QString& program, const QStringList& extraEnv) const
{
    process.setProcessEnvironment(ProgramEnvironment(extraEnv));
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The launcher's first word is the command and the rest its leading arguments; the program's
    // path comes after them.
    if (launcher.isEmpty())
        process.start(programFolder() + "/" + program, {});
    else
        process.start(launcher.first(), launcher.mid(1) << programFolder() + "/" + program);
}

int Installation::RunProgram(const QString& program, const QStringList& extraEnv, int timeoutMs) const
{
    QProcess process;
    StartProgram(process, program, extraEnv);
    // waitForFinished also fails when the program could not be started, so that gives -1 too.
    // After a kill, the second wait reaps the process before QProcess is destroyed.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QString Installation::LastReport() const
{
    // QDir::Time puts the newest first. With no report the file name is empty, the open fails and
    // the answer is an empty string.
    const QFileInfoList reports =
        QDir(drives.root() + "/state/backhaul").entryInfoList({"*.log"}, QDir::Files, QDir::Time);
    QFile file(reports.isEmpty() ? QString() : reports.first().filePath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool Installation::WriteArchiveFile(const QString& id, const QString& name, const QByteArray& data)
{
    if (!WriteFile(archiveFolder(id) + "/" + name, data))
        return false;
    // The hash changes only after the write succeeded, so a failed write does not update the
    // reference. The id must be one that Build made, as an unknown one would be added as a new
    // record.
    records[id][name] = Hash(data);
    return true;
}

bool Installation::CopyArchiveFilesTo(const QString& id, const QString& folder) const
{
    if (!QDir().mkpath(folder))
        return false;
    for (const QFileInfo& file : QDir(archiveFolder(id)).entryInfoList(QDir::Files)) {
        // A copy gets a fresh modification time, so the original one is set afterwards. That needs
        // an open file, and ReadWrite opens it without truncating what was just copied. A file
        // already in the folder makes the copy fail.
        QFile target(folder + "/" + file.fileName());
        if (!QFile::copy(file.filePath(), target.fileName()) || !target.open(QIODevice::ReadWrite) ||
            !target.setFileTime(file.lastModified(), QFileDevice::FileModificationTime))
            return false;
    }
    return true;
}

bool Installation::WriteOwed(const QStringList& ids, bool legacy) const
{
    // One id to a line, each line ended; an empty list leaves an empty file.
    QByteArray text;
    for (const QString& id : ids)
        text += id.toLatin1() + "\n";
    return WriteFile(archiveDisk + (legacy ? "/backhaul.owed" : "/bin/.backhaul.owed-0123456789abcdef"), text);
}

bool Installation::ArchiveAgain(const QString& id, int archive, const QString& location, const QString& disk)
{
    // The base copy wins when it is whole; otherwise the archive copy must be, or nothing is
    // touched.
    const QString from = WholeIn(baseFolder(id), records[id]) ? baseFolder(id) : archiveFolder(id);
    const QString to = disk + "/bin/" + id;
    if (!WholeIn(from, records[id]))
        return (error = id + " is whole nowhere"), false;
    // The old archive folder goes before the move, because the new place may be that very folder
    // and a rename does not replace a folder with files in it.
    if (from != archiveFolder(id) && QFileInfo::exists(archiveFolder(id)) &&
        !QDir(archiveFolder(id)).removeRecursively())
        return (error = id + ": archive folder not removed"), false;
    if (from != to && (!QDir().mkpath(disk + "/bin") || !QDir().rename(from, to)))
        return (error = id + " not moved"), false;
    // Noted once the files have moved, before the catalogue follows. The old BMPARCH rows are
    // deleted first, so that the record ends up listed in the new archive alone.
    elsewhere[id] = {archive, location, to};
    return catalog.exec("DELETE FROM BMPARCH WHERE IDBMP = ?", {id.toInt()}) &&
           catalog.exec("INSERT INTO BMPARCH (IDBMP, IDACH) VALUES (?, ?)", {id.toInt(), archive}) &&
           catalog.exec("UPDATE BMP SET DRIVBASA = ?, ARCHIV = ? WHERE ID = ?", {location, archive, id.toInt()});
}

// Asks only for the files on record: extra ones in the folder are ignored, one missing, unreadable
// or different file is enough to fail, and a record with no files counts as whole in any folder.
bool Installation::WholeIn(const QString& folder, const QMap<QString, QByteArray>& files) const
{
    for (auto file = files.begin(); file != files.end(); ++file) {
        QFile f(folder + "/" + file.key());
        if (!f.open(QIODevice::ReadOnly) || Hash(f.readAll()) != file.value())
            return false;
    }
    return true;
}

// Takes each record through the same questions: is it whole somewhere, does the catalogue describe
// one complete state, and does the place it names hold the files. A whole copy in both folders is
// no fault, since the catalogue may name either. Only the first question that fails is reported
// for a record.
QString Installation::CheckInvariant(Variant variant, int* restored)
{
    QMap<QString, QString> location, archiv;
    for (const QStringList& row : catalog.rows("SELECT ID, DRIVBASA, ARCHIV FROM BMP")) {
        location[row[0]] = row[1];
        archiv[row[0]] = row[2];
    }
    QSet<QString> listed;
    QMap<QString, QStringList> archives; // id -> every archive listing it
    for (const QStringList& row : catalog.rows("SELECT IDBMP, IDACH FROM BMPARCH ORDER BY IDACH")) {
        archives[row[0]] << row[1];
        if (row[1] == QString::number(kCurrentArchive))
            listed.insert(row[0]);
    }

    QStringList faults;
    int done = 0;
    for (auto record = records.begin(); record != records.end(); ++record) {
        const QString& id = record.key();
        // A record archived again is where that archiving put it, or restored from there since.
        if (const auto moved = elsewhere.constFind(id); moved != elsewhere.constEnd()) {
            // Here the old archive folder no longer counts: the record must be whole in its new
            // place or in the base folder.
            const bool inThere = WholeIn(moved->folder, record.value());
            const bool inBase = WholeIn(baseFolder(id), record.value());
            const QString archive = QString::number(moved->archive);
            // Comparing whole lists demands exactly one BMPARCH row: for archive 3 the list must
            // be {"3"}, so {"2", "3"} fails. readBack() drops the trailing blanks that rows()
            // would not show on a fixed-length catalogue.
            const bool namesThere = archives[id] == QStringList{archive} &&
                                    location[id] == catalog.readBack(moved->location) && archiv[id] == archive;
            const bool namesBase = archives[id].isEmpty() && location[id] == catalog.readBack(kBaseLocation) &&
                                   archiv[id] == (variant == Variant::RestoreOnly ? archive : CatalogFixture::kNull);
            if (!inThere && !inBase)
                faults << id + ": lost, whole neither where it was archived again nor in the base folder";
            else if (!namesThere && !namesBase)
                faults << id + ": no longer named where it was archived again (" + location[id] + ", listed in " +
                              archives[id].join(',') + ", ARCHIV " + archiv[id] + ")";
            else if (namesThere && !inThere)
                faults << id + ": catalogue names where it was archived again, which lacks it";
            else if (namesBase && !inBase)
                faults << id + ": catalogue names the base disk, which lacks it";
            // Skips the count below, so a record archived again is not counted as restored: with
            // one such record out of 5, CheckEndState() answers "4 of 5 records restored" at best.
            continue;
        }
        const bool inArchive = WholeIn(archiveFolder(id), record.value());
        const bool inBase = WholeIn(baseFolder(id), record.value());
        const bool namesArchive = listed.contains(id) && location[id] == catalog.readBack(kArchiveLocation) &&
                                  archiv[id] == QString::number(kCurrentArchive);
        // A restored record has left archive 2's list and names the base disk. RestoreOnly leaves
        // its ARCHIV at 2, RestoreAndDetach sets it to NULL; the other variant's value counts as
        // half updated.
        const bool namesBase = !listed.contains(id) && location[id] == catalog.readBack(kBaseLocation) &&
                               (variant == Variant::RestoreOnly ? archiv[id] == QString::number(kCurrentArchive)
                                                                : archiv[id] == CatalogFixture::kNull);
        if (!inArchive && !inBase)
            faults << id + ": lost, whole in neither folder";
        else if (!namesArchive && !namesBase)
            faults << id + ": half updated (" + location[id] + ", listed " + QString::number(listed.contains(id)) +
                          ", ARCHIV " + archiv[id] + ")";
        else if (namesArchive && !inArchive)
            faults << id + ": catalogue names the archive, which lacks it";
        else if (namesBase && !inBase)
            faults << id + ": catalogue names the base disk, which lacks it";
        done += namesBase ? 1 : 0;
    }
    if (restored)
        *restored = done;
    // Five faults at most keep the message readable when a whole run went wrong.
    return faults.mid(0, 5).join("; ");
}

// Adds what the invariant leaves open: it also holds for a run that did nothing, so the count, the
// removed archive folders and ARCHIVSIZE are checked on top.
QString Installation::CheckEndState(Variant variant)
{
    int restored = 0;
    QString faults = CheckInvariant(variant, &restored);
    if (!faults.isEmpty())
        return faults;
    if (restored != records.size())
        return QString("%1 of %2 records restored").arg(restored).arg(records.size());
    for (const QString& id : records.keys()) {
        if (QFileInfo::exists(archiveFolder(id)))
            return id + ": archive folder still there";
    }
    const QString size = catalog.field("SELECT ARCHIVSIZE FROM PARSYSTEM");
    // Build stores 1234, which must survive RestoreOnly and a store without records;
    // RestoreAndDetach with at least one record must leave 4000.
    const QString expected = variant == Variant::RestoreAndDetach && !records.isEmpty() ? "4000" : "1234";
    return size == expected ? QString() : "ARCHIVSIZE is " + size;
}
