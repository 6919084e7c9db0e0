// The file-server fixture the power-cut tests stand on (support/ShareMount, bench/latencyfs): what
// a volatile share keeps and loses at a power cut, what it counts, and that it passes no locks.
#include "support/ShareMount.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The time "touch" gives a file.
constexpr timespec kTouched = {1000000000, 123456789};

struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// One step through the mount at `root`: "write <file> <text>" (made, or emptied first),
// "touch <file>", "fsync <file>", "fsyncdir <folder>", "mkdir <folder>", "rename <from> <to>".
bool Step(const QString& root, const QString& step)
{
    const QStringList words = step.split(' ');
    const QByteArray path = QFile::encodeName(root + "/" + words.value(1));
    const QString& verb = words[0];
    if (verb == "write") {
        const Fd file{::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        const QByteArray text = words.value(2).toUtf8();
        return file.fd >= 0 && ::write(file.fd, text.constData(), text.size()) == text.size();
    }
    if (verb == "touch") {
        const timespec times[2] = {kTouched, kTouched};
        return ::utimensat(AT_FDCWD, path.constData(), times, 0) == 0;
    }
    if (verb == "fsync" || verb == "fsyncdir") {
        const Fd file{::open(path.constData(), O_RDONLY | O_CLOEXEC | (verb == "fsyncdir" ? O_DIRECTORY : 0))};
        return file.fd >= 0 && ::fsync(file.fd) == 0;
    }
    if (verb == "mkdir")
        return ::mkdir(path.constData(), 0755) == 0;
    if (verb == "rename")
        return ::rename(path.constData(), QFile::encodeName(root + "/" + words.value(2)).constData()) == 0;
    return false;
}

// Everything below `folder`, sorted: "<path>/" for a folder, "<path>=<contents>" for a file.
QString Listing(const QString& folder)
{
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = QDir(folder).relativeFilePath(path);
        QFile file(path);
        if (it.fileInfo().isDir())
            entries << name + "/";
        else
            entries << name + "=" +
                           (file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll())
                                                           : QString("<unreadable>"));
    }
    entries.sort();
    return entries.join(' ');
}

bool Touched(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && st.st_mtim.tv_sec == kTouched.tv_sec &&
           st.st_mtim.tv_nsec == kTouched.tv_nsec;
}

bool Lock(int fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

} // namespace

class TestShareFs : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void powerCut_data();
    void powerCut();
    void powerCutWithAFileOpen();
    void passesNoLocks();
};

