// The list of removals owed on its own: what a list on the disk reads as, an older list taken
// over, and the list following what is added and removed.
#include "restore/OwedRemovals.h"
#include "support/DriveTable.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QTest>

using Ids = QList<RecordId>;

namespace {

Ids Sorted(const std::set<RecordId>& ids)
{
    return Ids(ids.begin(), ids.end());
}

} // namespace

class TestOwedRemovals : public QObject {
    Q_OBJECT
private slots:
    void read_data();
    void read();
    void load_data();
    void load();
    void followsAddAndRemove();
    void unwritableListFails();
};

// kind: "file" holding `text`, "none", "folder" (a folder in the list's place), "huge" (more than
// any list this program writes, sparse).
void TestOwedRemovals::read_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<bool>("found");
    QTest::addColumn<Ids>("ids");

    QTest::newRow("no list") << "none" << QByteArray() << true << false << Ids{};
    QTest::newRow("empty list") << "file" << QByteArray() << true << true << Ids{};
    QTest::newRow("ids a line") << "file" << QByteArray("12\n7\n") << true << true << Ids{7, 12};
    QTest::newRow("an id twice") << "file" << QByteArray("7\n7\n") << true << true << Ids{7};
    QTest::newRow("cut short") << "file" << QByteArray("7\n12") << false << true << Ids{};
    QTest::newRow("no id") << "file" << QByteArray("7\nseven\n") << false << true << Ids{};
    QTest::newRow("blank before an id") << "file" << QByteArray(" 7\n") << false << true << Ids{};
    QTest::newRow("leading zero") << "file" << QByteArray("07\n") << false << true << Ids{};
    QTest::newRow("empty line") << "file" << QByteArray("7\n\n") << false << true << Ids{};
    QTest::newRow("too large") << "huge" << QByteArray() << false << false << Ids{};
    QTest::newRow("a folder in its place") << "folder" << QByteArray() << false << false << Ids{};
}

void TestOwedRemovals::read()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, text);
    QFETCH(bool, usable);
    QFETCH(bool, found);
    QFETCH(Ids, ids);
    DriveTable drives;
    const QString bin = drives.addLocalDrive('E') + "/bin";
    QVERIFY(QDir().mkpath(bin));
    const QString list = bin + "/.backhaul.owed";
    if (kind == "file")
        QVERIFY(WriteFile(list, text));
    if (kind == "folder")
        QVERIFY(QDir().mkpath(list));
    if (kind == "huge") {
        QFile file(list);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(64LL * 1024 * 1024));
    }

    std::set<RecordId> read;
    bool wasFound = false;
    QCOMPARE(ReadOwedList("E:\\bin\\.backhaul.owed", read, &wasFound), usable);
    if (usable) {
        QCOMPARE(wasFound, found);
        QCOMPARE(Sorted(read), ids);
    }
}

// The list in bin and one an older run kept at the disk's root: both are read, the older one is
// written into the new one and goes; an older list that cannot be used stops the load, and both
// stay as they were.
void TestOwedRemovals::load_data()
{
    QTest::addColumn<QByteArray>("current"); // "-": none
    QTest::addColumn<QByteArray>("legacy");  // "-": none
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<Ids>("ids");
    QTest::addColumn<QByteArray>("listAfter"); // "-": none

    QTest::newRow("neither") << QByteArray("-") << QByteArray("-") << true << Ids{} << QByteArray("-");
    QTest::newRow("current only") << QByteArray("5\n") << QByteArray("-") << true << Ids{5} << QByteArray("5\n");
    QTest::newRow("older only") << QByteArray("-") << QByteArray("9\n3\n") << true << Ids{3, 9} << QByteArray("3\n9\n");
    QTest::newRow("both") << QByteArray("5\n") << QByteArray("3\n") << true << Ids{3, 5} << QByteArray("3\n5\n");
    QTest::newRow("older unusable") << QByteArray("5\n") << QByteArray("3") << false << Ids{} << QByteArray("5\n");
}

void TestOwedRemovals::load()
{
    QFETCH(QByteArray, current);
    QFETCH(QByteArray, legacy);
    QFETCH(bool, loaded);
    QFETCH(Ids, ids);
    QFETCH(QByteArray, listAfter);
    DriveTable drives;
    const QString root = drives.addLocalDrive('E');
    QVERIFY(QDir().mkpath(root + "/bin"));
    if (current != "-")
        QVERIFY(WriteFile(root + "/bin/.backhaul.owed", current));
    if (legacy != "-")
        QVERIFY(WriteFile(root + "/backhaul.owed", legacy));

    OwedRemovals owed("E:\\bin\\.backhaul.owed", "E:\\backhaul.owed");
    QCOMPARE(owed.Load(), loaded);
    if (loaded)
        QCOMPARE(Sorted(owed.ids()), ids);
    QCOMPARE(QFile::exists(root + "/bin/.backhaul.owed") ? ReadFile(root + "/bin/.backhaul.owed") : "-", listAfter);
    QCOMPARE(QFile::exists(root + "/backhaul.owed"), !loaded && legacy != "-");
}

void TestOwedRemovals::followsAddAndRemove()
{
    DriveTable drives;
    const QString bin = drives.addLocalDrive('E') + "/bin";
    QVERIFY(QDir().mkpath(bin));
    const QString list = bin + "/.backhaul.owed";
    OwedRemovals owed("E:\\bin\\.backhaul.owed", "E:\\backhaul.owed");
    QVERIFY(owed.Load());

    QVERIFY(owed.Add({42, 7}));
    QCOMPARE(ReadFile(list), QByteArray("7\n42\n"));
    QVERIFY(owed.Add({7}));
    QVERIFY(owed.Remove({42, 1000}));
    QCOMPARE(ReadFile(list), QByteArray("7\n"));
    QVERIFY(owed.Remove({7}));
    QVERIFY(!QFile::exists(list)); // gone once empty
    QCOMPARE(Sorted(owed.ids()), Ids{});
    QCOMPARE(QDir(bin).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{});
}

// A list that cannot be written is a failure, never taken for written: the commit it should
// guard must not follow.
void TestOwedRemovals::unwritableListFails()
{
    DriveTable drives;
    const QString bin = drives.addLocalDrive('E') + "/bin";
    QVERIFY(QDir().mkpath(bin + "/.backhaul.owed.new/blocked")); // the durable write's own name, taken
    OwedRemovals owed("E:\\bin\\.backhaul.owed", "E:\\backhaul.owed");
    QVERIFY(owed.Load());
    QVERIFY(!owed.Add({7}));
    QVERIFY(!QFile::exists(bin + "/.backhaul.owed"));
}

QTEST_GUILESS_MAIN(TestOwedRemovals)
#include "tst_owedremovals.moc"
