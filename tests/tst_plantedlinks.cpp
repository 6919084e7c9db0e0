// Links planted by someone who may write a share, on the way to the record folders: a run as
// root never follows one. A victim folder outside the drive table stays byte for byte as it was,
// and the records stay whole in the archive.
#include "support/FolderSnapshot.h"
#include "support/Installation.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

class TestPlantedLinks : public QObject {
    Q_OBJECT
private slots:
    void plantedLink_data();
    void plantedLink();
    void plantedAtOurNames_data();
    void plantedAtOurNames();
};

// where: the entry replaced by a link to the victim (its own content put aside); status: the
// run's exit status.
void TestPlantedLinks::plantedLink_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<int>("status");

    // clang-format off
    QTest::newRow("the archive disk's bin folder") << "archive:bin" << 4;  // the claim cannot be made
    QTest::newRow("the base disk's bin folder") << "base:bin" << 1;        // every record refused
    QTest::newRow("the archive disk's folder") << "archive:" << 4;         // no archive identified
    QTest::newRow("the base disk's folder") << "base:" << 1;
    QTest::newRow("an archive record folder") << "archive:bin/101" << 1;
    QTest::newRow("a base record folder") << "base:bin/101" << 1;
    QTest::newRow("a file in an archive record folder") << "archive:bin/101/extra.bin" << 1; // a leftover
    // clang-format on
}

void TestPlantedLinks::plantedLink()
{
    QFETCH(QString, where);
    QFETCH(int, status);

    StoreFixture setup;
    QVERIFY2(setup.Build("sqlite", {.records = 2}), qPrintable(setup.lastError()));
    Installation& store = setup.store;
    QTemporaryDir victim;
    QVERIFY(QDir().mkpath(victim.filePath("101")) && QDir().mkpath(victim.filePath("bin/101")));
    for (const QString& name : {"101/secret.txt", "bin/101/secret.txt", "secret.txt"}) {
        QFile file(victim.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("root's own") == 10);
    }
    QFile marker(victim.filePath("Archiv.ini"));
    QVERIFY(marker.open(QIODevice::WriteOnly) && marker.write("A-0042") == 6);
    marker.close();
    const QMap<QString, QString> victimBefore = FolderSnapshot(victim.path());

    const QString disk = where.startsWith("archive") ? store.archiveRoot() : store.baseRoot();
    const QString entry = QDir::cleanPath(disk + "/" + where.section(':', 1));
    const QString aside = entry + ".aside";
    const bool file = where.endsWith("extra.bin");
    const QString target = file                        ? victim.filePath("secret.txt")
                           : where.endsWith("bin/101") ? victim.filePath("101")
                           : where.endsWith("bin")     ? victim.filePath("bin")
                                                       : victim.path();
    if (!file) // the entry itself goes aside (a base record folder is made first)
        QVERIFY(QDir().mkpath(entry) && QDir().rename(entry, aside));
    QVERIFY(QFile::link(target, entry));

    QCOMPARE(store.RunProgram("fetchback"), status);
    QCOMPARE(FolderSnapshot(victim.path()), victimBefore);
    // Put back what the link stood for: every record is whole somewhere.
    QVERIFY(QFile::remove(entry));
    if (!file)
        QVERIFY(QDir().rename(aside, entry));
    QCOMPARE(store.CheckInvariant(Variant::RestoreOnly), QString());
}

// What someone who may write the archive's bin plants under the names the programs keep there:
// the run either goes on (the thing proves nothing) or stops naming the file and what to do;
// nothing is followed, nothing is lost.
void TestPlantedLinks::plantedAtOurNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind"); // "link", "fifo" or "folder"
    QTest::addColumn<int>("status");

    // clang-format off
    for (const QString kind : {"link", "fifo", "folder"}) {
        // The lock file only speeds a takeover up; the lease decides.
        QTest::addRow(".backhaul.lock as a %s", qPrintable(kind)) << ".backhaul.lock" << kind << 0;
        QTest::addRow(".backhaul.lease as a %s", qPrintable(kind)) << ".backhaul.lease" << kind << 4;
        QTest::addRow("the owed list as a %s", qPrintable(kind)) << ".backhaul.owed" << kind << 4;
        // Runs write their lists as plain files: anything else under such a name proves nothing.
        QTest::addRow("a run's owed list as a %s", qPrintable(kind)) << ".backhaul.owed-0123456789abcdef" << kind << 0;
    }
    // clang-format on
}

void TestPlantedLinks::plantedAtOurNames()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(int, status);

    StoreFixture setup;
    QVERIFY2(setup.Build("sqlite", {.records = 2}), qPrintable(setup.lastError()));
    Installation& store = setup.store;
    QTemporaryDir victim;
    QFile secret(victim.filePath("secret.txt"));
    QVERIFY(secret.open(QIODevice::WriteOnly) && secret.write("101\n") == 4);
    secret.close();
    const QMap<QString, QString> victimBefore = FolderSnapshot(victim.path());

    const QString planted = store.archiveRoot() + "/bin/" + name;
    if (kind == "link")
        QVERIFY(QFile::link(secret.fileName(), planted));
    else if (kind == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(planted).constData(), 0644), 0);
    else
        QVERIFY(QDir().mkpath(planted));

    QCOMPARE(store.RunProgram("fetchback", {}, 60000), status);
    const QString report = store.LastReport();
    if (status != 0)
        QVERIFY2(report.contains(name) && report.contains("remove"), qPrintable(report));
    QCOMPARE(FolderSnapshot(victim.path()), victimBefore);
    QCOMPARE(store.CheckInvariant(Variant::RestoreOnly), QString());
    if (status == 0)
        QCOMPARE(store.CheckEndState(Variant::RestoreOnly), QString());
}

QTEST_GUILESS_MAIN(TestPlantedLinks)
#include "tst_plantedlinks.moc"
