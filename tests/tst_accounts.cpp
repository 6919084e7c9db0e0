// Several operator accounts share the disks: nothing one account's run leaves behind (the claim,
// the list of removals owed, a half-made base folder) stops or endangers another account's run.
// Runs as root and as nobody, each with its own umask, on disks whose bin folders every operator
// may write.
#include "support/Installation.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kNobody = "65534";

// The program started as `account` ("root" or a numeric id) under `umask`.
QStringList Launcher(const QString& account, const QString& umask)
{
    QStringList launcher;
    if (account != "root")
        launcher << "setpriv"
                 << "--reuid=" + QString(kNobody) << "--regid=" + QString(kNobody) << "--clear-groups"
                 << "--";
    return launcher << "sh"
                    << "-c"
                    << "umask " + umask + " && exec \"$0\"";
}

struct Run {
    QString account;
    QString umask;
    QString stopAt; // a step boundary to kill the run at, or empty
    int status;     // -1: killed
};

} // namespace

Q_DECLARE_METATYPE(QList<Run>)

class TestAccounts : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void oneAfterAnother_data();
    void oneAfterAnother();
};

void TestAccounts::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("runs as another account only as root");
}

void TestAccounts::oneAfterAnother_data()
{
    QTest::addColumn<QList<Run>>("runs");
    QTest::addColumn<QString>("archiveRoot"); // "", "read-only" or "sticky"

    QTest::newRow("root's run, then nobody's") << QList<Run>{{"root", "077", "", 0}, {"nobody", "022", "", 0}} << "";
    QTest::newRow("root's run killed after its copies, nobody finishes")
        << QList<Run>{{"root", "077", "copied:3", -1}, {"nobody", "022", "", 0}} << "";
    QTest::newRow("root's run killed after a commit, nobody finishes the removals owed")
        << QList<Run>{{"root", "077", "committed:1", -1}, {"nobody", "077", "", 0}} << "";
    QTest::newRow("nobody's run killed mid-file, root finishes")
        << QList<Run>{{"nobody", "077", "copy-chunk:2", -1}, {"root", "022", "", 0}} << "";
    QTest::newRow("sticky archive root, root's run killed after a commit, nobody finishes")
        << QList<Run>{{"root", "022", "committed:1", -1}, {"nobody", "022", "", 0}} << "sticky";
    QTest::newRow("read-only archive root, writable bin folder") << QList<Run>{{"nobody", "022", "", 0}} << "read-only";
}

void TestAccounts::oneAfterAnother()
{
    QFETCH(QList<Run>, runs);
    QFETCH(QString, archiveRoot);

    StoreFixture setup;
    QVERIFY2(setup.Build("sqlite", {.records = 6, .files = 3, .bigEvery = 2, .bigSize = 3 << 20}),
             qPrintable(setup.lastError()));
    Installation& store = setup.store;
    // Every operator may write the bin folders, the catalogue and the report folder.
    for (const QString& tree : {setup.drives.root(), setup.catalog.tempPath()})
        QCOMPARE(QProcess::execute("chmod", {"-R", "a+rwX", tree}), 0);
    if (!archiveRoot.isEmpty())
        QCOMPARE(::chmod(QFile::encodeName(store.archiveRoot()).constData(), archiveRoot == "sticky" ? 01777 : 0555),
                 0);

    for (const Run& run : runs) {
        store.launcher = Launcher(run.account, run.umask);
        QProcess process;
        QStringList env{"XDG_RUNTIME_DIR=" + setup.drives.root()};
        if (!run.stopAt.isEmpty())
            env << "BACKHAUL_TEST_STOP_AT=" + run.stopAt;
        store.StartProgram(process, "fetchback", env);
        QVERIFY(process.waitForFinished(120000));
        if (run.status < 0)
            QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        else
            QCOMPARE(process.exitCode(), run.status);
        QCOMPARE(store.CheckInvariant(Variant::RestoreOnly), QString());
    }
    QCOMPARE(store.CheckEndState(Variant::RestoreOnly), QString());
    QVERIFY(!QFile::exists(store.archiveRoot() + "/backhaul.lock"));
}

QTEST_GUILESS_MAIN(TestAccounts)
#include "tst_accounts.moc"
