// Both programs as a user runs them: real processes (offscreen) on an installation in temporary
// folders, on every catalogue the tests reach; folders checked byte for byte, rows read back.
#include "platform/Platform.h"
#include "restore/DiskClaim.h"
#include "support/Installation.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <functional>

// Drives the real programs against a throwaway installation and judges them from outside, by exit
// status, files on disk, catalogue rows and report text. Each test builds its own StoreFixture,
// bends it where the case needs that, runs a program, then asks the store to compare disks and
// catalogue with the expected state. Qt Test pairs a slot with the one of the same name ending in
// _data, which supplies the rows QFETCH reads. No state passes from one test to the next, except a
// disk claim that the last outcome row keeps until the process ends.
class TestEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void restore_data();
    void restore();
    // QFETCH in the test needs a column named "driver", which this call has to supply.
    void swapbackLeavesParametersWhenNothingIsRestored_data() { CatalogFixture::AddDriverRows(); }
    void swapbackLeavesParametersWhenNothingIsRestored();
    void settingsFoundBesideTheRealProgram();
    void outcome_data();
    void outcome();
};

// Crosses each driver, the fixed-length ones included, with both programs, so a row is named like
// "sqlite swapback".
void TestEndToEnd::restore_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("program");
    for (const QString& driver : CatalogFixture::Drivers() + CatalogFixture::FixedLengthDrivers()) {
        for (const char* program : {"fetchback", "swapback"})
            QTest::addRow("%s %s", qPrintable(driver), program) << driver << QString(program);
    }
}

void TestEndToEnd::restore()
{
    QFETCH(QString, driver);
    QFETCH(QString, program);
    StoreFixture setup;
    QVERIFY2(setup.Build(driver, {.records = 6, .files = 3, .fileSize = 8192, .bigEvery = 3}),
             qPrintable(setup.lastError()));
    auto& drives = setup.drives;
    auto& catalog = setup.catalog;
    auto& store = setup.store;
    // Goes in before the first run, so that both runs meet a row that is not theirs. The later
    // query has no WHERE clause: finding 999 alone also proves that the rows of the six built
    // records are gone.
    QVERIFY(catalog.exec("INSERT INTO BMPARCH (IDBMP, IDACH) VALUES (999, 1)")); // of an older archive

    QCOMPARE(store.RunProgram(program), 0);
    // Any name other than swapback is judged as RestoreOnly, so a further program added to the
    // rows needs its own case here.
    const Variant variant = program == "swapback" ? Variant::RestoreAndDetach : Variant::RestoreOnly;
    QCOMPARE(store.CheckEndState(variant), QString());
    // The record of another archive is left as it was.
    QCOMPARE(catalog.rows("SELECT IDBMP, IDACH FROM BMPARCH"), (QList<QStringList>{{"999", "1"}}));
    // The shares were reached through connections made on the way, left for later runs.
    QCOMPARE(drives.links().size(), 2);
    QCOMPARE(store.RunProgram(program), 0); // a second run finds nothing to do and harms nothing
    QCOMPARE(store.CheckEndState(variant), QString());
    // Still two links, not four: the second run used the connections it found and added none.
    QCOMPARE(drives.links().size(), 2);
}

void TestEndToEnd::swapbackLeavesParametersWhenNothingIsRestored()
{
    QFETCH(QString, driver);
    StoreFixture setup;
    QVERIFY2(setup.Build(driver, {.records = 2}), qPrintable(setup.lastError()));
    auto& drives = setup.drives;
    auto& catalog = setup.catalog;
    auto& store = setup.store;
    // Must come after Build, which lays out the shares, and before the run, which then finds
    // records to restore but no place to put them.
    QVERIFY(QDir(drives.networkRoot() + "/BASESRV").removeRecursively()); // base disk unreachable

    QCOMPARE(store.RunProgram("swapback"), 4); // nothing could be done
    QCOMPARE(catalog.field("SELECT ARCHIVSIZE FROM PARSYSTEM"), QString("1234"));
    // Both rows from .records = 2 are still there, so the records stay listed for a later run.
    QCOMPARE(catalog.field("SELECT COUNT(*) FROM BMPARCH"), QString("2"));
    QCOMPARE(store.CheckInvariant(Variant::RestoreAndDetach), QString());
}

void TestEndToEnd::settingsFoundBesideTheRealProgram()
{
    StoreFixture setup;
    QVERIFY2(setup.Build("sqlite", {.records = 2}), qPrintable(setup.lastError()));
    auto& drives = setup.drives;
    auto& store = setup.store;
    // Started through a link from a folder without settings, the program reads the ones beside it.
    const QString elsewhere = drives.root() + "/desktop";
    QVERIFY(QDir().mkpath(elsewhere));
    // The link bears the program's own name but lies in a newly made folder that holds nothing
    // else.
    QVERIFY(QFile::link(store.programFolder() + "/fetchback", elsewhere + "/fetchback"));
    QProcess process;
    store.StartProgram(process, "fetchback");
    process.setProgram(elsewhere + "/fetchback");
    process.start();
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(store.CheckEndState(Variant::RestoreOnly), QString());
}

