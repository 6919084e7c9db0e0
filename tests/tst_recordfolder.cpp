// Copy of a record folder to the base disk and removal of the archive copy, over real folders.
#include "folders/RecordFolder.h"
#include "platform/TestHooks.h"
#include "support/DriveTable.h"
#include "support/FolderSnapshot.h"
#include "support/ShareMount.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr time_t kSourceTime = 1'600'000'000; // every source file's mtime, with kNanoseconds
constexpr long kNanoseconds = 123'456'789;

class Bar : public TProgressBarPort {
public:
    void SetMax(int max) override { maxes << max; }
    void SetPosition(int position) override { positions << position; }
    QList<int> maxes, positions;
};

// Asks to cancel once PBCopy has been moved `cancelAfterPositions` times.
class FakeWindow : public TJobWindow {
public:
    TProgressBarPort& PBCopy() override { return pbCopy; }
    TProgressBarPort& ProgressBar1() override { return progressBar1; }
    bool CancelRequested() const override
    {
        return cancelAfterPositions >= 0 && pbCopy.positions.size() >= cancelAfterPositions;
    }
    Bar pbCopy, progressBar1;
    int cancelAfterPositions = -1;
};

// A copy bar that calls `atSecondFile` as the copy of a record's second file begins, and
// `atFirstPosition` once it is first moved.
class SwapBar : public Bar {
public:
    void SetMax(int max) override
    {
        Bar::SetMax(max);
        if (maxes.size() == 2 && atSecondFile)
            atSecondFile();
    }
    void SetPosition(int position) override
    {
        Bar::SetPosition(position);
        if (positions.size() == 1 && atFirstPosition)
            atFirstPosition();
    }
    std::function<void()> atSecondFile, atFirstPosition;
};

class SwapWindow : public FakeWindow {
public:
    TProgressBarPort& PBCopy() override { return swapBar; }
    SwapBar swapBar;
};

std::string Native(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdString();
}

