// Runs that meet what a record store meets in use: records that change while they are copied,
// base folders that are not what they seem, links, archive folders no run owes, a second run on
// the same archive disk. Each must leave no record lost, and delete nothing it has not proven.
#include "platform/Platform.h"
#include "platform/TestHooks.h"
#include "restore/DiskClaim.h"
#include "restore/RestoreJob.h"
#include "support/FolderSnapshot.h"
#include "support/Installation.h"
#include "support/TestFiles.h"
#include "support/TestWindow.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <functional>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Setup = StoreFixture;
using Step = std::function<bool(Setup&)>;

// What happens at a step boundary of the run: `action` the first time `step` is reached with
// `record`'s copy made (the n-th "copied" for record n of the list, from 1).
struct Hook {
    QString step;
    int nth = 1;
    Step action;
};

std::function<void(const char*)> observed;
void Observe(const char* step)
{
    if (observed)
        observed(step);
}

// Rewrites a file with other bytes of the same size and a time in the same second.
bool RewriteSameSecond(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    QByteArray bytes = ReadFile(path);
    for (char& c : bytes)
        c = char(~c);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    const timespec times[2] = {st.st_mtim, {st.st_mtim.tv_sec, (st.st_mtim.tv_nsec + 1) % 1'000'000'000}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

bool Listed(Setup& s, const QString& id)
{
    return s.catalog.field("SELECT COUNT(*) FROM BMPARCH WHERE IDBMP = " + id) != "0";
}

bool RunJob(const std::function<void(const char*)>& observer = nullptr)
{
    TTestWindow window;
    if (!window.Logon())
        return false;
    observed = observer;
    platform::SetCheckpointObserver(observer ? Observe : nullptr);
    RunRestoreJob(window);
    platform::SetCheckpointObserver(nullptr);
    observed = nullptr;
    return true;
}

} // namespace

class TestNothingLost : public QObject {
    Q_OBJECT
private slots:
    void inProcess_data();
    void inProcess();
    void unreadableRecordFolder_data();
    void unreadableRecordFolder();
    void archiveDiskLeftAlone_data();
    void archiveDiskLeftAlone();
    void twoRunsAtOnce_data();
    void twoRunsAtOnce();
};

// before: the installation's state before the run; hook: a change during it; after: what must
// hold after the run, besides the invariant; converges: whether a second run reaches the exact
// end state (false where a leftover must stay for the operator).
void TestNothingLost::inProcess_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<Step>("before");
    QTest::addColumn<Hook>("hook");
    QTest::addColumn<Step>("after");
    QTest::addColumn<bool>("converges");

    const Step nothing = [](Setup&) { return true; };
    const Hook noHook;
    struct Row {
        const char* name;
        Step before;
        Hook hook;
        Step after;
        bool converges;
    };
    const QList<Row> rows = {
        {"file added to the archive folder during the copy",
         nothing,
         {"copied", 1, [](Setup& s) { return s.store.WriteArchiveFile("101", "late.bin", "late"); }},
         [](Setup& s) { return Listed(s, "101") && ReadFile(s.store.archiveFolder("101") + "/late.bin") == "late"; },
         true},
        {"file added to the archive folder after the commit",
         nothing,
         {"committed", 1, [](Setup& s) { return WriteFile(s.store.archiveFolder("101") + "/late.bin", "late"); }},
         [](Setup& s) {
             return !Listed(s, "101") &&
                    QDir(s.store.archiveFolder("101")).entryList(QDir::Files) == QStringList{"late.bin"};
         },
         false},
        {"same-size same-second rewrite after the copy",
         nothing,
         {"copied", 1,
          [](Setup& s) {
              const QString path = s.store.archiveFolder("101") + "/page001.bin";
              return RewriteSameSecond(path) && s.store.WriteArchiveFile("101", "page001.bin", ReadFile(path));
          }},
         [](Setup& s) { return Listed(s, "101"); },
         true},
        {"same-size same-second rewrite after the commit",
         nothing,
         {"committed", 1,
          [](Setup& s) {
              const QString path = s.store.archiveFolder("101") + "/page001.bin";
              const QByteArray old = ReadFile(path);
              return RewriteSameSecond(path) && ReadFile(path) != old;
          }},
         [](Setup& s) {
             // The newest bytes stay where they are: nothing of the folder is deleted unproven.
             return QFileInfo::exists(s.store.archiveFolder("101") + "/page001.bin") &&
                    ReadFile(s.store.archiveFolder("101") + "/page001.bin") !=
                        ReadFile(s.store.baseFolder("101") + "/page001.bin");
         },
         false},
        {"stale base folder, same names, sizes and times",
         [](Setup& s) {
             if (!s.store.CopyArchiveFilesTo("101", s.store.baseFolder("101")))
                 return false;
             return RewriteSameSecond(s.store.baseFolder("101") + "/page002.bin");
         },
         noHook, [](Setup& s) { return !Listed(s, "101"); }, true},
        {"base record folder is a link to another record's copy",
         [](Setup& s) {
             return s.store.CopyArchiveFilesTo("101", s.store.baseFolder("102")) &&
                    QFile::link(s.store.baseFolder("102"), s.store.baseFolder("101"));
         },
         noHook, [](Setup& s) { return Listed(s, "101") && QFileInfo(s.store.baseFolder("101")).isSymLink(); }, false},
        {"archive record folder is a link out of the store",
         [](Setup& s) {
             const QString outside = s.drives.root() + "/outside103";
             return QDir().rename(s.store.archiveFolder("103"), outside) &&
                    QFile::link(outside, s.store.archiveFolder("103"));
         },
         noHook,
         [](Setup& s) {
             return Listed(s, "103") && QDir(s.drives.root() + "/outside103").entryList(QDir::Files).size() == 3;
         },
         false},
        {"archive folder that no run owes",
         [](Setup& s) {
             return s.catalog.exec("INSERT INTO BMP (ID, DRIVBASA, ARCHIV) VALUES (900, ?, 2)",
                                   {Installation::kBaseLocation}) &&
                    QDir().mkpath(s.store.archiveFolder("900")) &&
                    QFile(s.store.archiveFolder("900") + "/page001.bin").open(QIODevice::WriteOnly) &&
                    s.store.CopyArchiveFilesTo("900", s.store.baseFolder("900"));
         },
         noHook, [](Setup& s) { return QFileInfo::exists(s.store.archiveFolder("900") + "/page001.bin"); }, true},
    };
    for (const QString& driver : CatalogFixture::Drivers() + CatalogFixture::FixedLengthDrivers())
        for (const Row& row : rows)
            QTest::addRow("%s: %s", qPrintable(driver), row.name)
                << driver << row.before << row.hook << row.after << row.converges;
}

void TestNothingLost::inProcess()
{
    QFETCH(QString, driver);
    QFETCH(Step, before);
    QFETCH(Hook, hook);
    QFETCH(Step, after);
    QFETCH(bool, converges);

    Setup setup;
    QVERIFY2(setup.Build(driver, {.records = 3}), qPrintable(setup.lastError()));
    Installation& store = setup.store;
    QVERIFY(before(setup));

    int reached = 0;
    bool hooked = false, hookDone = false;
    QVERIFY(RunJob([&](const char* step) {
        if (!hook.action || hooked || hook.step != QLatin1String(step) || ++reached < hook.nth)
            return;
        hooked = true;
        hookDone = hook.action(setup);
    }));
    QCOMPARE(hooked, bool(hook.action));
    QCOMPARE(hookDone, bool(hook.action));
    QCOMPARE(store.CheckInvariant(Variant::RestoreOnly), QString());
    QVERIFY(after(setup));

    // A second run finishes what may be finished, and still keeps what must stay.
    QVERIFY(RunJob());
    QVERIFY(after(setup) || converges);
    if (converges)
        QCOMPARE(store.CheckEndState(Variant::RestoreOnly), QString());
    else
        QCOMPARE(store.CheckInvariant(Variant::RestoreOnly), QString());
}

// A record folder the user running the program may not read whole: the record stays in the
// archive, whole, never taken for an empty folder. Run as root, the job works with the file
// rights of an unprivileged user (setfsuid), so the folder's mode means what it means for users.
void TestNothingLost::unreadableRecordFolder_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<int>("mode");
    for (const QString& driver : CatalogFixture::Drivers()) {
        QTest::addRow("%s: cannot be listed", qPrintable(driver)) << driver << 0300;
        QTest::addRow("%s: listed, entries not readable", qPrintable(driver)) << driver << 0444;
    }
}