// The exit status and the report's record lines for each kind of outcome.
void TestEndToEnd::outcome_data()
{
    using Step = std::function<bool(Installation&, CatalogFixture&)>;
    // QFETCH checks the column's type, so the alias in outcome() must name the same std::function
    // as this one.
    QTest::addColumn<Step>("before");
    QTest::addColumn<int>("status");
    // Each entry is matched as a piece of the report, so a row may cut a line short where the rest
    // does not matter, as after "reason=" for record 103.
    QTest::addColumn<QStringList>("lines"); // report lines expected (after the time stamp)
    QTest::addColumn<bool>("intact");       // whether every record's data is left whole somewhere

    QTest::newRow("all restored") << Step([](Installation&, CatalogFixture&) { return true; }) << 0
                                  << QStringList{"summary listed=3 restored=3 failed=0 leftovers=0", "end status=0"}
                                  << true;
    QTest::newRow("archive without records")
        << Step([](Installation&, CatalogFixture& c) { return c.exec("DELETE FROM BMPARCH"); }) << 0
        << QStringList{"summary listed=0 restored=0 failed=0", "end status=0"} << false;
    // Three levels up from the archive root is the folder that also holds BASESRV. With no record
    // listed the missing base disk does not count and the status is 0, whereas swapback with two
    // records waiting ends with 4.
    QTest::newRow("archive without records, base disk unreachable") << Step([](Installation& s, CatalogFixture& c) {
        return c.exec("DELETE FROM BMPARCH") && QDir(s.archiveRoot() + "/../../../BASESRV").removeRecursively();
    }) << 0 << QStringList{"summary listed=0 restored=0 failed=0", "end status=0"}
                                                                    << false;
    // Record 101 loses its folder and 102 gains a subfolder, so two fail. Record 103 is restored,
    // but its hidden file keeps the archive folder: restored=1, failed=2, leftovers=1. The run did
    // part of its work, hence status 1 and not 4.
    QTest::newRow("some records failing for each reason")
        << Step([](Installation& s, CatalogFixture&) {
               QFile hidden(s.archiveFolder("103") + "/.notes");
               return QDir(s.archiveFolder("101")).removeRecursively() &&
                      QDir().mkpath(s.archiveFolder("102") + "/sub") && hidden.open(QIODevice::WriteOnly);
           })
        << 1
        << QStringList{"record id=101 not-restored reason=\"archive folder missing\"",
                       "record id=102 not-restored reason=\"archive folder holds a subfolder\"",
                       "record id=103 leftover reason=", "summary listed=3 restored=1 failed=2 leftovers=1",
                       "end status=1"}
        << false;
    // The run stops before any record is touched, so the data must still be whole and the row asks
    // for the invariant check.
    QTest::newRow("no Archiv.ini") << Step([](Installation& s, CatalogFixture&) {
        return QFile::remove(s.archiveRoot() + "/Archiv.ini");
    }) << 4 << QStringList{"stop reason=\"no Archiv.ini on the archive disk", "end status=4"}
                                   << true;
    QTest::newRow("archive disk held by another run") << Step([](Installation& s, CatalogFixture&) {
        // Static, so that the claim outlives this lambda and still stands when the program starts.
        // Held is the result wanted here: this process then plays the other run.
        static DiskClaim other;
        return ClaimDisk((s.archiveRoot() + "/bin").toStdString(), other) == platform::ClaimResult::Held;
    }) << 4 << QStringList{"stop reason=\"another run holds the archive disk\"", "end status=4"}
                                                      << true;
}

void TestEndToEnd::outcome()
{
    using Step = std::function<bool(Installation&, CatalogFixture&)>;
    QFETCH(Step, before);
    QFETCH(int, status);
    QFETCH(QStringList, lines);
    QFETCH(bool, intact);

    StoreFixture setup;
    QVERIFY2(setup.Build("sqlite", {.records = 3}), qPrintable(setup.lastError()));
    auto& catalog = setup.catalog;
    auto& store = setup.store;
    // The step works on the finished installation, and a step that returns false fails the test
    // before any program is started.
    QVERIFY(before(store, catalog));
    QCOMPARE(store.RunProgram("fetchback"), status);
    const QString report = store.LastReport();
    QVERIFY2(report.contains(" start program=fetchback version=none alias=CATALOG"), qPrintable(report));
    // The order of the lines is not checked. The added space is the one between time stamp and
    // text, so an entry has to begin at the start of a word.
    for (const QString& line : lines)
        QVERIFY2(report.contains(" " + line), qPrintable(line + " not in:\n" + report));
    if (intact)
        QCOMPARE(store.CheckInvariant(Variant::RestoreOnly), QString());
}

// An application object without a GUI is enough, since the programs run as processes of their own.
// The moc file is included below because the Q_OBJECT class is declared in this source file and
// not in a header.
QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
