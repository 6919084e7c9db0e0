// Disks on a real SMB file server: the Samba test server (scripts/samba-test-server.sh) reached
// through smbnetfs, as a Linux user mounts a Windows share. Every file is checked where the server
// keeps it, on the server's own folder, so that a name the server changed or a time it did not
// take shows.
#include "support/FolderSnapshot.h"
#include "support/Installation.h"
#include "support/ShareMount.h"
#include "support/SmbMount.h"
#include "support/TestFiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <QThread>
#include <map>
#include <memory>

namespace {

// Step boundaries of a run, as tst_killrestore kills at them.
const QStringList kSteps = {"copy-chunk", "copied", "flushed", "owed", "committed", "removed"};

// A file as the tests compare it: its bytes and its modification time in whole seconds (SMB
// passes no finer time through smbnetfs).
struct Kept {
    QByteArray hash;
    qint64 seconds = 0;
    bool operator==(const Kept&) const = default;
};
using Files = QMap<QString, Kept>; // name -> file

// The plain files of `folder` (hidden ones aside: a run's own).
Files FilesIn(const QString& folder)
{
    Files files;
    for (const QFileInfo& entry : QDir(folder).entryInfoList(QDir::Files | QDir::System)) {
        QFile file(entry.filePath());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        files[entry.fileName()] = {QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256),
                                   entry.lastModified().toSecsSinceEpoch()};
    }
    return files;
}

QString Describe(const Files& files)
{
    QStringList names;
    for (auto file = files.begin(); file != files.end(); ++file)
        names << file.key() + "@" + QString::number(file.value().seconds);
    return names.join(", ");
}

// Entries a run leaves of its own below `folder`: temporary copies and probes, ".backhaul-*".
QStringList RunLeftoversIn(const QString& folder)
{
    QStringList found;
    QDirIterator entries(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        if (entries.fileName().startsWith(".backhaul-"))
            found << QDir(folder).relativeFilePath(path);
    }
    return found;
}

bool WaitFor(const QString& path, int ms = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!QFileInfo::exists(path)) {
        if (timer.hasExpired(ms))
            return false;
        QThread::msleep(20);
    }
    return true;
}

// The report line of record `id`, empty when there is none.
QString RecordLine(const QString& report, const QString& id)
{
    for (const QString& line : report.split('\n'))
        if (line.contains(" record id=" + id + " "))
            return line;
    return QString();
}

