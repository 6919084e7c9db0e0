// Both programs as a user runs them: real processes (offscreen) on an installation in temporary
// folders, on every catalogue the tests reach; folders checked byte for byte, rows read back.
#include "support/Installation.h"

#include <QDir>
#include <QFile>
#include <QTest>

class TestEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void restore_data();
    void restore();
    void swapbackLeavesParametersWhenNothingIsRestored_data() { CatalogFixture::AddDriverRows(); }
    void swapbackLeavesParametersWhenNothingIsRestored();
    void settingsFoundBesideTheRealProgram();
};

void TestEndToEnd::restore_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("program");
    for (const QString& driver : CatalogFixture::Drivers()) {
        for (const char* program : {"fetchback", "swapback"})
            QTest::addRow("%s %s", qPrintable(driver), program) << driver << QString(program);
    }
}

void TestEndToEnd::restore()
{
    QFETCH(QString, driver);
    QFETCH(QString, program);
    DriveTable drives;
    CatalogFixture catalog;
    QVERIFY2(catalog.Open(driver), qPrintable(catalog.lastError()));
    Installation store(drives, catalog);
    QVERIFY2(store.Build({.records = 6, .files = 3, .fileSize = 8192, .bigEvery = 3}), qPrintable(store.lastError()));

    QVERIFY(store.RunProgram(program));
    const Variant variant = program == "swapback" ? Variant::RestoreAndDetach : Variant::RestoreOnly;
    QCOMPARE(store.CheckEndState(variant), QString());
    // The record of another archive is left as it was.
    QCOMPARE(catalog.rows("SELECT IDBMP, IDACH FROM BMPARCH"), QList<QStringList>());
    // The shares were reached through connections made on the way, left for later runs.
    QCOMPARE(drives.links().size(), 2);
    QVERIFY(store.RunProgram(program)); // a second run finds nothing to do and harms nothing
    QCOMPARE(store.CheckEndState(variant), QString());
    QCOMPARE(drives.links().size(), 2);
}

void TestEndToEnd::swapbackLeavesParametersWhenNothingIsRestored()
{
    QFETCH(QString, driver);
    DriveTable drives;
    CatalogFixture catalog;
    QVERIFY2(catalog.Open(driver), qPrintable(catalog.lastError()));
    Installation store(drives, catalog);
    QVERIFY(store.Build({.records = 2}));
    QVERIFY(QDir(drives.networkRoot() + "/BASESRV").removeRecursively()); // base disk unreachable

    QVERIFY(store.RunProgram("swapback"));
    QCOMPARE(catalog.field("SELECT ARCHIVSIZE FROM PARSYSTEM"), QString("1234"));
    QCOMPARE(catalog.field("SELECT COUNT(*) FROM BMPARCH"), QString("2"));
    QCOMPARE(store.CheckInvariant(Variant::RestoreAndDetach), QString());
}

void TestEndToEnd::settingsFoundBesideTheRealProgram()
{
    DriveTable drives;
    CatalogFixture catalog;
    QVERIFY2(catalog.Open("sqlite"), qPrintable(catalog.lastError()));
    Installation store(drives, catalog);
    QVERIFY(store.Build({.records = 2}));
    // Started through a link from a folder without settings, the program reads the ones beside it.
    const QString elsewhere = drives.root() + "/desktop";
    QVERIFY(QDir().mkpath(elsewhere));
    QVERIFY(QFile::link(store.programFolder() + "/fetchback", elsewhere + "/fetchback"));
    QProcess process;
    store.StartProgram(process, "fetchback");
    process.setProgram(elsewhere + "/fetchback");
    process.start();
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(store.CheckEndState(Variant::RestoreOnly), QString());
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
