// Both programs' command line as a user meets it, through the real programs: help, the version
// and a wrong option answered before anything is read or a display is needed; the dry run,
// which must read what a run reads and change nothing (checked byte for byte, then against the
// real run that follows it); and runs without a display, on a pipe and on a terminal.
#include "Version.h"
#include "platform/Platform.h"
#include "support/FolderSnapshot.h"
#include "support/Installation.h"
#include "support/SilentServer.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Changes to the environment a program gets: "NAME=value" sets a variable, "-NAME" removes it.
// No display at all: neither X11 nor Wayland, and no Qt platform chosen.
const QStringList kNoDisplay = {"-DISPLAY", "-WAYLAND_DISPLAY", "-QT_QPA_PLATFORM"};
// A Qt platform that does not exist: a program that made a QApplication would abort at once.
const QStringList kNoQtPlatform = {"-DISPLAY", "-WAYLAND_DISPLAY", "QT_QPA_PLATFORM=nosuch"};

// A line of the run report: its time stamp and word.
const QRegularExpression
    kReportLine(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d [a-z-]+( |$)"));

QProcessEnvironment Environment(const Installation& store, const QStringList& changes)
{
    QProcessEnvironment env = store.ProgramEnvironment();
    for (const QString& change : changes) {
        if (change.startsWith(u'-'))
            env.remove(change.mid(1));
        else
            env.insert(change.section(u'=', 0, 0), change.section(u'=', 1));
    }
    return env;
}

struct Finished {
    int status = -1; // -1: crashed or hung
    QString out;
    QString err;
    qint64 ms = 0;
};

Finished Run(const Installation& store, const QString& program, const QStringList& arguments, const QStringList& env,
             int timeoutMs = 60000)
{
    QProcess process;
    process.setProcessEnvironment(Environment(store, env));
    QElapsedTimer clock;
    clock.start();
    process.start(store.programFolder() + "/" + program, arguments);
    Finished finished;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
    } else if (process.exitStatus() == QProcess::NormalExit) {
        finished.status = process.exitCode();
    }
    finished.ms = clock.elapsed();
    finished.out = QString::fromUtf8(process.readAllStandardOutput());
    finished.err = QString::fromUtf8(process.readAllStandardError());
    return finished;
}

// Everything a run may change: the disks and the drive table, byte for byte, and every row of
// the catalogue.
struct StoreState {
    QMap<QString, QString> entries; // "network/..." and "drives/..." -> FolderSnapshot's state
    QStringList rows;               // "<table>: field|field|..."
};

StoreState State(StoreFixture& setup)
{
    StoreState state;
    for (const QString& folder : {QStringLiteral("network"), QStringLiteral("drives")}) {
        const QMap<QString, QString> below = FolderSnapshot(setup.drives.root() + "/" + folder);
        for (auto entry = below.begin(); entry != below.end(); ++entry)
            state.entries.insert(folder + "/" + entry.key(), entry.value());
    }
    const QList<std::pair<QString, QString>> tables = {
        {"COMP", "SELECT NAME, DISK, REMDISK, STATDISK, STATCOM FROM COMP ORDER BY STATDISK"},
        {"ARCHIV", "SELECT ID, NUMARCHIV FROM ARCHIV ORDER BY ID"},
        {"BMPARCH", "SELECT IDBMP, IDACH FROM BMPARCH ORDER BY IDBMP, IDACH"},
        {"BMP", "SELECT ID, DRIVBASA, ARCHIV FROM BMP ORDER BY ID"},
        {"PARSYSTEM", "SELECT ARCHIVSIZE FROM PARSYSTEM"}};
    for (const auto& [table, select] : tables)
        for (const QStringList& row : setup.catalog.rows(select))
            state.rows << table + ": " + row.join(u'|');
    return state;
}

// What differs between two states, a few entries of it; empty when nothing does.
QString Changes(const StoreState& before, const StoreState& after)
{
    QStringList changes;
    QSet<QString> paths(before.entries.keyBegin(), before.entries.keyEnd());
    paths.unite(QSet<QString>(after.entries.keyBegin(), after.entries.keyEnd()));
    for (const QString& path : paths)
        if (before.entries.value(path, "(none)") != after.entries.value(path, "(none)"))
            changes << path + ": " + before.entries.value(path, "(none)") + " -> " +
                           after.entries.value(path, "(none)");
    if (before.rows != after.rows)
        changes << "catalogue: " + before.rows.join("; ") + " -> " + after.rows.join("; ");
    changes.sort();
    return changes.mid(0, 5).join("\n");
}

QStringList ReportFiles(const StoreFixture& setup)
{
    return QDir(setup.drives.root() + "/state/backhaul").entryList({"*.log"}, QDir::Files);
}

