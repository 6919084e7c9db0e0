// The job stage in process (fetchback's catalogue update), over a real installation in temporary
// folders, on every catalogue the tests reach.
#include "catalog/Statements.h"
#include "disks/DiskResolver.h"
#include "platform/TestHooks.h"
#include "restore/DryRun.h"
#include "restore/RestoreJob.h"
#include "run/Program.h"
#include "support/Installation.h"
#include "support/TestFiles.h"
#include "support/TestWindow.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <functional>

#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Setup = StoreFixture;
using Scenario = std::function<bool(Setup&)>;

// Record 101 as a run leaves it when stopped between its catalogue update and its removal.
bool CommittedNotRemoved(Setup& s)
{
    return s.store.CopyArchiveFilesTo("101", s.store.baseFolder("101")) &&
           s.catalog.exec("DELETE FROM BMPARCH WHERE IDBMP = 101") &&
           s.catalog.exec("UPDATE BMP SET DRIVBASA = ? WHERE ID = 101", {Installation::kBaseLocation});
}

// Gives the test hook setting `name` the value `value` (nullptr: none) for this process's runs.
bool SetHook(const char* name, const char* value)
{
    if (value)
        qputenv(name, value);
    else
        qunsetenv(name);
    platform::ReloadTestHooks();
    return true;
}

// Every copied chunk takes `milliseconds` longer; nullptr: no pace.
bool PaceCopies(const char* milliseconds)
{
    return SetHook("BACKHAUL_TEST_COPY_DELAY_MS", milliseconds);
}

// Batches of at most `records` records; nullptr: as the program makes them.
bool BatchesOf(const char* records)
{
    return SetHook("BACKHAUL_TEST_BATCH_RECORDS", records);
}

bool Move(const QString& from, const QString& to)
{
    return QDir().mkpath(QFileInfo(to).path()) && QDir().rename(from, to);
}

// A trigger that makes any update of record 101 fail, in each server's dialect.
bool DropRejection(Setup& s);

bool RejectUpdatesOf101(Setup& s)
{
    DropRejection(s); // a run that died before its clean-up may have left them on the server
    if (s.driver == "sqlite" || s.driver == "odbc")
        return s.catalog.exec("CREATE TRIGGER REJECT101 BEFORE UPDATE ON BMP WHEN OLD.ID = 101 "
                              "BEGIN SELECT RAISE(ABORT, 'rejected'); END");
    if (s.driver == "postgres")
        return s.catalog.exec("CREATE FUNCTION REJECT101() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN "
                              "IF OLD.ID = 101 THEN RAISE EXCEPTION ''rejected''; END IF; RETURN NEW; END'") &&
               s.catalog.exec(
                   "CREATE TRIGGER REJECT101 BEFORE UPDATE ON BMP FOR EACH ROW EXECUTE FUNCTION REJECT101()");
    return s.catalog.exec("CREATE EXCEPTION REJECTED 'rejected'") &&
           s.catalog.exec("CREATE TRIGGER REJECT101 FOR BMP BEFORE UPDATE AS BEGIN "
                          "IF (OLD.ID = 101) THEN EXCEPTION REJECTED; END");
}

bool DropRejection(Setup& s)
{
    if (s.driver == "postgres")
        return s.catalog.exec("DROP TRIGGER IF EXISTS REJECT101 ON BMP") &&
               s.catalog.exec("DROP FUNCTION IF EXISTS REJECT101()");
    return s.catalog.exec("DROP TRIGGER REJECT101") &&
           (s.driver == "sqlite" || s.driver == "odbc" || s.catalog.exec("DROP EXCEPTION REJECTED"));
}

// The catalogue as a run leaves it alone: every record's row and every archive's list.
QList<QStringList> CatalogueRows(CatalogFixture& catalog)
{
    return catalog.rows("SELECT ID, DRIVBASA, ARCHIV FROM BMP ORDER BY ID") +
           catalog.rows("SELECT IDBMP, IDACH FROM BMPARCH ORDER BY IDBMP, IDACH");
}

