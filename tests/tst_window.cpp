// The window and the run as the user meets them, in process and offscreen: its layout, the
// start-up messages, Cancel before and during the run, and a window that stays alive meanwhile.
#include "frontends/qt/FormBackhaul.h"
#include "platform/TestHooks.h"
#include "run/Program.h"
#include "support/Installation.h"
#include "support/SilentServer.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Shows the window and waits for it to close by itself; answers the start-up messages shown,
// and a note of its own when the window stayed open.
QStringList RunWindow(TFormBackhaul& window, int timeoutMs = 60000)
{
    QStringList messages;
    TFormBackhaul::errorBoxSeam = [&](const QString& text) { messages << text; };
    window.show();
    if (!QTest::qWaitFor([&] { return !window.isVisible(); }, timeoutMs))
        messages << QStringLiteral("(the window did not close)"); // fails every caller's comparison
    TFormBackhaul::errorBoxSeam = nullptr;
    return messages;
}

} // namespace

class TestWindow : public QObject {
    Q_OBJECT
private slots:
    void layout();
    void startupFailure_data();
    void startupFailure();
    void startupReachesTheJob();
    void cancelBeforeTheRun_data();
    void cancelBeforeTheRun();
    void cancelDuringACopy();
    void cancelDuringALogon();
    void cancelRightAfterACommit();
};

void TestWindow::layout()
{
    TFormBackhaul window(QStringLiteral("/nonexistent/patch.ini"));
    window.Timer1->stop(); // looked at, not run
    QCOMPARE(window.windowTitle(), QString("Разархивирование текущего архива"));
    QCOMPARE(window.size(), QSize(414, 89));
    QCOMPARE(window.minimumSize(), window.maximumSize()); // not resizable
    const Qt::WindowFlags flags = window.windowFlags();
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(flags & Qt::WindowSystemMenuHint);
    QVERIFY(!(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));

    const QList<std::pair<const char*, QRect>> controls = {
        {"PBCopy", {8, 8, 400, 20}}, {"ProgressBar1", {8, 34, 400, 20}}, {"BitBtnCancel", {318, 60, 90, 25}}};
    for (const auto& [name, geometry] : controls) {
        auto* control = window.findChild<QWidget*>(name);
        QVERIFY2(control, name);
        QCOMPARE(control->geometry(), geometry);
    }
    for (QProgressBar* bar : {window.PBCopy, window.ProgressBar1}) {
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 100);
        QCOMPARE(bar->value(), 0);
    }
    QCOMPARE(window.BitBtnCancel->text(), QString("Отмена"));
    QCOMPARE(window.BitBtnCancel->toolTip(), QString("Отмена"));
    QCOMPARE(window.BitBtnCancel->font().family(), QString("Arial"));
    QVERIFY(window.BitBtnCancel->font().bold());
    QCOMPARE(window.BitBtnCancel->font().pixelSize(), 16);
    QVERIFY(!window.BitBtnCancel->icon().isNull());
    QCOMPARE(window.Timer1->interval(), 50);
}

void TestWindow::startupFailure_data()
{
    QTest::addColumn<QByteArray>("settings"); // empty: no settings file at all
    QTest::addColumn<QString>("message");     // "%1": the settings path
    QTest::newRow("no settings file") << QByteArray() << "Не найден файл с имеенем %1";
    QTest::newRow("no alias") << QByteArray("USER=SYSDBA\nDATABASE=\n") << "Не задано имя базы";
    QTest::newRow("unknown alias") << QByteArray(" database = nosuch \n") << "Нет связи с базой данных NOSUCH";
}

void TestWindow::startupFailure()
{
    QFETCH(QByteArray, settings);
    QFETCH(QString, message);
    CatalogFixture catalog; // an alias file that knows only CATALOG
    QVERIFY(catalog.Open("sqlite"));
    const QString path = catalog.tempPath() + "/patch.ini";
    if (!settings.isEmpty())
        QVERIFY(WriteFile(path, settings));

    TFormBackhaul window(path);
    QCOMPARE(RunWindow(window), QStringList{message.contains("%1") ? message.arg(path) : message});
    QVERIFY(!window.isVisible());
    QCOMPARE(window.ProgressBar1->maximum(), 100); // the job never started
    QCOMPARE(window.ExitStatus(), int(kExitStartup));
}

