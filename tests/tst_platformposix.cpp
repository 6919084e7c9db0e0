// The POSIX platform layer where the folder and disk tests do not reach: path mapping, drive
// types, share connection, listing attributes, deletion rules, copy failures and the test seams.
#include "platform/Platform.h"
#include "platform/TestHooks.h"
#include "support/DriveTable.h"
#include "support/ShareMount.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool WriteFile(const QString& path, qint64 size, mode_t mode = 0644)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(size, 'x')) != size)
        return false;
    file.close();
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

QStringList Listed(const std::string& folder, unsigned mask)
{
    QStringList names;
    std::vector<platform::FolderEntry> entries;
    if (!platform::ListFolder(folder, mask, entries))
        return {"(unreadable)"};
    for (const platform::FolderEntry& entry : entries)
        names << Q(entry.name) + (entry.attributes ? ":" + QString::number(entry.attributes, 16) : "");
    return names;
}

// Runs `steps` in a child process (each Checkpoint, or a copy for "copy:<file>"), noting each
// step's index in `log` before taking it. Returns the index the child was killed at, -1 if it
// ran to the end.
int KilledAt(const QByteArray& stopAt, const QStringList& steps, const QString& log)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (!stopAt.isNull())
            ::setenv("BACKHAUL_TEST_STOP_AT", stopAt.constData(), 1);
        platform::ReloadTestHooks();
        for (int i = 0; i < steps.size(); ++i) {
            QFile file(log);
            if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::number(i)) < 0)
                ::_exit(2);
            file.close();
            if (steps[i].startsWith("copy:"))
                platform::CopyNewFile(steps[i].mid(5).toStdString(), steps[i].mid(5).toStdString() + ".copy", nullptr);
            else
                platform::Checkpoint(steps[i].toLatin1().constData());
        }
        ::_exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return -2;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return -1;
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
        return -2;
    QFile file(log);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toInt() : -2;
}

} // namespace

class TestPlatformPosix : public QObject {
    Q_OBJECT
private slots:
    void computerName();
    void sparseCopy_data();
    void sparseCopy();
    void hostPath_data();
    void hostPath();
    void driveRootReplaced_data();
    void driveRootReplaced();
    void drives_data();
    void drives();
    void driveRoots();
    void connectShare_data();
    void connectShare();
    void defaultLocations();
    void sameFolder_data();
    void sameFolder();
    void listFolder_data();
    void listFolder();
    void removeFile_data();
    void removeFile();
    void removeFileInOnlyAsProven_data();
    void removeFileInOnlyAsProven();
    void copyNewFileFails_data();
    void copyNewFileFails();
    void copyProgressCalls_data();
    void copyProgressCalls();
    void copyKeepsMode_data();
    void copyKeepsMode();
    void compareBytes_data();
    void compareBytes();
    void readingLeavesAccessTime_data();
    void readingLeavesAccessTime();
    void copyBetweenOpenFolders_data();
    void copyBetweenOpenFolders();
    void flush_data();
    void flush();
    void stopAt_data();
    void stopAt();
    void copyDelay();
    void copyTimeOverShare_data();
    void copyTimeOverShare();
    void nameGivenWithoutNoReplace_data();
    void nameGivenWithoutNoReplace();
    void folderKilledWhileMade_data();
    void folderKilledWhileMade();
};

// Dates the drive table folder a second back: a table changed moments ago is read afresh on
// every call, one that has settled is kept, with its roots held open.
static bool SettleDriveTable(const DriveTable& table)
{
    const timeval past[2] = {{::time(nullptr) - 1, 0}, {::time(nullptr) - 1, 0}};
    return ::utimes(QFile::encodeName(table.drivesFolder()).constData(), past) == 0;
}

void TestPlatformPosix::computerName()
{
    QCOMPARE(Q(platform::ComputerName()), QSysInfo::machineHostName().toUpper());
}

// <c> and <d> stand for the folders drives C and D are linked to (D by an upper-case "D:").
void TestPlatformPosix::hostPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");

    // clang-format off
    QTest::newRow("drive path") << "C:\\a\\b" << "<c>/a/b";
    QTest::newRow("lower-case letter") << "c:\\a" << "<c>/a";
    QTest::newRow("link named upper-case") << "d:\\x" << "<d>/x";
    QTest::newRow("drive alone") << "C:" << "<c>";
    QTest::newRow("drive root") << "C:\\" << "<c>/";
    QTest::newRow("drive-relative") << "C:a" << "<c>/a";
    QTest::newRow("no such drive") << "Q:\\a" << "";
    QTest::newRow("host path") << "/srv/data\\bin\\7" << "/srv/data/bin/7";
    QTest::newRow("dots inside a name") << "C:\\a..b\\..c" << "<c>/a..b/..c";
    QTest::newRow("parent step") << "C:\\a\\..\\..\\etc" << "";
    QTest::newRow("parent step at the end") << "C:\\a\\.." << "";
    QTest::newRow("parent step in host path") << "/srv/x/../y" << "";
    QTest::newRow("parent step first") << "..\\x" << "";
    QTest::newRow("NUL byte") << QString("C:\\a") + QChar(0) + "b" << "";
    // clang-format on
}

void TestPlatformPosix::hostPath()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);

    DriveTable table;
    const QString c = table.addLocalDrive('c');
    const QString d = table.root() + "/d";
    QVERIFY(QDir().mkpath(d) && QFile::link(d, table.drivesFolder() + "/D:"));
    expected.replace("<c>", c).replace("<d>", d);

    QCOMPARE(Q(platform::HostPath(path.toStdString())), expected);
    // Once the table has settled its roots are held open: the mapping reads the same.
    QVERIFY(SettleDriveTable(table));
    QCOMPARE(Q(platform::HostPath(path.toStdString())), expected);
}

// A drive root held open stays in use only while its path still names that folder: one put in
// its place, or its removal, is seen at the next check of the table (within 50 ms).
void TestPlatformPosix::driveRootReplaced_data()
{
    QTest::addColumn<bool>("replaced"); // else removed

    QTest::newRow("replaced by another folder") << true;
    QTest::newRow("removed") << false;
}