bool Chmod(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// `path` replaced by a link to it, moved aside.
bool LinkInPlace(const QString& path)
{
    return QDir().rename(path, path + ".real") && QFile::link(path + ".real", path);
}

// What a run's report or a dry run's plan says of each record and of a stop, in the words both
// share: "101 refused <reason>", "101 leftover <what keeps it>", "stop <reason>". A stop's detail
// after its colon is the run's alone: what the claim found when it tried.
QStringList Verdicts(const QStringList& lines)
{
    static const QRegularExpression record(
        "^record id=(\\S+) "
        "(?:.*\\s)?(not-restored|refused|leftover)(?:\\s[^\\s\"]+)*?\\sreason=\"([^\"]*)\"(?:.*\\skept=\"([^\"]*)\")?");
    static const QRegularExpression stop("^stop reason=\"([^\":]*)");
    QStringList verdicts;
    for (const QString& line : lines) {
        if (const QRegularExpressionMatch m = record.match(line); m.hasMatch())
            verdicts << m.captured(1) +
                            (m.captured(2) == "leftover" ? " leftover " + m.captured(4) : " refused " + m.captured(3));
        else if (const QRegularExpressionMatch m = stop.match(line); m.hasMatch())
            verdicts << "stop " + m.captured(1);
    }
    return verdicts;
}

std::function<void(const char*)> observed;
void Observe(const char* step)
{
    if (observed)
        observed(step);
}

} // namespace

class TestRestoreJob : public QObject {
    Q_OBJECT
private slots:
    void restore_data();
    void restore();
    void rejectedUpdateIsFinishedByRerun_data() { CatalogFixture::AddDriverRows(); }
    void rejectedUpdateIsFinishedByRerun();
    void catalogueReadFails_data();
    void catalogueReadFails();
    void dryRunCatalogueReadFails_data() { catalogueReadFails_data(); }
    void dryRunCatalogueReadFails();
    void dryRunForetellsTheRun_data();
    void dryRunForetellsTheRun();
    void commitFenced_data();
    void commitFenced();
    void owedListRefusedUnread_data();
    void owedListRefusedUnread();
    void splitLocation_data();
    void splitLocation();
};