void TestWindow::startupReachesTheJob()
{
    StoreFixture setup;
    QVERIFY2(setup.Build("sqlite", {.records = 2}), qPrintable(setup.lastError()));
    auto& store = setup.store;
    QVERIFY(QDir(setup.drives.networkRoot() + "/BASESRV").removeRecursively()); // the job stops at the base disk

    TFormBackhaul window(store.programFolder() + "/patch.ini");
    QCOMPARE(RunWindow(window), QStringList());
    QCOMPARE(window.ProgressBar1->maximum(), 2);
    QCOMPARE(window.ProgressBar1->value(), 0);
    QCOMPARE(window.ExitStatus(), int(kExitNothingDone));
}

void TestWindow::cancelBeforeTheRun_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("button") << "button";
    QTest::newRow("escape") << "escape";
    QTest::newRow("window close") << "close";
}

void TestWindow::cancelBeforeTheRun()
{
    QFETCH(QString, how);
    // A missing settings file would say so if the run ever read it.
    TFormBackhaul window(QStringLiteral("/nonexistent/patch.ini"));
    QStringList messages;
    TFormBackhaul::errorBoxSeam = [&](const QString& text) { messages << text; };
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    if (how == "button")
        window.BitBtnCancel->click();
    else if (how == "escape")
        QTest::keyClick(&window, Qt::Key_Escape);
    else
        window.close();
    QVERIFY(!window.isVisible());
    QTest::qWait(200); // well past the first tick
    TFormBackhaul::errorBoxSeam = nullptr;
    QCOMPARE(messages, QStringList());
    QCOMPARE(window.ExitStatus(), int(kExitCancelled));
}

void TestWindow::cancelDuringACopy()
{
    StoreFixture setup;
    QVERIFY2(setup.Build("sqlite", {.records = 3, .files = 1, .fileSize = 1024, .bigEvery = 1, .bigSize = 12 << 20}),
             qPrintable(setup.lastError()));
    auto& store = setup.store;
    const QString settings = store.programFolder() + "/patch.ini";

    qputenv("BACKHAUL_TEST_COPY_DELAY_MS", "150"); // about 2 s a file
    platform::ReloadTestHooks();
    {
        TFormBackhaul window(settings);
        window.show();
        // The bars move and the window serves its events while a file is being copied.
        QTRY_VERIFY_WITH_TIMEOUT(window.PBCopy->value() >= 2, 20000);
        bool served = false;
        QMetaObject::invokeMethod(
            &window, [&] { served = true; }, Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(served, 1000);
        QVERIFY(window.isVisible());

        QElapsedTimer sinceCancel;
        sinceCancel.start();
        window.BitBtnCancel->click();
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 5000);
        qInfo("window closed %lld ms after Cancel", sinceCancel.elapsed());
        QCOMPARE(window.ExitStatus(), int(kExitCancelled));
    }
    qunsetenv("BACKHAUL_TEST_COPY_DELAY_MS");
    platform::ReloadTestHooks();

    // Nothing lost, no partial file on the base disk, and the first record not yet restored.
    QCOMPARE(store.CheckInvariant(Variant::RestoreOnly), QString());
    QCOMPARE(setup.catalog.field("SELECT COUNT(*) FROM BMPARCH WHERE IDACH = 2"), QString("3"));
    QVERIFY(!QFileInfo::exists(store.baseFolder("101") + "/page002.bin"));

    TFormBackhaul rerun(settings);
    QCOMPARE(RunWindow(rerun), QStringList());
    QCOMPARE(store.CheckEndState(Variant::RestoreOnly), QString());
    QCOMPARE(rerun.ExitStatus(), int(kExitRestored));
}