void TestPlatformPosix::driveRootReplaced()
{
    QFETCH(bool, replaced);

    DriveTable table;
    const QString c = table.addLocalDrive('c');
    QVERIFY(QDir().mkpath(c + "/old"));
    QVERIFY(SettleDriveTable(table));
    QCOMPARE(platform::KindOf("C:\\old"), platform::EntryKind::Folder); // the root is held open from here on

    QVERIFY(QDir().rename(c, table.root() + "/c-before"));
    if (replaced)
        QVERIFY(QDir().mkpath(c + "/new"));
    QTest::qWait(60);

    QCOMPARE(platform::KindOf("C:\\new") == platform::EntryKind::Folder, replaced);
    QCOMPARE(platform::KindOf("C:\\old"), platform::EntryKind::Missing);
    QCOMPARE(platform::MakeFolder("C:\\made"), replaced);
    QCOMPARE(QFileInfo::exists(c + "/made"), replaced);
    QVERIFY(!QFileInfo::exists(table.root() + "/c-before/made"));
}

// Drive links: C local, E the share folder "Server/d" (as spelled on disk), F a local folder
// that ends in SERVER/D, G the computer folder only, H a relative link to SERVER/D, I a link to
// "GONE/X/", a share folder no longer there.
void TestPlatformPosix::drives_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("connection"); // empty: ConnectionOf fails

    using platform::DriveType;
    // clang-format off
    QTest::newRow("local") << "C:\\" << int(DriveType::Fixed) << "";
    QTest::newRow("connected") << "E:\\" << int(DriveType::Remote) << "\\\\Server\\d";
    QTest::newRow("connected, lower-case device") << "e:" << int(DriveType::Remote) << "\\\\Server\\d";
    QTest::newRow("same names outside the network root") << "F:\\" << int(DriveType::Fixed) << "";
    QTest::newRow("computer folder is no share") << "G:\\" << int(DriveType::Fixed) << "";
    QTest::newRow("relative link") << "H:\\" << int(DriveType::Remote) << "\\\\SERVER\\D";
    QTest::newRow("share gone, link ends in a slash") << "I:\\" << int(DriveType::Remote) << "\\\\GONE\\X";
    QTest::newRow("no link") << "Z:\\" << int(DriveType::NoRootDir) << "";
    // clang-format on
}

void TestPlatformPosix::drives()
{
    QFETCH(QString, root);
    QFETCH(int, type);
    QFETCH(QString, connection);

    DriveTable table;
    QVERIFY(!table.addLocalDrive('C').isEmpty());
    QVERIFY(table.connect('E', "Server", "d"));
    QVERIFY(!table.addLocalDrive('F', table.root() + "/elsewhere/SERVER/D").isEmpty());
    QVERIFY(QFile::link(table.networkRoot() + "/Server", table.drivesFolder() + "/g:"));
    QVERIFY(!table.addShare("SERVER", "D").isEmpty());
    QVERIFY(::symlink("../network/SERVER/D", QFile::encodeName(table.drivesFolder() + "/h:").constData()) == 0);
    QVERIFY(::symlink("../network/GONE/X/", QFile::encodeName(table.drivesFolder() + "/i:").constData()) == 0);

    QCOMPARE(int(platform::DriveTypeOf(root.toStdString())), type);
    std::string name;
    QCOMPARE(platform::ConnectionOf(root.left(2).toStdString(), name), !connection.isEmpty());
    QCOMPARE(Q(name), connection);
}

void TestPlatformPosix::driveRoots()
{
    DriveTable table;
    QVERIFY(platform::DriveRoots().empty());
    QVERIFY(!table.addLocalDrive('e').isEmpty());
    QVERIFY(QFile::link(table.root(), table.drivesFolder() + "/C:"));
    QVERIFY(QFile::link(table.root(), table.drivesFolder() + "/c:")); // same drive twice
    QVERIFY(QFile::link(table.root(), table.drivesFolder() + "/cc:"));
    QVERIFY(QFile::link(table.root(), table.drivesFolder() + "/d:old"));
    QVERIFY(QFile::link(table.root(), table.drivesFolder() + "/1:"));
    QVERIFY(WriteFile(table.drivesFolder() + "/readme", 1));
    QCOMPARE(platform::DriveRoots(), (std::vector<std::string>{"C:\\", "E:\\"}));
}

// The share SERVER/D exists (with a subfolder sub); drives C (link "c:") and D (link "D:") are
// in use.
void TestPlatformPosix::connectShare_data()
{
    QTest::addColumn<QString>("remoteName");
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("result");

    // clang-format off
    QTest::newRow("connects") << "\\\\SERVER\\D" << "e:" << true;
    QTest::newRow("names without case, upper-case device") << "\\\\server\\d" << "E:" << true;
    QTest::newRow("device in use") << "\\\\SERVER\\D" << "c:" << false;
    QTest::newRow("device in use, other case") << "\\\\SERVER\\D" << "C:" << false;
    QTest::newRow("device in use, link named upper-case") << "\\\\SERVER\\D" << "d:" << false;
    QTest::newRow("letter after z") << "\\\\SERVER\\D" << "{:" << false;
    QTest::newRow("device without colon") << "\\\\SERVER\\D" << "e" << false;
    QTest::newRow("device too long") << "\\\\SERVER\\D" << "ee:" << false;
    QTest::newRow("share missing") << "\\\\SERVER\\X" << "e:" << false;
    QTest::newRow("computer missing") << "\\\\OTHER\\D" << "e:" << false;
    QTest::newRow("no share part") << "\\\\SERVER" << "e:" << false;
    QTest::newRow("empty share part") << "\\\\SERVER\\" << "e:" << false;
    QTest::newRow("folder below the share") << "\\\\SERVER\\D\\sub" << "e:" << false;
    QTest::newRow("slash below the share") << "\\\\SERVER\\D/sub" << "e:" << false;
    QTest::newRow("parent step as share") << "\\\\SERVER\\.." << "e:" << false;
    QTest::newRow("parent step as computer") << "\\\\..\\SERVER" << "e:" << false;
    QTest::newRow("one leading backslash") << "\\SERVER\\D" << "e:" << false;
    // clang-format on
}