void TestRestoreJob::restore_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<int>("records");
    QTest::addColumn<Scenario>("scenario");
    QTest::addColumn<Scenario>("undo");        // after the run, whatever happened; may be empty
    QTest::addColumn<bool>("intact");          // the scenario leaves every record whole somewhere
    QTest::addColumn<QStringList>("restored"); // ids that end on the base disk, catalogue updated
    QTest::addColumn<int>("barMax");           // -1: ProgressBar1 never touched
    QTest::addColumn<int>("barPosition");

    const auto nothing = [](Setup&) { return true; };
    const Scenario none;
    // Scenarios that are not intact break a record on purpose (removed or moved data): the
    // check is then that the run leaves those records alone.
    const QList<std::tuple<const char*, int, Scenario, Scenario, bool, QStringList, int, int>> cases = {
        {"all records", 3, nothing, none, true, {"101", "102", "103"}, 3, 3},
        {"no marker on the archive disk",
         2,
         [](Setup& s) { return QFile::remove(s.store.archiveRoot() + "/Archiv.ini"); },
         none,
         true,
         {},
         -1,
         0},
        {"marker names no archive",
         2,
         [](Setup& s) { return s.catalog.exec("UPDATE ARCHIV SET NUMARCHIV = 'X' WHERE ID = 2"); },
         none,
         true,
         {},
         -1,
         0},
        {"archive without records",
         2,
         [](Setup& s) { return s.catalog.exec("DELETE FROM BMPARCH"); },
         none,
         false,
         {},
         -1,
         0},
        {"base disk unreachable",
         2,
         [](Setup& s) { return QDir(s.drives.networkRoot() + "/BASESRV").removeRecursively(); },
         none,
         true,
         {},
         2,
         0},
        {"location without colon",
         2,
         [](Setup& s) {
             return s.drives.addShare("ARCHSRV", "ARCHSRV") != "" &&
                    Move(s.store.archiveFolder("101"), s.drives.networkRoot() + "/ARCHSRV/ARCHSRV/bin/101") &&
                    s.catalog.exec("UPDATE BMP SET DRIVBASA = 'ARCHSRV' WHERE ID = 101");
         },
         none,
         true,
         {"101", "102"},
         2,
         2},
        {"computer with blanks and lower case",
         2,
         [](Setup& s) { return s.catalog.exec("UPDATE BMP SET DRIVBASA = ' archsrv :D:\\ARCHIVE' WHERE ID = 101"); },
         none,
         true,
         {"101", "102"},
         2,
         2},
        {"first of two failing",
         2,
         [](Setup& s) { return QDir(s.store.archiveFolder("101")).removeRecursively(); },
         none,
         false,
         {"102"},
         2,
         2},
        {"record already on the base disk",
         2,
         [](Setup& s) {
             return Move(s.store.archiveFolder("101"), s.store.baseFolder("101")) &&
                    s.catalog.exec("UPDATE BMP SET DRIVBASA = 'BASESRV:D:\\DATA' WHERE ID = 101");
         },
         none,
         false,
         {"102"},
         2,
         2},
        {"location climbing out with ..",
         2,
         [](Setup& s) {
             return s.catalog.exec("UPDATE BMP SET DRIVBASA = 'ARCHSRV:D:\\ARCHIVE\\..\\..\\BASESRV' WHERE ID = 101");
         },
         none,
         false,
         {"102"},
         2,
         2},
        {"catalogue update rejected", 2, RejectUpdatesOf101, DropRejection, true, {"102"}, 2, 2},
        // A location of this computer that names a host path, not a drive: the record's own archive
        // folder there would be moved from anywhere on this computer.
        {"location of this computer naming a host path",
         2,
         [](Setup& s) {
             return s.catalog.exec("UPDATE BMP SET DRIVBASA = ? WHERE ID = 101",
                                   {QString::fromStdString(LocalComputerName()) + ":" + s.store.archiveRoot()});
         },
         none,
         false,
         {"102"},
         2,
         2},
        {"archive copy owed after the update",
         2,
         [](Setup& s) { return CommittedNotRemoved(s) && s.store.WriteOwed({"101"}); },
         none,
         true,
         {"101", "102"},
         1,
         1},
        {"archive copy left that no run owes", 2, CommittedNotRemoved, none, true, {"102"}, 1, 1},
        // Catalogues hold no key on BMPARCH: a record may be listed twice. It is restored once,
        // and its two copies never run into each other on the base disk.
        {"record listed twice",
         2,
         [](Setup& s) {
             PaceCopies("30"); // so that two copies of record 101 would overlap
             return s.catalog.exec("INSERT INTO BMPARCH (IDBMP, IDACH) VALUES (101, 2)");
         },
         [](Setup&) { return PaceCopies(nullptr); },
         true,
         {"101", "102"},
         2,
         2},
        {"archive copy owed in the list an older run kept at the disk's root",
         2,
         [](Setup& s) { return CommittedNotRemoved(s) && s.store.WriteOwed({"101"}, true); },
         none,
         true,
         {"101", "102"},
         1,
         1},
        {"archive copy owed, base copy differs",
         2,
         [](Setup& s) {
             return CommittedNotRemoved(s) && s.store.WriteOwed({"101"}) &&
                    QFile::resize(s.store.baseFolder("101") + "/page002.bin", 10);
         },
         none,
         false,
         {"102"},
         1,
         1},
        // One record a batch: each is flushed, proven, committed and removed while the next is
        // copied.
        {"batches of one",
         4,
         [](Setup& s) { return BatchesOf("1") && QDir(s.store.archiveFolder("102")).removeRecursively(); },
         [](Setup&) { return BatchesOf(nullptr); },
         false,
         {"101", "103", "104"},
         4,
         4},
        {"batches of one, catalogue update rejected",
         3,
         [](Setup& s) { return BatchesOf("1") && RejectUpdatesOf101(s); },
         [](Setup& s) { return BatchesOf(nullptr) && DropRejection(s); },
         true,
         {"102", "103"},
         3,
         3},
        {"batches of one, record listed twice",
         3,
         [](Setup& s) {
             return BatchesOf("1") && s.catalog.exec("INSERT INTO BMPARCH (IDBMP, IDACH) VALUES (102, 2)");
         },
         [](Setup&) { return BatchesOf(nullptr); },
         true,
         {"101", "102", "103"},
         3,
         3},
    };
    for (const QString& driver : CatalogFixture::Drivers() + CatalogFixture::FixedLengthDrivers()) {
        for (const auto& [name, records, scenario, undo, intact, restored, barMax, barPosition] : cases)
            QTest::addRow("%s: %s", qPrintable(driver), name)
                << driver << records << scenario << undo << intact << restored << barMax << barPosition;
    }
    // Texts that no integer column would hold.
    QTest::addRow("sqlite: record ids that are not ids") << QString("sqlite") << 2 << Scenario([](Setup& s) {
        return s.catalog.exec("INSERT INTO BMPARCH (IDBMP, IDACH) VALUES ('101abc', 2)") &&
               s.catalog.exec("INSERT INTO BMPARCH (IDBMP, IDACH) VALUES ('99999999999', 2)");
    }) << none << true << QStringList{"101", "102"} << 4 << 4;
    QTest::addRow("sqlite: location of a megabyte") << QString("sqlite") << 2 << Scenario([](Setup& s) {
        return s.catalog.exec("UPDATE BMP SET DRIVBASA = ? WHERE ID = 101",
                              {"ARCHSRV:D:\\" + QString(1 << 20, QChar(u'A'))});
    }) << none << false << QStringList{"102"} << 2 << 2;
    QTest::addRow("sqlite: location with a NUL byte") << QString("sqlite") << 2 << Scenario([](Setup& s) {
        return s.catalog.exec("UPDATE BMP SET DRIVBASA = ? WHERE ID = 101",
                              {QString("ARCHSRV:D:\\ARCHIVE") + QChar(0) + "\\..\\..\\BASESRV"});
    }) << none << false << QStringList{"102"} << 2 << 2;
}