// Bytes that differ by file, by `salt` and along the file, so a misplaced chunk shows.
QByteArray Content(const QString& name, qint64 size, char salt)
{
    quint32 state = static_cast<quint32>(salt);
    for (QChar c : name)
        state = state * 31 + c.unicode();
    QByteArray bytes(size, Qt::Uninitialized);
    char* out = bytes.data();
    for (qint64 i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        out[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

struct stat StatOf(const QString& path)
{
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

bool WriteFile(const QString& path, const QByteArray& content, bool readOnly, time_t mtime)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return false;
    file.close();
    const timespec times[2] = {{mtime, kNanoseconds}, {mtime, kNanoseconds}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0 &&
           ::chmod(QFile::encodeName(path).constData(), readOnly ? 0444 : 0640) == 0;
}

// Builds `folder` from a layout of space-separated tokens:
//   name:size[:ro][:same|:copy]  a file (under subfolders when the name holds '/'); "ro"
//                          read-only; in a destination "same" keeps the source's mtime (other
//                          files are 1000 s older) with other contents, "copy" is a true copy
//                          of the source's file (contents and mtime)
//   @name                  a symbolic link to `outside` (in a destination: to the source's
//                          file "a", which a restore must never take for a copy of it)
bool MakeTree(const QString& folder, const QString& layout, char salt, const QString& outside = {})
{
    if (!QDir().mkpath(folder))
        return false;
    for (const QString& token : layout.split(' ', Qt::SkipEmptyParts)) {
        if (token.startsWith('@')) {
            if (!QFile::link(outside, folder + '/' + token.mid(1)))
                return false;
            continue;
        }
        const QStringList parts = token.split(':');
        const QString path = folder + '/' + parts[0];
        const bool trueCopy = parts.contains("copy");
        const bool sameTime = parts.contains("same") || trueCopy || salt == 's';
        if (!QDir().mkpath(QFileInfo(path).path()) ||
            !WriteFile(path, Content(parts[0], parts[1].toLongLong(), trueCopy ? 's' : salt), parts.contains("ro"),
                       sameTime ? kSourceTime : kSourceTime - 1000))
            return false;
    }
    return true;
}

// Drive D: in memory (/dev/shm), drive E: in the temporary folder, when they are two file systems.
struct TwoFileSystems {
    QTemporaryDir memory{"/dev/shm/backhaul-XXXXXX"};
    QTemporaryDir disk{QDir::temp().filePath("backhaul-XXXXXX")};
    DriveTable table;
    bool isValid()
    {
        return memory.isValid() && disk.isValid() && StatOf(memory.path()).st_dev != StatOf(disk.path()).st_dev &&
               !table.addLocalDrive('D', memory.path()).isEmpty() && !table.addLocalDrive('E', disk.path()).isEmpty();
    }
};

} // namespace

class TestRecordFolder : public QObject {
    Q_OBJECT
private slots:
    void cleanup();
    void copy_data();
    void copy();
    void progressBar_data();
    void progressBar();
    void copyProgress_data();
    void copyProgress();
    void cancel_data();
    void cancel();
    void copyBetweenFileSystems();
    void timeTheBaseCannotHold();
    void refusedRecordFolder_data();
    void refusedRecordFolder();
    void unnameable_data();
    void unnameable();
    void sourceGoneUnderTheRerun();
    void swappedDuringCopy_data();
    void swappedDuringCopy();
    void remove_data();
    void remove();
    void checkCopied_data();
    void checkCopied();
    void proveCopiedBytes_data();
    void proveCopiedBytes();
    void removeProvenCopy_data();
    void removeProvenCopy();
};

void TestRecordFolder::cleanup()
{
    qunsetenv("BACKHAUL_TEST_COPY_FAIL_AFTER");
    platform::ReloadTestHooks();
}

// source: the archive folder ("-": missing); before: the destination ("-": missing, "!": its
// parent missing too, else its files); after: the destination afterwards ("-": missing, else
// name=src for a copy of the source's file, name=old for a file that was there before).
void TestRecordFolder::copy_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QByteArray>("failAfter");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("after");

    const QByteArray never;
    // clang-format off
    QTest::newRow("empty source") << "" << "-" << never << true << "";
    QTest::newRow("missing source") << "-" << "-" << never << false << "-";
    QTest::newRow("missing source, destination left alone") << "-" << "x:5" << never << false << "x=old";
    QTest::newRow("files copied") << "a:10 b:0 c:3000" << "-" << never << true << "a=src b=src c=src";
    QTest::newRow("read-only file stays read-only") << "a:10:ro" << "-" << never << true << "a=src";
    QTest::newRow("into an existing folder") << "a:10" << "x:5" << never << true << "a=src x=old";
    QTest::newRow("changed target, same size") << "a:100" << "a:100" << never << true << "a=src";
    QTest::newRow("changed target, other size") << "a:100" << "a:50:same" << never << true << "a=src";
    QTest::newRow("same size and time, other bytes: replaced") << "a:100" << "a:100:same" << never << true << "a=src";
    QTest::newRow("true copy kept") << "a:100" << "a:100:copy" << never << true << "a=old";
    QTest::newRow("target that cannot be replaced")
        << "a:10 b:20 c:30" << "b:20:ro" << never << false << "a=src b=old";
    QTest::newRow("failed copy keeps what was there")
        << "a:10 b:20" << "a:10:copy b:20:ro x:5" << never << false << "a=old b=old x=old";
    QTest::newRow("destination parent missing") << "a:10" << "!" << never << false << "-";
    QTest::newRow("subfolder refused") << "a:10 sub/b:5" << "-" << never << false << "-";
    QTest::newRow("subfolder refused, destination left alone")
        << "a:10 sub/b:5" << "a:10" << never << false << "a=old";
    QTest::newRow("hidden and link not copied") << "a:10 .h:5 @link" << "-" << never << true << "a=src";
    QTest::newRow("link to the source is no copy") << "a:10" << "@a" << never << false << "a=old";
    // Whole copies stay after a failure: another run may have taken one as its copy.
    QTest::newRow("disk fills part-way")
        << "a:1000 b:3145728 c:10" << "-" << QByteArray::number(kMiB + 5) << false << "a=src";
    QTest::newRow("disk fills part-way, folder existed")
        << "a:1000 b:3145728" << "x:5" << QByteArray::number(kMiB + 5) << false << "a=src x=old";
    QTest::newRow("disk full from the start") << "a:10" << "-" << QByteArray("0") << false << "-";
    QTest::newRow("disk full, folder of an earlier run stays") << "a:10" << "" << QByteArray("0") << false << "";
    // clang-format on
}

void TestRecordFolder::copy()
{
    QFETCH(QString, source);
    QFETCH(QString, before);
    QFETCH(QByteArray, failAfter);
    QFETCH(bool, result);
    QFETCH(QString, after);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString outside = dir.filePath("outside.txt");
    QVERIFY(WriteFile(outside, "outside", false, kSourceTime));
    const QString sourceFolder = dir.filePath("archive/7");
    const QString destination = dir.filePath(before == "!" ? "missing/7" : "base/7");
    QVERIFY(QDir().mkpath(dir.filePath("archive")) && QDir().mkpath(dir.filePath("base")));
    if (source != "-")
        QVERIFY(MakeTree(sourceFolder, source, 's', outside));
    if (before != "-" && before != "!")
        QVERIFY(MakeTree(destination, before, 'd', sourceFolder + "/a"));
    const QMap<QString, QString> sourceBefore = FolderSnapshot(dir.filePath("archive"));
    const QMap<QString, QString> destinationBefore = FolderSnapshot(destination);
    if (!failAfter.isNull())
        qputenv("BACKHAUL_TEST_COPY_FAIL_AFTER", failAfter);
    platform::ReloadTestHooks();

    FakeWindow window;
    FolderCopy copy;
    QCOMPARE(CopyRecordFolder(window, Native(sourceFolder), Native(destination), copy), result);
    QCOMPARE(copy.fault == FolderFault::None, result);

    QCOMPARE(FolderSnapshot(dir.filePath("archive")), sourceBefore);
    QCOMPARE(QFileInfo::exists(destination), after != "-");
    if (after == "-")
        return;
    QMap<QString, QString> expected;
    for (const QString& token : after.split(' ', Qt::SkipEmptyParts)) {
        const QString name = token.section('=', 0, 0);
        expected.insert(name, token.endsWith("=src") ? sourceBefore.value("7/" + name) : destinationBefore.value(name));
    }
    QCOMPARE(FolderSnapshot(destination), expected);
}

// PBCopy while one file is copied: its maximum, then every position it is moved to (0 as the copy
// starts, as the copy routine reports the start of each file).
void TestRecordFolder::progressBar_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("unchanged");
    QTest::addColumn<QList<int>>("maxes");
    QTest::addColumn<QList<int>>("positions");

    // clang-format off
    QTest::newRow("zero bytes") << qint64(0) << false << QList<int>{0} << QList<int>{};
    QTest::newRow("below 1 MiB") << qint64(1000) << false << QList<int>{0} << QList<int>{0};
    QTest::newRow("exactly 3 MiB") << 3 * kMiB << false << QList<int>{3} << QList<int>{0, 1, 2};
    QTest::newRow("5 MiB and a bit") << 5 * kMiB + 123 << false << QList<int>{5} << QList<int>{0, 1, 2, 3, 4, 5};
    QTest::newRow("unchanged target") << 5 * kMiB + 123 << true << QList<int>{5} << QList<int>{5};
    // clang-format on
}

void TestRecordFolder::progressBar()
{
    QFETCH(qint64, size);
    QFETCH(bool, unchanged);
    QFETCH(QList<int>, maxes);
    QFETCH(QList<int>, positions);

    QTemporaryDir dir;
    const QString layout = "f:" + QString::number(size);
    QVERIFY(MakeTree(dir.filePath("archive"), layout, 's'));
    if (unchanged)
        QVERIFY(MakeTree(dir.filePath("base"), layout + ":copy", 'd'));

    FakeWindow window;
    FolderCopy copy;
    QVERIFY(CopyRecordFolder(window, Native(dir.filePath("archive")), Native(dir.filePath("base")), copy));
    QCOMPARE(window.pbCopy.maxes, maxes);
    QCOMPARE(window.pbCopy.positions, positions);
    QCOMPARE(copy.copiedBytes, unchanged ? 0 : size);
    QCOMPARE(copy.foundFiles, unchanged ? 1 : 0);
    QCOMPARE(QFileInfo(dir.filePath("base/f")).size(), size);
}

void TestRecordFolder::copyProgress_data()
{
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("transferred");
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<bool>("goOn");
    QTest::addColumn<QList<int>>("positions");

    // clang-format off
    QTest::newRow("end of file") << qint64(10) << qint64(10) << false << true << QList<int>{};
    QTest::newRow("end of file, cancel too late") << qint64(10) << qint64(10) << true << true << QList<int>{};
    QTest::newRow("zero-byte file") << qint64(0) << qint64(0) << false << true << QList<int>{};
    QTest::newRow("mid-file") << 3 * kMiB << 2 * kMiB + 5 << false << true << QList<int>{2};
    QTest::newRow("mid-file, cancel") << 3 * kMiB << kMiB << true << false << QList<int>{1};
    QTest::newRow("beyond 32 bits") << 5 * 1024 * kMiB << 4 * 1024 * kMiB << false << true << QList<int>{4096};
    // clang-format on
}

void TestRecordFolder::copyProgress()
{
    QFETCH(qint64, total);
    QFETCH(qint64, transferred);
    QFETCH(bool, cancel);
    QFETCH(bool, goOn);
    QFETCH(QList<int>, positions);

    FakeWindow window;
    window.cancelAfterPositions = cancel ? 0 : -1;
    QCOMPARE(CopyProgress(window, total, transferred), goOn);
    QCOMPARE(window.pbCopy.positions, positions);
}

// Cancel while copying a (1.5 MiB) then b (4 MiB): the whole files stay, a second run copies
// only what is missing.
void TestRecordFolder::cancel_data()
{
    QTest::addColumn<int>("cancelAfterPositions");
    QTest::addColumn<QString>("kept");

    // clang-format off
    QTest::newRow("in the first file") << 2 << "";
    QTest::newRow("in the second file") << 4 << "a";
    // clang-format on
}

void TestRecordFolder::cancel()
{
    QFETCH(int, cancelAfterPositions);
    QFETCH(QString, kept);

    QTemporaryDir dir;
    const qint64 sizeA = kMiB + kMiB / 2, sizeB = 4 * kMiB;
    QVERIFY(MakeTree(dir.filePath("archive"), QStringLiteral("a:%1 b:%2").arg(sizeA).arg(sizeB), 's'));
    const QMap<QString, QString> source = FolderSnapshot(dir.filePath("archive"));
    const std::string from = Native(dir.filePath("archive")), to = Native(dir.filePath("base"));

    FakeWindow cancelled;
    cancelled.cancelAfterPositions = cancelAfterPositions;
    FolderCopy copy;
    QVERIFY(!CopyRecordFolder(cancelled, from, to, copy));
    QCOMPARE(copy.fault, FolderFault::Cancelled);
    QCOMPARE(copy.copiedBytes, kept.isEmpty() ? 0 : sizeA);
    QCOMPARE(QFileInfo::exists(dir.filePath("base")), !kept.isEmpty());
    if (!kept.isEmpty())
        QCOMPARE(FolderSnapshot(dir.filePath("base")), (QMap<QString, QString>{{"a", source.value("a")}}));

    FakeWindow rerun;
    QVERIFY(CopyRecordFolder(rerun, from, to, copy));
    QCOMPARE(copy.copiedBytes, kept.isEmpty() ? sizeA + sizeB : sizeB);
    QCOMPARE(copy.foundFiles, kept.isEmpty() ? 0 : 1);
    QCOMPARE(FolderSnapshot(dir.filePath("base")), source);
}

// Two file systems, reached through drive letters: contents, permissions and mtime (to the
// nanosecond) arrive whole.
void TestRecordFolder::copyBetweenFileSystems()
{
    TwoFileSystems disks;
    if (!disks.isValid())
        QSKIP("needs /dev/shm and a temporary folder on two file systems");
    const QTemporaryDir &memory = disks.memory, &disk = disks.disk;
    QVERIFY(MakeTree(memory.filePath("bin/42"), "big:3000000 ro:70000:ro empty:0", 's'));
    QVERIFY(QDir().mkpath(disk.filePath("bin")));

    FakeWindow window;
    FolderCopy copy;
    QVERIFY(CopyRecordFolder(window, "D:\\bin\\42", "E:\\bin\\42", copy));
    QCOMPARE(FolderSnapshot(disk.filePath("bin/42")), FolderSnapshot(memory.filePath("bin/42")));
    QCOMPARE(CheckCopied("D:\\bin\\42", "E:\\bin\\42", copy.files), Proof::Same);
}

// A time the base disk cannot hold (ext4 stops in 2446, memory does not): the copy keeps what it
// can, and the proof compares with what the base disk really holds instead of failing for ever.
void TestRecordFolder::timeTheBaseCannotHold()
{
    TwoFileSystems disks;
    if (!disks.isValid())
        QSKIP("needs /dev/shm and a temporary folder on two file systems");
    const QTemporaryDir &memory = disks.memory, &disk = disks.disk;
    QVERIFY(MakeTree(memory.filePath("bin/42"), "far:100", 's'));
    constexpr time_t kYear2500 = 16'725'225'600;
    const timespec times[2] = {{kYear2500, kNanoseconds}, {kYear2500, kNanoseconds}};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(memory.filePath("bin/42/far")).constData(), times, 0), 0);
    QVERIFY(QDir().mkpath(disk.filePath("bin")));

    FakeWindow window;
    FolderCopy copy;
    QVERIFY(CopyRecordFolder(window, "D:\\bin\\42", "E:\\bin\\42", copy));
    QCOMPARE(copy.files.size(), 1u);
    QVERIFY(copy.files[0].archiveTime == (platform::FileTime{kYear2500, kNanoseconds}));
    const struct stat stored = StatOf(disk.filePath("bin/42/far"));
    QVERIFY(copy.files[0].baseTime ==
            (platform::FileTime{stored.st_mtim.tv_sec, static_cast<std::int32_t>(stored.st_mtim.tv_nsec)}));
    if (copy.files[0].baseTime == copy.files[0].archiveTime)
        QSKIP("this temporary folder keeps the year 2500: nothing to show");
    QCOMPARE(CheckCopied("D:\\bin\\42", "E:\\bin\\42", copy.files), Proof::Same);
}

