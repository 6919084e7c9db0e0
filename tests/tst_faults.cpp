// Faults in the middle of a real run: each leaves no record lost, and once the cause is mended a
// rerun brings the installation to its end state.
#include "support/Installation.h"
#include "support/ShareMount.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <functional>
#include <memory>
#include <unistd.h>

namespace {

using Context = StoreFixture;

using Step = std::function<bool(Context&)>;

bool Nothing(Context&)
{
    return true;
}

bool SetMode(const QString& path, QFile::Permissions mode)
{
    return QFile::setPermissions(path, mode);
}

constexpr QFile::Permissions kReadOnly = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther;
constexpr QFile::Permissions kWritable = kReadOnly | QFile::WriteOwner;

bool FirebirdServer(const char* command)
{
    return QProcess::execute(BACKHAUL_SOURCE_DIR "/scripts/firebird-test-server.sh", {command}) == 0;
}

} // namespace

class TestFaults : public QObject {
    Q_OBJECT
private slots:
    void fault_data();
    void fault();
};

void TestFaults::fault_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<Step>("before");        // before the first run
    QTest::addColumn<QStringList>("env");    // of the first run only
    QTest::addColumn<Step>("during");        // half a second into the first run
    QTest::addColumn<Step>("mend");          // before the rerun
    QTest::addColumn<QString>("hiddenFile"); // a file the copy never carries, that must outlive both runs
    QTest::addColumn<bool>("byUsers");       // the fault is one of file rights, which root does not meet
    QTest::addColumn<bool>("servedBase");    // the base disk is a share of the test's file server
    QTest::addColumn<QString>("reported");   // what the first run's report must say, when given

    const QString archive = "%archive%";
    QTest::newRow("base disk full part-way through a file")
        << "sqlite" << Step(Nothing) << QStringList{"BACKHAUL_TEST_COPY_FAIL_AFTER=1048576"} << Step(Nothing)
        << Step(Nothing) << QString() << false << false << QString();
    QTest::newRow("read-only file in an archive folder")
        << "sqlite"
        << Step([](Context& c) { return SetMode(c.store.archiveFolder("102") + "/page001.bin", kReadOnly); })
        << QStringList() << Step(Nothing)
        << Step([](Context& c) { return SetMode(c.store.archiveFolder("102") + "/page001.bin", kWritable); })
        << QString() << false << false << QString();
    QTest::newRow("hidden file in an archive folder") << "sqlite" << Step([](Context& c) {
        QFile file(c.store.archiveFolder("101") + "/.notes");
        return file.open(QIODevice::WriteOnly) && file.write("kept") == 4;
    }) << QStringList() << Step(Nothing) << Step(Nothing)
                                                      << QString("101/.notes") << false << false << QString();
    QTest::newRow("base target held read-only") << "sqlite" << Step([](Context& c) {
        QFile file(c.store.baseFolder("101") + "/page001.bin");
        return QDir().mkpath(c.store.baseFolder("101")) && file.open(QIODevice::WriteOnly) &&
               file.write("older") == 5 && SetMode(file.fileName(), kReadOnly);
    }) << QStringList() << Step(Nothing) << Step([](Context& c) {
        return SetMode(c.store.baseFolder("101") + "/page001.bin", kWritable);
    }) << QString() << false << false << QString();
    QTest::newRow("archive file that cannot be read")
        << "sqlite" << Step([](Context& c) { return SetMode(c.store.archiveFolder("103") + "/page002.bin", {}); })
        << QStringList() << Step(Nothing)
        << Step([](Context& c) { return SetMode(c.store.archiveFolder("103") + "/page002.bin", kWritable); })
        << QString() << true << false << QString();
    QTest::newRow("archive share gone mid-run")
        << "sqlite" << Step(Nothing) << QStringList{"BACKHAUL_TEST_COPY_DELAY_MS=100"} << Step([](Context& c) {
               return QDir().rename(c.drives.networkRoot() + "/ARCHSRV", c.drives.root() + "/away");
           })
        << Step(
               [](Context& c) { return QDir().rename(c.drives.root() + "/away", c.drives.networkRoot() + "/ARCHSRV"); })
        << QString() << false << false << QString();
    // Over a share a record's files are copied several at once: the file that fails is named,
    // the others in flight finish whole, and nothing is lost.
    QTest::newRow("base share: a file fails among its record's copies in flight")
        << "sqlite" << Step(Nothing) << QStringList{"BACKHAUL_TEST_COPY_FAIL_AFTER=1048576"} << Step(Nothing)
        << Step(Nothing) << QString() << false << true
        << R"-(reason="copy failed (disk full, no right, or the file changed while copied)" file="page004.bin")-";
    if (CatalogFixture::Drivers().contains("firebird"))
    {
        QTest::newRow("catalogue server stopped mid-run")
            << "firebird" << Step(Nothing) << QStringList{"BACKHAUL_TEST_COPY_DELAY_MS=100"}
            << Step([](Context&) { return FirebirdServer("stop"); })
            << Step([](Context& c) { return FirebirdServer("start") && c.catalog.Reconnect(); }) << QString() << false
            << false << QString();
    }
}