void TestRestoreJob::restore()
{
    QFETCH(QString, driver);
    QFETCH(int, records);
    QFETCH(Scenario, scenario);
    QFETCH(Scenario, undo);
    QFETCH(bool, intact);
    QFETCH(QStringList, restored);
    QFETCH(int, barMax);
    QFETCH(int, barPosition);

    Setup setup;
    QVERIFY2(setup.Build(driver, {.records = records}), qPrintable(setup.lastError()));
    Installation& store = setup.store;
    CatalogFixture& catalog = setup.catalog;
    const auto undoScenario = qScopeGuard([&] {
        if (undo)
            undo(setup);
    });
    QVERIFY(scenario(setup));
    const auto before = catalog.rows("SELECT ID, DRIVBASA, ARCHIV FROM BMP ORDER BY ID");
    QMap<QString, QString> listedBefore;
    for (const QString& id : store.ids())
        listedBefore[id] = catalog.field("SELECT COUNT(*) FROM BMPARCH WHERE IDBMP = " + id);
    // Where each record's files lie before the run: a record left alone must still have them there.
    QStringList heldBefore;
    for (const QString& id : store.ids()) {
        for (const QString& folder : {store.archiveFolder(id), store.baseFolder(id)})
            if (QFileInfo::exists(folder + "/page001.bin"))
                heldBefore << folder;
    }
    {
        TTestWindow window;
        QVERIFY(window.Logon());
        RunRestoreJob(window);
        QCOMPARE(window.recordBar.max, barMax < 0 ? 100 : barMax);
        QCOMPARE(window.recordBar.position, barPosition);
        if (barMax < 0)
            QVERIFY(window.recordBar.positions.isEmpty());
    }

    if (intact)
        QCOMPARE(store.CheckInvariant(Variant::RestoreOnly), QString());
    for (const QString& folder : heldBefore) {
        const QString id = QFileInfo(folder).fileName();
        if (!restored.contains(id))
            QVERIFY2(QFileInfo::exists(folder + "/page001.bin"), qPrintable(folder));
    }
    for (const QStringList& row : before) {
        const QString id = row[0];
        if (!store.ids().contains(id))
            continue;
        const bool isRestored = restored.contains(id);
        QCOMPARE(catalog.field("SELECT COUNT(*) FROM BMPARCH WHERE IDBMP = " + id),
                 isRestored ? "0" : listedBefore[id]);
        QCOMPARE(catalog.field("SELECT DRIVBASA FROM BMP WHERE ID = " + id),
                 isRestored ? catalog.readBack(Installation::kBaseLocation) : row[1]);
        if (isRestored)
            QVERIFY2(!QFileInfo::exists(store.archiveFolder(id)), qPrintable(id));
    }
}

void TestRestoreJob::rejectedUpdateIsFinishedByRerun()
{
    QFETCH(QString, driver);
    Setup setup;
    QVERIFY2(setup.Build(driver, {.records = 2}), qPrintable(setup.lastError()));
    Installation& store = setup.store;
    QVERIFY(RejectUpdatesOf101(setup));
    bool rejecting = true;
    const auto dropRejection = qScopeGuard([&] {
        if (rejecting)
            DropRejection(setup);
    });

    for (int run = 0; run < 2; ++run) {
        {
            TTestWindow window;
            QVERIFY(window.Logon());
            RunRestoreJob(window);
        }
        QCOMPARE(store.CheckInvariant(Variant::RestoreOnly), QString());
        // The rejected record keeps its archive folder whole; its copy waits on the base disk.
        if (run == 0) {
            QVERIFY(QFileInfo::exists(store.archiveFolder("101") + "/page001.bin"));
            QVERIFY(DropRejection(setup));
            rejecting = false;
        }
    }
    QCOMPARE(store.CheckEndState(Variant::RestoreOnly), QString());
}