// tree: as for MakeTree ("-": no folder); remaining: what is left below the folder afterwards
// ("-": the folder itself is gone). A file outside, linked from some trees, must survive.
void TestRecordFolder::remove_data()
{
    QTest::addColumn<QString>("tree");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("remaining");

    // clang-format off
    QTest::newRow("plain files") << "a:1 b:2" << true << "-";
    QTest::newRow("empty folder") << "" << true << "-";
    QTest::newRow("missing folder") << "-" << false << "-";
    QTest::newRow("subfolders") << "a:1 sub/b:1 sub/deeper/c:1" << true << "-";
    QTest::newRow("hidden file") << "a:1 .h:1 z:1" << false << ".h";
    QTest::newRow("read-only file stops the listing") << "a:1 b:1:ro c:1" << false << "b c";
    QTest::newRow("read-only file in subfolder")
        << "a:1 sub/r:1:ro z:1" << false << "sub sub/r";
    QTest::newRow("hidden file in subfolder") << "a:1 sub/.h:1 sub/x:1" << false << "sub sub/.h";
    QTest::newRow("links not followed") << "a:1 @link" << false << "link";
    // clang-format on
}

void TestRecordFolder::remove()
{
    QFETCH(QString, tree);
    QFETCH(bool, result);
    QFETCH(QString, remaining);

    QTemporaryDir dir;
    const QString outside = dir.filePath("outside.txt");
    QVERIFY(WriteFile(outside, "outside", false, kSourceTime));
    const QString folder = dir.filePath("record");
    if (tree != "-")
        QVERIFY(MakeTree(folder, tree, 's', outside));
    const QMap<QString, QString> before = FolderSnapshot(folder);
    const QString outsideBefore = FolderSnapshot(dir.path()).value("outside.txt");

    FakeWindow window;
    QCOMPARE(RemoveFolderTree(window, Native(folder)), result);

    QCOMPARE(QFileInfo::exists(folder), remaining != "-");
    QCOMPARE(FolderSnapshot(dir.path()).value("outside.txt"), outsideBefore);
    if (remaining == "-")
        return;
    QMap<QString, QString> expected;
    for (const QString& name : remaining.split(' '))
        expected.insert(name, before.value(name));
    QCOMPARE(FolderSnapshot(folder), expected);
}

