// The list of removals owed on its own: what a list on the disk reads as, an older list taken
// over, and the list following what is added and removed.
#include "restore/OwedRemovals.h"
#include "support/ArchiveBin.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTest>
#include <map>
#include <memory>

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
    void staleWriter_data();
    void staleWriter();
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
    ArchiveBin disk;
    QVERIFY(disk.isValid());
    const QString list = disk.bin + "/.backhaul.owed";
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

// The lists a load takes over: another run's own, the one list older runs kept in bin, and one
// an older version kept at the disk's root. All are read into the loading run's own list, which
// then holds them, and they go; a list that cannot be used stops the load with every list as it
// was.
void TestOwedRemovals::load_data()
{
    QTest::addColumn<QByteArray>("other");   // another run's own list; "-": none
    QTest::addColumn<QByteArray>("current"); // "-": none
    QTest::addColumn<QByteArray>("legacy");  // "-": none
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<Ids>("ids");
    QTest::addColumn<QByteArray>("ownList"); // the loading run's own list afterwards; "-": none

    const QByteArray none("-");
    QTest::newRow("neither") << none << none << none << true << Ids{} << none;
    QTest::newRow("current only") << none << QByteArray("5\n") << none << true << Ids{5} << QByteArray("5\n");
    QTest::newRow("older only") << none << none << QByteArray("9\n3\n") << true << Ids{3, 9} << QByteArray("3\n9\n");
    QTest::newRow("both") << none << QByteArray("5\n") << QByteArray("3\n") << true << Ids{3, 5}
                          << QByteArray("3\n5\n");
    QTest::newRow("older unusable") << none << QByteArray("5\n") << QByteArray("3") << false << Ids{} << none;
    QTest::newRow("another run's list") << QByteArray("7\n") << none << none << true << Ids{7} << QByteArray("7\n");
    QTest::newRow("another run's list and both older ones")
        << QByteArray("7\n") << QByteArray("5\n") << QByteArray("3\n") << true << Ids{3, 5, 7}
        << QByteArray("3\n5\n7\n");
    QTest::newRow("another run's list, empty") << QByteArray("") << none << none << true << Ids{} << none;
    QTest::newRow("another run's list unusable")
        << QByteArray("7\n8") << QByteArray("5\n") << none << false << Ids{} << none;
}

