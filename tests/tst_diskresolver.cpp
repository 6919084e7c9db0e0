// How a catalogue disk location becomes a path on this computer, and which drive links it makes.
#include "disks/DiskResolver.h"
#include "support/DriveTable.h"

#include <QTest>

class TestDiskResolver : public QObject {
    Q_OBJECT
private slots:
    void resolve_data();
    void resolve();
    void secondResolutionReusesNewLink();
    void resolveWithoutConnecting_data();
    void resolveWithoutConnecting();
};

// Setup columns are short specs so that each row reads as one situation:
//   local:       letters linked to plain local folders ("ACDF"); "@F" links F to a local
//                folder that happens to end in SERVER/D
//   connections: "F=server/d" links F to the share folder network/server/d
//   shares:      share folders that exist but are not connected ("SERVER/D")
//   newLink:     the one link the call must add ("c=SERVER/D"), empty when it must add none
void TestDiskResolver::resolve_data()
{
    QTest::addColumn<QString>("computer"); // "@here" is this computer's name
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("local");
    QTest::addColumn<QStringList>("connections");
    QTest::addColumn<QStringList>("shares");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("newLink");

    const QStringList none;
    const QStringList serverD{"SERVER/D"};
    const QString name45(45, 'N');

    // clang-format off
    QTest::newRow("on the named computer") << "@here" << "D:\\DATA" << "" << none << serverD << "D:\\DATA" << "";
    QTest::newRow("on the named computer, drive alone") << "@here" << "D:" << "" << none << none << "D:" << "";
    // A location of this computer names a drive, never a host path or another computer's share.
    QTest::newRow("on the named computer, relative to a drive")
        << "@here" << "x:y\\:z" << "" << none << none << "" << "";
    QTest::newRow("on the named computer, a host path") << "@here" << "/root/victim" << "" << none << none << "" << "";
    QTest::newRow("on the named computer, a relative path") << "@here" << "victim\\bin" << "" << none << none << "" << "";
    QTest::newRow("on the named computer, a UNC path")
        << "@here" << "\\\\EVIL\\SHARE" << "" << none << none << "" << "";
    QTest::newRow("on the named computer, a device path")
        << "@here" << "\\\\?\\C:\\DATA" << "" << none << none << "" << "";
    QTest::newRow("name compared with case")
        << "@lower" << "D:\\DATA" << "" << none << QStringList{"@lower/D"} << "c:\\DATA" << "c=@lower/D";
    QTest::newRow("connection reused, case ignored")
        << "SERVER" << "D:\\DATA\\SUB" << "C" << QStringList{"F=server/d"} << none << "F:\\DATA\\SUB" << "";
    QTest::newRow("drive alone") << "SERVER" << "D:" << "" << none << serverD << "c:" << "c=SERVER/D";
    QTest::newRow("drive root") << "SERVER" << "D:\\" << "" << none << serverD << "c:" << "c=SERVER/D";
    QTest::newRow("no colon, no backslash")
        << "SERVER" << "ARCH" << "" << none << QStringList{"SERVER/ARCH"} << "c:" << "c=SERVER/ARCH";
    QTest::newRow("colon cut before backslash")
        << "SERVER" << "D:X\\Y" << "" << none << serverD << "c:\\Y" << "c=SERVER/D";
    QTest::newRow("first free letter from C")
        << "SERVER" << "D:\\DATA" << "ACD" << QStringList{"F=SERVER/E"} << serverD << "e:\\DATA" << "e=SERVER/D";
    QTest::newRow("every letter to Z in use")
        << "SERVER" << "D:\\DATA" << "CDEFGHIJKLMNOPQRSTUVWXYZ" << none << serverD << "" << "";
    QTest::newRow("share name of 49 characters")
        << name45 << "D:\\X" << "" << none << QStringList{name45 + "/D"} << "c:\\X" << "c=" + name45 + "/D";
    QTest::newRow("share name over 49 characters")
        << name45 + "N" << "D:\\X" << "" << none << QStringList{name45 + "N/D"} << "" << "";
    QTest::newRow("share missing") << "SERVER" << "D:\\DATA" << "" << none << QStringList{"SERVER/E"} << "" << "";
    QTest::newRow("local drive named like the share is no connection")
        << "SERVER" << "D:\\X" << "@F" << none << serverD << "c:\\X" << "c=SERVER/D";
    // clang-format on
}