// Record folders a copy refuses, and nothing anywhere is changed: a link on either disk (its
// files belong to whatever it points at), or a base folder that is the archive folder itself,
// reached by another path (its files are the only copy, to be neither copied nor found).
void TestRecordFolder::refusedRecordFolder_data()
{
    QTest::addColumn<bool>("archiveLinked");
    QTest::addColumn<bool>("baseLinked");
    QTest::addColumn<QString>("base");
    QTest::addColumn<FolderFault>("fault");

    // clang-format off
    QTest::newRow("archive record folder is a link") << true << false << "base/7" << FolderFault::Link;
    QTest::newRow("base record folder is a link") << false << true << "base/7" << FolderFault::Link;
    QTest::newRow("base is the archive folder, same path") << false << false << "archive/7" << FolderFault::SameFolder;
    QTest::newRow("base is the archive folder, through a link to the archive disk")
        << false << false << "alias/7" << FolderFault::SameFolder;
    // clang-format on
}

void TestRecordFolder::refusedRecordFolder()
{
    QFETCH(bool, archiveLinked);
    QFETCH(bool, baseLinked);
    QFETCH(QString, base);
    QFETCH(FolderFault, fault);

    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath("archive")) && QDir().mkpath(dir.filePath("base")));
    QVERIFY(QFile::link(dir.filePath("archive"), dir.filePath("alias")));
    QVERIFY(MakeTree(dir.filePath("elsewhere"), "a:10 b:20", 's'));
    if (archiveLinked)
        QVERIFY(QFile::link(dir.filePath("elsewhere"), dir.filePath("archive/7")));
    else
        QVERIFY(MakeTree(dir.filePath("archive/7"), "a:10 b:20", 's'));
    if (baseLinked)
        QVERIFY(QFile::link(dir.filePath("elsewhere"), dir.filePath("base/7")));
    const QMap<QString, QString> before = FolderSnapshot(dir.path());

    FakeWindow window;
    FolderCopy copy;
    QVERIFY(!CopyRecordFolder(window, Native(dir.filePath("archive/7")), Native(dir.filePath(base)), copy));
    QCOMPARE(copy.fault, fault);
    QVERIFY(copy.files.empty());
    QCOMPARE(FolderSnapshot(dir.path()), before);
}