void TestShareFs::initTestCase()
{
    if (const QString why = ShareMount::Unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
}

void TestShareFs::powerCut_data()
{
    QTest::addColumn<QStringList>("steps"); // through the mount
    QTest::addColumn<QString>("before");    // the backing folder before the power cut
    QTest::addColumn<QString>("after");     // and after
    QTest::addColumn<bool>("keepsTouch");   // a keeps the time "touch" gave it
    QTest::addColumn<QString>("counts");

    QTest::newRow("flushed, its folder flushed: kept byte for byte")
        << QStringList{"write a hello", "touch a", "fsync a", "fsyncdir ."} << "a=hello"
        << "a=hello" << true << "fsync=1 fsyncdir=1 writes=1 creates=1";
    QTest::newRow("never flushed: its data lost") << QStringList{"write a hello", "fsyncdir ."} << "a=hello"
                                                  << "a=" << false << "fsync=0 fsyncdir=1 writes=1 creates=1";
    QTest::newRow("rewritten after its flush: the flushed bytes and time back")
        << QStringList{"write a v1", "touch a", "fsync a", "fsyncdir .", "write a version2"} << "a=version2"
        << "a=v1" << true << "fsync=1 fsyncdir=1 writes=2 creates=1";
    QTest::newRow("made in a folder never flushed: gone")
        << QStringList{"mkdir d", "fsyncdir .", "write d/a hello", "fsync d/a"} << "d/ d/a=hello"
        << "d/" << false << "fsync=1 fsyncdir=1 writes=1 creates=1";
    QTest::newRow("a folder never flushed in its parent: gone with all it holds")
        << QStringList{"mkdir d", "write d/a hello", "fsync d/a", "fsyncdir d"} << "d/ d/a=hello"
        << "" << false << "fsync=1 fsyncdir=1 writes=1 creates=1";
    QTest::newRow("renamed, only the source folder flushed: back to its source name")
        << QStringList{"mkdir d", "write a hello", "fsync a", "fsyncdir .", "rename a d/b", "fsyncdir ."}
        << "d/ d/b=hello"
        << "a=hello d/" << false << "fsync=1 fsyncdir=2 writes=1 creates=1";
    QTest::newRow("renamed, the target folder flushed: kept")
        << QStringList{"mkdir d", "write a hello", "fsync a", "fsyncdir .", "rename a d/b", "fsyncdir d"}
        << "d/ d/b=hello"
        << "d/ d/b=hello" << false << "fsync=1 fsyncdir=2 writes=1 creates=1";
    QTest::newRow("written under a temporary name, flushed, renamed, folder flushed: kept")
        << QStringList{"write a.part hello", "fsync a.part", "rename a.part a", "fsyncdir ."} << "a=hello"
        << "a=hello" << false << "fsync=1 fsyncdir=1 writes=1 creates=1";
}

void TestShareFs::powerCut()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(bool, keepsTouch);
    QFETCH(QString, counts);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString backing = dir.filePath("backing");
    const QString share = dir.filePath("share");
    QVERIFY(QDir().mkpath(backing));
    ShareMount mount(backing, share, {.volatileServer = true});
    QCOMPARE(mount.Mount(), QString());
    for (const QString& step : steps)
        QVERIFY2(Step(share, step), qPrintable(step + ": " + qt_error_string()));
    // Nothing is held back on the way: the backing folder has every change before the power cut.
    QCOMPARE(Listing(backing), before);

    QCOMPARE(mount.PowerCut(), QString());
    QCOMPARE(Listing(backing), after);
    if (keepsTouch)
        QVERIFY(Touched(backing + "/a"));
    ShareMount::Stats stats;
    QCOMPARE(mount.LastStats(stats), QString());
    QCOMPARE(QStringLiteral("fsync=%1 fsyncdir=%2 writes=%3 creates=%4")
                 .arg(stats.fsync)
                 .arg(stats.fsyncdir)
                 .arg(stats.writes)
                 .arg(stats.creates),
             counts);

    // A new mount serves what the power cut left.
    QCOMPARE(mount.Remount(), QString());
    QCOMPARE(Listing(share), after);
}

// A file still open through the mount, as a program running at the power cut holds it: the
// unmount cannot wait for it, and the loss happens all the same.
void TestShareFs::powerCutWithAFileOpen()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString backing = dir.filePath("backing");
    const QString share = dir.filePath("share");
    QVERIFY(QDir().mkpath(backing));
    ShareMount mount(backing, share, {.volatileServer = true});
    QCOMPARE(mount.Mount(), QString());
    QVERIFY(Step(share, "fsyncdir ."));
    const Fd open{::open(QFile::encodeName(share + "/a").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)};
    QVERIFY(open.fd >= 0 && ::write(open.fd, "hello", 5) == 5);
    QCOMPARE(Listing(backing), "a=hello");

    QCOMPARE(mount.PowerCut(), QString());
    QVERIFY(!mount.IsMounted());
    QCOMPARE(Listing(backing), QString());
}

// A write lock taken on the backing file does not stop the same lock through the mount: the server
// never sees the mount's locks, as a share that passes none on.
void TestShareFs::passesNoLocks()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString backing = dir.filePath("backing");
    const QString share = dir.filePath("share");
    QVERIFY(QDir().mkpath(backing));
    QFile claim(backing + "/claim");
    QVERIFY(claim.open(QIODevice::WriteOnly));
    claim.close();
    ShareMount mount(backing, share);
    QCOMPARE(mount.Mount(), QString());

    const Fd held{::open(QFile::encodeName(backing + "/claim").constData(), O_RDWR | O_CLOEXEC)};
    const Fd other{::open(QFile::encodeName(backing + "/claim").constData(), O_RDWR | O_CLOEXEC)};
    const Fd shared{::open(QFile::encodeName(share + "/claim").constData(), O_RDWR | O_CLOEXEC)};
    QVERIFY(held.fd >= 0 && other.fd >= 0 && shared.fd >= 0);
    QVERIFY(Lock(held.fd));
    QVERIFY(!Lock(other.fd)); // the lock holds on the backing disk itself
    QVERIFY(Lock(shared.fd));
}

QTEST_GUILESS_MAIN(TestShareFs)
#include "tst_sharefs.moc"