void TestPlatformPosix::connectShare()
{
    QFETCH(QString, remoteName);
    QFETCH(QString, device);
    QFETCH(bool, result);

    DriveTable table;
    QVERIFY(!table.addLocalDrive('C').isEmpty());
    QVERIFY(QFile::link(table.root(), table.drivesFolder() + "/D:"));
    QVERIFY(QDir().mkpath(table.addShare("SERVER", "D") + "/sub"));
    const QMap<QChar, QString> before = table.links();

    QCOMPARE(platform::ConnectShare(remoteName.toStdString(), device.toStdString()), result);
    QMap<QChar, QString> expected = before;
    if (result)
        expected.insert('e', table.networkRoot() + "/SERVER/D");
    QCOMPARE(table.links(), expected);
    if (result)
        QVERIFY(QFileInfo(table.drivesFolder() + "/e:").isSymLink()); // named lower-case
}

// Unset settings fall back to $XDG_DATA_HOME/backhaul; a connection makes the drive table folder.
void TestPlatformPosix::defaultLocations()
{
    QTemporaryDir home;
    DriveTable table; // restores the two settings afterwards
    qunsetenv("BACKHAUL_DRIVES");
    qunsetenv("BACKHAUL_NETWORK");
    const QByteArray savedHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
    const QString share = home.path() + "/backhaul/network/SERVER/D";
    QVERIFY(QDir().mkpath(share));

    const bool connected = platform::ConnectShare("\\\\SERVER\\D", "e:");
    const QString linked = QFileInfo(home.path() + "/backhaul/drives/e:").symLinkTarget();
    savedHome.isNull() ? qunsetenv("XDG_DATA_HOME") : qputenv("XDG_DATA_HOME", savedHome);
    QVERIFY(connected);
    QCOMPARE(linked, share);
}

void TestPlatformPosix::sameFolder_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("same");

    // clang-format off
    QTest::newRow("one folder, two spellings") << "<root>/s\\bin" << "<root>/s/bin" << true;
    QTest::newRow("two letters on one share") << "E:\\bin" << "f:\\bin" << true;
    QTest::newRow("letter and host path") << "E:\\bin" << "<root>/network/SERVER/D/bin" << true;
    QTest::newRow("different folders") << "E:\\bin" << "C:\\bin" << false;
    QTest::newRow("missing folder") << "E:\\nothing" << "E:\\nothing" << false;
    QTest::newRow("a file is no folder") << "E:\\bin\\f" << "f:\\bin\\f" << false;
    QTest::newRow("unmapped") << "Q:\\bin" << "Q:\\bin" << false;
    // clang-format on
}

void TestPlatformPosix::sameFolder()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, same);

    DriveTable table;
    QVERIFY(QDir().mkpath(table.addLocalDrive('C') + "/bin"));
    QVERIFY(QDir().mkpath(table.root() + "/s/bin"));
    QVERIFY(table.connect('E', "SERVER", "D") && table.connect('F', "SERVER", "D"));
    QVERIFY(QDir().mkpath(table.hostPath("E:\\bin")) && WriteFile(table.hostPath("E:\\bin\\f"), 1));
    a.replace("<root>", table.root());
    b.replace("<root>", table.root());

    QCOMPARE(platform::SameFolder(a.toStdString(), b.toStdString()), same);
}

// The folder holds: a, b (read-only), .h (hidden), d/, .hd/ (hidden folder), l (link to a),
// ld (link to d/) and p (a fifo). Listed as name:attributes in hex.
void TestPlatformPosix::listFolder_data()
{
    QTest::addColumn<unsigned>("mask");
    QTest::addColumn<QStringList>("expected");

    using namespace platform;
    // clang-format off
    QTest::newRow("plain files") << 0u << QStringList{"a", "b:1"};
    QTest::newRow("with folders") << unsigned(faDirectory) << QStringList{"a", "b:1", "d:10"};
    QTest::newRow("with hidden") << unsigned(faHidden) << QStringList{".h:2", "a", "b:1"};
    QTest::newRow("folders and hidden")
        << unsigned(faDirectory | faHidden) << QStringList{".h:2", ".hd:12", "a", "b:1", "d:10"};
    QTest::newRow("system asked for, links and fifos still left out")
        << unsigned(faSysFile | faReadOnly | faArchive) << QStringList{"a", "b:1"};
    // clang-format on
}

void TestPlatformPosix::listFolder()
{
    QFETCH(unsigned, mask);
    QFETCH(QStringList, expected);

    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("a"), 1) && WriteFile(dir.filePath("b"), 1, 0444));
    QVERIFY(WriteFile(dir.filePath(".h"), 1));
    QVERIFY(QDir(dir.path()).mkdir("d") && QDir(dir.path()).mkdir(".hd"));
    QVERIFY(QFile::link(dir.filePath("a"), dir.filePath("l")) && QFile::link(dir.filePath("d"), dir.filePath("ld")));
    QVERIFY(::mkfifo(QFile::encodeName(dir.filePath("p")).constData(), 0644) == 0);

    QCOMPARE(Listed(dir.path().toStdString(), mask), expected);

    // By name and kind, from a folder held open, listed twice: the same entries.
    platform::OpenFolder open;
    QVERIFY(open.Open(dir.path().toStdString()));
    for (int time = 0; time < 2; ++time) {
        std::vector<platform::FolderName> names;
        QVERIFY(platform::ListNames(open, mask, names));
        QStringList byName;
        for (const platform::FolderName& name : names)
            byName << QString::fromStdString(name.name) + (name.folder ? "/" : "");
        QStringList expectedByName;
        for (const QString& entry : expected)
            expectedByName << entry.section(':', 0, 0) +
                                  (entry.section(':', 1).toUInt(nullptr, 16) & platform::faDirectory ? "/" : "");
        QCOMPARE(byName, expectedByName);
    }
}