void TestRecordFolder::unnameable_data()
{
    QTest::addColumn<QStringList>("names"); // of the archive folder's files, besides "a.bmp"
    QTest::addColumn<QString>("refused");   // the file named in the fault; empty: copied

    QTest::newRow("plain names") << QStringList{"b.bmp", "Thumbs.db", "con2.txt", "x.y.z"} << "";
    QTest::newRow("a backslash") << QStringList{"x\\y.bmp"} << "x\\y.bmp";
    QTest::newRow("a colon") << QStringList{"a:b.bmp"} << "a:b.bmp";
    QTest::newRow("a question mark") << QStringList{"what?.bmp"} << "what?.bmp";
    QTest::newRow("a control character") << QStringList{"line\nbreak.bmp"} << "line\nbreak.bmp";
    QTest::newRow("a trailing dot") << QStringList{"b.bmp."} << "b.bmp.";
    QTest::newRow("a trailing blank") << QStringList{"b.bmp "} << "b.bmp ";
    QTest::newRow("a device name") << QStringList{"CON"} << "CON";
    QTest::newRow("a device name with an extension, any case") << QStringList{"nul.txt"} << "nul.txt";
    QTest::newRow("two names that differ only in case") << QStringList{"A.BMP"} << "a.bmp";
    // What Samba lists for a name it cannot show ("con.bmp" on its disk): never taken for the name.
    QTest::newRow("a name made up by a file server") << QStringList{"CSHOFG~F.BMP"} << "CSHOFG~F.BMP";
    QTest::newRow("a tilde elsewhere") << QStringList{"report~1.bmp", "A~B.TXT", "BACKUP~.TXT"} << "";
}