// A catalogue read that fails is no answer: not "no records", not "no archive", not "no base
// disk". A run whose record list breaks part-way does nothing with the part it read.
void TestRestoreJob::catalogueReadFails_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("statement"); // the start of the statement that fails
    QTest::addColumn<int>("rows");          // rows read before the fetch breaks; -1: it fails at once
    QTest::addColumn<bool>("stops");        // the run stops before anything is done
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reason"); // in the report

    const QString stop = "stop reason=\"a catalogue read failed";
    const QString location = "not-restored reason=\"its location could not be read from the catalogue";
    const QList<std::tuple<const char*, const char*, int, bool, QString>> cases = {
        {"record list breaks after 4 of 5 rows", statements::S3, 4, true, stop},
        {"record list unread", statements::S3, -1, true, stop},
        {"archive disk unread", statements::S1, -1, true, stop},
        {"archive number unread", statements::S2, -1, true, stop},
        {"base computer unread", statements::S4, -1, true, stop},
        {"base disk unread", statements::S5, -1, true, stop},
        {"record locations unread", statements::S6, -1, false, location},
    };
    for (const QString& driver : CatalogFixture::Drivers()) {
        for (const auto& [name, statement, rows, stops, reason] : cases)
            QTest::addRow("%s: %s", qPrintable(driver), name)
                << driver << QString(statement) << rows << stops << int(stops ? kExitNothingDone : kExitIncomplete)
                << reason;
    }
}

void TestRestoreJob::catalogueReadFails()
{
    QFETCH(QString, driver);
    QFETCH(QString, statement);
    QFETCH(int, rows);
    QFETCH(bool, stops);
    QFETCH(int, status);
    QFETCH(QString, reason);

    Setup setup;
    QVERIFY2(setup.Build(driver, {.records = 5}), qPrintable(setup.lastError()));
    Installation& store = setup.store;
    const auto before = CatalogueRows(setup.catalog);
    JobOutcome outcome;
    QStringList report;
    {
        TTestWindow window;
        QVERIFY(window.Logon());
        window.BreakStatement(statement.toStdString(), rows);
        outcome = RunRestoreJob(window, [&](const std::string& line) { report << QString::fromStdString(line); });
    }
    QCOMPARE(outcome.restored, 0);
    QCOMPARE(CatalogueRows(setup.catalog), before);
    QCOMPARE(store.CheckInvariant(Variant::RestoreOnly), QString());
    for (const QString& id : store.ids())
        QVERIFY2(QFileInfo::exists(store.archiveFolder(id) + "/page001.bin"), qPrintable(id));
    QCOMPARE(outcome.stop != JobStop::None, stops);
    QCOMPARE(ExitStatusOf(outcome), status);
    QVERIFY2(report.join('\n').contains(reason), qPrintable(report.join('\n')));
}

// The dry run reads what the run reads, and foretells the same.
void TestRestoreJob::dryRunCatalogueReadFails()
{
    QFETCH(QString, driver);
    QFETCH(QString, statement);
    QFETCH(int, rows);
    QFETCH(bool, stops);
    QFETCH(int, status);
    QFETCH(QString, reason);

    Setup setup;
    QVERIFY2(setup.Build(driver, {.records = 5}), qPrintable(setup.lastError()));
    QStringList report;
    const auto note = [&](const std::string& line) { report << QString::fromStdString(line); };
    DryRunOutcome outcome;
    {
        TTestWindow window;
        QVERIFY(window.Logon());
        window.BreakStatement(statement.toStdString(), rows);
        outcome = RunDryRun(window, note, note);
    }
    QCOMPARE(outcome.copy + outcome.inPlace, 0);
    QCOMPARE(outcome.stop != JobStop::None, stops);
    QCOMPARE(ExitStatusOf(outcome), status);
    QVERIFY2(report.join('\n').contains(QString(reason).replace("not-restored", "refused files=0 bytes=0")),
             qPrintable(report.join('\n')));
}