// RemoveFile, and RemoveFileIn on the file's folder, answer alike.
void TestPlatformPosix::removeFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("removed");
    QTest::addColumn<bool>("inFolder");

    const QList<std::pair<const char*, bool>> kinds = {{"file", true},  {"read-only", false}, {"folder", false},
                                                       {"link", false}, {"fifo", false},      {"missing", false}};
    for (const auto& [kind, removed] : kinds) {
        QTest::addRow("%s", kind) << kind << removed << false;
        QTest::addRow("%s, in its folder", kind) << kind << removed << true;
    }
}

void TestPlatformPosix::removeFile()
{
    QFETCH(QString, kind);
    QFETCH(bool, removed);
    QFETCH(bool, inFolder);

    QTemporaryDir dir;
    const QString path = dir.filePath("x");
    QVERIFY(WriteFile(dir.filePath("target"), 1));
    if (kind == "file")
        QVERIFY(WriteFile(path, 1));
    else if (kind == "read-only")
        QVERIFY(WriteFile(path, 1, 0444));
    else if (kind == "folder")
        QVERIFY(QDir(dir.path()).mkdir("x"));
    else if (kind == "link")
        QVERIFY(QFile::link(dir.filePath("target"), path));
    else if (kind == "fifo")
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0644) == 0);

    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st); // what the entry is, as proven
    const platform::FileInfo asProven{st.st_size, {st.st_mtim.tv_sec, std::int32_t(st.st_mtim.tv_nsec)}};
    platform::OpenFolder folder;
    QVERIFY(folder.Open(dir.path().toStdString()));
    QCOMPARE(inFolder ? platform::RemoveFileIn(folder, "x", asProven) : platform::RemoveFile(path.toStdString()),
             removed);
    QCOMPARE(::lstat(QFile::encodeName(path).constData(), &st) == 0, kind != "missing" && !removed);
    QVERIFY(QFileInfo::exists(dir.filePath("target")));
}

// A file goes only from the folder that was opened, and only as it was proven.
void TestPlatformPosix::removeFileInOnlyAsProven_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("change"); // after the proof
    QTest::addColumn<bool>("removed");

    // clang-format off
    QTest::newRow("as proven") << "record" << "a" << "" << true;
    QTest::newRow("grown since") << "record" << "a" << "grow" << false;
    QTest::newRow("touched since") << "record" << "a" << "touch" << false;
    QTest::newRow("a link to the folder") << "link" << "a" << "" << false;
    QTest::newRow("folder replaced by a link after it was opened") << "record" << "a" << "swap" << true;
    QTest::newRow("name with a slash") << "." << "record/a" << "" << false;
    QTest::newRow("missing folder") << "gone" << "a" << "" << false;
    // clang-format on
}

void TestPlatformPosix::removeFileInOnlyAsProven()
{
    QFETCH(QString, folder);
    QFETCH(QString, name);
    QFETCH(QString, change);
    QFETCH(bool, removed);

    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("record"));
    QVERIFY(WriteFile(dir.filePath("record/a"), 1));
    QVERIFY(QFile::link(dir.filePath("record"), dir.filePath("link")));
    platform::OpenFolder open, record;
    QVERIFY(record.Open(dir.filePath("record").toStdString()));
    platform::FileInfo asProven;
    QVERIFY(platform::FileInfoIn(record, "a", asProven));
    open.Open(dir.filePath(folder).toStdString());
    QString lies = dir.filePath("record/a"); // where the file is afterwards
    if (change == "grow") {
        QFile file(lies);
        QVERIFY(file.open(QIODevice::Append) && file.write("x") == 1);
    } else if (change == "touch") {
        QFile file(lies);
        QVERIFY(file.open(QIODevice::ReadWrite) &&
                file.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime));
    } else if (change == "swap") {
        // The opened folder moves away; the link in its place leads to a copy of the file. The
        // file goes from the folder that was opened.
        QVERIFY(QDir(dir.path()).rename("record", "opened"));
        QVERIFY(QDir(dir.path()).mkdir("elsewhere"));
        QVERIFY(QFile::copy(dir.filePath("opened/a"), dir.filePath("elsewhere/a")));
        QVERIFY(QFile::link(dir.filePath("elsewhere"), dir.filePath("record")));
        lies = dir.filePath("opened/a");
    }
    QCOMPARE(platform::RemoveFileIn(open, name.toStdString(), asProven), removed);
    QCOMPARE(QFileInfo::exists(lies), !removed);
    if (change == "swap")
        QVERIFY(QFileInfo::exists(dir.filePath("elsewhere/a"))); // behind the link: never touched
}

// Each fault leaves no target behind (or an existing target as it was).
void TestPlatformPosix::copyNewFileFails_data()
{
    QTest::addColumn<QString>("fault");

    // clang-format off
    QTest::newRow("target exists") << "target exists";
    QTest::newRow("progress abandons") << "abandon";
    QTest::newRow("source grows while copied") << "grow";
    QTest::newRow("source touched while copied") << "touch";
    QTest::newRow("source is a folder") << "folder";
    QTest::newRow("source is a fifo, no hang") << "fifo";
    QTest::newRow("source missing") << "missing";
    QTest::newRow("target folder missing") << "no target folder";
    // clang-format on
}

void TestPlatformPosix::copyNewFileFails()
{
    QFETCH(QString, fault);

    QTemporaryDir dir;
    const QString source = dir.filePath("source");
    QString target = dir.filePath("target");
    if (fault == "folder")
        QVERIFY(QDir(dir.path()).mkdir("source"));
    else if (fault == "fifo")
        QVERIFY(::mkfifo(QFile::encodeName(source).constData(), 0644) == 0);
    else if (fault != "missing")
        QVERIFY(WriteFile(source, 3 * 1024 * 1024));
    if (fault == "target exists")
        QVERIFY(WriteFile(target, 5));
    if (fault == "no target folder")
        target = dir.filePath("nowhere/target");

    auto progress = [&](std::int64_t, std::int64_t transferred) {
        if (transferred < 1024 * 1024)
            return true;
        if (fault == "grow") {
            QFile file(source);
            return file.open(QIODevice::Append) && file.write("more") == 4;
        }
        if (fault == "touch") {
            QFile file(source);
            return file.open(QIODevice::ReadWrite) &&
                   file.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime);
        }
        return fault != "abandon";
    };
    QVERIFY(!platform::CopyNewFile(source.toStdString(), target.toStdString(), progress));
    QCOMPARE(QFileInfo(target).exists(), fault == "target exists");
    if (fault == "target exists")
        QCOMPARE(QFileInfo(target).size(), 5);
}

