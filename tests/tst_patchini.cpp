// How the settings file yields the catalogue alias.
#include "run/PatchIni.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Checks how settings text becomes one upper-cased alias, and when reading the file gives no
// result at all. Rows of content and expected alias go straight to ParsePatchIni, while
// ReadPatchIni is tried on one path that is in turn missing, a folder and a link. The two outcomes
// differ: text without a database key parses to an empty alias, but an unreadable path yields no
// value.
class TestPatchIni : public QObject {
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void readFile();
};

void TestPatchIni::parse_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("alias");

    // With the nine bytes of "DATABASE=" these 70 fill a 79-byte piece exactly, so in the
    // cut-value row "YZ" falls into the next piece and stays out of the alias.
    const QByteArray filler(70, 'x');
    QTest::newRow("blanks and lower case") << QByteArray(" database = archive1 \n") << "ARCHIVE1";
    QTest::newRow("later line wins") << QByteArray("DATABASE=FIRST\nDATABASE=SECOND\n") << "SECOND";
    QTest::newRow("word alone is key and value") << QByteArray("database\n") << "DATABASE";
    QTest::newRow("empty value") << QByteArray("DATABASE=\n") << "";
    QTest::newRow("empty value overrides") << QByteArray("DATABASE=A\nDATABASE=\n") << "";
    QTest::newRow("other keys ignored") << QByteArray("USER=BOB\nDATABASE=MAIN\nPATH=C:\\X\n") << "MAIN";
    QTest::newRow("no database key") << QByteArray("USER=BOB\n") << "";
    QTest::newRow("empty file") << QByteArray() << "";
    QTest::newRow("crlf line ends") << QByteArray("DATABASE=CAT\r\nOTHER=1\r\n") << "CAT";
    QTest::newRow("blanks inside value") << QByteArray("DATABASE=MY  CAT\n") << "MY  CAT";
    QTest::newRow("no final line break") << QByteArray("DATABASE=LAST") << "LAST";
    QTest::newRow("value keeps later equals") << QByteArray("DATABASE=A=B\n") << "A=B";
    // The literal is split because a hex escape takes in every hex digit that follows: unsplit,
    // \x01 would swallow the "ca" of "cat".
    QTest::newRow("tabs and controls trimmed") << QByteArray("\tDATABASE\t=\x01"
                                                             "cat\x1f\n")
                                               << "CAT";
    // 80 bytes before the break: the first 79 are one piece, the rest another.
    QTest::newRow("long line, key starts second piece")
        << QByteArray(79, ' ') + QByteArray("DATABASE=TAIL\n") << "TAIL";
    QTest::newRow("long line, value cut at piece end")
        << QByteArray("DATABASE=") + filler + QByteArray("YZ\n") << QString(filler.toUpper());
    // The length 15 is passed because a QByteArray made from the literal alone would end at the
    // NUL and not hold "CD".
    QTest::newRow("text after NUL unseen") << QByteArray("DATABASE=AB\0CD\n", 15) << "AB";
    QTest::newRow("cyrillic upper-cased") << QByteArray("database=архив\n") << "АРХИВ";
    // The package's /etc/backhaul/patch.ini: its comments must not set the alias.
    QFile packaged(QStringLiteral(BACKHAUL_SOURCE_DIR "/dist/patch.ini"));
    QVERIFY(packaged.open(QIODevice::ReadOnly));
    QTest::newRow("the packaged sample") << packaged.readAll() << "ARCHIVE1";
}

void TestPatchIni::parse()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, alias);
    QCOMPARE(QString::fromStdString(ParsePatchIni(content.toStdString())), alias);
}

// Missing, a folder in its place, and a link to the real file (as a package lays it out).
void TestPatchIni::readFile()
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("patch.ini").toStdString();
    QVERIFY(!ReadPatchIni(path).has_value());
    QVERIFY(QDir(dir.path()).mkdir("patch.ini"));
    QVERIFY(!ReadPatchIni(path).has_value());
    QVERIFY(QDir(dir.path()).rmdir("patch.ini"));
    QFile file(dir.filePath("settings.ini"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("DATABASE=X\n");
    // Closing writes out the buffered text; ReadPatchIni opens the file separately and could
    // otherwise find it empty.
    file.close();
    QVERIFY(QFile::link(file.fileName(), dir.filePath("patch.ini")));
    QCOMPARE(ReadPatchIni(path).value_or("none"), std::string("X"));
}

QTEST_GUILESS_MAIN(TestPatchIni)
#include "tst_patchini.moc"