void TestNothingLost::unreadableRecordFolder()
{
    QFETCH(QString, driver);
    QFETCH(int, mode);

    Setup setup;
    QVERIFY2(setup.Build(driver, {.records = 3}), qPrintable(setup.lastError()));
    auto& drives = setup.drives;
    auto& catalog = setup.catalog;
    auto& store = setup.store;
    constexpr uid_t kNobody = 65534;
    if (::geteuid() == 0) {
        for (const QString& root : {drives.root(), catalog.tempPath()})
            QCOMPARE(QProcess::execute("chmod", {"-R", "a+rwX", root}), 0);
    }
    const QByteArray folder = QFile::encodeName(store.archiveFolder("102"));
    QCOMPARE(::chmod(folder.constData(), mode_t(mode)), 0);

    {
        TTestWindow window;
        QVERIFY(window.Logon());
        if (::geteuid() == 0)
            ::setfsuid(kNobody);
        RunRestoreJob(window);
        if (::geteuid() == 0)
            ::setfsuid(0);
    }
    QCOMPARE(::chmod(folder.constData(), 0755), 0);
    QCOMPARE(catalog.field("SELECT COUNT(*) FROM BMPARCH WHERE IDBMP = 102"), QString("1"));
    QCOMPARE(store.CheckInvariant(Variant::RestoreOnly), QString());
    QVERIFY(RunJob());
    QCOMPARE(store.CheckEndState(Variant::RestoreOnly), QString());
}