void TestPlatformPosix::copyProgressCalls_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QList<qint64>>("transferred");

    const qint64 mib = 1024 * 1024;
    // clang-format off
    QTest::newRow("zero bytes") << qint64(0) << QList<qint64>{0};
    QTest::newRow("below a chunk") << qint64(1000) << QList<qint64>{0, 1000};
    QTest::newRow("chunks and a rest") << 2 * mib + 5 << QList<qint64>{0, mib, 2 * mib, 2 * mib + 5};
    // clang-format on
}

void TestPlatformPosix::copyProgressCalls()
{
    QFETCH(qint64, size);
    QFETCH(QList<qint64>, transferred);

    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("source"), size));
    QList<qint64> calls;
    QVERIFY(platform::CopyNewFile(dir.filePath("source").toStdString(), dir.filePath("target").toStdString(),
                                  [&](std::int64_t total, std::int64_t done) {
                                      calls << done;
                                      return total == size;
                                  }));
    QCOMPARE(calls, transferred);
}

void TestPlatformPosix::sparseCopy_data()
{
    QTest::addColumn<QList<qint64>>("data"); // offsets of 4 KiB written into a 64 MiB file, else holes
    const qint64 mib = 1024 * 1024;
    QTest::newRow("all holes") << QList<qint64>{};
    QTest::newRow("data at the start") << QList<qint64>{0};
    QTest::newRow("data at the end") << QList<qint64>{64 * mib - 4096};
    QTest::newRow("data between holes, across chunks") << QList<qint64>{3 * mib + 100, 17 * mib, 40 * mib - 10};
}

// A sparse file stays sparse in its copy (a sparse gigabyte must not fill the base disk), every
// byte the same.
void TestPlatformPosix::sparseCopy()
{
    QFETCH(QList<qint64>, data);
    const qint64 size = 64 * 1024 * 1024;
    QTemporaryDir dir;
    {
        QFile source(dir.filePath("source"));
        QVERIFY(source.open(QIODevice::WriteOnly) && source.resize(size));
        for (const qint64 at : data)
            QVERIFY(source.seek(at) && source.write(QByteArray(4096, 'd')) == 4096);
    }
    QVERIFY(platform::CopyNewFile(S(dir.filePath("source")), S(dir.filePath("target")), nullptr));
    struct stat copy;
    QCOMPARE(::stat(QFile::encodeName(dir.filePath("target")).constData(), &copy), 0);
    QCOMPARE(qint64(copy.st_size), size);
    QVERIFY2(copy.st_blocks * 512 <= (data.size() + 1) * 2 * 1024 * 1024, qPrintable(QString::number(copy.st_blocks)));
    QCOMPARE(platform::CompareBytes(S(dir.filePath("source")), S(dir.filePath("target"))),
             platform::ByteComparison::Same);
}

// The copy carries its source's permissions, whatever the umask takes off a new file, but never a
// set-ID bit: the copy belongs to the operator's account, not to whoever planted the source.
void TestPlatformPosix::copyKeepsMode_data()
{
    QTest::addColumn<uint>("source");
    QTest::addColumn<uint>("mode");

    // clang-format off
    QTest::newRow("plain") << uint(0644) << uint(0644);
    QTest::newRow("writable by the group, which the umask takes off") << uint(0664) << uint(0664);
    QTest::newRow("read-only") << uint(0444) << uint(0444);
    QTest::newRow("private") << uint(0600) << uint(0600);
    QTest::newRow("set-group-id") << uint(02755) << uint(0755);
    QTest::newRow("set-user-id") << uint(04755) << uint(0755);
    QTest::newRow("set-user-id and set-group-id, sticky") << uint(07755) << uint(0755);
    // clang-format on
}

void TestPlatformPosix::copyKeepsMode()
{
    QFETCH(uint, source);
    QFETCH(uint, mode);

    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("source"), 100, source));
    const mode_t umask = ::umask(022);
    const bool copied =
        platform::CopyNewFile(dir.filePath("source").toStdString(), dir.filePath("target").toStdString(), nullptr);
    ::umask(umask);
    QVERIFY(copied);
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(dir.filePath("target")).constData(), &st), 0);
    QCOMPARE(uint(st.st_mode & 07777), mode);
}

// Files are copied between the folders that were opened: a link put in either one's place
// afterwards is never followed, and a name cannot reach out of its folder.
// "a" against "b", each made as: "-" nothing, "/" a folder, "|" a fifo, "@" a link to a file
// holding "a"'s bytes, else a file of these bytes ("<big>" for three mebibytes and a bit). Doubt
// (no plain file on either side) is Unknown, never Different.
void TestPlatformPosix::compareBytes_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<platform::ByteComparison>("expected");

    using platform::ByteComparison;
    // clang-format off
    QTest::newRow("same bytes") << "record" << "record" << ByteComparison::Same;
    QTest::newRow("both empty") << "" << "" << ByteComparison::Same;
    QTest::newRow("same over several chunks") << "<big>" << "<big>" << ByteComparison::Same;
    QTest::newRow("first byte differs") << "record" << "Record" << ByteComparison::Different;
    QTest::newRow("a byte in a later chunk differs") << "<big>" << "<big>!" << ByteComparison::Different;
    QTest::newRow("other size") << "record" << "record!" << ByteComparison::Different;
    QTest::newRow("one missing") << "record" << "-" << ByteComparison::Unknown;
    QTest::newRow("a folder") << "record" << "/" << ByteComparison::Unknown;
    QTest::newRow("a fifo") << "record" << "|" << ByteComparison::Unknown;
    QTest::newRow("a link to the same bytes") << "record" << "@" << ByteComparison::Unknown;
    // clang-format on
}

