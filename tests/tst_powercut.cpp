// A copy counts only once the file server has it on its disk: real runs whose disks are shares
// served by a file server that loses, at a power cut, whatever it was never asked to flush. After
// each cut the server comes back with what its disk held, and every record must be whole
// somewhere with the catalogue naming a whole copy.
#include "support/Installation.h"
#include "support/ShareMount.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <memory>

namespace {

// Step boundaries of a run, as tst_killrestore kills at them.
const QStringList kSteps = {"copy-chunk", "copied", "flushed", "owed", "committed", "removed"};

// A computer's share served by the test's file server: the share's folder under the network root
// is moved aside as the server's disk, and the server mounted in its place.
class ServedShare {
public:
    QString Serve(const QString& shareFolder, const QString& disk,
                  const ShareMount::Options& options = {.volatileServer = true})
    {
        if (!QDir().rename(shareFolder, disk) || !QDir().mkpath(shareFolder))
            return "cannot move " + shareFolder + " aside";
        mount = std::make_unique<ShareMount>(disk, shareFolder, options);
        return mount->Mount();
    }
    QString MountPoint() const { return mount ? mount->MountPoint() : QString(); }
    // The power cut, then the server back with what its disk held.
    QString PowerCutAndRestart()
    {
        QString why = mount->PowerCut();
        if (why.isEmpty())
            why = mount->LastStats(stats);
        return why.isEmpty() ? mount->Mount() : why;
    }
    // What the server received while last mounted.
    ShareMount::Stats stats;

private:
    std::unique_ptr<ShareMount> mount;
};

struct ServedStore {
    StoreFixture setup;
    ServedShare base, archive;

    // `disks`: "base", "archive" or "both" behind the file server.
    QString Build(const QString& driver, const QString& disks, const InstallationShape& shape)
    {
        if (!setup.Build(driver, shape))
            return setup.lastError();
        const QString network = setup.drives.networkRoot();
        const QString servers = setup.drives.root() + "/servers";
        QDir().mkpath(servers);
        QString why;
        if (disks != "archive")
            why = base.Serve(network + "/BASESRV/D", servers + "/BASESRV-D");
        if (why.isEmpty() && disks != "base")
            why = archive.Serve(network + "/ARCHSRV/D", servers + "/ARCHSRV-D");
        return why;
    }
    QString PowerCut(const QString& disks)
    {
        QString why;
        if (disks != "archive")
            why = base.PowerCutAndRestart();
        if (why.isEmpty() && disks != "base")
            why = archive.PowerCutAndRestart();
        return why;
    }
};

} // namespace

class TestPowerCut : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cutAfterTheRun_data();
    void cutAfterTheRun();
    void killThenCut_data();
    void killThenCut();
    void clientDropsFlushes_data();
    void clientDropsFlushes();
};

void TestPowerCut::initTestCase()
{
    if (const QString why = ShareMount::Unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
}

void TestPowerCut::cutAfterTheRun_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("disks"); // behind the file server
    for (const QString& driver : CatalogFixture::SqliteAndOneServer())
        for (const QString program : {"fetchback", "swapback"})
            for (const QString disks : {"base", "archive"})
                QTest::addRow("%s %s, %s disk served", qPrintable(driver), qPrintable(program), qPrintable(disks))
                    << driver << program << disks;
}

// A run that reports success has put every byte on the server's disk: a power cut right after it
// takes nothing away.
void TestPowerCut::cutAfterTheRun()
{
    QFETCH(QString, driver);
    QFETCH(QString, program);
    QFETCH(QString, disks);
    const Variant variant = program == "swapback" ? Variant::RestoreAndDetach : Variant::RestoreOnly;

    ServedStore served;
    const QString why = served.Build(driver, disks, {.records = 5, .files = 3, .bigEvery = 2, .bigSize = 1 << 20});
    QVERIFY2(why.isEmpty(), qPrintable(why));
    Installation& store = served.setup.store;
    QCOMPARE(store.RunProgram(program), 0);
    QCOMPARE(served.PowerCut(disks), QString());
    QCOMPARE(store.CheckInvariant(variant), QString());
    QCOMPARE(store.CheckEndState(variant), QString());
    if (disks == "base") {
        // One flush reached the server for every file copied, no more, no fewer; and one for every
        // folder that gained entries (each record folder, and bin once for each batch).
        const QRegularExpressionMatch copied = QRegularExpression(" files-copied=(\\d+) ").match(store.LastReport());
        QVERIFY(copied.hasMatch());
        const ShareMount::Stats& stats = served.base.stats;
        QCOMPARE(stats.fsync, copied.captured(1).toLongLong());
        QVERIFY2(stats.fsyncdir >= 5 + 1, qPrintable(QString::number(stats.fsyncdir)));
        qInfo("%s: flushes that reached the base disk's server: %lld of files (for %lld files copied), %lld of "
              "folders",
              QTest::currentDataTag(), stats.fsync, copied.captured(1).toLongLong(), stats.fsyncdir);
    }
}