// What a terminal `width` columns wide shows of `bytes`: a carriage return goes back to the
// start of the line the cursor is on, the characters after it overwrite those there, ESC [ K
// clears the rest of the line, and a character past the last column wraps to a new line (the
// cursor stays on it). Lines without their trailing blanks.
QStringList Screen(const QByteArray& bytes, int width = 1 << 20)
{
    QStringList lines{QString()};
    qsizetype column = 0;
    const QString text = QString::fromUtf8(bytes);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'\r') {
            column = 0;
        } else if (c == u'\n') {
            lines.append(QString());
            column = 0;
        } else if (c == u'\x1b' && text.mid(i, 3) == "\x1b[K") {
            lines.last().truncate(column);
            i += 2;
        } else {
            if (column == width) {
                lines.append(QString());
                column = 0;
            }
            QString& line = lines.last();
            if (column < line.size())
                line[column] = c;
            else
                line.append(c);
            ++column;
        }
    }
    for (QString& line : lines)
        while (line.endsWith(u' '))
            line.chop(1);
    lines.removeAll(QString());
    return lines;
}

// The installation of the dry-run tests: five records, one of each kind a run meets.
//   101 a plain record                  102 its archive folder missing
//   103 its archive folder holds a subfolder
//   104 its files already on the base disk, with the same bytes and times
//   105 a hidden file beside its files, which no run copies or removes
bool MakeRecordKinds(StoreFixture& setup)
{
    Installation& store = setup.store;
    return setup.Build("sqlite", {.records = 5, .files = 3, .fileSize = 4096}) &&
           QDir(store.archiveFolder("102")).removeRecursively() && QDir().mkpath(store.archiveFolder("103") + "/sub") &&
           store.CopyArchiveFilesTo("104", store.baseFolder("104")) &&
           WriteFile(store.archiveFolder("105") + "/.notes", "kept");
}

// What the usage must tell, in pieces: "%p" stands for the program, "%s" for its patch.ini and
// "%r" for the report folder.
QStringList UsageTexts()
{
    return {"Usage: %p [-n | --dry-run]\n",
            "\n  -n, --dry-run  ",
            "\n  -h, --help     ",
            "\n      --version  ",
            "The catalogue alias is read from %s (DATABASE=<alias>)",
            "Exit status:\n  0  ",
            "\n  2  a start-up failure (no patch.ini, no alias, no catalogue connection) or a wrong option\n",
            "\n  3  cancelled\n",
            "\n  4  nothing could be done",
            "Run report: standard error and %r/%p-YYYYmmdd-HHMMSS.log\n",
            "(a dry run's: %p-dry-run-YYYYmmdd-HHMMSS.log); the newest 20 of each are kept",
            "Files and environment:\n  alias file      $BACKHAUL_ALIASES, else backhaul/aliases.ini",
            "$BACKHAUL_CATALOG_PASSWORD",
            "$BACKHAUL_DRIVES",
            "$BACKHAUL_NETWORK",
            "$XDG_STATE_HOME/backhaul",
            "BACKHAUL_DURABLE_MOUNTS",
            "DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM"};
}

} // namespace

class TestCommandLine : public QObject {
    Q_OBJECT
private slots:
    void answersBeforeReading_data();
    void answersBeforeReading();
    void dryRun_data();
    void dryRun();
    void dryRunStops_data();
    void dryRunStops();
    void withoutDisplay_data();
    void withoutDisplay();
    void progressOnATerminal_data();
    void progressOnATerminal();
    void stopSignalWithoutDisplay_data();
    void stopSignalWithoutDisplay();
    void silentCatalogueServer_data();
    void silentCatalogueServer();
    void startupCauses_data();
    void startupCauses();
};