void TestPlatformPosix::compareBytes()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(platform::ByteComparison, expected);

    QTemporaryDir dir;
    auto make = [&](const QString& name, const QString& what) {
        const QString path = dir.filePath(name);
        if (what == "-")
            return true;
        if (what == "/")
            return QDir().mkpath(path);
        if (what == "|")
            return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0;
        if (what == "@")
            return QFile::copy(dir.filePath("a"), dir.filePath("target")) && QFile::link(dir.filePath("target"), path);
        QByteArray bytes = what.startsWith("<big>") ? QByteArray(3 * 1024 * 1024 + 5, 'x') : what.toUtf8();
        if (what == "<big>!")
            bytes[2 * 1024 * 1024 + 3] = 'y';
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    QVERIFY(make("a", a) && make("b", b));

    const std::string pathA = dir.filePath("a").toStdString(), pathB = dir.filePath("b").toStdString();
    QCOMPARE(platform::CompareBytes(pathA, pathB), expected);
    QCOMPARE(platform::CompareBytes(pathB, pathA), expected);
}

// Reading the archive writes nothing there: a copied file and a listed folder keep their access
// time, even where the file system would update it on a read (an access time older than the
// modification time, under relatime).
void TestPlatformPosix::readingLeavesAccessTime_data()
{
    QTest::addColumn<QString>("read");

    QTest::newRow("file copied") << "copy";
    QTest::newRow("file compared") << "compare";
    QTest::newRow("folder listed") << "list";
    QTest::newRow("folder listed by name, held open") << "names";
}

void TestPlatformPosix::readingLeavesAccessTime()
{
    QFETCH(QString, read);

    QTemporaryDir dir;
    const QString folder = dir.filePath("archive"), file = folder + "/f";
    QVERIFY(QDir().mkpath(folder) && WriteFile(file, 100) && WriteFile(dir.filePath("other"), 100));
    const QString looked = read == "list" || read == "names" ? folder : file;
    const QByteArray path = QFile::encodeName(looked);
    auto backdate = [&] {
        const timespec times[2] = {{::time(nullptr) - 3600, 0}, {0, UTIME_OMIT}};
        return ::utimensat(AT_FDCWD, path.constData(), times, 0) == 0;
    };
    auto accessTime = [&] {
        struct stat st {};
        ::stat(path.constData(), &st);
        return st.st_atim.tv_sec;
    };
    // A plain read first: only where it shows in the access time can its absence show anything.
    QVERIFY(backdate());
    const auto backdated = accessTime();
    if (looked == file) {
        QFile probe(file);
        QVERIFY(probe.open(QIODevice::ReadOnly));
        probe.readAll();
    } else {
        QDir(folder).entryList();
    }
    if (accessTime() == backdated)
        QSKIP("this file system does not record reads in the access time");
    QVERIFY(backdate());

    if (read == "copy") {
        QVERIFY(platform::CopyNewFile(file.toStdString(), dir.filePath("copy").toStdString(), nullptr));
    } else if (read == "compare") {
        QCOMPARE(platform::CompareBytes(file.toStdString(), dir.filePath("other").toStdString()),
                 platform::ByteComparison::Same);
    } else if (read == "list") {
        std::vector<platform::FolderEntry> entries;
        QVERIFY(platform::ListFolder(folder.toStdString(), 0, entries) && entries.size() == 1);
    } else {
        platform::OpenFolder open;
        std::vector<platform::FolderName> names;
        QVERIFY(open.Open(folder.toStdString()) && platform::ListNames(open, 0, names) && names.size() == 1);
    }
    QCOMPARE(accessTime(), backdated);
}

void TestPlatformPosix::copyBetweenOpenFolders_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("replaced"); // the folder replaced by a link to "elsewhere" after it was opened
    QTest::addColumn<bool>("copied");

    // clang-format off
    QTest::newRow("plain") << "a" << "" << true;
    QTest::newRow("target folder replaced by a link") << "a" << "target" << true;
    QTest::newRow("source folder replaced by a link") << "a" << "source" << true;
    QTest::newRow("name with a slash") << "../elsewhere/a" << "" << false;
    QTest::newRow("name of the folder's parent") << ".." << "" << false;
    // clang-format on
}

void TestPlatformPosix::copyBetweenOpenFolders()
{
    QFETCH(QString, name);
    QFETCH(QString, replaced);
    QFETCH(bool, copied);

    QTemporaryDir dir;
    for (const char* folder : {"source", "target", "elsewhere"})
        QVERIFY(QDir(dir.path()).mkdir(folder));
    QVERIFY(WriteFile(dir.filePath("source/a"), 10));
    QVERIFY(WriteFile(dir.filePath("elsewhere/a"), 20));
    QVERIFY(QFile::link(dir.filePath("source"), dir.filePath("link")));

    platform::OpenFolder source, target, link;
    QVERIFY(!link.Open(dir.filePath("link").toStdString()));
    QVERIFY(source.Open(dir.filePath("source").toStdString()));
    QVERIFY(target.Open(dir.filePath("target").toStdString()));
    if (!replaced.isEmpty()) {
        QVERIFY(QDir(dir.path()).rename(replaced, replaced + ".opened"));
        QVERIFY(QFile::link(dir.filePath("elsewhere"), dir.filePath(replaced)));
    }
    QCOMPARE(platform::CopyNewFile(source, target, name.toStdString(), nullptr), copied);
    const QString opened = replaced == "target" ? "target.opened" : "target";
    QCOMPARE(QFileInfo(dir.filePath(opened + "/a")).size(), copied ? 10 : 0);
    QCOMPARE(QFileInfo(dir.filePath("elsewhere/a")).size(), 20);
}