// Each row sets up what a run meets; the dry run foretells it and the run then meets it, with
// the same status and the same word on every record and stop. As root the rights are an
// operator's (root passes every check but a file's read-only bit).
void TestRestoreJob::dryRunForetellsTheRun_data()
{
    QTest::addColumn<Scenario>("before");
    QTest::addColumn<int>("status"); // the run's

    const auto archive = [](Setup& s, const char* part) { return s.store.archiveRoot() + part; };
    const auto base = [](Setup& s, const char* part) { return s.store.baseRoot() + part; };
    QTest::newRow("nothing in the way") << Scenario([](Setup&) { return true; }) << 0;
    QTest::newRow("base bin not writable") << Scenario([=](Setup& s) { return Chmod(base(s, "/bin"), 0555); }) << 1;
    QTest::newRow("archive bin not writable")
        << Scenario([=](Setup& s) { return Chmod(archive(s, "/bin"), 0555); }) << 4;
    QTest::newRow("a read-only archive file")
        << Scenario([](Setup& s) { return Chmod(s.store.archiveFolder("102") + "/page002.bin", 0444); }) << 1;
    QTest::newRow("an archive record folder not writable")
        << Scenario([](Setup& s) { return Chmod(s.store.archiveFolder("102"), 0555); }) << 1;
    QTest::newRow("a base record folder not writable") << Scenario([](Setup& s) {
        return QDir().mkpath(s.store.baseFolder("102")) && Chmod(s.store.baseFolder("102"), 0555);
    }) << 1;
    QTest::newRow("an unreadable archive file")
        << Scenario([](Setup& s) { return Chmod(s.store.archiveFolder("103") + "/page001.bin", 0); }) << 1;
    QTest::newRow("an unreadable archive file found in place") << Scenario([](Setup& s) {
        return s.store.CopyArchiveFilesTo("103", s.store.baseFolder("103")) &&
               Chmod(s.store.archiveFolder("103") + "/page001.bin", 0);
    }) << 1;
    QTest::newRow("a temporary file an earlier run left in an archive record folder")
        << Scenario([](Setup& s) { return WriteFile(s.store.archiveFolder("102") + "/.backhaul-1234-1.part", "half"); })
        << 0;
    QTest::newRow("... beside a read-only file, which keeps it") << Scenario([](Setup& s) {
        return WriteFile(s.store.archiveFolder("102") + "/.backhaul-1234-1.part", "half") &&
               Chmod(s.store.archiveFolder("102") + "/page001.bin", 0444);
    }) << 1;
    // The run before restored 101 but left its folder for a hidden file: it stays owed.
    QTest::newRow("the night after a hidden leftover") << Scenario([](Setup& s) {
        return CommittedNotRemoved(s) && s.store.WriteOwed({"101"}) &&
               WriteFile(s.store.archiveFolder("101") + "/.notes", "kept") &&
               QProcess::execute("chmod", {"-R", "a+rwX", s.store.baseFolder("101")}) == 0;
    }) << 1;
    QTest::newRow("base share gone, an earlier run's drive link left") << Scenario([](Setup& s) {
        return s.drives.connect('F', "BASESRV", "D") &&
               QDir().rename(s.drives.networkRoot() + "/BASESRV", s.drives.networkRoot() + "/BASESRV.gone");
    }) << 4;
    QTest::newRow("archive share gone, an earlier run's drive link left") << Scenario([](Setup& s) {
        return s.drives.connect('E', "ARCHSRV", "D") &&
               QDir().rename(s.drives.networkRoot() + "/ARCHSRV", s.drives.networkRoot() + "/ARCHSRV.gone");
    }) << 4;
    // Links are walked as the run walks them: refused, never followed.
    QTest::newRow("a link in place of the archive disk folder")
        << Scenario([=](Setup& s) { return LinkInPlace(archive(s, "")); }) << 4;
    QTest::newRow("a link in place of the base disk folder")
        << Scenario([=](Setup& s) { return LinkInPlace(base(s, "")); }) << 1;
    QTest::newRow("a link in place of the archive bin")
        << Scenario([=](Setup& s) { return LinkInPlace(archive(s, "/bin")); }) << 4;
    QTest::newRow("a link in place of the base bin")
        << Scenario([=](Setup& s) { return LinkInPlace(base(s, "/bin")); }) << 1;
    QTest::newRow("a link in place of an archive record folder")
        << Scenario([](Setup& s) { return LinkInPlace(s.store.archiveFolder("102")); }) << 1;
    QTest::newRow("a link in place of a base record folder") << Scenario([](Setup& s) {
        return QDir().mkpath(s.store.baseRoot() + "/elsewhere") &&
               QFile::link(s.store.baseRoot() + "/elsewhere", s.store.baseFolder("102"));
    }) << 1;
}