// Help, the version and wrong options, for both programs (texts as UsageTexts writes them).
void TestCommandLine::answersBeforeReading_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("out"); // what standard output holds; none: it stays empty
    QTest::addColumn<QString>("err");     // standard error's first line; empty: it stays empty
    QTest::addColumn<bool>("restores");   // a real run: the store ends restored

    const QStringList usage = UsageTexts();
    for (const QString program : {"fetchback", "swapback"}) {
        const QString version =
            program == "swapback" ? "swapback 2.0.0.0\n" : QString("fetchback (Backhaul " BACKHAUL_VERSION ")\n");
        auto row = [&](const char* name) { return &QTest::addRow("%s %s", qPrintable(program), name); };
        *row("--help") << program << QStringList{"--help"} << kNoQtPlatform << 0 << usage << QString() << false;
        *row("-h") << program << QStringList{"-h"} << kNoQtPlatform << 0 << usage << QString() << false;
        *row("help before a wrong option")
            << program << QStringList{"--help", "--dryrun"} << kNoQtPlatform << 0 << usage << QString() << false;
        *row("--version") << program << QStringList{"--version"} << kNoQtPlatform << 0 << QStringList{version}
                          << QString() << false;
        *row("unknown option") << program << QStringList{"--dryrun"} << kNoQtPlatform << 2 << QStringList()
                               << "%p: unknown option '--dryrun'" << false;
        *row("unknown short option") << program << QStringList{"-x"} << kNoQtPlatform << 2 << QStringList()
                                     << "%p: unknown option '-x'" << false;
        *row("wrong option before help") << program << QStringList{"--dryrun", "--help"} << kNoQtPlatform << 2
                                         << QStringList() << "%p: unknown option '--dryrun'" << false;
        *row("wrong option after a dry run") << program << QStringList{"-n", "--bogus"} << kNoQtPlatform << 2
                                             << QStringList() << "%p: unknown option '--bogus'" << false;
        // On Linux a word without a dash is a mistake (a cron line's typo), never a restore.
        *row("a word") << program << QStringList{"tonight"} << kNoQtPlatform << 2 << QStringList()
                       << "%p: unexpected argument 'tonight': the program takes options only (see --help)" << false;
        *row("a word after a dry run") << program << QStringList{"-n", "help"} << kNoQtPlatform << 2 << QStringList()
                                       << "%p: unexpected argument 'help': the program takes options only (see --help)"
                                       << false;
        *row("/?") << program << QStringList{"/?"} << kNoQtPlatform << 0 << usage << QString() << false;
    }
}

void TestCommandLine::answersBeforeReading()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, env);
    QFETCH(int, status);
    QFETCH(QStringList, out);
    QFETCH(QString, err);
    QFETCH(bool, restores);

    StoreFixture setup;
    QVERIFY2(setup.Build("sqlite", {.records = 3}), qPrintable(setup.lastError()));
    auto expand = [&](QString text) {
        return text.replace("%p", program)
            .replace("%s", setup.store.programFolder() + "/patch.ini")
            .replace("%r", setup.drives.root() + "/state/backhaul");
    };
    const StoreState before = State(setup);

    const Finished run = Run(setup.store, program, arguments, env);
    QCOMPARE(run.status, status);
    if (out.isEmpty())
        QCOMPARE(run.out, QString());
    for (const QString& text : out)
        QVERIFY2(run.out.contains(expand(text)), qPrintable(expand(text) + " not in:\n" + run.out));
    if (out.size() == 1) // the version: that line alone
        QCOMPARE(run.out, expand(out.first()));

    if (restores) {
        const Variant variant = program == "swapback" ? Variant::RestoreAndDetach : Variant::RestoreOnly;
        QCOMPARE(setup.store.CheckEndState(variant), QString());
        QCOMPARE(ReportFiles(setup).size(), 1);
        return;
    }
    if (err.isEmpty()) {
        QCOMPARE(run.err, QString());
    } else {
        // The one line, then the usage, all on standard error.
        QCOMPARE(run.err.section(u'\n', 0, 0), expand(err));
        for (const QString& text : UsageTexts())
            QVERIFY2(run.err.contains(expand(text)), qPrintable(expand(text) + " not in:\n" + run.err));
    }
    // Nothing read, nothing written: no report, and the store as it was.
    QCOMPARE(ReportFiles(setup), QStringList());
    QCOMPARE(Changes(before, State(setup)), QString());
}

void TestCommandLine::dryRun_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    for (const QString program : {"fetchback", "swapback"}) {
        QTest::addRow("%s -n", qPrintable(program)) << program << QStringList{"-n"};
        QTest::addRow("%s --dry-run", qPrintable(program)) << program << QStringList{"--dry-run"};
    }
}