void TestPlatformPosix::flush_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("result");

    // clang-format off
    QTest::newRow("drive folder") << "C:\\bin" << true;
    QTest::newRow("missing folder") << "C:\\nothing" << false;
    QTest::newRow("a file") << "C:\\bin\\f" << false;
    QTest::newRow("unmapped") << "Q:\\bin" << false;
    // clang-format on
}

void TestPlatformPosix::flush()
{
    QFETCH(QString, folder);
    QFETCH(bool, result);

    DriveTable table;
    QVERIFY(QDir().mkpath(table.addLocalDrive('C') + "/bin") && WriteFile(table.hostPath("C:\\bin\\f"), 1));
    QCOMPARE(platform::FlushToStableStorage({folder.toStdString()}), result);
}

// The steps a child process takes, and the index of the step it must die at (-1: none).
// "copy:<name>" copies a 3.5 MiB file, which reports "copy-chunk" four times.
void TestPlatformPosix::stopAt_data()
{
    QTest::addColumn<QByteArray>("stopAt");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("killedAt");
    QTest::addColumn<qint64>("partialCopy"); // size of the copy left behind, -1: none

    const QStringList steps{"copied", "removed", "copied", "copied"};
    // clang-format off
    QTest::newRow("unset") << QByteArray() << steps << -1 << qint64(-1);
    QTest::newRow("first time") << QByteArray("copied:1") << steps << 0 << qint64(-1);
    QTest::newRow("counted per step") << QByteArray("copied:2") << steps << 2 << qint64(-1);
    QTest::newRow("step never reached often enough") << QByteArray("removed:2") << steps << -1 << qint64(-1);
    QTest::newRow("no count") << QByteArray("copied") << steps << -1 << qint64(-1);
    QTest::newRow("mid-file") << QByteArray("copy-chunk:2") << QStringList{"copied", "copy:big"} << 1
                              << qint64(2 * 1024 * 1024);
    // clang-format on
}

void TestPlatformPosix::stopAt()
{
    QFETCH(QByteArray, stopAt);
    QFETCH(QStringList, steps);
    QFETCH(int, killedAt);
    QFETCH(qint64, partialCopy);

    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("big"), 3 * 1024 * 1024 + 512 * 1024));
    for (QString& step : steps)
        step.replace("copy:", "copy:" + dir.path() + '/');

    QCOMPARE(KilledAt(stopAt, steps, dir.filePath("log")), killedAt);
    // A copy killed part-way stands only under its temporary hidden name, never under its own.
    const QFileInfoList temporary = QDir(dir.path()).entryInfoList({".backhaul-*"}, QDir::Files | QDir::Hidden);
    QCOMPARE(temporary.isEmpty() ? -1 : temporary.first().size(), partialCopy);
    if (partialCopy >= 0)
        QVERIFY(!QFileInfo::exists(dir.filePath("big.copy")));
}

// Paces each chunk; only a lower bound is checked, which no slow machine can break.
void TestPlatformPosix::copyDelay()
{
    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("source"), 2 * 1024 * 1024));
    qputenv("BACKHAUL_TEST_COPY_DELAY_MS", "150");
    platform::ReloadTestHooks();
    QElapsedTimer timer;
    timer.start();
    const bool copied =
        platform::CopyNewFile(dir.filePath("source").toStdString(), dir.filePath("target").toStdString(), nullptr);
    const qint64 elapsed = timer.elapsed();
    qunsetenv("BACKHAUL_TEST_COPY_DELAY_MS");
    platform::ReloadTestHooks();
    QVERIFY(copied);
    QVERIFY2(elapsed >= 300, qPrintable(QString::number(elapsed)));
}

// A copy over a share carries its source's time as far as the server keeps it, and costs the
// server as few settings as that allows: one before the close; where the server moved the time at
// the close, one more by name; through smbnetfs, which sets a time through a handle of its own
// that the server overrides at the close, one only, by name after the close.
void TestPlatformPosix::copyTimeOverShare_data()
{
    QTest::addColumn<bool>("smbnetfs");     // a mount named as smbnetfs
    QTest::addColumn<bool>("wholeSeconds"); // times kept and shown in whole seconds only
    QTest::addColumn<bool>("timeOnClose");  // the close of the writing handle sets the time
    QTest::addColumn<long>("shownNs");      // the copy's time beyond the second, as the mount shows it
    QTest::addColumn<int>("timesSet");
    QTest::newRow("to the nanosecond: set once") << false << false << false << 123456789L << 1;
    QTest::newRow("in whole seconds: set once") << false << true << false << 0L << 1;
    QTest::newRow("moved at the close: set again by name") << false << false << true << 123456789L << 2;
    QTest::newRow("in whole seconds, moved at the close: set again by name") << false << true << true << 0L << 2;
    QTest::newRow("smbnetfs, moved at the close: set once by name, after the close") << true << true << true << 0L << 1;
}

void TestPlatformPosix::copyTimeOverShare()
{
    QFETCH(bool, smbnetfs);
    QFETCH(bool, wholeSeconds);
    QFETCH(bool, timeOnClose);
    QFETCH(long, shownNs);
    QFETCH(int, timesSet);
    if (const QString why = ShareMount::Unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath("backing")));
    QVERIFY(WriteFile(dir.filePath("source"), 5000));
    const timespec old = {1'500'000'000, 123456789};
    const timespec times[2] = {old, old};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(dir.filePath("source")).constData(), times, 0), 0);
    ShareMount::Stats stats;
    {
        ShareMount share(dir.filePath("backing"), dir.filePath("mount"),
                         {.dropsFlushes = smbnetfs, .wholeSeconds = wholeSeconds, .timeOnClose = timeOnClose});
        QCOMPARE(share.Mount(), QString());
        platform::CopiedFile copied;
        QVERIFY(platform::CopyNewFile(dir.filePath("source").toStdString(), dir.filePath("mount/copy").toStdString(),
                                      nullptr, &copied));
        QCOMPARE(copied.target.size, std::int64_t(5000));
        QCOMPARE(copied.target.mtime.seconds, std::int64_t(old.tv_sec));
        QCOMPARE(copied.target.mtime.nanoseconds, std::int32_t(shownNs));
        QCOMPARE(share.PowerCut(), QString()); // not volatile: only the unmount, its counts written
        QCOMPARE(share.LastStats(stats), QString());
    }
    struct stat kept {};
    QCOMPARE(::stat(QFile::encodeName(dir.filePath("backing/copy")).constData(), &kept), 0);
    QCOMPARE(kept.st_mtim.tv_sec, old.tv_sec);
    QCOMPARE(stats.times, qint64(timesSet));
}

