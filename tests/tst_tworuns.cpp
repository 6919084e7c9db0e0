// Two runs at once, as operators at two computers or through two mounts would start them, and
// disks that are not what they seem: a second run, from anywhere, never costs a record.
#include "support/Installation.h"
#include "support/ShareMount.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <memory>

namespace {

bool WaitFor(const QString& path, int ms = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!QFileInfo::exists(path)) {
        if (timer.elapsed() > ms)
            return false;
        QThread::msleep(10);
    }
    return true;
}

// A second view of this computer's shares, as another computer has them: its own drive table and
// a network root whose shares are mounts of the same folders, mounts that pass no locks on.
struct SecondView {
    QTemporaryDir dir;
    std::unique_ptr<ShareMount> archive, base;

    QString Build(const QString& networkRoot)
    {
        const QString network = dir.filePath("network");
        QDir().mkpath(dir.filePath("drives"));
        for (const QString& computer : {"ARCHSRV", "BASESRV"})
            QDir().mkpath(network + "/" + computer + "/D");
        archive = std::make_unique<ShareMount>(networkRoot + "/ARCHSRV/D", network + "/ARCHSRV/D");
        base = std::make_unique<ShareMount>(networkRoot + "/BASESRV/D", network + "/BASESRV/D");
        QString why = archive->Mount();
        return why.isEmpty() ? base->Mount() : why;
    }
    QStringList Env() const
    {
        return {"BACKHAUL_NETWORK=" + dir.filePath("network"), "BACKHAUL_DRIVES=" + dir.filePath("drives")};
    }
};

} // namespace

class TestTwoRuns : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void secondRun_data();
    void secondRun();
    void oneFolderThroughTwoMounts_data();
    void oneFolderThroughTwoMounts();
    void nameThePathCannotCarry();
};

void TestTwoRuns::initTestCase()
{
    if (const QString why = ShareMount::Unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
}

// A run copies large files slowly; meanwhile the claim's files are deleted, or a second run
// starts through mounts that pass no locks. The second run either stops at once or takes the
// disk over; the first finds out before it commits anything more.
void TestTwoRuns::secondRun_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("way");
    QTest::addColumn<int>("secondStatus"); // -1: either 0 or 1
    for (const QString& driver : CatalogFixture::SqliteAndOneServer()) {
        QTest::addRow("%s: claim deleted under the first run", qPrintable(driver)) << driver << "deleted" << 0;
        QTest::addRow("%s: second run through mounts that pass no locks", qPrintable(driver)) << driver << "mount" << 4;
    }
}

void TestTwoRuns::secondRun()
{
    QFETCH(QString, driver);
    QFETCH(QString, way);
    QFETCH(int, secondStatus);

    StoreFixture setup;
    QVERIFY2(setup.Build(driver, {.records = 6, .files = 2, .bigEvery = 1, .bigSize = 6 << 20}),
             qPrintable(setup.lastError()));
    Installation& store = setup.store;
    if (driver == "sqlite") // WAL lets a reader go on while another connection writes, as a server does
        QCOMPARE(QProcess::execute("sqlite3", {setup.catalog.tempPath() + "/catalogue.db", "PRAGMA journal_mode=WAL;"}),
                 0);
    const QString bin = store.archiveRoot() + "/bin";
    SecondView view;
    if (way == "mount")
        QCOMPARE(view.Build(setup.drives.networkRoot()), QString());

    QProcess first;
    // Slow enough to outlast the second run's look at its lease, which moves every 2 s.
    store.StartProgram(first, "fetchback", {"BACKHAUL_TEST_COPY_DELAY_MS=500"});
    QVERIFY(first.waitForStarted());
    QVERIFY(WaitFor(bin + "/.backhaul.lease"));
    QThread::msleep(300); // well into the first copies
    if (way == "deleted")
        QVERIFY(QFile::remove(bin + "/.backhaul.lock") && QFile::remove(bin + "/.backhaul.lease"));
    const int second = store.RunProgram("fetchback", way == "mount" ? view.Env() : QStringList());
    QCOMPARE(second, secondStatus);
    if (way == "mount")
        QVERIFY(store.LastReport().contains("stop reason=\"another run holds the archive disk\""));
    QVERIFY(first.waitForFinished(120000));
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    if (way == "deleted") // it lost the claim and committed nothing more
        QCOMPARE(first.exitCode(), 1);
    QCOMPARE(store.CheckInvariant(Variant::RestoreOnly), QString());
    // Whatever was left, the next run finishes.
    QCOMPARE(store.RunProgram("fetchback"), 0);
    QCOMPARE(store.CheckEndState(Variant::RestoreOnly), QString());
}

