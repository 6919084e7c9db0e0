// The run report is the user's own file: made new, for the user alone, in a folder nobody else
// may write to; a link planted where the next report goes is never written through.
#include "catalog/Text.h"
#include "run/RunReport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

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

QTEST_GUILESS_MAIN(TestRunReport)
// Texts from disks and the catalogue (Archiv.ini, computer names, file names) reach the report
// and the terminal as one line, with no control character left.
void TestRunReport::escapedText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("a Windows path") << QByteArray("D:\\ARCHIVE\\bin") << QByteArray("D:\\ARCHIVE\\bin");
    QTest::newRow("a forged report line") << QByteArray("42\n2026-01-01 00:00:00 end status=0")
                                          << QByteArray("42\\n2026-01-01 00:00:00 end status=0");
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

#include "tst_runreport.moc"