// A catalogue server that takes the connection and never answers: Cancel ends the run at once,
// with its summary, though the driver still waits.
void TestWindow::cancelDuringALogon()
{
    SilentServer silent;
    QVERIFY(silent.port() > 0);
    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("patch.ini"), "DATABASE=hang\n"));
    QVERIFY(WriteFile(dir.filePath("aliases.ini"),
                      QStringLiteral("[HANG]\ndriver=QPSQL\nhost=127.0.0.1\nport=%1\ndatabase=catalog\n"
                                     "options=connect_timeout=3\n")
                          .arg(silent.port())
                          .toUtf8()));
    const QByteArray aliases = qgetenv("BACKHAUL_ALIASES"), state = qgetenv("XDG_STATE_HOME");
    qputenv("BACKHAUL_ALIASES", dir.filePath("aliases.ini").toLocal8Bit());
    qputenv("XDG_STATE_HOME", dir.filePath("state").toLocal8Bit());
    qputenv("BACKHAUL_CATALOG_PASSWORD", "x");
    {
        TFormBackhaul window(dir.filePath("patch.ini"));
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(silent.Accepted(), 20000);
        window.BitBtnCancel->click();
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 2000);
        QCOMPARE(window.ExitStatus(), int(kExitCancelled));
    }
    // The driver gives up later on its own; its thread goes with the connection it made.
    QTRY_VERIFY_WITH_TIMEOUT(silent.ClientGone(), 20000);
    QTest::qWait(500);
    qputenv("BACKHAUL_ALIASES", aliases);
    qputenv("XDG_STATE_HOME", state);
    qunsetenv("BACKHAUL_CATALOG_PASSWORD");

    const QStringList reports = QDir(dir.filePath("state/backhaul")).entryList({"*.log"}, QDir::Files);
    QCOMPARE(reports.size(), 1);
    QFile file(dir.filePath("state/backhaul/" + reports.first()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString report = QString::fromUtf8(file.readAll());
    for (const QString& line : {" stop reason=\"cancelled while logging on to the catalogue: nothing was touched\"\n",
                                " summary listed=0 restored=0 ", " cancelled=yes\n", " end status=3\n"})
        QVERIFY2(report.contains(line), qPrintable(line + " not in:\n" + report));
}

namespace {
TFormBackhaul* windowToCancel = nullptr;

// Presses Cancel at the first catalogue commit, and waits until the window has taken it.
void CancelAtCommit(const char* step)
{
    if (windowToCancel && QByteArray(step) == "committed") {
        QMetaObject::invokeMethod(windowToCancel->BitBtnCancel, &QPushButton::click, Qt::BlockingQueuedConnection);
        windowToCancel = nullptr;
    }
}
} // namespace

void TestWindow::cancelRightAfterACommit()
{
    const int records = 80;
    StoreFixture setup;
    QVERIFY2(setup.Build("sqlite", {.records = records, .files = 2, .fileSize = 1024}), qPrintable(setup.lastError()));
    auto& store = setup.store;
    qputenv("BACKHAUL_TEST_COPY_DELAY_MS", "200"); // about 2 s of copying, sixteen records at once: several batches
    platform::ReloadTestHooks();
    const QString settings = store.programFolder() + "/patch.ini";
    {
        TFormBackhaul window(settings);
        windowToCancel = &window;
        platform::SetCheckpointObserver(CancelAtCommit);
        QCOMPARE(RunWindow(window), QStringList());
        platform::SetCheckpointObserver(nullptr);
        qunsetenv("BACKHAUL_TEST_COPY_DELAY_MS");
        platform::ReloadTestHooks();
        QVERIFY(!windowToCancel);
        // Every file was under a mebibyte: the copy bar is empty, not Qt's busy animation.
        QVERIFY(window.PBCopy->maximum() > window.PBCopy->minimum());
    }
    // The committed records were finished, archive folders removed; no record was started after.
    int restored = 0;
    QCOMPARE(store.CheckInvariant(Variant::RestoreOnly, &restored), QString());
    QVERIFY2(restored > 0 && restored < records, qPrintable(QString::number(restored)));
    int archiveFolders = 0;
    for (const QString& id : store.ids())
        archiveFolders += QFileInfo::exists(store.archiveFolder(id)) ? 1 : 0;
    QCOMPARE(archiveFolders, records - restored);

    TFormBackhaul rerun(settings);
    QCOMPARE(RunWindow(rerun), QStringList());
    QCOMPARE(store.CheckEndState(Variant::RestoreOnly), QString());
}

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