qint64 Count(const QString& report, const QString& key)
{
    const QRegularExpressionMatch match = QRegularExpression(" " + key + "=(\\d+)").match(report);
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

// A count of the server's profile (smbstatus --profile), -1 when not shown. The server publishes
// its counts a moment after the requests.
qint64 ServerCount(const QString& name)
{
    QProcess status;
    status.start("smbstatus", {"-s", SmbMount::ServerConfiguration(), "--profile"});
    if (!status.waitForFinished(20000))
        return -1;
    const QRegularExpressionMatch match =
        QRegularExpression("^" + name + ":\\s*(\\d+)$", QRegularExpression::MultilineOption)
            .match(QString::fromLatin1(status.readAllStandardOutput()));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

// An installation whose archive disk, base disk or both lie on the SMB server: each such disk's
// share folder under the network root is a link to a folder of the test's own on an SMB share,
// reached through smbnetfs. The programs are told that the mount writes through
// (BACKHAUL_DURABLE_MOUNTS) unless a test says otherwise.
class SmbStore {
    // Declared first, so removed last: after the unmount, never through the mount.
    std::map<QString, std::unique_ptr<QTemporaryDir>> serverFolders; // share -> the test's folder on it
    QMap<QString, QString> kept;                                     // computer -> its share folder on the server

public:
    StoreFixture setup;
    Installation& store = setup.store;
    std::unique_ptr<SmbMount> mount;
    bool durable = false; // the programs are told that the mount writes through

    // `archiveShare`, `baseShare`: the share each disk lies on, empty for a local disk.
    QString Build(const QString& driver, const QString& archiveShare, const QString& baseShare,
                  const InstallationShape& shape)
    {
        if (!setup.Build(driver, shape))
            return setup.lastError();
        mount = std::make_unique<SmbMount>();
        if (QString why = mount->Mount(); !why.isEmpty())
            return why;
        durable = true;
        for (const auto& [computer, share] :
             {std::pair{QStringLiteral("ARCHSRV"), archiveShare}, std::pair{QStringLiteral("BASESRV"), baseShare}}) {
            if (share.isEmpty())
                continue;
            if (QString why = Serve(computer, share); !why.isEmpty())
                return why;
        }
        return QString();
    }

    // The folder each disk's share folder lies in where it is kept: on the server, or here.
    QString ArchiveKept() const
    {
        return kept.value("ARCHSRV", setup.drives.networkRoot() + "/ARCHSRV/D") + "/ARCHIVE";
    }
    QString BaseKept() const { return kept.value("BASESRV", setup.drives.networkRoot() + "/BASESRV/D") + "/DATA"; }
    // The folder the server keeps `computer`'s share folder in (empty when it is local).
    QString ServerFolderOf(const QString& computer) const { return kept.value(computer); }

    // The program's environment: the declaration that the mount writes through, when made.
    QStringList Env(const QStringList& extra = {}) const
    {
        QStringList env = extra;
        if (durable)
            env << "BACKHAUL_DURABLE_MOUNTS=" + mount->MountPoint();
        return env;
    }
    int Run(const QString& program, const QStringList& extra = {}) const
    {
        return store.RunProgram(program, Env(extra));
    }
    // Empty when a run of `program` ends with status 0; else its status, its report and what the
    // record folders of both disks hold, hidden entries too.
    QString RunsWhole(const QString& program, const QStringList& extra = {}) const
    {
        const int status = Run(program, extra);
        if (status == 0)
            return QString();
        QStringList held;
        for (const QString& disk : {ArchiveKept(), BaseKept()}) {
            QDirIterator entries(disk + "/bin", QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                 QDirIterator::Subdirectories);
            while (entries.hasNext())
                held << QDir(disk).relativeFilePath(entries.next());
        }
        return QString("status %1\n%2\nthe disks hold: %3").arg(status).arg(store.LastReport(), held.join(", "));
    }

    // Gives every archive file a time of its own, whole seconds long past, which its copy must
    // carry: a copy that took the time of its making shows.
    bool AgeArchiveFiles() const
    {
        qint64 stamp = 1'500'000'000;
        for (const QString& id : store.ids())
            for (const QFileInfo& entry : QDir(ArchiveKept() + "/bin/" + id).entryInfoList(QDir::Files)) {
                QFile file(entry.filePath());
                if (!file.open(QIODevice::ReadWrite) ||
                    !file.setFileTime(QDateTime::fromSecsSinceEpoch(stamp += 3607, Qt::UTC),
                                      QFileDevice::FileModificationTime))
                    return false;
            }
        return true;
    }
    // Every record's archive files as they are kept now, to compare the base copies with.
    std::map<QString, Files> ArchiveFiles() const
    {
        std::map<QString, Files> files;
        for (const QString& id : store.ids())
            files[id] = FilesIn(ArchiveKept() + "/bin/" + id);
        return files;
    }
    // Empty when every record's files lie in its base folder where it is kept, under their own
    // names, with the bytes and modification times `archived` names; else the first difference.
    QString BaseHolds(const std::map<QString, Files>& archived) const
    {
        for (const auto& [id, files] : archived) {
            const Files base = FilesIn(BaseKept() + "/bin/" + id);
            if (base != files)
                return id + ": base folder holds [" + Describe(base) + "], the archive held [" + Describe(files) + "]";
        }
        return QString();
    }

private:
    // Moves `computer`'s share folder to the server, into a folder of its own on `share`, and
    // links the share folder to it through the mount.
    QString Serve(const QString& computer, const QString& share)
    {
        auto& folder = serverFolders[share];
        if (!folder) {
            folder = std::make_unique<QTemporaryDir>(SmbMount::ServerFolder(share) + "/tst_smb-XXXXXX");
            if (!folder->isValid())
                return "no folder on the server's share " + share + ": " + folder->errorString();
        }
        const QString shareFolder = setup.drives.networkRoot() + "/" + computer + "/D";
        const QString onServer = folder->filePath(computer + "-D");
        if (QProcess::execute("mv", {shareFolder, onServer}) != 0)
            return "cannot move " + shareFolder + " to the server";
        const QString through =
            mount->SharePath(share) + "/" + QFileInfo(folder->path()).fileName() + "/" + computer + "-D";
        if (!QFile::link(through, shareFolder))
            return "cannot link " + shareFolder;
        kept[computer] = onServer;
        return QString();
    }
};

Variant VariantOf(const QString& program)
{
    return program == "swapback" ? Variant::RestoreAndDetach : Variant::RestoreOnly;
}

// Rows of both programs, on SQLite and on one server catalogue.
void AddProgramRows(const std::function<void(const QString& name, const QString& driver, const QString& program)>& add)
{
    for (const QString& driver : CatalogFixture::SqliteAndOneServer())
        for (const QString program : {"fetchback", "swapback"})
            add(driver + " " + program, driver, program);
}

// A table of one row a program and catalogue, with only those two columns.
void ProgramTable()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("program");
    AddProgramRows([](const QString& name, const QString& driver, const QString& program) {
        QTest::newRow(qPrintable(name)) << driver << program;
    });
}

} // namespace

