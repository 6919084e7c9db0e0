// What a share may hide or refuse, and what a run that wakes up late may find: clients that
// answer from caches, servers that refuse calls a local disk allows or keep a flush waiting, a
// file rewritten after it was judged. The platform calls behind the proof, the removal and the
// claim must ask the server, never take "not seen" for an answer, and need no call a share lacks.
#include "platform/Platform.h"
#include "platform/TestHooks.h"
#include "restore/DiskClaim.h"
#include "support/DriveTable.h"
#include "support/ShareMount.h"
#include "support/TestFiles.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <memory>

#include <sys/stat.h>

namespace {

// Every entry of `folder` the programs made as temporary files or probes.
QStringList Temporaries(const QString& folder)
{
    return QDir(folder).entryList({".backhaul-*"}, QDir::AllEntries | QDir::Hidden | QDir::System);
}

// Two mounts of one server folder, as two computers' clients see it: `first` passes every
// lookup to the server, `second` is given `options`.
struct TwoMounts {
    QTemporaryDir backing, points;
    std::unique_ptr<ShareMount> first, second;

    QString Mount(const ShareMount::Options& firstOptions, const ShareMount::Options& secondOptions)
    {
        QDir().mkpath(points.filePath("first"));
        QDir().mkpath(points.filePath("second"));
        first = std::make_unique<ShareMount>(backing.path(), points.filePath("first"), firstOptions);
        second = std::make_unique<ShareMount>(backing.path(), points.filePath("second"), secondOptions);
        const QString why = first->Mount();
        return why.isEmpty() ? second->Mount() : why;
    }
    QString First() const { return points.filePath("first"); }
    QString Second() const { return points.filePath("second"); }
};

} // namespace

class TestShareProof : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void folderPair_data();
    void folderPair();
    void removalAsksTheServer();
    void replacedOnlyAsJudged_data();
    void replacedOnlyAsJudged();
    void leftoversOfOtherRuns();
    void leaseMovesBehindASlowFlush();
};

