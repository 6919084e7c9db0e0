// Which archive the archive disk holds: the disk's catalogue row, its marker file, the number.
#include "disks/DiskResolver.h"
#include "restore/ArchiveLookup.h"
#include "support/CatalogFixture.h"
#include "support/DriveTable.h"
#include "support/TestWindow.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <sys/resource.h>

class TestArchiveLookup : public QObject {
    Q_OBJECT
private slots:
    void lookup_data();
    void lookup();
};

void TestArchiveLookup::lookup_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("where");     // "share": ARCHSRV's D share; "local": this computer's E:
    QTest::addColumn<QByteArray>("marker"); // empty with missing true: no marker file
    QTest::addColumn<bool>("missing");
    QTest::addColumn<int>("archive");
    QTest::addColumn<qint64>("size"); // the marker file made this long, sparse (0: as written)

    const QByteArray tooLong(80, '7');
    constexpr qint64 kGiB = qint64(1) << 30;
    QList<std::tuple<const char*, const char*, QByteArray, bool, int, qint64>> cases = {
        // Only the start of a marker is read: a sparse gigabyte after the number costs nothing.
        {"number, then two sparse gibibytes", "share", "A-0042 ", false, 2, 2 * kGiB},
        {"number beyond the part read", "share", QByteArray(64 * 1024, ' ') + "A-0042", false, -1, 0},
        {"number ending the part read", "share", QByteArray(64 * 1024 - 6, ' ') + "A-0042", false, 2, 0},
    };
    const QList<std::tuple<const char*, const char*, QByteArray, bool, int>> plain = {
        {"marker names an archive", "share", "A-0042\n", false, 2},
        {"first word of several", "share", "  A-0042 spare text", false, 2},
        {"number no archive has", "share", "A-9999", false, 0},
        {"apostrophe in the number", "share", "O'Neil-1\r\n", false, 3},
        {"no marker", "share", "", true, -1},
        {"empty marker", "share", "", false, -1},
        {"white space only", "share", " \t\r\n", false, -1},
        {"number longer than 79", "share", tooLong, false, -1},
        {"number of 79", "share", QByteArray(79, '7'), false, 4},
        {"unreachable share", "nowhere", "A-0042", false, -1},
        {"no archive disk row", "none", "A-0042", false, -1},
        {"on the archive computer itself", "local", "A-0042", false, 2},
    };
    for (const auto& [name, where, marker, missing, archive] : plain)
        cases.append({name, where, marker, missing, archive, 0});
    // A fixed-length catalogue pads names and paths: they must still match.
    for (const QString& driver : CatalogFixture::Drivers() + CatalogFixture::FixedLengthDrivers()) {
        for (const auto& [name, where, marker, missing, archive, size] : cases)
            QTest::addRow("%s: %s", qPrintable(driver), name)
                << driver << QString(where) << marker << missing << archive << size;
    }
}

void TestArchiveLookup::lookup()
{
    QFETCH(QString, driver);
    QFETCH(QString, where);
    QFETCH(QByteArray, marker);
    QFETCH(bool, missing);
    QFETCH(int, archive);
    QFETCH(qint64, size);

    DriveTable drives;
    CatalogFixture catalog;
    QVERIFY2(catalog.Open(driver), qPrintable(catalog.lastError()));
    // The archive disk is D:\ARCHIVE on ARCHSRV, reached through its share; on this computer it is
    // E:\ARCHIVE, and REMDISK then names a drive nobody has.
    const QString share = drives.addShare("ARCHSRV", "D");
    const QString local = drives.addLocalDrive('E');
    const bool onThisComputer = where == "local";
    const QString disk = (onThisComputer ? local : share) + "/ARCHIVE";
    QVERIFY(QDir().mkpath(disk));
    if (!missing) {
        QFile file(disk + "/Archiv.ini");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(marker);
        if (size > 0)
            QVERIFY(file.resize(size));
    }
    if (where == "nowhere")
        QVERIFY(QDir(drives.networkRoot() + "/ARCHSRV").removeRecursively());
    const QString computer = onThisComputer ? QString::fromStdString(LocalComputerName()) : "ARCHSRV";
    if (where != "none")
        QVERIFY(catalog.exec(
            "INSERT INTO COMP (NAME, DISK, REMDISK, STATDISK, STATCOM) VALUES (?, ?, ?, 'A', 'S')",
            {computer, onThisComputer ? "E:\\ARCHIVE" : "Z:\\NONE", onThisComputer ? "Q:\\" : "D:\\ARCHIVE"}));
    QVERIFY(catalog.exec(
        "INSERT INTO COMP (NAME, DISK, REMDISK, STATDISK, STATCOM) VALUES ('BASESRV', 'D:', 'D:', 'B', 'S')"));
    QVERIFY(catalog.exec("INSERT INTO ARCHIV (ID, NUMARCHIV) VALUES (1, 'A-0041')"));
    QVERIFY(catalog.exec("INSERT INTO ARCHIV (ID, NUMARCHIV) VALUES (2, 'A-0042')"));
    QVERIFY(catalog.exec("INSERT INTO ARCHIV (ID, NUMARCHIV) VALUES (3, ?)", {"O'Neil-1"}));
    QVERIFY(catalog.exec("INSERT INTO ARCHIV (ID, NUMARCHIV) VALUES (4, ?)", {QString(79, '7')}));
    QVERIFY(catalog.exec("INSERT INTO ARCHIV (ID, NUMARCHIV) VALUES (5, ?)", {QString(80, QChar(u'7'))}));

    TTestWindow window;
    QVERIFY(window.Logon());
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    QCOMPARE(LookupActiveArchive(window).id, archive);
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    QVERIFY2(after.ru_maxrss - before.ru_maxrss < 32 * 1024, qPrintable(QString::number(after.ru_maxrss))); // KiB
    QVERIFY(window.queText().empty()); // the query is left clear
    window.Logoff();
    if (where == "nowhere")
        QVERIFY(drives.links().keys() == QList<QChar>{'e'}); // no connection made to a missing share
}

QTEST_GUILESS_MAIN(TestArchiveLookup)
#include "tst_archivelookup.moc"