// A name the base disk's Windows path cannot carry would be stored under another (a file
// server mangles it), or two names under one: the record is refused by that file's name, and
// nothing is copied.
void TestRecordFolder::unnameable()
{
    QFETCH(QStringList, names);
    QFETCH(QString, refused);

    QTemporaryDir dir;
    const QString archive = dir.filePath("archive/7");
    QVERIFY(MakeTree(archive, "a.bmp:10", 's'));
    for (const QString& name : names)
        QVERIFY(WriteFile(archive + "/" + name, "bytes", false, 1600000000));
    QVERIFY(QDir().mkpath(dir.filePath("base")));

    FakeWindow window;
    FolderCopy copy;
    QCOMPARE(CopyRecordFolder(window, Native(archive), Native(dir.filePath("base/7")), copy), refused.isEmpty());
    QCOMPARE(copy.fault, refused.isEmpty() ? FolderFault::None : FolderFault::Unnameable);
    QCOMPARE(QString::fromStdString(copy.faultFile), refused);
    if (!refused.isEmpty())
        QVERIFY(!QFileInfo::exists(dir.filePath("base/7")));
}

// A file gone from the archive folder while a rerun proves what an earlier run left on the base
// disk: the copy found there may be its only one now, so it stays.
void TestRecordFolder::sourceGoneUnderTheRerun()
{
    QTemporaryDir dir;
    const QString archive = dir.filePath("archive/7"), base = dir.filePath("base/7");
    QVERIFY(MakeTree(archive, "a:10 b:20", 's'));
    QVERIFY(MakeTree(base, "a:10:copy b:20:copy", 'd'));
    const QMap<QString, QString> baseBefore = FolderSnapshot(base);
    bool gone = false;
    SwapWindow window;
    window.swapBar.atFirstPosition = [&] { gone = QFile::remove(archive + "/b"); };

    FolderCopy copy;
    QVERIFY(!CopyRecordFolder(window, Native(archive), Native(base), copy));
    QVERIFY(gone);
    QCOMPARE(FolderSnapshot(base), baseBefore);
    QCOMPARE(copy.fault, FolderFault::Unreadable);
}

// A record folder swapped for a link while its files are copied: the rest of its files still come
// from, and go to, the folders the copy began with; nothing is read or written through the link.
void TestRecordFolder::swappedDuringCopy_data()
{
    QTest::addColumn<QString>("swapped");

    QTest::newRow("archive record folder") << "archive";
    QTest::newRow("base record folder") << "base";
}

void TestRecordFolder::swappedDuringCopy()
{
    QFETCH(QString, swapped);

    QTemporaryDir dir;
    const QString archive = dir.filePath("archive/7"), base = dir.filePath("base/7");
    const QString elsewhere = dir.filePath("elsewhere");
    QVERIFY(MakeTree(archive, "a:10 b:20", 's'));
    QVERIFY(QDir().mkpath(dir.filePath("base")));
    QVERIFY(MakeTree(elsewhere, "a:30 b:40", 'd'));
    const QMap<QString, QString> elsewhereBefore = FolderSnapshot(elsewhere);
    const QString folder = swapped == "archive" ? archive : base;
    bool swappedNow = false;
    SwapWindow window;
    window.swapBar.atSecondFile = [&] {
        swappedNow = QDir().rename(folder, folder + ".opened") && QFile::link(elsewhere, folder);
    };

    FolderCopy copy;
    QVERIFY(CopyRecordFolder(window, Native(archive), Native(base), copy));
    QVERIFY(swappedNow);
    QCOMPARE(FolderSnapshot(elsewhere), elsewhereBefore);
    const QString archiveCopied = swapped == "archive" ? archive + ".opened" : archive;
    const QString baseCopied = swapped == "base" ? base + ".opened" : base;
    QCOMPARE(FolderSnapshot(baseCopied), FolderSnapshot(archiveCopied));
}

