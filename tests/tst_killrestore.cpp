// No record is lost whenever the program is killed: real runs killed with SIGKILL at every step
// boundary and at random moments, each followed by a check that every record is whole somewhere
// and that the catalogue names a whole copy, until a run completes and the end state is exact.
#include "support/Installation.h"

#include <QRandomGenerator>
#include <QSet>
#include <QTest>
#include <memory>

namespace {

struct KillPoint {
    QString step; // a step boundary the program reports, or empty for a random moment
    int n = 1;    // the n-th time the step is reached, or the moment in milliseconds
};

// Boundaries: mid-file, after a record's copy, after the flush of a batch, after the removals it
// will owe are recorded, after its catalogue commit, after an archive removal.
const QStringList kSteps = {"copy-chunk", "copied", "flushed", "owed", "committed", "removed"};

} // namespace

class TestKillRestore : public QObject {
    Q_OBJECT
private slots:
    void killAnywhere_data();
    void killAnywhere();
};

void TestKillRestore::killAnywhere_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("program");
    QTest::addColumn<int>("records");
    QTest::addColumn<int>("randomKills");
    QTest::addColumn<int>("batchRecords"); // 0: batches as the program makes them
    QTest::addColumn<int>("fileSize");     // bytes of each of a record's 4 files
    constexpr int kSmall = 12 << 10, kLarge = 1 << 20;
    QTest::newRow("sqlite fetchback") << "sqlite"
                                      << "fetchback" << 240 << 12 << 0 << kSmall;
    // Many batches: one is flushed, proven, committed and removed while the next is copied; a
    // batch of large files is flushed before the next is copied.
    QTest::newRow("sqlite fetchback, batches of 7") << "sqlite"
                                                    << "fetchback" << 120 << 8 << 7 << kSmall;
    QTest::newRow("sqlite fetchback, batches of 3 of large files") << "sqlite"
                                                                   << "fetchback" << 12 << 4 << 3 << kLarge;
    QTest::newRow("sqlite swapback") << "sqlite"
                                     << "swapback" << 120 << 4 << 0 << kSmall;
    if (CatalogFixture::Drivers().contains("firebird"))
        QTest::newRow("firebird fetchback") << "firebird"
                                            << "fetchback" << 60 << 4 << 0 << kSmall;
    if (CatalogFixture::Drivers().contains("postgres"))
        QTest::newRow("postgres fetchback") << "postgres"
                                            << "fetchback" << 60 << 4 << 0 << kSmall;
}

void TestKillRestore::killAnywhere()
{
    QFETCH(QString, driver);
    QFETCH(QString, program);
    QFETCH(int, records);
    QFETCH(int, randomKills);
    QFETCH(int, batchRecords);
    QFETCH(int, fileSize);
    const Variant variant = program == "swapback" ? Variant::RestoreAndDetach : Variant::RestoreOnly;
    const InstallationShape shape{.records = records, .files = 4, .fileSize = fileSize, .bigEvery = 10};

    QList<KillPoint> schedule;
    for (const QString& step : kSteps) {
        for (int n : {1, 2, 17})
            schedule.append({step, n});
    }
    auto* random = QRandomGenerator::global();
    for (int i = 0; i < randomKills; ++i)
        schedule.append({QString(), 20 + int(random->bounded(700))});

    int kills = 0, checked = 0, installations = 0;
    QSet<QString> covered;
    while (!schedule.isEmpty()) {
        // A fresh installation whenever the last one has been restored completely.
        StoreFixture setup;
        QVERIFY2(setup.Build(driver, shape), qPrintable(setup.lastError()));
        auto& store = setup.store;
        ++installations;

        bool completed = false;
        while (!completed) {
            const KillPoint point = schedule.isEmpty() ? KillPoint{} : schedule.takeFirst();
            const bool lastRun = schedule.isEmpty() && point.step.isEmpty() && point.n == 1;
            QProcess process;
            QStringList env;
            if (batchRecords > 0)
                env << QString("BACKHAUL_TEST_BATCH_RECORDS=%1").arg(batchRecords);
            if (!point.step.isEmpty())
                env << QString("BACKHAUL_TEST_STOP_AT=%1:%2").arg(point.step).arg(point.n);
            store.StartProgram(process, program, env);
            QVERIFY(process.waitForStarted());
            if (point.step.isEmpty() && !lastRun && !process.waitForFinished(point.n))
                process.kill();
            QVERIFY(process.state() == QProcess::NotRunning || process.waitForFinished(120000));

            const bool killed = process.exitStatus() == QProcess::CrashExit;
            if (killed) {
                ++kills;
                covered.insert(point.step.isEmpty() ? QString("random moment") : point.step);
            } else {
                QCOMPARE(process.exitCode(), 0); // restored every record, nothing left behind
                completed = true;
            }
            QCOMPARE(store.CheckInvariant(variant), QString());
            checked += records;
        }
        QCOMPARE(store.CheckEndState(variant), QString());
    }
    for (const QString& step : kSteps)
        QVERIFY2(covered.contains(step), qPrintable("never killed at " + step));
    qInfo("%s: kills made %d, boundaries covered %lld of %lld (%s), installations %d, records checked %d, "
          "records lost 0",
          QTest::currentDataTag(), kills, qsizetype(covered.size()), kSteps.size() + 1,
          qPrintable(QStringList(covered.begin(), covered.end()).join(", ")), installations, checked);
}

QTEST_GUILESS_MAIN(TestKillRestore)
#include "tst_killrestore.moc"