// One line a record, what the run would do with it, then the run that follows does just that.
void TestCommandLine::dryRun()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    StoreFixture setup;
    QVERIFY2(MakeRecordKinds(setup), qPrintable(setup.lastError()));
    const StoreState before = State(setup);

    // No display and no usable Qt platform: a dry run needs neither.
    const Finished dry = Run(setup.store, program, arguments, kNoQtPlatform);
    QCOMPARE(dry.status, 1); // some records would be refused
    const QStringList plan = {
        "record id=101 copy files=3 bytes=12288",
        "record id=102 refused files=0 bytes=0 reason=\"archive folder missing\"",
        "record id=103 refused files=3 bytes=12288 reason=\"archive folder holds a subfolder\"",
        "record id=104 found-in-place files=3 bytes=12288 would-compare=3",
        "record id=105 copy files=3 bytes=12288 hidden=1 leftover reason=\"its archive folder keeps hidden entries, "
        "which are neither copied nor removed\"",
        "summary dry-run records=5 copy=2 found-in-place=1 refused=2 leftovers=1 files=9 bytes=36864 owed=0"};
    QCOMPARE(dry.out.split(u'\n', Qt::SkipEmptyParts), plan);
    // Standard error has the report's other lines; the plan is shown once, on standard output.
    for (const QString& line : dry.err.split(u'\n', Qt::SkipEmptyParts))
        QVERIFY2(kReportLine.match(line).hasMatch() && !line.contains(" record id="), qPrintable(line));
    for (const QString& text : QStringList{" start program=" + program, " archive disk=ARCHSRV:D:\\ARCHIVE reached=",
                                           " base disk=BASESRV:D:\\DATA reached=", " end status=1"})
        QVERIFY2(dry.err.contains(text), qPrintable(text + " not in:\n" + dry.err));
    QVERIFY2(dry.err.section(u'\n', 0, 0).endsWith(" dry-run=yes"), qPrintable(dry.err));
    // The report file keeps all of it.
    const QString report = setup.store.LastReport();
    for (const QString& line : plan + QStringList{"end status=1"})
        QVERIFY2(report.contains(" " + line + "\n"), qPrintable(line + " not in:\n" + report));

    // Nothing written: no folder made, no claim, no drive connected, no catalogue row changed.
    QCOMPARE(Changes(before, State(setup)), QString());
    QVERIFY(setup.drives.links().isEmpty());

    // The run that follows does what the dry run said, and exits as it foretold.
    QCOMPARE(setup.store.RunProgram(program), dry.status);
    const QString restore = setup.store.LastReport();
    for (const QString& line :
         {"record id=101 restored files=3 bytes=12288 copied=3 in-place=0\n",
          "record id=104 restored files=3 bytes=12288 copied=0 in-place=3\n",
          "record id=102 not-restored reason=\"archive folder missing\"",
          "record id=103 not-restored reason=\"archive folder holds a subfolder\"", "record id=105 leftover reason=",
          "summary listed=5 restored=3 failed=2 leftovers=1 files-copied=6 bytes-copied=24576 files-in-place=3"})
        QVERIFY2(restore.contains(line), qPrintable(QString(line) + " not in:\n" + restore));
    QVERIFY(!Changes(before, State(setup)).isEmpty());
}

void TestCommandLine::dryRunStops_data()
{
    using Step = std::function<bool(StoreFixture&)>;
    QTest::addColumn<Step>("before");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("line"); // a line the report must hold (after the time stamp)

    const auto lease = [](StoreFixture& s, const QString& holder) {
        return WriteFile(s.store.archiveRoot() + "/bin/.backhaul.lease", holder.toUtf8() + "\n7\n");
    };
    QTest::newRow("nothing in the way") << Step([](StoreFixture&) { return true; }) << 0
                                        << "summary dry-run records=3 copy=3 found-in-place=0 refused=0 leftovers=0 "
                                           "files=9 bytes=36864 owed=0";
    QTest::newRow("no Archiv.ini") << Step([](StoreFixture& s) {
        return QFile::remove(s.store.archiveRoot() + "/Archiv.ini");
    }) << 4 << "stop reason=\"no Archiv.ini on the archive disk, or no number in it\"";
    // A live process's name proves nothing (anyone who may write bin may write it): a lease that
    // stands still for the stale time is taken over, and the dry run watches it as long.
    QTest::newRow("lease naming a live process, standing still")
        << Step([lease](StoreFixture& s) { return lease(s, QString::fromStdString(platform::ProcessTag())); }) << 0
        << "summary dry-run records=3 copy=3";
    QTest::newRow("claim left by a run that is gone") << Step([lease](StoreFixture& s) {
        // This process's tag with a process number no process has.
        QStringList tag = QString::fromStdString(platform::ProcessTag()).split(u' ');
        tag[1] = QString::number(0x7ffffffe);
        return lease(s, tag.join(u' '));
    }) << 0 << "summary dry-run records=3 copy=3";
    QTest::newRow("base disk unreachable")
        << Step([](StoreFixture& s) { return QDir(s.drives.networkRoot() + "/BASESRV").removeRecursively(); }) << 4
        << "stop reason=\"the base disk cannot be reached\"";
    QTest::newRow("list of removals owed unusable")
        << Step([](StoreFixture& s) { return WriteFile(s.store.archiveRoot() + "/bin/.backhaul.owed", "101\nx"); }) << 4
        << "stop reason=\"the archive disk's claim or list of removals owed cannot be used\"";
    QTest::newRow("removals owed") << Step([](StoreFixture& s) {
        return WriteFile(s.store.archiveRoot() + "/bin/.backhaul.owed", "7\n8\n");
    }) << 0 << "summary dry-run records=3 copy=3 found-in-place=0 refused=0 leftovers=0 files=9 bytes=36864 owed=2";
}