// What the proof finds after a copy when something changes on either side.
void TestRecordFolder::checkCopied_data()
{
    using Change = std::function<bool(const QString& archive, const QString& base)>;
    QTest::addColumn<Change>("change");
    QTest::addColumn<Proof>("proof");

    const auto rewrite = [](const QString& path, const QByteArray& bytes, long nanoseconds) {
        const timespec times[2] = {{kSourceTime, nanoseconds}, {kSourceTime, nanoseconds}};
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && (file.close(), true) &&
               ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
    };
    QTest::newRow("nothing changed") << Change([](const QString&, const QString&) { return true; }) << Proof::Same;
    QTest::newRow("file added to the archive folder")
        << Change([](const QString& archive, const QString&) { return MakeTree(archive, "new:5", 's'); })
        << Proof::Added;
    QTest::newRow("hidden file added") << Change([](const QString& archive, const QString&) {
        return MakeTree(archive, ".new:5", 's');
    }) << Proof::Same;
    QTest::newRow("archive file rewritten, same size, same second")
        << Change([rewrite](const QString& archive, const QString&) {
               return rewrite(archive + "/a", QByteArray(10, 'z'), kNanoseconds + 1);
           })
        << Proof::Changed;
    QTest::newRow("archive file gone") << Change([](const QString& archive, const QString&) {
        return QFile::remove(archive + "/b");
    }) << Proof::Changed;
    QTest::newRow("subfolder appeared in the archive folder")
        << Change([](const QString& archive, const QString&) { return MakeTree(archive, "sub/x:1", 's'); })
        << Proof::Changed;
    QTest::newRow("archive folder replaced by a link") << Change([](const QString& archive, const QString&) {
        return QDir().rename(archive, archive + ".old") && QFile::link(archive + ".old", archive);
    }) << Proof::Changed;
    QTest::newRow("base copy rewritten") << Change([rewrite](const QString&, const QString& base) {
        return rewrite(base + "/a", QByteArray(10, 'z'), 5);
    }) << Proof::Changed;
    QTest::newRow("base copy gone") << Change([](const QString&, const QString& base) {
        return QFile::remove(base + "/a");
    }) << Proof::Changed;
}

void TestRecordFolder::checkCopied()
{
    using Change = std::function<bool(const QString& archive, const QString& base)>;
    QFETCH(Change, change);
    QFETCH(Proof, proof);

    QTemporaryDir dir;
    const QString archive = dir.filePath("archive"), base = dir.filePath("base");
    QVERIFY(MakeTree(archive, "a:10 b:20 .h:3", 's'));
    FakeWindow window;
    FolderCopy copy;
    QVERIFY(CopyRecordFolder(window, Native(archive), Native(base), copy));
    QCOMPARE(copy.files.size(), 2u);
    QVERIFY(change(archive, base));
    QCOMPARE(CheckCopied(Native(archive), Native(base), copy.files), proof);
}

// A base folder an earlier run left: taken for the copy only when its bytes are the archive's.
void TestRecordFolder::proveCopiedBytes_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("destination"); // "-": missing
    QTest::addColumn<bool>("proven");

    // clang-format off
    QTest::newRow("true copies") << "a:10 b:0 c:3000000" << "a:10:copy b:0:copy c:3000000:copy" << true;
    QTest::newRow("extra file on the base disk") << "a:10" << "a:10:copy x:5" << true;
    QTest::newRow("hidden archive file is no concern") << "a:10 .h:5" << "a:10:copy" << true;
    QTest::newRow("same name, size and time, other bytes") << "a:10" << "a:10:same" << false;
    QTest::newRow("a file missing") << "a:10 b:5" << "a:10:copy" << false;
    QTest::newRow("subfolder in the archive folder") << "a:10 sub/b:5" << "a:10:copy sub/b:5:copy" << false;
    QTest::newRow("link on the base disk is no copy") << "a:10" << "@a" << false;
    QTest::newRow("base folder missing") << "a:10" << "-" << false;
    // clang-format on
}

void TestRecordFolder::proveCopiedBytes()
{
    QFETCH(QString, source);
    QFETCH(QString, destination);
    QFETCH(bool, proven);

    QTemporaryDir dir;
    QVERIFY(MakeTree(dir.filePath("archive"), source, 's'));
    if (destination != "-")
        QVERIFY(MakeTree(dir.filePath("base"), destination, 'd', dir.filePath("archive/a")));
    const QMap<QString, QString> before = FolderSnapshot(dir.path());
    FolderManifest files;
    QCOMPARE(ProveCopiedBytes(Native(dir.filePath("archive")), Native(dir.filePath("base")), files), proven);
    QCOMPARE(FolderSnapshot(dir.path()), before);
    if (proven)
        QCOMPARE(CheckCopied(Native(dir.filePath("archive")), Native(dir.filePath("base")), files), Proof::Same);
}