class TestSmb : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void mountComesAndGoes();
    void fullRestore_data();
    void fullRestore();
    void killedAtEachStep_data();
    void killedAtEachStep();
    void leaseOfAKilledRun_data();
    void leaseOfAKilledRun();
    void twoRunsThroughTwoMounts_data();
    void twoRunsThroughTwoMounts();
    void oneFolderThroughTwoShares_data();
    void oneFolderThroughTwoShares();
    void namesDifferingInCase_data();
    void namesDifferingInCase();
    void namesTheShareCannotCarry_data();
    void namesTheShareCannotCarry();
    void nothingOfTheRunLeft_data();
    void nothingOfTheRunLeft();
    void durabilityDeclared_data();
    void durabilityDeclared();
    void driveLettersKept_data();
    void driveLettersKept();
    void powerCutBeneathTheServer_data();
    void powerCutBeneathTheServer();
};

void TestSmb::initTestCase()
{
    if (const QString why = SmbMount::Unavailable(); !why.isEmpty()) {
        if (SmbMount::Required())
            QFAIL(qPrintable(why));
        QSKIP(qPrintable(why));
    }
}

// The fixture itself: a file written through the mount lies on the server's folder, and the
// unmount leaves no mount and no smbnetfs behind.
void TestSmb::mountComesAndGoes()
{
    QTemporaryDir onServer(SmbMount::ServerFolder("durable") + "/tst_smb-XXXXXX");
    QVERIFY(onServer.isValid());
    QString mountPoint;
    {
        SmbMount mount;
        mountPoint = mount.MountPoint();
        QCOMPARE(mount.Mount("durable"), QString());
        QVERIFY(SmbMount::MountedAt(mountPoint));
        const QString through = mount.SharePath("durable") + "/" + QFileInfo(onServer.path()).fileName();
        QVERIFY(WriteFile(through + "/written", "through the mount"));
        QCOMPARE(ReadFile(onServer.filePath("written")), QByteArray("through the mount"));
        QVERIFY(QFile::exists(mount.SharePath("onealias")));
        // The durable share writes through: the server flushes the file itself, unasked.
        const qint64 before = ServerCount("syscall_asys_fsync_count");
        QVERIFY2(before >= 0, "smbstatus --profile shows no fsync count");
        QVERIFY(WriteFile(through + "/flushed", QByteArray(100000, 'x')));
        QElapsedTimer timer;
        timer.start();
        while (ServerCount("syscall_asys_fsync_count") == before && !timer.hasExpired(20000))
            QThread::msleep(100);
        QVERIFY2(ServerCount("syscall_asys_fsync_count") > before, "no fsync on the server for a written file");
        QCOMPARE(mount.Unmount(), QString());
        QVERIFY(!mount.IsMounted());
        QVERIFY(!SmbMount::MountedAt(mountPoint));
        QVERIFY(!QFile::exists(mount.SharePath("durable")));
        // Mounted again after that, as a test's second mount is.
        QCOMPARE(mount.Mount("durable"), QString());
        QCOMPARE(ReadFile(through + "/written"), QByteArray("through the mount"));
    }
    QVERIFY2(!SmbMount::MountedAt(mountPoint), "the destructor left the mount");
    QVERIFY2(!QFileInfo::exists(mountPoint), "the destructor left the mount point");
}

void TestSmb::fullRestore_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("archiveShare"); // empty: a local disk
    QTest::addColumn<QString>("baseShare");
    AddProgramRows([](const QString& name, const QString& driver, const QString& program) {
        QTest::addRow("%s, archive on SMB", qPrintable(name)) << driver << program << "durable"
                                                              << "";
        QTest::addRow("%s, base on SMB", qPrintable(name)) << driver << program << ""
                                                           << "durable";
        QTest::addRow("%s, both on SMB", qPrintable(name)) << driver << program << "durable"
                                                           << "durable";
    });
}

// Every record reaches the server's folder whole, under its own names, with its times; the
// catalogue and the archive end as they must; a rerun finds nothing to copy.
void TestSmb::fullRestore()
{
    QFETCH(QString, driver);
    QFETCH(QString, program);
    QFETCH(QString, archiveShare);
    QFETCH(QString, baseShare);
    const Variant variant = VariantOf(program);

    SmbStore smb;
    const QString why =
        smb.Build(driver, archiveShare, baseShare, {.records = 6, .files = 3, .bigEvery = 3, .bigSize = 1 << 20});
    QVERIFY2(why.isEmpty(), qPrintable(why));
    Installation& store = smb.store;
    QVERIFY(smb.AgeArchiveFiles());
    const std::map<QString, Files> archived = smb.ArchiveFiles();

    const QString run = smb.RunsWhole(program);
    QVERIFY2(run.isEmpty(), qPrintable(run));
    QCOMPARE(store.CheckEndState(variant), QString());
    QCOMPARE(store.CheckInvariant(variant), QString());
    QCOMPARE(smb.BaseHolds(archived), QString());

    const QMap<QString, QString> before = FolderSnapshot(smb.BaseKept());
    QCOMPARE(smb.Run(program), 0);
    QCOMPARE(Count(store.LastReport(), "files-copied"), 0);
    QCOMPARE(store.CheckEndState(variant), QString());
    QCOMPARE(FolderSnapshot(smb.BaseKept()), before);
}

