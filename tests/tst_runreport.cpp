// The run report is the user's own file: made new, for the user alone, in a folder nobody else
// may write to; a link planted where the next report goes is never written through.
#include "catalog/Text.h"
#include "run/RunReport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <ctime>

#include <sys/stat.h>

namespace {

uint ModeOf(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? uint(st.st_mode & 07777) : 0;
}

// The name the next report of `program` takes this second, and the one after it.
QString NextReport(const QString& folder, const QString& program, int n = 1)
{
    return folder + "/" + program + "-" + QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss") +
           (n == 1 ? QString() : "-" + QString::number(n)) + ".log";
}

} // namespace

class TestRunReport : public QObject {
    Q_OBJECT
private slots:
    void reportFile_data();
    void reportFile();
    void escapedText_data();
    void escapedText();
    void rotation_data();
    void rotation();
    void timeZone_data();
    void timeZone();
};

// folder: how the state folder stands before the report is made; written: whether a report file
// is written.
void TestRunReport::reportFile_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("written");

    QTest::newRow("missing: made for the user alone") << "missing" << true;
    QTest::newRow("the user's own") << "0700" << true;
    QTest::newRow("readable by others") << "0755" << true;
    QTest::newRow("writable by the group") << "0770" << false;
    QTest::newRow("writable by everyone") << "0777" << false;
    QTest::newRow("a link to another folder") << "link" << false;
    QTest::newRow("a link planted under the next report's name") << "planted" << true;
}

void TestRunReport::reportFile()
{
    QFETCH(QString, folder);
    QFETCH(bool, written);

    QTemporaryDir dir;
    const QString state = dir.filePath("state/backhaul");
    const QString elsewhere = dir.filePath("elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    if (folder == "link") {
        QVERIFY(QDir().mkpath(dir.filePath("state")) && QFile::link(elsewhere, state));
    } else if (folder != "missing") {
        QVERIFY(QDir().mkpath(state));
        QVERIFY(::chmod(QFile::encodeName(state).constData(), folder == "planted" ? 0700 : folder.toUInt(nullptr, 8)) ==
                0);
    }
    const QString victim = elsewhere + "/victim.txt";
    if (folder == "planted") // a dangling link: following it would make the file
        QVERIFY(QFile::link(victim, NextReport(state, "fetchback")));

    std::string path;
    {
        TRunReport report("fetchback", state.toStdString());
        report.Line("start program=fetchback");
        path = report.path();
    }
    QVERIFY(!QFileInfo::exists(victim));
    QVERIFY(QDir(elsewhere).isEmpty());
    QCOMPARE(!path.empty(), written);
    if (!written)
        return;
    const QString file = QString::fromStdString(path);
    QVERIFY(QFileInfo(file).isFile() && !QFileInfo(file).isSymLink());
    QCOMPARE(ModeOf(file), 0600u);
    QFile read(file);
    QVERIFY(read.open(QIODevice::ReadOnly) && read.readAll().contains(" start program=fetchback\n"));
    if (folder == "missing")
        QCOMPARE(ModeOf(state), 0700u);
}

// Texts from disks and the catalogue (Archiv.ini, computer names, file names) reach the report
// and the terminal as one line, with no control character left.
void TestRunReport::escapedText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("a Windows path") << QByteArray("D:\\ARCHIVE\\bin") << QByteArray("D:\\ARCHIVE\\bin");
    QTest::newRow("a forged report line")
        << QByteArray("42\n2026-01-01 00:00:00 end status=0") << QByteArray("42\\n2026-01-01 00:00:00 end status=0");
    QTest::newRow("a terminal's escape sequence") << QByteArray("\x1b]2;owned\x07") << QByteArray("\\x1b]2;owned\\x07");
    QTest::newRow("a quote that would end a field") << QByteArray("a\"b") << QByteArray("a\\\"b");
    QTest::newRow("a carriage return and DEL") << QByteArray("a\rb\x7f") << QByteArray("a\\x0db\\x7f");
    QTest::newRow("UTF-8 kept") << QByteArray("Архив") << QByteArray("Архив");
}

void TestRunReport::escapedText()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, shown);
    QCOMPARE(QByteArray::fromStdString(EscapedText(text.toStdString())), shown);
}