void TestDiskResolver::resolve()
{
    QFETCH(QString, computer);
    QFETCH(QString, path);
    QFETCH(QString, local);
    QFETCH(QStringList, connections);
    QFETCH(QStringList, shares);
    QFETCH(QString, expected);
    QFETCH(QString, newLink);

    const QString here = QString::fromStdString(LocalComputerName());
    QVERIFY(!here.isEmpty());
    const QString lowerHere = here.toLower() == here ? here + "x" : here.toLower();
    auto named = [&](QString text) { return text.replace("@here", here).replace("@lower", lowerHere); };

    DriveTable table;
    QVERIFY(table.isValid());
    if (local.startsWith('@')) // "@F": F: is a local folder that happens to end in SERVER/D
        QVERIFY(!table.addLocalDrive(local[1].toLatin1(), table.root() + "/elsewhere/SERVER/D").isEmpty());
    else
        for (QChar letter : local)
            QVERIFY(!table.addLocalDrive(letter.toLatin1()).isEmpty());
    for (const QString& connection : connections) {
        const QStringList share = connection.mid(2).split('/');
        QVERIFY(table.connect(connection[0].toLatin1(), share[0], share[1]));
    }
    for (const QString& share : shares)
        QVERIFY(!table.addShare(named(share).section('/', 0, 0), named(share).section('/', 1)).isEmpty());
    const QMap<QChar, QString> before = table.links();

    const QString result = QString::fromStdString(ResolveDiskPath(named(computer).toStdString(), path.toStdString()));
    QCOMPARE(result, named(expected));

    QMap<QChar, QString> added = table.links();
    for (auto it = before.begin(); it != before.end(); ++it)
        QCOMPARE(added.take(it.key()), it.value());
    if (newLink.isEmpty()) {
        QVERIFY2(added.isEmpty(), qPrintable(added.keys().value(0)));
    } else {
        QCOMPARE(added.size(), 1);
        QCOMPARE(added.firstKey(), newLink[0]);
        QCOMPARE(added.first(), table.networkRoot() + '/' + named(newLink.mid(2)));
    }
}

void TestDiskResolver::secondResolutionReusesNewLink()
{
    DriveTable table;
    QVERIFY(!table.addShare("SERVER", "D").isEmpty());
    QCOMPARE(QString::fromStdString(ResolveDiskPath("SERVER", "D:\\DATA")), "c:\\DATA");
    // The drive list spells roots upper-case, so the reused device reads "C:".
    QCOMPARE(QString::fromStdString(ResolveDiskPath("server", "d:\\bin\\7")), "C:\\bin\\7");
    QCOMPARE(table.links().size(), 1);
    QCOMPARE(table.hostPath("C:\\bin\\7"), table.networkRoot() + "/SERVER/D/bin/7");
}

// Connect::Never, for the dry run: a connection found is used, a share not connected is reached
// through its folder, and no link is ever made.
void TestDiskResolver::resolveWithoutConnecting_data()
{
    QTest::addColumn<QString>("computer"); // "@here" is this computer's name
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("local");
    QTest::addColumn<QStringList>("connections");
    QTest::addColumn<QString>("expected"); // "@share/" stands for the share's folder under the network root

    const QStringList none;
    const QString name45(45, 'N');
    // clang-format off
    QTest::newRow("on the named computer") << "@here" << "D:\\DATA" << "" << none << "D:\\DATA";
    QTest::newRow("share not connected") << "SERVER" << "D:\\DATA\\SUB" << "" << none << "@share/D\\DATA\\SUB";
    QTest::newRow("drive root") << "server" << "d:" << "" << none << "@share/D";
    QTest::newRow("connection reused") << "SERVER" << "D:\\DATA" << "C" << QStringList{"F=SERVER/D"} << "F:\\DATA";
    QTest::newRow("every letter in use, no letter needed")
        << "SERVER" << "D:\\DATA" << "CDEFGHIJKLMNOPQRSTUVWXYZ" << none << "@share/D\\DATA";
    QTest::newRow("share missing") << "SERVER" << "E:\\DATA" << "" << none << "";
    QTest::newRow("computer missing") << "OTHER" << "D:\\DATA" << "" << none << "";
    QTest::newRow("share name over 49 characters") << name45 + "N" << "D:\\X" << "" << none << "";
    // clang-format on
}

void TestDiskResolver::resolveWithoutConnecting()
{
    QFETCH(QString, computer);
    QFETCH(QString, path);
    QFETCH(QString, local);
    QFETCH(QStringList, connections);
    QFETCH(QString, expected);

    DriveTable table;
    QVERIFY(table.isValid());
    for (QChar letter : local)
        QVERIFY(!table.addLocalDrive(letter.toLatin1()).isEmpty());
    for (const QString& connection : connections) {
        const QStringList share = connection.mid(2).split('/');
        QVERIFY(table.connect(connection[0].toLatin1(), share[0], share[1]));
    }
    QVERIFY(!table.addShare("SERVER", "D").isEmpty());
    QVERIFY(!table.addShare(QString(46, 'N'), "D").isEmpty());
    const QMap<QChar, QString> before = table.links();

    const QString here = QString::fromStdString(LocalComputerName());
    const QString result = QString::fromStdString(
        ResolveDiskPath(QString(computer).replace("@here", here).toStdString(), path.toStdString(), Connect::Never));
    QCOMPARE(result, QString(expected).replace("@share/", table.networkRoot() + "/SERVER/"));
    QCOMPARE(table.links(), before);
}

QTEST_GUILESS_MAIN(TestDiskResolver)
#include "tst_diskresolver.moc"