void TestSmb::killedAtEachStep_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("archiveShare"); // empty: a local disk
    QTest::addColumn<QString>("step");
    const QStringList drivers = CatalogFixture::SqliteAndOneServer();
    for (int i = 0; i < kSteps.size(); ++i)
        for (int both = 0; both < 2; ++both) {
            // The programs and catalogues take turns, each disk layout meeting all four.
            const QString driver = drivers[(i + both) % drivers.size()];
            const QString program = (i / 2 + both) % 2 ? "swapback" : "fetchback";
            QTest::addRow("%s, %s on SMB (%s %s)", qPrintable(kSteps[i]), both ? "both" : "base", qPrintable(driver),
                          qPrintable(program))
                << driver << program << (both ? "durable" : "") << kSteps[i];
        }
}

// Killed at a step boundary, then run again: nothing is lost meanwhile, and the second run ends
// in the exact end state.
void TestSmb::killedAtEachStep()
{
    QFETCH(QString, driver);
    QFETCH(QString, program);
    QFETCH(QString, archiveShare);
    QFETCH(QString, step);
    const Variant variant = VariantOf(program);

    SmbStore smb;
    const QString why = smb.Build(driver, archiveShare, "durable",
                                  {.records = 6, .files = 3, .fileSize = 8192, .bigEvery = 3, .bigSize = 3 << 19});
    QVERIFY2(why.isEmpty(), qPrintable(why));
    Installation& store = smb.store;
    QVERIFY(smb.AgeArchiveFiles());
    const std::map<QString, Files> archived = smb.ArchiveFiles();
    QProcess killed;
    // Batches of three: a later batch is in flight when the first is flushed, committed, removed.
    store.StartProgram(killed, program,
                       smb.Env({"BACKHAUL_TEST_BATCH_RECORDS=3", "BACKHAUL_TEST_STOP_AT=" + step + ":1"}));
    QVERIFY(killed.waitForStarted() && killed.waitForFinished(120000));
    QVERIFY2(killed.exitStatus() == QProcess::CrashExit,
             qPrintable("not killed: status " + QString::number(killed.exitCode()) + "\n" + store.LastReport()));
    QCOMPARE(store.CheckInvariant(variant), QString());

    const int status = smb.Run(program);
    QVERIFY2(status == 0,
             qPrintable("the run after the kill: status " + QString::number(status) + "\n" + store.LastReport()));
    QCOMPARE(store.CheckEndState(variant), QString());
    QCOMPARE(smb.BaseHolds(archived), QString());
}

void TestSmb::leaseOfAKilledRun_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("holder"); // whose lease the killed run leaves, as the next run reads it
    AddProgramRows([](const QString& name, const QString& driver, const QString& program) {
        QTest::addRow("%s, a process of this computer", qPrintable(name)) << driver << program << "here";
        QTest::addRow("%s, a run of another computer", qPrintable(name)) << driver << program << "elsewhere";
    });
}

// A run killed on an archive disk on SMB leaves its lease; the next run takes it over (at once
// from a process gone, after the stale time from another computer) and restores everything.
void TestSmb::leaseOfAKilledRun()
{
    QFETCH(QString, driver);
    QFETCH(QString, program);
    QFETCH(QString, holder);
    const Variant variant = VariantOf(program);

    SmbStore smb;
    const QString why = smb.Build(driver, "durable", "durable", {.records = 4});
    QVERIFY2(why.isEmpty(), qPrintable(why));
    Installation& store = smb.store;
    QProcess killed;
    store.StartProgram(killed, program, smb.Env({"BACKHAUL_TEST_STOP_AT=copied:1"}));
    QVERIFY(killed.waitForStarted() && killed.waitForFinished(120000));
    QCOMPARE(killed.exitStatus(), QProcess::CrashExit);
    const QString lease = smb.ArchiveKept() + "/bin/.backhaul.lease";
    QVERIFY(QFileInfo::exists(lease));
    if (holder == "elsewhere") {
        QByteArray text = ReadFile(lease);
        text.replace(0, text.indexOf(' '), "ELSEWHERE");
        QVERIFY(WriteFile(lease, text));
    }
    QCOMPARE(store.CheckInvariant(variant), QString());

    const int status = smb.Run(program, {"BACKHAUL_TEST_LEASE_STALE_MS=1500"});
    QVERIFY2(status == 0, qPrintable("status " + QString::number(status) + "\n" + store.LastReport()));
    QCOMPARE(store.CheckEndState(variant), QString());
    QVERIFY(!QFileInfo::exists(lease));
}