// Reports kept: each program's real runs, and its dry runs, keep their own newest ones, so
// that a night of dry runs never pushes out the last real run's report.
void TestRunReport::rotation_data()
{
    QTest::addColumn<QStringList>("before"); // "<stem> <count>": reports already there, older first
    QTest::addColumn<QString>("stem");       // the new report's
    QTest::addColumn<QStringList>("after");  // "<stem> <count>" once it is made
    QTest::newRow("dry runs do not push out a real run's report")
        << QStringList{"fetchback 1", "fetchback-dry-run 20"} << "fetchback-dry-run"
        << QStringList{"fetchback 1", "fetchback-dry-run 20"};
    QTest::newRow("real runs keep their newest") << QStringList{"fetchback 20", "fetchback-dry-run 3"} << "fetchback"
                                                 << QStringList{"fetchback 20", "fetchback-dry-run 3"};
    QTest::newRow("one program's runs do not push out another's")
        << QStringList{"swapback 2", "fetchback 20"} << "fetchback" << QStringList{"swapback 2", "fetchback 20"};
    QTest::newRow("other files stay") << QStringList{"notes 25", "fetchback 20"} << "fetchback"
                                      << QStringList{"notes 25", "fetchback 20"};
}

void TestRunReport::rotation()
{
    QFETCH(QStringList, before);
    QFETCH(QString, stem);
    QFETCH(QStringList, after);
    QTemporaryDir dir;
    const QString state = dir.filePath("backhaul");
    QVERIFY(QDir().mkpath(state) &&
            QFile::setPermissions(state, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // Older than now, in the order listed; names as the reports take them.
    const QDateTime start = QDateTime::currentDateTime().addDays(-10);
    int made = 0;
    QString oldest; // the stem's first report: the one to go when it already has its fill
    for (const QString& group : before) {
        for (int i = 0; i < group.section(u' ', 1).toInt(); ++i, ++made) {
            const QDateTime time = start.addSecs(made * 60);
            const QString path =
                state + "/" + group.section(u' ', 0, 0) + "-" + time.toString("yyyyMMdd-HHmmss") + ".log";
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.setFileTime(time, QFileDevice::FileModificationTime));
            if (group.section(u' ', 0, 0) == stem && oldest.isEmpty())
                oldest = path;
        }
    }
    std::string path;
    {
        TRunReport report(stem.toStdString(), state.toStdString());
        path = report.path();
    }
    QVERIFY(!path.empty());
    QStringList counted;
    for (const QString& group : after) {
        const QString name = group.section(u' ', 0, 0);
        counted << name + " " + QString::number(QDir(state).entryList({name + "-2*.log"}, QDir::Files).size());
    }
    QCOMPARE(counted, after);
    QVERIFY(QFileInfo::exists(QString::fromStdString(path)));
    if (before.contains(stem + " 20"))
        QVERIFY(!QFileInfo::exists(oldest));
}

// Each line's time carries its offset from UTC, so a report read in another zone, or across a
// change of summer time, still tells when.
void TestRunReport::timeZone_data()
{
    QTest::addColumn<QByteArray>("zone"); // TZ, in POSIX form: the offset is the negative of UTC's
    QTest::addColumn<QString>("offset");
    QTest::newRow("UTC") << QByteArray("UTC0") << "+00:00";
    QTest::newRow("half an hour off") << QByteArray("IST-5:30") << "+05:30";
    QTest::newRow("west of Greenwich") << QByteArray("<-03>3") << "-03:00";
}

void TestRunReport::timeZone()
{
    QFETCH(QByteArray, zone);
    QFETCH(QString, offset);
    QTemporaryDir dir;
    const QByteArray previous = qgetenv("TZ");
    qputenv("TZ", zone);
    ::tzset();
    std::string path;
    {
        TRunReport report("fetchback", dir.filePath("backhaul").toStdString());
        report.Line("start program=fetchback");
        path = report.path();
    }
    qputenv("TZ", previous);
    ::tzset();
    QFile file(QString::fromStdString(path));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString line = QString::fromUtf8(file.readAll());
    static const QRegularExpression stamp(
        QStringLiteral("^(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d)([+-]\\d\\d:\\d\\d) start program=fetchback\n$"));
    const QRegularExpressionMatch match = stamp.match(line);
    QVERIFY2(match.hasMatch(), qPrintable(line));
    QCOMPARE(match.captured(2), offset);
    // The time itself is now, as that zone tells it.
    const QDateTime told = QDateTime::fromString(match.captured(1) + match.captured(2), Qt::ISODate);
    QVERIFY(told.isValid());
    QVERIFY2(qAbs(told.secsTo(QDateTime::currentDateTimeUtc())) < 60, qPrintable(line));
}

QTEST_GUILESS_MAIN(TestRunReport)
#include "tst_runreport.moc"