void TestTwoRuns::oneFolderThroughTwoMounts_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<unsigned>("archiveCacheSeconds"); // the archive's mount answers lookups from listings
    for (const char* program : {"fetchback", "swapback"}) {
        QTest::addRow("%s", program) << program << 0u;
        QTest::addRow("%s, the archive's mount caching", program) << program << 5u;
    }
}

// The base disk turns out to be the archive disk itself, reached through another mount of the
// same server folder: identity numbers differ, every file looks found in place with its bytes.
// Nothing is taken as a copy, nothing committed, nothing removed.
void TestTwoRuns::oneFolderThroughTwoMounts()
{
    QFETCH(QString, program);
    QFETCH(unsigned, archiveCacheSeconds);

    StoreFixture setup;
    QVERIFY2(setup.Build("sqlite", {.records = 3}), qPrintable(setup.lastError()));
    Installation& store = setup.store;
    QVERIFY(setup.catalog.exec("UPDATE COMP SET DISK = 'D:\\ARCHIVE', REMDISK = 'D:\\ARCHIVE' WHERE STATDISK = 'B'"));
    const QString baseShare = setup.drives.networkRoot() + "/BASESRV/D";
    const QString archiveShare = setup.drives.networkRoot() + "/ARCHSRV/D";
    QVERIFY(QDir(baseShare).removeRecursively() && QDir().mkpath(baseShare));
    // The server folder: the archive share itself, or, where the archive is reached through a
    // caching mount too, a folder of the server's own behind both mounts.
    QTemporaryDir server;
    std::unique_ptr<ShareMount> archiveMount;
    if (archiveCacheSeconds) {
        QVERIFY(QDir().rmdir(server.path()) && QDir().rename(archiveShare, server.path()) &&
                QDir().mkpath(archiveShare));
        archiveMount = std::make_unique<ShareMount>(server.path(), archiveShare,
                                                    ShareMount::Options{.cacheSeconds = archiveCacheSeconds});
        QCOMPARE(archiveMount->Mount(), QString());
    }
    ShareMount mount(archiveCacheSeconds ? server.path() : archiveShare, baseShare);
    QCOMPARE(mount.Mount(), QString());
    const auto before = setup.catalog.rows("SELECT ID, DRIVBASA, ARCHIV FROM BMP ORDER BY ID");

    QCOMPARE(store.RunProgram(program), 1);
    const QString report = store.LastReport();
    for (const QString& id : store.ids())
        QVERIFY2(
            report.contains("record id=" + id + " not-restored reason=\"its archive and base folders are one folder\""),
            qPrintable(report));
    QCOMPARE(setup.catalog.rows("SELECT ID, DRIVBASA, ARCHIV FROM BMP ORDER BY ID"), before);
    QCOMPARE(store.CheckInvariant(program == "swapback" ? Variant::RestoreAndDetach : Variant::RestoreOnly), QString());
}

// A file name that the record's Windows path cannot carry (a backslash, legal on Linux) would be
// compared and removed by a path that names another file: the record is refused and stays.
void TestTwoRuns::nameThePathCannotCarry()
{
    StoreFixture setup;
    QVERIFY2(setup.Build("sqlite", {.records = 2}), qPrintable(setup.lastError()));
    Installation& store = setup.store;
    QVERIFY(store.WriteArchiveFile("101", "\\y", "the archive's own"));
    QVERIFY(store.WriteArchiveFile("101", "y", "another file"));
    // A stale base copy under the same odd name, with other bytes.
    QVERIFY(QDir().mkpath(store.baseFolder("101")));
    QFile stale(store.baseFolder("101") + "/\\y");
    QVERIFY(stale.open(QIODevice::WriteOnly) && stale.write("stale") == 5);
    stale.close();

    QCOMPARE(store.RunProgram("fetchback"), 1);
    QVERIFY(store.LastReport().contains(
        "record id=101 not-restored reason=\"a file name that its Windows path cannot carry\""));
    QVERIFY(store.LastReport().contains("restored=1"));
    QCOMPARE(store.CheckInvariant(Variant::RestoreOnly), QString());
    QFile archived(store.archiveFolder("101") + "/\\y");
    QVERIFY(archived.open(QIODevice::ReadOnly));
    QCOMPARE(archived.readAll(), QByteArray("the archive's own"));
}

QTEST_GUILESS_MAIN(TestTwoRuns)
#include "tst_tworuns.moc"