void TestRestoreJob::dryRunForetellsTheRun()
{
    QFETCH(Scenario, before);
    QFETCH(int, status);

    Setup setup;
    QVERIFY2(setup.Build("sqlite", {.records = 3}), qPrintable(setup.lastError()));
    const bool root = ::geteuid() == 0;
    if (root) {
        for (const QString& tree : {setup.drives.root(), setup.catalog.tempPath()})
            QCOMPARE(QProcess::execute("chmod", {"-R", "a+rwX", tree}), 0);
    }
    QVERIFY2(before(setup), qPrintable(setup.store.lastError()));
    const auto putBack = [&] {
        for (const char* share : {"/ARCHSRV", "/BASESRV"})
            QDir().rename(setup.drives.networkRoot() + share + ".gone", setup.drives.networkRoot() + share);
        QProcess::execute("chmod", {"-R", "u+rwX", setup.drives.root()});
    };
    const auto putBackOnFailure = qScopeGuard(putBack);

    QStringList plan, report;
    DryRunOutcome dry;
    JobOutcome run;
    {
        TTestWindow window;
        QVERIFY(window.Logon());
        constexpr uid_t kNobody = 65534;
        if (root)
            ::setfsuid(kNobody); // this thread's, and that of the threads it starts
        dry = RunDryRun(
            window, [&](const std::string& line) { plan << QString::fromStdString(line); },
            [&](const std::string& line) { plan << QString::fromStdString(line); });
        run = RunRestoreJob(window, [&](const std::string& line) { report << QString::fromStdString(line); });
        if (root)
            ::setfsuid(0);
    }
    QCOMPARE(ExitStatusOf(run), status);
    QCOMPARE(ExitStatusOf(dry), ExitStatusOf(run));
    QVERIFY2(Verdicts(plan) == Verdicts(report), qPrintable(plan.join('\n') + "\n--- the run:\n" + report.join('\n')));
    // A path is shown in one form: the catalogue's, or the host's.
    for (const QString& line : plan) {
        const QString reached = line.section(" reached=", 1).section(u' ', 0, 0);
        QVERIFY2(!(reached.contains(u'/') && reached.contains(u'\\')), qPrintable(line));
    }
    putBack();
    QCOMPARE(setup.store.CheckInvariant(Variant::RestoreOnly), QString());
}

// A run that waited between its proof and its commit finds the catalogue changed by others: the
// record was restored by another run and archived again. Only the catalogue's own answer in the
// commit's transaction can tell; the record's update is left out and the others go on.
void TestRestoreJob::commitFenced_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<int>("archive");      // where record 101 is listed again
    QTest::addColumn<QString>("location"); // and its location then
    QTest::addColumn<bool>("sameDisk");    // its files back in this archive disk's folder

    const QString other = "ARCHSRV2:E:\\ARCHIVE";
    for (const QString& driver : CatalogFixture::Drivers() + CatalogFixture::FixedLengthDrivers()) {
        QTest::addRow("%s: archived again in another archive, on another disk", qPrintable(driver))
            << driver << 1 << other << false;
        QTest::addRow("%s: archived again in this archive, on another disk", qPrintable(driver))
            << driver << Installation::kCurrentArchive << other << false;
        QTest::addRow("%s: archived again in another archive, on this disk", qPrintable(driver))
            << driver << 1 << Installation::kArchiveLocation << true;
    }
}