void TestOwedRemovals::load()
{
    QFETCH(QByteArray, other);
    QFETCH(QByteArray, current);
    QFETCH(QByteArray, legacy);
    QFETCH(bool, loaded);
    QFETCH(Ids, ids);
    QFETCH(QByteArray, ownList);
    ArchiveBin disk;
    QVERIFY(disk.isValid());
    const QMap<QString, QByteArray> before = {{disk.bin + "/.backhaul.owed-00000000000000aa", other},
                                              {disk.bin + "/.backhaul.owed", current},
                                              {disk.root + "/backhaul.owed", legacy}};
    for (auto file = before.begin(); file != before.end(); ++file)
        if (file.value() != "-")
            QVERIFY(WriteFile(file.key(), file.value()));

    OwedRemovals owed("E:\\bin\\.backhaul.owed", "E:\\backhaul.owed", "00000000000000ff");
    QCOMPARE(owed.Load(), loaded);
    const QString own = disk.bin + "/.backhaul.owed-00000000000000ff";
    QCOMPARE(QFile::exists(own) ? ReadFile(own) : "-", ownList);
    if (loaded)
        QCOMPARE(Sorted(owed.ids()), ids);
    for (auto file = before.begin(); file != before.end(); ++file) // taken over, or all as it was
        QCOMPARE(QFile::exists(file.key()) ? ReadFile(file.key()) : "-", loaded ? "-" : file.value());
    // Nothing else is left beside them.
    const QStringList lists =
        QDir(disk.bin).entryList({".backhaul.owed*"}, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    QCOMPARE(lists.size(), int(ownList != "-") + (loaded ? 0 : int(other != "-") + int(current != "-")));
}

void TestOwedRemovals::followsAddAndRemove()
{
    ArchiveBin disk;
    QVERIFY(disk.isValid());
    const QString list = disk.bin + "/.backhaul.owed-00000000000000ff";
    OwedRemovals owed("E:\\bin\\.backhaul.owed", "E:\\backhaul.owed", "00000000000000ff");
    QVERIFY(owed.Load());
    QCOMPARE(owed.path(), std::string("E:\\bin\\.backhaul.owed-00000000000000ff"));

    QVERIFY(owed.Add({42, 7}));
    QCOMPARE(ReadFile(list), QByteArray("7\n42\n"));
    QVERIFY(owed.Add({7}));
    QVERIFY(owed.Remove({42, 1000}));
    QCOMPARE(ReadFile(list), QByteArray("7\n"));
    QVERIFY(owed.Remove({7}));
    QVERIFY(!QFile::exists(list)); // gone once empty
    QCOMPARE(Sorted(owed.ids()), Ids{});
    QCOMPARE(QDir(disk.bin).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{});
}

// A list that cannot be written is a failure, never taken for written: the commit it should
// guard must not follow.
void TestOwedRemovals::unwritableListFails()
{
    ArchiveBin disk;
    QVERIFY(disk.isValid());
    // The durable write's own name, taken.
    QVERIFY(QDir().mkpath(disk.bin + "/.backhaul.owed-00000000000000ff.new/blocked"));
    OwedRemovals owed("E:\\bin\\.backhaul.owed", "E:\\backhaul.owed", "00000000000000ff");
    QVERIFY(owed.Load());
    QVERIFY(!owed.Add({7}));
    QVERIFY(!QFile::exists(disk.bin + "/.backhaul.owed-00000000000000ff"));
}

// Runs that write their lists one after another on one disk, as a run paused for minutes and the
// run that took the disk over meanwhile would. `steps`, separated by ";": "<run> load",
// "<run> add <ids>", "<run> remove <ids>" (runs named by one letter), or "older <ids>": a run of
// an older version writes its one list. Then a new run loads: it must find every entry that a
// run still owes, and every list it took over gone into its own.
void TestOwedRemovals::staleWriter_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<Ids>("owed");

    QTest::newRow("a paused run adds after another took its list over")
        << "A load; A add 1 2; B load; B add 3; A add 4" << Ids{1, 2, 3, 4};
    QTest::newRow("a paused run settles its last entry after another took its list over")
        << "A load; A add 1; B load; B add 3; A remove 1" << Ids{1, 3};
    QTest::newRow("a paused run adds after the run that took over settled")
        << "A load; A add 1; B load; B add 3; B remove 1; A add 2" << Ids{1, 2, 3};
    QTest::newRow("an older run rewrites its list after a run took it over")
        << "older 5; B load; B add 3; older 6" << Ids{3, 5, 6};
    QTest::newRow("a run paused while two others took over in turn")
        << "A load; A add 1; B load; B add 2; C load; C add 3; A add 4" << Ids{1, 2, 3, 4};
    QTest::newRow("a list taken over and settled goes") << "A load; A add 1 2; B load; B remove 1 2" << Ids{};
}

void TestOwedRemovals::staleWriter()
{
    QFETCH(QString, steps);
    QFETCH(Ids, owed);
    ArchiveBin disk;
    QVERIFY(disk.isValid());
    std::map<QString, std::unique_ptr<OwedRemovals>> runs;
    for (const QString& step : steps.split(';')) {
        QStringList words = step.split(' ', Qt::SkipEmptyParts);
        const QString run = words.takeFirst();
        std::vector<RecordId> ids;
        if (run == "older") {
            QByteArray text;
            for (const QString& id : words)
                text += id.toLatin1() + "\n";
            QVERIFY(WriteFile(disk.bin + "/.backhaul.owed", text));
            continue;
        }
        const QString action = words.takeFirst();
        for (const QString& id : words)
            ids.push_back(id.toInt());
        std::unique_ptr<OwedRemovals>& owed = runs[run];
        if (action == "load") {
            owed = std::make_unique<OwedRemovals>("E:\\bin\\.backhaul.owed", "E:\\backhaul.owed");
            QVERIFY2(owed->Load(), qPrintable(step));
        } else {
            QVERIFY2(owed && (action == "add" ? owed->Add(ids) : owed->Remove(ids)), qPrintable(step));
        }
    }

    OwedRemovals next("E:\\bin\\.backhaul.owed", "E:\\backhaul.owed");
    QVERIFY(next.Load());
    QCOMPARE(Sorted(next.ids()), owed);
    // Every list was taken into the new run's own, which is there only while it names something.
    const QStringList lists =
        QDir(disk.bin).entryList({".backhaul.owed*"}, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    QCOMPARE(lists.size(), owed.isEmpty() ? 0 : 1);
}

QTEST_GUILESS_MAIN(TestOwedRemovals)
#include "tst_owedremovals.moc"