// The removal deletes the archive files still as proven, on both sides, and nothing else.
void TestRecordFolder::removeProvenCopy_data()
{
    QTest::addColumn<QString>("tree");
    QTest::addColumn<QStringList>("proven"); // empty: every file copied
    QTest::addColumn<QString>("change");     // after the proof
    QTest::addColumn<bool>("removed");
    QTest::addColumn<QString>("remaining"); // archive files left; "-": the folder is gone
    QTest::addColumn<QString>("kept");      // what the report says keeps the folder
    QTest::addColumn<bool>("share");        // both folders on a file server: files checked and removed at once

    // clang-format off
    QTest::newRow("every file proven") << "a:1 b:2" << QStringList{} << "" << true << "-" << "" << false;
    QTest::newRow("a file not proven stays") << "a:1 b:2" << QStringList{"a"} << "" << false << "b" << "b (arrived after the copy)" << false;
    QTest::newRow("read-only file stays, the rest go") << "a:1 b:1:ro c:1" << QStringList{} << "" << false << "b" << "b (read-only)" << false;
    QTest::newRow("hidden file stays") << "a:1 .h:1" << QStringList{} << "" << false << ".h" << ".h (hidden: never copied)" << false;
    QTest::newRow("archive file changed since stays") << "a:1 b:2" << QStringList{} << "archive a" << false << "a" << "a (changed since it was copied)" << false;
    QTest::newRow("file whose copy changed since stays") << "a:1 b:2" << QStringList{} << "base a" << false << "a" << "a (its base copy changed or went)" << false;
    QTest::newRow("file whose copy went stays") << "a:1 b:2" << QStringList{} << "base a gone" << false << "a" << "a (its base copy changed or went)" << false;
    // A folder replaced by a link after the proof: whatever the link names is not the record's.
    QTest::newRow("link in the archive folder's place") << "a:1 b:2" << QStringList{} << "archive link" << false << "a b" << "" << false;
    QTest::newRow("link in the base folder's place") << "a:1 b:2" << QStringList{} << "base link" << false << "a b" << "" << false;
    // Over a share several files go at once; each is still checked just before it goes.
    QTest::newRow("share: every file proven") << "a:1 b:2 c:1 d:1 e:1" << QStringList{} << "" << true << "-" << "" << true;
    QTest::newRow("share: read-only file stays, the rest go") << "a:1 b:1:ro c:1 d:1 e:1" << QStringList{} << "" << false << "b" << "b (read-only)" << true;
    QTest::newRow("share: archive file changed since stays") << "a:1 b:2 c:1 d:1 e:1" << QStringList{} << "archive a" << false << "a" << "a (changed since it was copied)" << true;
    QTest::newRow("share: file whose copy went stays") << "a:1 b:2 c:1 d:1 e:1" << QStringList{} << "base a gone" << false << "a" << "a (its base copy changed or went)" << true;
    // clang-format on
}

void TestRecordFolder::removeProvenCopy()
{
    QFETCH(QString, tree);
    QFETCH(QStringList, proven);
    QFETCH(QString, change);
    QFETCH(bool, removed);
    QFETCH(QString, remaining);
    QFETCH(QString, kept);
    QFETCH(bool, share);

    QTemporaryDir backing, served;
    std::optional<ShareMount> server;
    if (share) {
        if (const QString why = ShareMount::Unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        server.emplace(backing.path(), served.path());
        QCOMPARE(server->Mount(), QString());
    }
    const QTemporaryDir& dir = share ? served : backing;
    const QString archive = dir.filePath("archive"), base = dir.filePath("base");
    QVERIFY(MakeTree(archive, tree, 's'));
    FakeWindow window;
    FolderCopy copy;
    QVERIFY(CopyRecordFolder(window, Native(archive), Native(base), copy));
    FolderManifest manifest;
    for (const ProvenFile& file : copy.files)
        if (proven.isEmpty() || proven.contains(QString::fromStdString(file.name)))
            manifest.push_back(file);

    QString files = archive; // where the archive files lie
    if (change == "archive a" || change == "base a") {
        QFile file((change == "archive a" ? archive : base) + "/a");
        QVERIFY(file.open(QIODevice::Append) && file.write("more") == 4);
    } else if (change == "base a gone") {
        QVERIFY(QFile::remove(base + "/a"));
    } else if (change.endsWith(" link")) {
        const QString folder = change == "archive link" ? archive : base;
        QVERIFY(QDir().rename(folder, folder + ".moved"));
        QVERIFY(QFile::link(folder + ".moved", folder));
        if (folder == archive)
            files = archive + ".moved";
    }
    const QMap<QString, QString> before = FolderSnapshot(files);
    std::string said;
    // Several at once, as the run spreads them; on a local disk not asked for.
    const FileSpread spread = [](std::size_t count, const std::function<void(std::size_t)>& work) {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < count; ++i)
            threads.emplace_back(work, i);
        for (std::thread& thread : threads)
            thread.join();
    };
    QCOMPARE(RemoveProvenCopy(Native(archive), Native(base), manifest, nullptr, &said, spread), removed);
    QCOMPARE(QString::fromStdString(said), kept);
    QCOMPARE(QFileInfo::exists(files), remaining != "-");
    if (remaining == "-")
        return;
    QMap<QString, QString> expected;
    for (const QString& name : remaining.split(' '))
        expected.insert(name, before.value(name));
    QCOMPARE(FolderSnapshot(files), expected);
}

QTEST_GUILESS_MAIN(TestRecordFolder)
#include "tst_recordfolder.moc"