// A run that would do nothing says why, as the run would, and changes nothing either.
void TestCommandLine::dryRunStops()
{
    using Step = std::function<bool(StoreFixture&)>;
    QFETCH(Step, before);
    QFETCH(int, status);
    QFETCH(QString, line);
    StoreFixture setup;
    QVERIFY2(setup.Build("sqlite", {.records = 3, .files = 3, .fileSize = 4096}), qPrintable(setup.lastError()));
    QVERIFY(before(setup));
    const StoreState state = State(setup);

    const QString staleSoon = "BACKHAUL_TEST_LEASE_STALE_MS=500";
    const Finished dry = Run(setup.store, "fetchback", {"--dry-run"}, kNoQtPlatform + QStringList{staleSoon});
    QCOMPARE(dry.status, status);
    const QString report = setup.store.LastReport();
    QVERIFY2(report.contains(" " + line), qPrintable(line + " not in:\n" + report));
    QVERIFY2(report.contains(" end status=" + QString::number(status) + "\n"), qPrintable(report));
    QCOMPARE(Changes(state, State(setup)), QString());
    QVERIFY(setup.drives.links().isEmpty());
    // The run itself ends as foretold.
    QCOMPARE(setup.store.RunProgram("fetchback", {staleSoon}), status);
}

void TestCommandLine::withoutDisplay_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<QByteArray>("settings"); // patch.ini; empty: none
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message"); // the start-up failure's, "%1" the settings path

    for (const QString program : {"fetchback", "swapback"}) {
        auto row = [&](const char* name) { return &QTest::addRow("%s %s", qPrintable(program), name); };
        *row("restores") << program << kNoDisplay << QByteArray("DATABASE=catalog\n") << 0 << QString();
        // A display named that no server answers (a dead ssh forward): the run goes on here.
        *row("restores, a display that does not answer")
            << program << QStringList{"DISPLAY=:97", "-WAYLAND_DISPLAY", "-QT_QPA_PLATFORM", "XAUTHORITY=/nonexistent"}
            << QByteArray("DATABASE=catalog\n") << 0 << QString();
        *row("no settings") << program << kNoDisplay << QByteArray() << 2 << "Не найден файл с имеенем %1";
        *row("unknown alias") << program << kNoDisplay << QByteArray("DATABASE=nosuch\n") << 2
                              << "Нет связи с базой данных NOSUCH";
        // Chosen offscreen, as the window tests do: the window's run, whose message box nobody
        // could answer there.
        *row("no settings, offscreen") << program << QStringList{"QT_QPA_PLATFORM=offscreen"} << QByteArray() << 2
                                       << "Не найден файл с имеенем %1";
    }
}

void TestCommandLine::withoutDisplay()
{
    QFETCH(QString, program);
    QFETCH(QStringList, env);
    QFETCH(QByteArray, settings);
    QFETCH(int, status);
    QFETCH(QString, message);
    StoreFixture setup;
    QVERIFY2(setup.Build("sqlite", {.records = 4}), qPrintable(setup.lastError()));
    const QString settingsPath = setup.store.programFolder() + "/patch.ini";
    QVERIFY(QFile::remove(settingsPath));
    if (!settings.isEmpty())
        QVERIFY(WriteFile(settingsPath, settings));

    const Finished run = Run(setup.store, program, {}, env);
    QCOMPARE(run.status, status);
    QCOMPARE(run.out, QString());
    // On a pipe, standard error holds the report's lines and nothing else: no progress line. (Qt
    // itself may speak up on the window's platform.)
    const bool deadDisplay = env.contains("DISPLAY=:97");
    if (env == kNoDisplay || deadDisplay) {
        QStringList lines = run.err.split(u'\n', Qt::SkipEmptyParts);
        if (deadDisplay) // one line says so, before the report
            QVERIFY2(!lines.isEmpty() && lines.takeFirst().contains("display (DISPLAY=:97, WAYLAND_DISPLAY=) cannot be "
                                                                    "opened: the run goes on here"),
                     qPrintable(run.err));
        for (const QString& line : lines)
            QVERIFY2(kReportLine.match(line).hasMatch() && !line.contains(u'\r'), qPrintable(line));
    }
    QVERIFY2(run.err.endsWith(" end status=" + QString::number(status) + "\n"), qPrintable(run.err));
    if (status == 0) {
        const Variant variant = program == "swapback" ? Variant::RestoreAndDetach : Variant::RestoreOnly;
        QCOMPARE(setup.store.CheckEndState(variant), QString());
        // Each record restored is named in the report file; the terminal stays short.
        for (const QString& id : setup.store.ids()) {
            const QString line = " record id=" + id + " restored files=3 bytes=12288 copied=3 in-place=0\n";
            QVERIFY2(setup.store.LastReport().contains(line), qPrintable(line + setup.store.LastReport()));
            QVERIFY2(!run.err.contains(line), qPrintable(run.err));
        }
        return;
    }
    QVERIFY2(run.ms < 10000, qPrintable(QString::number(run.ms) + " ms"));
    const QString line =
        "start-up failed message=\"" + (message.contains("%1") ? message.arg(settingsPath) : message) + "\"";
    QVERIFY2(run.err.contains(" " + line), qPrintable(line + " not in:\n" + run.err)); // then maybe the reason
    QCOMPARE(setup.store.CheckInvariant(Variant::RestoreOnly), QString());
}