void TestSmb::twoRunsThroughTwoMounts_data()
{
    ProgramTable();
}

// Two runs at once, each through a mount of its own of the same shares, as two computers reach
// them: the second stops (or finds nothing left to do); no record is restored twice or lost.
void TestSmb::twoRunsThroughTwoMounts()
{
    QFETCH(QString, driver);
    QFETCH(QString, program);
    const Variant variant = VariantOf(program);

    SmbStore smb;
    const QString why =
        smb.Build(driver, "durable", "durable", {.records = 6, .files = 2, .bigEvery = 1, .bigSize = 2 << 20});
    QVERIFY2(why.isEmpty(), qPrintable(why));
    Installation& store = smb.store;
    // The second computer's view: its own drive table, network root and mount.
    QTemporaryDir view;
    SmbMount other;
    QCOMPARE(other.Mount("durable"), QString());
    for (const QString computer : {"ARCHSRV", "BASESRV"}) {
        const QString server = smb.ServerFolderOf(computer);
        QVERIFY(QDir().mkpath(view.filePath("network/" + computer)) && QDir().mkpath(view.filePath("drives")));
        const QString through =
            other.SharePath("durable") + "/" + QFileInfo(server).dir().dirName() + "/" + QFileInfo(server).fileName();
        QVERIFY(QFile::link(through, view.filePath("network/" + computer + "/D")));
    }
    const QStringList secondEnv = {
        "BACKHAUL_NETWORK=" + view.filePath("network"), "BACKHAUL_DRIVES=" + view.filePath("drives"),
        "XDG_STATE_HOME=" + view.filePath("state"), "BACKHAUL_DURABLE_MOUNTS=" + other.MountPoint()};

    QProcess first;
    store.StartProgram(first, program, smb.Env({"BACKHAUL_TEST_COPY_DELAY_MS=100"}));
    QVERIFY(first.waitForStarted());
    QVERIFY(WaitFor(smb.ArchiveKept() + "/bin/.backhaul.lease"));
    QThread::msleep(300); // into the first copies
    const int second = store.RunProgram(program, secondEnv);
    QVERIFY(first.waitForFinished(180000));
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(store.CheckInvariant(variant), QString());
    QFile secondReport(QDir(view.filePath("state/backhaul")).entryInfoList({"*.log"}).value(0).filePath());
    QVERIFY(secondReport.open(QIODevice::ReadOnly));
    const QString report = QString::fromUtf8(secondReport.readAll());
    if (second == 4)
        QVERIFY2(report.contains("stop reason="), qPrintable(report));
    else
        QVERIFY2(second <= 1 && Count(report, "restored") + Count(store.LastReport(), "restored") <= store.ids().size(),
                 qPrintable(QString("second run: status %1\n%2").arg(second).arg(report)));
    // Whatever is left, the next run finishes.
    QCOMPARE(smb.Run(program), 0);
    QCOMPARE(store.CheckEndState(variant), QString());
}

void TestSmb::oneFolderThroughTwoShares_data()
{
    ProgramTable();
}

// The base disk is the archive disk's own server folder, reached through another share of it:
// nothing is taken as a copy, committed or removed.
void TestSmb::oneFolderThroughTwoShares()
{
    QFETCH(QString, driver);
    QFETCH(QString, program);
    const Variant variant = VariantOf(program);

    SmbStore smb;
    const QString why = smb.Build(driver, "one", "", {.records = 3});
    QVERIFY2(why.isEmpty(), qPrintable(why));
    Installation& store = smb.store;
    QVERIFY(
        smb.setup.catalog.exec("UPDATE COMP SET DISK = 'D:\\ARCHIVE', REMDISK = 'D:\\ARCHIVE' WHERE STATDISK = 'B'"));
    const QString baseShare = smb.setup.drives.networkRoot() + "/BASESRV/D";
    const QString archiveOnServer = smb.ServerFolderOf("ARCHSRV");
    QVERIFY(QDir(baseShare).removeRecursively());
    QVERIFY(QFile::link(smb.mount->SharePath("onealias") + "/" + QFileInfo(archiveOnServer).dir().dirName() + "/" +
                            QFileInfo(archiveOnServer).fileName(),
                        baseShare));
    const auto rows = smb.setup.catalog.rows("SELECT ID, DRIVBASA, ARCHIV FROM BMP ORDER BY ID");
    const std::map<QString, Files> archived = smb.ArchiveFiles();

    QCOMPARE(smb.Run(program), 1);
    for (const QString& id : store.ids())
        QVERIFY2(RecordLine(store.LastReport(), id).contains("not-restored"), qPrintable(store.LastReport()));
    QCOMPARE(smb.setup.catalog.rows("SELECT ID, DRIVBASA, ARCHIV FROM BMP ORDER BY ID"), rows);
    QCOMPARE(store.CheckInvariant(variant), QString());
    QVERIFY(smb.ArchiveFiles() == archived);
}