void TestFaults::fault()
{
    QFETCH(QString, driver);
    QFETCH(Step, before);
    QFETCH(QStringList, env);
    QFETCH(Step, during);
    QFETCH(Step, mend);
    QFETCH(QString, hiddenFile);
    QFETCH(bool, byUsers);
    QFETCH(bool, servedBase);
    QFETCH(QString, reported);
    if (byUsers && geteuid() == 0)
        QSKIP("root reads every file; the copy failing part-way is covered by the full-disk case");

    Context context;
    QVERIFY2(context.Build(driver, {.records = 6, .files = 3, .fileSize = 8192, .bigEvery = 2, .bigSize = 4 << 20}),
             qPrintable(context.lastError()));
    auto& store = context.store;
    std::unique_ptr<ShareMount> served;
    if (servedBase) {
        if (const QString why = ShareMount::Unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        // The base share's folder moved aside as the server's disk, the server mounted in its place.
        const QString share = context.drives.networkRoot() + "/BASESRV/D", disk = context.drives.root() + "/served";
        QVERIFY(QDir().rename(share, disk) && QDir().mkpath(share));
        served = std::make_unique<ShareMount>(disk, share, ShareMount::Options{.delayUs = 200});
        QCOMPARE(served->Mount(), QString());
    }
    QVERIFY(before(context));

    QProcess run;
    store.StartProgram(run, "fetchback", env);
    QVERIFY(run.waitForStarted());
    run.waitForFinished(500);
    QVERIFY(during(context));
    QVERIFY(run.state() == QProcess::NotRunning || run.waitForFinished(120000));
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    if (!reported.isEmpty())
        QVERIFY2(store.LastReport().contains(reported), qPrintable(store.LastReport()));
    QVERIFY(mend(context));
    QCOMPARE(store.CheckInvariant(Variant::RestoreOnly), QString());

    // A hidden file keeps its archive folder: a leftover, which the exit status reports.
    QCOMPARE(store.RunProgram("fetchback"), hiddenFile.isEmpty() ? 0 : 1);
    if (hiddenFile.isEmpty()) {
        QCOMPARE(store.CheckEndState(Variant::RestoreOnly), QString());
        return;
    }
    // The record is restored; its archive folder stays, holding only what the copy never carried.
    int restored = 0;
    QCOMPARE(store.CheckInvariant(Variant::RestoreOnly, &restored), QString());
    QCOMPARE(restored, store.ids().size());
    QFile kept(store.archiveRoot() + "/bin/" + hiddenFile);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("kept"));
    QCOMPARE(QDir(QFileInfo(kept).path()).entryList(QDir::Files | QDir::Hidden), QStringList{".notes"});
    // Night after night the report says which file keeps the folder, and why.
    QCOMPARE(store.RunProgram("fetchback"), 1);
    QVERIFY2(store.LastReport().contains("kept=\".notes (hidden: never copied)\""), qPrintable(store.LastReport()));
}

QTEST_GUILESS_MAIN(TestFaults)
#include "tst_faults.moc"