void TestCommandLine::progressOnATerminal_data()
{
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("resizedTo"); // 0: the terminal keeps its width
    QTest::newRow("80 columns") << 80 << 0;
    QTest::newRow("40 columns") << 40 << 0;
    QTest::newRow("20 columns") << 20 << 0;
    QTest::newRow("80 columns, then 40") << 80 << 40;
}

// On a terminal, one progress line rewritten in place while the run works, never wider than the
// terminal, gone at the end: what stays on the screen is the report. Records count as their
// copies are made, long before the last byte, and so the time left is known early.
void TestCommandLine::progressOnATerminal()
{
    QFETCH(int, columns);
    QFETCH(int, resizedTo);
    StoreFixture setup;
    QVERIFY2(setup.Build("sqlite", {.records = 32, .files = 1, .fileSize = 1 << 20}), qPrintable(setup.lastError()));
    int terminal = -1, child = -1;
    struct winsize size {};
    size.ws_col = (unsigned short)columns;
    size.ws_row = 24;
    QVERIFY(::openpty(&terminal, &child, nullptr, nullptr, &size) == 0);
    QVERIFY(::fcntl(terminal, F_SETFL, O_NONBLOCK) == 0);

    QProcess process;
    process.setProcessEnvironment(
        Environment(setup.store, kNoDisplay + QStringList{"BACKHAUL_TEST_COPY_DELAY_MS=250"}));
    process.setChildProcessModifier([child] { ::dup2(child, STDERR_FILENO); });
    process.start(setup.store.programFolder() + "/fetchback", QStringList());
    ::close(child);
    QByteArray shown;
    auto read = [&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;)
            shown.append(buffer, n);
    };
    QElapsedTimer clock;
    clock.start();
    qsizetype resizedAt = -1; // where in `shown` the terminal took its new width
    while (!process.waitForFinished(50) && clock.elapsed() < 120000) {
        read();
        if (resizedTo && resizedAt < 0 && shown.contains(" records")) {
            size.ws_col = (unsigned short)resizedTo;
            QVERIFY(::ioctl(terminal, TIOCSWINSZ, &size) == 0);
            resizedAt = shown.size();
            // The program is not the terminal's foreground process: the signal is sent as the
            // terminal would.
            QCOMPARE(::kill(pid_t(process.processId()), SIGWINCH), 0);
        }
    }
    read();
    ::close(terminal);
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(setup.store.CheckEndState(Variant::RestoreOnly), QString());
    QVERIFY(!resizedTo || resizedAt >= 0);

    // Each frame: from a carriage return to the next control character.
    static const QRegularExpression frame(QStringLiteral("\r([^\r\n\x1b]+)"));
    static const QRegularExpression progress(
        QStringLiteral("^(\\d+)/32 records(?: \\((\\d+) done\\))?(?:  (\\d+\\.\\d) MiB)?(?:  \\d+\\.\\d MiB/s)?(?:  "
                       "(\\d+:\\d\\d:\\d\\d|-:--:--) left)?$"));
    int frames = 0, withTimeLeft = 0, copiedEarly = 0, sinceResize = 0;
    const QByteArray before = resizedAt < 0 ? shown : shown.left(resizedAt);
    for (auto match = frame.globalMatch(QString::fromUtf8(shown)); match.hasNext();) {
        const QRegularExpressionMatch found = match.next();
        const QString text = found.captured(1);
        if (kReportLine.match(text).hasMatch())
            continue;
        ++frames;
        // One frame may be under way as the terminal shrinks; the next one fits.
        const bool resized = resizedAt >= 0 && found.capturedStart() >= QString::fromUtf8(before).size();
        if (!resized || ++sinceResize > 1)
            QVERIFY2(text.size() < (resized ? resizedTo : columns), qPrintable(text));
        const QRegularExpressionMatch line = progress.match(text);
        QVERIFY2(line.hasMatch(), qPrintable(text));
        withTimeLeft += !line.captured(4).isEmpty() && line.captured(4) != "-:--:--";
        // A record counts as copied before its batch is done.
        copiedEarly += line.captured(1).toInt() > 0 && !line.captured(2).isEmpty() && line.captured(2).toInt() < 32;
    }
    QVERIFY2(frames >= 4, shown.constData());
    if (columns >= 40) { // room for the time left
        QVERIFY2(withTimeLeft * 2 > frames, qPrintable(QString("%1 of %2 frames").arg(withTimeLeft).arg(frames)));
        QVERIFY2(copiedEarly > 0, shown.constData());
    }
    // Nothing of the line is left behind: the screen holds the report's lines alone.
    // (the report file's lines that name each record restored are not for the terminal).
    static const QRegularExpression fileOnly(QStringLiteral("^[^ ]+ record id=\\d+ restored files=.*\n"),
                                             QRegularExpression::MultilineOption);
    if (!resizedTo) // a shrinking terminal's handling of the line it holds is its own
        QCOMPARE(Screen(shown, columns), Screen(setup.store.LastReport().remove(fileOnly).toUtf8(), columns));
    else
        QVERIFY2(sinceResize > 1, shown.constData());
}