// Runs that must not touch the archive disk at all, although an earlier run owes a removal there:
// another run holds it, or no archive is identified on it.
void TestNothingLost::archiveDiskLeftAlone_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<Step>("before");

    for (const QString& driver : CatalogFixture::Drivers()) {
        QTest::addRow("%s: claimed by another run", qPrintable(driver)) << driver << Step([](Setup& s) {
            static DiskClaim other;
            return ClaimDisk((s.store.archiveRoot() + "/bin").toStdString(), other) == platform::ClaimResult::Held;
        });
        QTest::addRow("%s: no Archiv.ini", qPrintable(driver))
            << driver << Step([](Setup& s) { return QFile::remove(s.store.archiveRoot() + "/Archiv.ini"); });
        QTest::addRow("%s: Archiv.ini names no archive", qPrintable(driver))
            << driver
            << Step([](Setup& s) { return s.catalog.exec("UPDATE ARCHIV SET NUMARCHIV = 'X' WHERE ID = 2"); });
    }
}

void TestNothingLost::archiveDiskLeftAlone()
{
    QFETCH(QString, driver);
    QFETCH(Step, before);

    Setup setup;
    QVERIFY2(setup.Build(driver, {.records = 2}), qPrintable(setup.lastError()));
    auto& drives = setup.drives;
    auto& catalog = setup.catalog;
    auto& store = setup.store;
    // Record 101 as a run leaves it when stopped between its catalogue update and its removal.
    QVERIFY(store.CopyArchiveFilesTo("101", store.baseFolder("101")) && store.WriteOwed({"101"}) &&
            catalog.exec("DELETE FROM BMPARCH WHERE IDBMP = 101") &&
            catalog.exec("UPDATE BMP SET DRIVBASA = ? WHERE ID = 101", {Installation::kBaseLocation}));
    QVERIFY(before(setup));
    // Everything but the other run's lease, which its holder keeps rewriting.
    auto snapshot = [&] {
        QMap<QString, QString> files = FolderSnapshot(drives.networkRoot());
        files.remove("ARCHSRV/D/ARCHIVE/bin/.backhaul.lease");
        return files;
    };
    const QMap<QString, QString> disks = snapshot();
    const auto rows = catalog.rows("SELECT ID, DRIVBASA, ARCHIV FROM BMP ORDER BY ID");

    QVERIFY(RunJob());
    QCOMPARE(snapshot(), disks);
    QCOMPARE(catalog.rows("SELECT ID, DRIVBASA, ARCHIV FROM BMP ORDER BY ID"), rows);
}

// A second program started on the same installation while the first copies: it stops before
// touching anything, and the first one finishes the restore.
void TestNothingLost::twoRunsAtOnce_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<bool>("wal");
    QTest::addColumn<int>("secondAfterMs");

    for (const QString& driver : CatalogFixture::Drivers()) {
        for (int delay : {300, 1500}) {
            QTest::addRow("%s, second run after %d ms", qPrintable(driver), delay) << driver << false << delay;
            if (driver == "sqlite")
                QTest::addRow("sqlite in WAL mode, second run after %d ms", delay) << driver << true << delay;
        }
    }
}

void TestNothingLost::twoRunsAtOnce()
{
    QFETCH(QString, driver);
    QFETCH(bool, wal);
    QFETCH(int, secondAfterMs);

    Setup setup;
    QVERIFY2(setup.Build(driver, {.records = 3, .files = 2, .fileSize = 4096, .bigEvery = 1, .bigSize = 24 << 20}),
             qPrintable(setup.lastError()));
    auto& drives = setup.drives;
    auto& catalog = setup.catalog;
    auto& store = setup.store;
    // WAL lets a reader go on while another connection writes, as a server catalogue does.
    if (wal)
        QCOMPARE(QProcess::execute("sqlite3", {catalog.tempPath() + "/catalogue.db", "PRAGMA journal_mode=WAL;"}), 0);

    QProcess first, second;
    store.StartProgram(first, "fetchback", {"BACKHAUL_TEST_COPY_DELAY_MS=150"}); // copies of 3.6 s each
    QVERIFY(first.waitForStarted());
    QTest::qWait(secondAfterMs);
    QCOMPARE(first.state(), QProcess::Running);
    store.StartProgram(second, "fetchback");
    QVERIFY(second.waitForFinished(60000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.state(), QProcess::Running); // the second one did not wait for the first
    QVERIFY(first.waitForFinished(120000));
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(store.CheckEndState(Variant::RestoreOnly), QString());
}

QTEST_GUILESS_MAIN(TestNothingLost)
#include "tst_nothinglost.moc"