void TestRestoreJob::commitFenced()
{
    QFETCH(QString, driver);
    QFETCH(int, archive);
    QFETCH(QString, location);
    QFETCH(bool, sameDisk);

    Setup setup;
    QVERIFY2(setup.Build(driver, {.records = 3}), qPrintable(setup.lastError()));
    Installation& store = setup.store;
    const QString disk = sameDisk ? store.archiveRoot() : setup.drives.addShare("ARCHSRV2", "E") + "/ARCHIVE";
    bool hooked = false, hookDone = false;
    observed = [&](const char* step) {
        if (hooked || QLatin1String(step) != "committing")
            return;
        hooked = true;
        hookDone = store.ArchiveAgain("101", archive, location, disk);
    };
    platform::SetCheckpointObserver(Observe);
    const auto stopObserving = qScopeGuard([] {
        platform::SetCheckpointObserver(nullptr);
        observed = nullptr;
    });
    QStringList report;
    JobOutcome outcome;
    {
        TTestWindow window;
        QVERIFY(window.Logon());
        outcome = RunRestoreJob(window, [&](const std::string& line) { report << QString::fromStdString(line); });
    }
    QVERIFY(hooked);
    QVERIFY2(hookDone, qPrintable(store.lastError()));
    QCOMPARE(store.CheckInvariant(Variant::RestoreOnly), QString());
    QVERIFY2(report.join('\n').contains("record id=101 not-restored reason=\"the catalogue no longer shows it where "
                                        "this run found it (another run restored or moved it)"),
             qPrintable(report.join('\n')));
    QCOMPARE(outcome.restored, 2);
    QCOMPARE(ExitStatusOf(outcome), int(kExitIncomplete));
    for (const QString& id : {"102", "103"}) {
        QCOMPARE(setup.catalog.field("SELECT DRIVBASA FROM BMP WHERE ID = " + id),
                 setup.catalog.readBack(Installation::kBaseLocation));
        QVERIFY2(!QFileInfo::exists(store.archiveFolder(id)), qPrintable(id));
    }

    // The next run leaves the record where it now is.
    observed = nullptr;
    {
        TTestWindow window;
        QVERIFY(window.Logon());
        RunRestoreJob(window);
    }
    QCOMPARE(store.CheckInvariant(Variant::RestoreOnly), QString());
}

// A list of removals owed that no run of this program wrote (too long, cut short, not ids) is
// refused before anything is done, and a long one is never read whole: a sparse gibibyte
// costs no memory.
void TestRestoreJob::owedListRefusedUnread_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("size"); // made this long, sparse (0: as written)

    QTest::newRow("a sparse gibibyte") << QByteArray("101\n") << (qint64(1) << 30);
    QTest::newRow("one id past the bound") << QByteArray("101\n").repeated(1 << 20) + "7\n" << qint64(0);
    QTest::newRow("cut short") << QByteArray("101\n10") << qint64(0);
    QTest::newRow("not an id") << QByteArray("101\n0x65\n") << qint64(0);
}

void TestRestoreJob::owedListRefusedUnread()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, size);

    Setup setup;
    QVERIFY2(setup.Build("sqlite", {.records = 2}), qPrintable(setup.lastError()));
    Installation& store = setup.store;
    QFile owed(store.archiveRoot() + "/bin/.backhaul.owed");
    QVERIFY(owed.open(QIODevice::WriteOnly) && owed.write(text) == text.size());
    if (size > 0)
        QVERIFY(owed.resize(size));
    owed.close();
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    JobOutcome outcome;
    {
        TTestWindow window;
        QVERIFY(window.Logon());
        outcome = RunRestoreJob(window);
    }
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    QCOMPARE(outcome.stop, JobStop::ArchiveUnusable);
    QCOMPARE(ExitStatusOf(outcome), int(kExitNothingDone));
    QVERIFY2(after.ru_maxrss - before.ru_maxrss < 64 * 1024, qPrintable(QString::number(after.ru_maxrss))); // KiB
    QCOMPARE(store.CheckInvariant(Variant::RestoreOnly), QString());
    QVERIFY(QFileInfo::exists(store.archiveFolder("101") + "/page001.bin"));
}

void TestRestoreJob::splitLocation_data()
{
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("computer");
    QTest::addColumn<QString>("path");
    QTest::newRow("plain") << "SERVER:D:\\DATA"
                           << "SERVER"
                           << "D:\\DATA";
    QTest::newRow("blanks and case") << " server :D:\\A"
                                     << "SERVER"
                                     << "D:\\A";
    QTest::newRow("path not trimmed") << "S: D:\\A "
                                      << "S"
                                      << " D:\\A ";
    QTest::newRow("no colon") << " arch "
                              << "ARCH"
                              << " arch ";
    QTest::newRow("empty") << ""
                           << ""
                           << "";
    QTest::newRow("control characters trimmed") << "\x01srv\t:X"
                                                << "SRV"
                                                << "X";
}

void TestRestoreJob::splitLocation()
{
    QFETCH(QString, location);
    QFETCH(QString, computer);
    QFETCH(QString, path);
    const DiskLocation split = SplitLocation(location.toStdString());
    QCOMPARE(QString::fromStdString(split.computer), computer);
    QCOMPARE(QString::fromStdString(split.path), path);
}

QTEST_GUILESS_MAIN(TestRestoreJob)
#include "tst_restorejob.moc"