void TestCommandLine::stopSignalWithoutDisplay_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT (Ctrl-C)") << int(SIGINT);
    QTest::newRow("SIGHUP (the terminal gone)") << int(SIGHUP);
}

// Without a window, a stop signal is Cancel: the run stops at a safe point with its summary, and
// the next run finishes the rest.
void TestCommandLine::stopSignalWithoutDisplay()
{
    QFETCH(int, signal);
    StoreFixture setup;
    QVERIFY2(setup.Build("sqlite", {.records = 4, .files = 3, .fileSize = 2 << 20}), qPrintable(setup.lastError()));
    QProcess process;
    process.setProcessEnvironment(
        Environment(setup.store, kNoDisplay + QStringList{"BACKHAUL_TEST_COPY_DELAY_MS=250"}));
    process.start(setup.store.programFolder() + "/fetchback", QStringList());
    // Once the run has reached the records.
    QVERIFY(QTest::qWaitFor(
        [&] { return !ReportFiles(setup).isEmpty() && setup.store.LastReport().contains(" base disk="); }, 60000));
    QCOMPARE(::kill(pid_t(process.processId()), signal), 0);
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 3);
    QVERIFY(setup.store.LastReport().contains(" summary listed="));
    QVERIFY(setup.store.LastReport().contains("cancelled=yes"));
    QCOMPARE(setup.store.CheckInvariant(Variant::RestoreOnly), QString());

    QCOMPARE(Run(setup.store, "fetchback", {}, kNoDisplay).status, 0);
    QCOMPARE(setup.store.CheckEndState(Variant::RestoreOnly), QString());
}

void TestCommandLine::silentCatalogueServer_data()
{
    QTest::addColumn<int>("signal"); // 0: none, the logon's own limit ends it
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("options"); // the alias's driver options
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("lines"); // lines the report must hold, after the time stamp

    const QStringList cancelled = {"stop reason=\"cancelled while logging on to the catalogue: nothing was touched\"",
                                   "summary listed=0 restored=0 failed=0 leftovers=0", "cancelled=yes", "end status=3"};
    QTest::newRow("SIGTERM") << int(SIGTERM) << QStringList() << QString() << 3 << cancelled;
    QTest::newRow("SIGINT") << int(SIGINT) << QStringList() << QString() << 3 << cancelled;
    QTest::newRow("SIGHUP") << int(SIGHUP) << QStringList() << QString() << 3 << cancelled;
    QTest::newRow("SIGTERM, dry run") << int(SIGTERM) << QStringList{"-n"} << QString() << 3 << cancelled;
    // The alias shortens the logon's limit; the run then ends as any refused logon does.
    QTest::newRow("the logon's limit") << 0 << QStringList() << "connect_timeout=2" << 2
                                       << QStringList{"start-up failed message=\"Нет связи с базой данных HANG\" "
                                                      "reason=\"QPSQL: ",
                                                      "timeout expired", "end status=2"};
}

// A catalogue server that takes the connection and never answers: no run waits on it for ever,
// and a stop signal ends the run at once, with its summary, having touched nothing.
void TestCommandLine::silentCatalogueServer()
{
    QFETCH(int, signal);
    QFETCH(QStringList, arguments);
    QFETCH(QString, options);
    QFETCH(int, status);
    QFETCH(QStringList, lines);
    StoreFixture setup;
    QVERIFY2(setup.Build("sqlite", {.records = 2}), qPrintable(setup.lastError()));
    SilentServer silent;
    QVERIFY(silent.port() > 0);
    QTemporaryDir dir;
    const QString aliases = dir.filePath("aliases.ini");
    QVERIFY(WriteFile(aliases, QStringLiteral("[HANG]\ndriver=QPSQL\nhost=127.0.0.1\nport=%1\ndatabase=catalog\n%2\n")
                                   .arg(silent.port())
                                   .arg(options.isEmpty() ? QString() : "options=" + options)
                                   .toUtf8()));
    QVERIFY(WriteFile(setup.store.programFolder() + "/patch.ini", "DATABASE=hang\n"));
    const StoreState before = State(setup);

    QProcess process;
    process.setProcessEnvironment(Environment(
        setup.store, kNoDisplay + QStringList{"BACKHAUL_ALIASES=" + aliases, "BACKHAUL_CATALOG_PASSWORD=x"}));
    process.start(setup.store.programFolder() + "/fetchback", arguments);
    QVERIFY(QTest::qWaitFor([&] { return silent.Accepted(); }, 30000)); // the logon is under way
    QElapsedTimer clock;
    clock.start();
    if (signal)
        QCOMPARE(::kill(pid_t(process.processId()), signal), 0);
    QVERIFY2(process.waitForFinished(30000), "the run still waits on the server");
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed()) + " ms"));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), status);
    const QString err = QString::fromUtf8(process.readAllStandardError());
    const QString report = setup.store.LastReport();
    for (const QString& line : lines) {
        QVERIFY2(err.contains(line), qPrintable(line + " not on standard error:\n" + err));
        QVERIFY2(report.contains(line), qPrintable(line + " not in the report:\n" + report));
    }
    QVERIFY2(report.endsWith(" end status=" + QString::number(status) + "\n"), qPrintable(report));
    QCOMPARE(Changes(before, State(setup)), QString());
}