void TestPowerCut::clientDropsFlushes_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("declared");      // the operator declares the mount durable
    QTest::addColumn<bool>("writesThrough"); // the server writes every change to its disk
    for (const QString program : {"fetchback", "swapback"}) {
        QTest::addRow("%s, not declared", qPrintable(program)) << program << false << false;
        QTest::addRow("%s, declared, the server writing through", qPrintable(program)) << program << true << true;
    }
}

// The base disk's client answers flushes without a word to its server (smbnetfs does): nothing
// copied there would survive the server's power cut, and the run cannot tell from the flush. It
// refuses the mount before it touches anything, unless the operator declares the server durable.
void TestPowerCut::clientDropsFlushes()
{
    QFETCH(QString, program);
    QFETCH(bool, declared);
    QFETCH(bool, writesThrough);
    const Variant variant = program == "swapback" ? Variant::RestoreAndDetach : Variant::RestoreOnly;

    StoreFixture setup;
    QVERIFY2(setup.Build("sqlite", {.records = 4, .files = 2}), qPrintable(setup.lastError()));
    Installation& store = setup.store;
    const QString servers = setup.drives.root() + "/servers";
    QVERIFY(QDir().mkpath(servers));
    ServedShare base;
    QCOMPARE(base.Serve(setup.drives.networkRoot() + "/BASESRV/D", servers + "/BASESRV-D",
                        {.volatileServer = !writesThrough, .dropsFlushes = true}),
             QString());
    const QStringList env =
        declared ? QStringList{"BACKHAUL_DURABLE_MOUNTS=/nowhere:" + base.MountPoint()} : QStringList{};

    QCOMPARE(store.RunProgram(program, env), declared ? 0 : 4);
    const QString report = store.LastReport();
    QVERIFY2(report.contains(base.MountPoint() + " (fuse.smbnetfs)"), qPrintable(report));
    QCOMPARE(base.PowerCutAndRestart(), QString());
    QCOMPARE(store.CheckInvariant(variant), QString());
    if (declared) {
        QCOMPARE(store.CheckEndState(variant), QString());
    } else {
        for (const QString& id : store.ids()) // nothing was touched
            QVERIFY(!QFileInfo::exists(store.baseFolder(id)));
        QVERIFY(report.contains("BACKHAUL_DURABLE_MOUNTS"));
    }
}

void TestPowerCut::killThenCut_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("program");
    for (const QString& driver : CatalogFixture::SqliteAndOneServer())
        for (const QString program : {"fetchback", "swapback"})
            QTest::addRow("%s %s", qPrintable(driver), qPrintable(program)) << driver << program;
}

// Both disks behind file servers; the run is killed at each step boundary, both servers lose
// power, and the next run starts on what their disks kept. Nothing is lost at any point, and the
// runs converge on the exact end state.
void TestPowerCut::killThenCut()
{
    QFETCH(QString, driver);
    QFETCH(QString, program);
    const Variant variant = program == "swapback" ? Variant::RestoreAndDetach : Variant::RestoreOnly;

    ServedStore served;
    const QString why =
        served.Build(driver, "both", {.records = 12, .files = 3, .fileSize = 8192, .bigEvery = 4, .bigSize = 3 << 20});
    QVERIFY2(why.isEmpty(), qPrintable(why));
    Installation& store = served.setup.store;
    const QString lease = store.archiveRoot() + "/bin/.backhaul.lease";
    for (const QString& step : kSteps) {
        QProcess process;
        store.StartProgram(process, program, {"BACKHAUL_TEST_BATCH_RECORDS=4", "BACKHAUL_TEST_STOP_AT=" + step + ":2"});
        QVERIFY(process.waitForStarted());
        QVERIFY(process.waitForFinished(120000));
        const bool killed = process.exitStatus() == QProcess::CrashExit;
        QCOMPARE(served.PowerCut("both"), QString());
        if (killed) // the claim was made durable before the run touched a record
            QVERIFY2(QFileInfo::exists(lease), qPrintable(step));
        QCOMPARE(store.CheckInvariant(variant), QString());
    }
    QCOMPARE(store.RunProgram(program), 0);
    QCOMPARE(served.PowerCut("both"), QString());
    QCOMPARE(store.CheckInvariant(variant), QString());
    QCOMPARE(store.CheckEndState(variant), QString());
    QVERIFY(!QFileInfo::exists(lease));
    // No list of removals owed is left, under any run's name, nor a write of one.
    QCOMPARE(QDir(store.archiveRoot() + "/bin").entryList({".backhaul.owed*"}, QDir::AllEntries | QDir::Hidden),
             QStringList());
}

QTEST_GUILESS_MAIN(TestPowerCut)
#include "tst_powercut.moc"