void TestSmb::namesDifferingInCase_data()
{
    ProgramTable();
}

// Two files whose names differ only in case are one name on the server: the record fails with
// its reason and both stay in the archive; the other records are restored.
void TestSmb::namesDifferingInCase()
{
    QFETCH(QString, driver);
    QFETCH(QString, program);
    const Variant variant = VariantOf(program);

    SmbStore smb;
    const QString why = smb.Build(driver, "", "durable", {.records = 3});
    QVERIFY2(why.isEmpty(), qPrintable(why));
    Installation& store = smb.store;
    QVERIFY(store.WriteArchiveFile("102", "a.bmp", "lower case"));
    QVERIFY(store.WriteArchiveFile("102", "A.bmp", "upper case, longer"));

    QCOMPARE(smb.Run(program), 1);
    const QString report = store.LastReport();
    QVERIFY2(RecordLine(report, "102").contains("not-restored reason=\""), qPrintable(report));
    QCOMPARE(Count(report, "restored"), 2);
    QCOMPARE(store.CheckInvariant(variant), QString());
    QCOMPARE(ReadFile(store.archiveFolder("102") + "/a.bmp"), QByteArray("lower case"));
    QCOMPARE(ReadFile(store.archiveFolder("102") + "/A.bmp"), QByteArray("upper case, longer"));
}

void TestSmb::namesTheShareCannotCarry_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("windowsName");   // Windows can name such a file
    QTest::addColumn<bool>("archiveServed"); // the archive on SMB (the name made on the server's disk), else the base
    const QStringList drivers = CatalogFixture::SqliteAndOneServer();
    struct Name {
        QString name;
        bool windowsName, archiveServed;
    };
    const QList<Name> names = {
        {"a:b.bmp", false, false},
        {"x\\y.bmp", false, false},
        {"con.bmp", false, false},
        {"aux", false, false},
        {"q?.bmp", false, false},
        {"dot.", false, false},
        {"pipe|.bmp", false, false},
        // Legal on Windows, but smbnetfs puts names into URLs unescaped: the server gets "xA.bmp".
        {"x%41.bmp", true, false},
        // Made on a Linux server's own disk, where any name goes: SMB shows them under other names.
        {"a:b.bmp", false, true},
        {"con.bmp", false, true},
        {"x\\y.bmp", false, true},
        {"dot.", false, true}};
    for (int n = 0; n < names.size(); ++n) {
        // The programs and catalogues take turns.
        const QString driver = drivers[n % drivers.size()];
        const QString program = n / 2 % 2 ? "swapback" : "fetchback";
        QTest::addRow("%s on the %s disk (%s %s)", qPrintable(names[n].name),
                      names[n].archiveServed ? "archive" : "base", qPrintable(driver), qPrintable(program))
            << driver << program << names[n].name << names[n].windowsName << names[n].archiveServed;
    }
}

// A file named as Windows names no file (a reserved character or a device name) cannot lie on a
// Windows share under its name, nor be reached there by it: the record fails, naming the file,
// and keeps every archive file. A name the way to the server changes is never taken for the copy
// either: the file is restored under its own name, or the record fails as above.
void TestSmb::namesTheShareCannotCarry()
{
    QFETCH(QString, driver);
    QFETCH(QString, program);
    QFETCH(QString, name);
    QFETCH(bool, windowsName);
    QFETCH(bool, archiveServed);
    const Variant variant = VariantOf(program);

    SmbStore smb;
    const QString why =
        smb.Build(driver, archiveServed ? "durable" : "", archiveServed ? "" : "durable", {.records = 2});
    QVERIFY2(why.isEmpty(), qPrintable(why));
    Installation& store = smb.store;
    const QString archiveFolder = smb.ArchiveKept() + "/bin/101";
    if (archiveServed) // straight onto the server's disk: smbnetfs could not make the name
        QVERIFY(WriteFile(archiveFolder + "/" + name, "a name of its own"));
    else
        QVERIFY(store.WriteArchiveFile("101", name, "a name of its own"));
    const Files archived = FilesIn(archiveFolder);

    const int status = smb.Run(program);
    const QString report = store.LastReport();
    QCOMPARE(store.CheckInvariant(variant), QString());
    if (windowsName && status == 0) {
        QCOMPARE(FilesIn(smb.BaseKept() + "/bin/101"), archived);
        return;
    }
    QVERIFY2(status == 1, qPrintable("status " + QString::number(status) + "\n" + report + "\nthe base folder holds " +
                                     Describe(FilesIn(smb.BaseKept() + "/bin/101"))));
    const QString line = RecordLine(report, "101");
    QVERIFY2(line.contains("not-restored"), qPrintable(report));
    QCOMPARE(FilesIn(archiveFolder), archived);
    const QStringList left = RunLeftoversIn(smb.BaseKept() + "/bin");
    QVERIFY2(left.isEmpty(), qPrintable("the base disk keeps " + left.join(", ")));
    // The share shows such a file under another name, if at all: only the base side's can be told.
    if (!archiveServed) {
        QString escaped = name;
        escaped.replace('\\', "\\\\").replace('"', "\\\"");
        QVERIFY2(line.contains(name) || line.contains(escaped), qPrintable(line));
    }
}