void TestCommandLine::startupCauses_data()
{
    // Alias file texts: "%t" stands for a temporary folder, "%p" for a closed port.
    QTest::addColumn<QString>("aliases"); // the alias file; empty: none
    QTest::addColumn<QString>("reason");  // "%a" the alias file, "%t" the folder; "...": what follows varies
    const QString sqlite = "[NIGHTLY]\ndriver=QSQLITE\ndatabase=%t/catalogue.db\n";
    QTest::newRow("no alias file") << QString() << "no alias file %a (BACKHAUL_ALIASES)";
    QTest::newRow("alias group missing") << "[OTHER]\ndriver=QSQLITE\n"
                                         << "alias file %a has no group [NIGHTLY]";
    QTest::newRow("SQLite file missing") << "[NIGHTLY]\ndriver=QSQLITE\ndatabase=%t/none.db\n"
                                         << "SQLite catalogue %t/none.db (alias [NIGHTLY] in %a) is not a file";
    QTest::newRow("unknown driver") << "[NIGHTLY]\ndriver=QMYSQL\n"
                                    << "alias [NIGHTLY] in %a names driver 'QMYSQL', not one of QSQLITE, QIBASE, "
                                       "QPSQL, QODBC";
    QTest::newRow("password file missing") << sqlite + "password_file=%t/none.password\n"
                                           << "password file %t/none.password cannot be read";
    QTest::newRow("password file readable by others")
        << sqlite + "password_file=%t/open.password\n"
        << "password file %t/open.password is refused: others may read or write it, or it is not the user's own (it "
           "must be, with mode 0600)";
    QTest::newRow("connection refused") << "[NIGHTLY]\ndriver=QPSQL\nhost=127.0.0.1\nport=%p\ndatabase=catalog\n"
                                        << "QPSQL: connection to server at \\\"127.0.0.1\\\", port %p failed: "
                                           "Connection refused...";
}

// Each start-up cause names its file, driver or the server's answer on standard error and in the
// report; the message shown stays the same for all.
void TestCommandLine::startupCauses()
{
    QFETCH(QString, aliases);
    QFETCH(QString, reason);
    StoreFixture setup;
    QVERIFY2(setup.Build("sqlite", {.records = 2}), qPrintable(setup.lastError()));
    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("catalogue.db"), QByteArray()));
    QVERIFY(WriteFile(dir.filePath("open.password"), "x\n"));
    QVERIFY(QFile::setPermissions(dir.filePath("open.password"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    int closedPort = 0;
    {
        SilentServer closed;
        closedPort = closed.port();
    }
    QVERIFY(closedPort > 0);
    const QString aliasFile = dir.filePath("aliases.ini");
    auto expand = [&](QString text) {
        return text.replace("%t", dir.path()).replace("%a", aliasFile).replace("%p", QString::number(closedPort));
    };
    if (!aliases.isEmpty())
        QVERIFY(WriteFile(aliasFile, expand(aliases).toUtf8()));
    QVERIFY(WriteFile(setup.store.programFolder() + "/patch.ini", "DATABASE=nightly\n"));

    const Finished run = Run(setup.store, "fetchback", {}, kNoDisplay + QStringList{"BACKHAUL_ALIASES=" + aliasFile});
    QCOMPARE(run.status, 2);
    QString line = " start-up failed message=\"Нет связи с базой данных NIGHTLY\" reason=\"" + expand(reason) + "\"\n";
    if (reason.endsWith("..."))
        line = line.left(line.indexOf("...")); // the driver's hint
    QVERIFY2(run.err.contains(line), qPrintable(line + " not on standard error:\n" + run.err));
    QVERIFY2(setup.store.LastReport().contains(line), qPrintable(setup.store.LastReport()));
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