// Where a share has no rename that refuses to replace (NFS), or no hard link either (smbnetfs),
// a copy's name is given by the way left, and what the mount refused is asked of it once only:
// each refusal costs the server round trips. A folder's link is refused everywhere, which tells
// nothing of the mount's files; a name taken is never replaced.
void TestPlatformPosix::nameGivenWithoutNoReplace_data()
{
    QTest::addColumn<bool>("noLink");        // no hard links either
    QTest::addColumn<bool>("folderFirst");   // a folder made on the mount before the copies
    QTest::addColumn<QStringList>("copies"); // names copied to, in turn; "!name": taken by another first
    QTest::addColumn<QString>("held");       // the mount's files afterwards, name=contents
    QTest::addColumn<int>("noReplaceAsked");
    QTest::addColumn<int>("linksAsked");
    QTest::newRow("no links: each way asked once, then the name checked free")
        << true << false << QStringList{"a", "b", "c"} << "a=source b=source c=source" << 1 << 1;
    QTest::newRow("no links, a name taken once that is known: refused, the file there kept")
        << true << false << QStringList{"a", "!b"} << "a=source b=theirs" << 1 << 1;
    QTest::newRow("links kept, a folder made first: files still linked")
        << false << true << QStringList{"a", "b"} << "a=source b=source" << 1 << 2;
}

void TestPlatformPosix::nameGivenWithoutNoReplace()
{
    QFETCH(bool, noLink);
    QFETCH(bool, folderFirst);
    QFETCH(QStringList, copies);
    QFETCH(QString, held);
    QFETCH(int, noReplaceAsked);
    QFETCH(int, linksAsked);
    if (const QString why = ShareMount::Unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QTemporaryDir dir;
    const QString backing = dir.filePath("backing");
    QVERIFY(QDir().mkpath(backing + "/made"));
    QVERIFY(WriteFile(dir.filePath("source"), QByteArray("source")));
    ShareMount::Stats stats;
    {
        ShareMount share(backing, dir.filePath("mount"), {.noLink = noLink, .noReplace = !noLink});
        QCOMPARE(share.Mount(), QString());
        if (folderFirst) { // under a parent whose bits the umask would take: made aside, then renamed
            QCOMPARE(::chmod(QFile::encodeName(backing + "/made").constData(), 0777), 0);
            DriveTable table;
            QVERIFY(!table.addLocalDrive('s', dir.filePath("mount")).isEmpty());
            const mode_t umask = ::umask(022);
            const bool made = platform::MakeFolder("S:\\made\\sub");
            ::umask(umask);
            QVERIFY(made);
        }
        for (QString name : copies) {
            const bool taken = name.startsWith('!');
            name.remove('!');
            if (taken)
                QVERIFY(WriteFile(backing + "/made/" + name, QByteArray("theirs")));
            QCOMPARE(platform::CopyNewFile(dir.filePath("source").toStdString(),
                                           dir.filePath("mount/made/" + name).toStdString(), nullptr),
                     !taken);
        }
        QCOMPARE(share.PowerCut(), QString()); // not volatile: only the unmount, its counts written
        QCOMPARE(share.LastStats(stats), QString());
    }
    QStringList files;
    for (const QFileInfo& entry : QDir(backing + "/made").entryInfoList(QDir::Files | QDir::Hidden, QDir::Name))
        files << entry.fileName() + "=" + QString::fromUtf8(ReadFile(entry.filePath()));
    QCOMPARE(files.join(' '), held);
    QCOMPARE(stats.noReplace, qint64(noReplaceAsked));
    QCOMPARE(stats.links, qint64(linksAsked));
}

// A folder made under a umask that would take some of its parent's bits stands under its name only
// with those bits: a run killed part-way never leaves one there that other accounts cannot use.
// A share that answers every call after 150 ms spreads the steps out; the maker is killed at one
// moment after another.
void TestPlatformPosix::folderKilledWhileMade_data()
{
    QTest::addColumn<int>("killAfterMs");
    for (int ms : {75, 225, 375, 525, 675, 825})
        QTest::addRow("killed after %d ms", ms) << ms;
}

void TestPlatformPosix::folderKilledWhileMade()
{
    QFETCH(int, killAfterMs);
    if (const QString why = ShareMount::Unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QTemporaryDir dir;
    const QString backing = dir.filePath("backing");
    QVERIFY(QDir().mkpath(backing) && QDir().mkpath(dir.filePath("mount")));
    QCOMPARE(::chmod(QFile::encodeName(backing).constData(), 0777), 0);
    ShareMount share(backing, dir.filePath("mount"), {.delayUs = 150000});
    QCOMPARE(share.Mount(), QString());
    DriveTable table;
    QVERIFY(!table.addLocalDrive('s', dir.filePath("mount")).isEmpty());

    const pid_t child = ::fork();
    if (child == 0) {
        ::umask(077);
        ::_exit(platform::MakeFolder("S:\\made") ? 0 : 1);
    }
    QVERIFY(child > 0);
    QTest::qSleep(killAfterMs);
    ::kill(child, SIGKILL);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QTest::qSleep(400); // a call the server had taken is answered all the same

    struct stat made {};
    if (::stat(QFile::encodeName(backing + "/made").constData(), &made) == 0)
        QCOMPARE(made.st_mode & 0777, mode_t(0777));
    else
        QCOMPARE(errno, ENOENT);
    if (WIFEXITED(status)) // not killed in time: the folder stands, with its bits
        QCOMPARE(made.st_mode & 0777, mode_t(0777));
}

QTEST_GUILESS_MAIN(TestPlatformPosix)
#include "tst_platformposix.moc"