void TestSmb::nothingOfTheRunLeft_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("archiveShare");
    QTest::addColumn<QString>("baseShare");
    QTest::newRow("sqlite fetchback, base on SMB") << "sqlite"
                                                   << "fetchback"
                                                   << ""
                                                   << "durable";
    QTest::newRow("sqlite swapback, both on SMB") << "sqlite"
                                                  << "swapback"
                                                  << "durable"
                                                  << "durable";
    QTest::newRow("sqlite fetchback, archive on SMB") << "sqlite"
                                                      << "fetchback"
                                                      << "durable"
                                                      << "";
}

// A whole run leaves no temporary copy and no probe of its own in any record folder, nor in bin.
void TestSmb::nothingOfTheRunLeft()
{
    QFETCH(QString, driver);
    QFETCH(QString, program);
    QFETCH(QString, archiveShare);
    QFETCH(QString, baseShare);

    SmbStore smb;
    const QString why = smb.Build(driver, archiveShare, baseShare, {.records = 4});
    QVERIFY2(why.isEmpty(), qPrintable(why));
    Installation& store = smb.store;
    // One record restored by an earlier run already: its files are proven in place, not copied.
    QVERIFY(store.CopyArchiveFilesTo("102", smb.BaseKept() + "/bin/102"));

    const int status = smb.Run(program);
    // Looked for first: a run that failed must not have left them either.
    for (const QString& disk : {smb.BaseKept(), smb.ArchiveKept()}) {
        const QStringList left = RunLeftoversIn(disk + "/bin");
        QVERIFY2(left.isEmpty(), qPrintable(disk + "/bin keeps " + left.join(", ")));
    }
    QVERIFY2(status == 0, qPrintable(store.LastReport()));
    QCOMPARE(store.CheckEndState(VariantOf(program)), QString());
}

void TestSmb::durabilityDeclared_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("declared");
    QTest::newRow("sqlite fetchback, not declared") << "sqlite"
                                                    << "fetchback" << false;
    QTest::newRow("sqlite fetchback, declared") << "sqlite"
                                                << "fetchback" << true;
    const QStringList drivers = CatalogFixture::SqliteAndOneServer();
    if (drivers.size() > 1) {
        QTest::addRow("%s swapback, not declared", qPrintable(drivers[1])) << drivers[1] << "swapback" << false;
        QTest::addRow("%s swapback, declared", qPrintable(drivers[1])) << drivers[1] << "swapback" << true;
    }
}