void TestShareProof::initTestCase()
{
    if (const QString why = ShareMount::Unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
}

void TestShareProof::cleanup()
{
    qunsetenv("BACKHAUL_TEST_LEASE_STALE_MS");
    platform::ReloadTestHooks();
}

void TestShareProof::folderPair_data()
{
    QTest::addColumn<bool>("same");             // the other folder is the base folder itself
    QTest::addColumn<unsigned>("cacheSeconds"); // of the other folder's mount
    QTest::addColumn<bool>("busy");             // the server refuses to remove open files
    QTest::addColumn<platform::FolderPair>("pair");

    using platform::FolderPair;
    QTest::newRow("two folders") << false << 0u << false << FolderPair::Two;
    QTest::newRow("one folder through two mounts") << true << 0u << false << FolderPair::One;
    // The other mount answers lookups from the folder's last listing, taken before the probe.
    QTest::newRow("one folder, the other mount answering from its listing") << true << 5u << false << FolderPair::One;
    QTest::newRow("two folders, the other mount caching") << false << 5u << false << FolderPair::Two;
    QTest::newRow("two folders on a server that keeps open files") << false << 0u << true << FolderPair::Two;
    QTest::newRow("one folder on a server that keeps open files") << true << 0u << true << FolderPair::One;
}

// Whether two folders are two is the server's answer, and the probes asked with go again.
void TestShareProof::folderPair()
{
    QFETCH(bool, same);
    QFETCH(unsigned, cacheSeconds);
    QFETCH(bool, busy);
    QFETCH(platform::FolderPair, pair);

    TwoMounts mounts;
    QCOMPARE(mounts.Mount({.busy = busy}, {.busy = busy, .cacheSeconds = cacheSeconds}), QString());
    QVERIFY(QDir(mounts.backing.path()).mkpath("base") && QDir(mounts.backing.path()).mkpath("other"));
    QVERIFY(WriteFile(mounts.backing.filePath("base/a.bmp"), "record"));
    QVERIFY(WriteFile(mounts.backing.filePath("other/a.bmp"), "record"));
    DriveTable drives;
    drives.addLocalDrive('E', mounts.First());
    drives.addLocalDrive('F', mounts.Second());

    platform::OpenFolder base, other;
    QVERIFY(base.Open("E:\\base") && other.Open(same ? "F:\\base" : "F:\\other"));
    std::vector<platform::FolderName> names; // as a copy lists the archive folder first
    QVERIFY(platform::ListNames(other, 0, names));
    QCOMPARE(platform::CompareFolders(base, other), pair);
    QCOMPARE(Temporaries(mounts.backing.filePath("base")), QStringList());
    QCOMPARE(Temporaries(mounts.backing.filePath("other")), QStringList());
}

// A file saved on the server after the proof is not the file proven, whatever the client's
// attribute cache says: it stays.
void TestShareProof::removalAsksTheServer()
{
    TwoMounts mounts;
    QCOMPARE(mounts.Mount({}, {.cacheSeconds = 30}), QString());
    QVERIFY(QDir(mounts.backing.path()).mkpath("record"));
    const QString file = mounts.backing.filePath("record/a.bmp");
    QVERIFY(WriteFile(file, "version 1"));
    DriveTable drives;
    drives.addLocalDrive('F', mounts.Second());

    platform::OpenFolder folder;
    QVERIFY(folder.Open("F:\\record"));
    platform::FileInfo proven;
    QVERIFY(platform::FileInfoIn(folder, "a.bmp", proven));
    struct stat cached; // the client now holds the file's attributes
    QCOMPARE(::stat(QFile::encodeName(mounts.Second() + "/record/a.bmp").constData(), &cached), 0);
    // Saved again on the server, as large as before, a second later.
    QVERIFY(WriteFile(file, "version 2"));
    QFile saved(file);
    QVERIFY(saved.open(QIODevice::ReadWrite) &&
            saved.setFileTime(QFileInfo(file).lastModified().addSecs(1), QFileDevice::FileModificationTime));
    saved.close();

    platform::FileInfo now;
    QVERIFY(platform::FileInfoIn(folder, "a.bmp", now));
    QVERIFY(now != proven);
    QVERIFY(!platform::RemoveFileIn(folder, "a.bmp", proven));
    QCOMPARE(ReadFile(file), QByteArray("version 2"));
}

void TestShareProof::replacedOnlyAsJudged_data()
{
    QTest::addColumn<QString>("since"); // what happened to the base file after it was judged
    QTest::addColumn<bool>("copied");
    QTest::addColumn<QByteArray>("after");
    QTest::newRow("nothing") << "" << true << QByteArray("archive bytes");
    // A run paused in its copy wakes up after another run rewrote the file: the newer bytes stay.
    QTest::newRow("rewritten by another run") << "rewritten" << false << QByteArray("newer bytes!");
    QTest::newRow("made read-only") << "read-only" << false << QByteArray("older bytes");
    QTest::newRow("removed") << "removed" << true << QByteArray("archive bytes");
}

// A copy takes the place of a differing file only while that is the very file judged.
void TestShareProof::replacedOnlyAsJudged()
{
    QFETCH(QString, since);
    QFETCH(bool, copied);
    QFETCH(QByteArray, after);

    DriveTable drives;
    const QString root = drives.addLocalDrive('E');
    QVERIFY(QDir(root).mkpath("archive") && QDir(root).mkpath("base"));
    QVERIFY(WriteFile(root + "/archive/a.bmp", "archive bytes"));
    QVERIFY(WriteFile(root + "/base/a.bmp", "older bytes"));
    platform::OpenFolder archive, base;
    QVERIFY(archive.Open("E:\\archive") && base.Open("E:\\base"));
    platform::FileInfo judged;
    QVERIFY(platform::FileInfoIn(base, "a.bmp", judged));

    const QString target = root + "/base/a.bmp";
    if (since == "rewritten") {
        QVERIFY(WriteFile(target, "newer bytes!"));
    } else if (since == "read-only") {
        QVERIFY(QFile(target).setPermissions(QFileDevice::ReadOwner));
    } else if (since == "removed") {
        QVERIFY(QFile::remove(target));
    }
    QCOMPARE(platform::CopyNewFile(archive, base, "a.bmp", nullptr, nullptr, &judged), copied);
    QCOMPARE(ReadFile(target), after);
    QCOMPARE(Temporaries(root + "/base"), QStringList());
}

// A run that holds the disk clears what other runs' copies and probes left, and nothing else.
void TestShareProof::leftoversOfOtherRuns()
{
    DriveTable drives;
    const QString root = drives.addLocalDrive('E');
    const QString folder = root + "/bin/42";
    QVERIFY(QDir().mkpath(folder + "/.backhaul-7-99-3.part.d"));
    QVERIFY(QDir().mkpath(folder + "/.backhaul-7-99-4.part"));
    for (const char* name : {".backhaul-7-99-1.part", ".backhaul-8-12-2.part", ".backhaul-7-99-5.aside",
                             ".backhaul.lease", ".hidden.part", "a.bmp"})
        QVERIFY(WriteFile(folder + "/" + name, "x"));
    QVERIFY(QFile::link(folder + "/a.bmp", folder + "/.backhaul-7-99-6.part"));

    platform::OpenFolder open;
    QVERIFY(open.Open("E:\\bin\\42"));
    std::vector<std::string> removed;
    QVERIFY(platform::RemoveLeftovers(open, removed));
    std::sort(removed.begin(), removed.end());
    QCOMPARE(removed, (std::vector<std::string>{".backhaul-7-99-1.part", ".backhaul-8-12-2.part"}));
    // A folder or a link under such a name is nobody's copy: it stays, as does everything else.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             (QStringList{".backhaul-7-99-3.part.d", ".backhaul-7-99-4.part", ".backhaul-7-99-5.aside",
                          ".backhaul-7-99-6.part", ".backhaul.lease", ".hidden.part", "a.bmp"}));
}

// A server that keeps every flush waiting for seconds must not make a live holder's lease look
// stale: another run finds it moving and stays away.
void TestShareProof::leaseMovesBehindASlowFlush()
{
    QTemporaryDir backing;
    DriveTable drives;
    const QString root = drives.addLocalDrive('E');
    ShareMount mount(backing.path(), root, {.flushMs = 4000});
    QCOMPARE(mount.Mount(), QString());
    QVERIFY(QDir(root).mkpath("bin/.backhaul.lock")); // a mount that passes no locks: the lease decides
    qputenv("BACKHAUL_TEST_LEASE_STALE_MS", "3000");
    platform::ReloadTestHooks();

    DiskClaim holder;
    QCOMPARE(ClaimDisk("E:\\bin", holder), platform::ClaimResult::Held);
    QThread::msleep(2500); // its first rewrite is under way
    // As another computer watches it: the text moves within the stale time.
    const QString lease = root + "/bin/.backhaul.lease";
    const QByteArray watched = ReadFile(lease);
    QDeadlineTimer staleTime(3000);
    while (ReadFile(lease) == watched && !staleTime.hasExpired())
        QThread::msleep(50);
    QVERIFY(ReadFile(lease) != watched);
    DiskClaim other;
    QCOMPARE(ClaimDisk("E:\\bin", other), platform::ClaimResult::Busy);
    QVERIFY(holder.StillHeld());
}

QTEST_GUILESS_MAIN(TestShareProof)
#include "tst_shareproof.moc"