// smbnetfs answers fsync without asking the server to flush: a base disk on it is durable only
// where the share writes through, which the operator declares. Undeclared, the run stops before
// it touches anything and names the mount; declared, it restores.
void TestSmb::durabilityDeclared()
{
    QFETCH(QString, driver);
    QFETCH(QString, program);
    QFETCH(bool, declared);
    const Variant variant = VariantOf(program);

    SmbStore smb;
    const QString why = smb.Build(driver, "", "one", {.records = 3});
    QVERIFY2(why.isEmpty(), qPrintable(why));
    smb.durable = declared;
    Installation& store = smb.store;
    const QMap<QString, QString> archive = FolderSnapshot(smb.ArchiveKept() + "/bin");
    const auto rows = smb.setup.catalog.rows("SELECT ID, DRIVBASA, ARCHIV FROM BMP ORDER BY ID");

    const int status = smb.Run(program);
    const QString report = store.LastReport();
    if (declared) {
        QVERIFY2(status == 0, qPrintable(report));
        QCOMPARE(store.CheckEndState(variant), QString());
        return;
    }
    QVERIFY2(status == 4, qPrintable("status " + QString::number(status) + "\n" + report));
    QVERIFY2(report.contains(smb.mount->MountPoint()), qPrintable(report));
    QCOMPARE(smb.setup.catalog.rows("SELECT ID, DRIVBASA, ARCHIV FROM BMP ORDER BY ID"), rows);
    QCOMPARE(QDir(smb.BaseKept() + "/bin").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    // The archive disk as it was, but for the claim's lock file, which stays.
    QMap<QString, QString> after = FolderSnapshot(smb.ArchiveKept() + "/bin");
    after.remove(".backhaul.lock");
    QMap<QString, QString> expected = archive;
    expected.remove(".backhaul.lock");
    QCOMPARE(after, expected);
    QCOMPARE(store.CheckInvariant(variant), QString());
}

void TestSmb::driveLettersKept_data()
{
    QTest::addColumn<QString>("archiveShare");
    QTest::addColumn<QString>("baseShare");
    QTest::newRow("archive on SMB") << "durable"
                                    << "";
    QTest::newRow("base on SMB") << ""
                                 << "durable";
}

// A share folder that is a link to the mount, as an smbnetfs user sets one up: the drive a run
// connects to it serves the runs after it, which connect no other (there are only 24 letters).
void TestSmb::driveLettersKept()
{
    QFETCH(QString, archiveShare);
    QFETCH(QString, baseShare);

    SmbStore smb;
    const QString why = smb.Build("sqlite", archiveShare, baseShare, {.records = 2});
    QVERIFY2(why.isEmpty(), qPrintable(why));
    // A record no run can restore: every run has work, so every run reaches both disks.
    QVERIFY(QDir().mkpath(smb.ArchiveKept() + "/bin/101/subfolder"));
    QCOMPARE(smb.Run("fetchback"), 1);
    const auto connected = smb.setup.drives.links();
    QVERIFY2(connected.size() == 2, qPrintable(QStringList(connected.begin(), connected.end()).join(", ")));
    for (int run = 0; run < 2; ++run) {
        QCOMPARE(smb.Run("fetchback"), 1);
        QCOMPARE(smb.setup.drives.links(), connected);
    }
}

void TestSmb::powerCutBeneathTheServer_data()
{
    QTest::addColumn<QString>("share");
    QTest::addColumn<bool>("metadataSync"); // the server's disk keeps entries and times at once
    QTest::addColumn<bool>("kept");         // every record restored survives the cut
    // Samba writes each file's data through (sync always), on a file system that keeps folder
    // entries and times as they are made (mounted dirsync).
    QTest::newRow("a share that writes through") << "durable" << true << true;
    // What a flush would have kept is lost: the folders' new entries are only in the cache.
    QTest::newRow("a share that writes data through, its folders cached, declared all the same")
        << "durable" << false << false;
    // Only the flushes that reach it; smbnetfs passes none on. These rows show that the cut
    // loses what was not flushed, and so why the declaration is for writing-through servers alone.
    QTest::newRow("a share that waits for flushes, declared all the same") << "one" << true << false;
}

// The server's own disk loses power after a restore that reported success, the base disk on it
// declared durable: where the share writes through, every record is whole on the server's disk.
void TestSmb::powerCutBeneathTheServer()
{
    QFETCH(QString, share);
    QFETCH(bool, metadataSync);
    QFETCH(bool, kept);

    // The server's folder for the test lies on a disk with a write-back cache that a power cut
    // empties.
    QTemporaryDir disk, cut(SmbMount::ServerFolder(share) + "/tst_smb-cut-XXXXXX");
    QVERIFY(disk.isValid() && cut.isValid());
    ShareMount serverDisk(disk.path(), cut.path(), {.volatileServer = true, .metadataSync = metadataSync});
    QCOMPARE(serverDisk.Mount(), QString());
    {
        SmbStore smb;
        const QString why =
            smb.Build("sqlite", "", share + "/" + QFileInfo(cut.path()).fileName(), {.records = 4, .files = 3});
        QVERIFY2(why.isEmpty(), qPrintable(why));
        QVERIFY(smb.AgeArchiveFiles());
        const std::map<QString, Files> archived = smb.ArchiveFiles();
        QCOMPARE(smb.RunsWhole("fetchback"), QString());
        QCOMPARE(smb.BaseHolds(archived), QString());
        QCOMPARE(smb.mount->Unmount(), QString());

        QCOMPARE(serverDisk.PowerCut(), QString());
        QCOMPARE(serverDisk.Mount(), QString());
        const QString held = smb.BaseHolds(archived);
        if (kept)
            QCOMPARE(held, QString());
        else
            QVERIFY2(!held.isEmpty(), "the cut lost nothing: it shows nothing");
    }
}

QTEST_GUILESS_MAIN(TestSmb)
#include "tst_smb.moc"
