// An operator account that may write the bin folders races a root run: whatever it plants or
// swaps there, the run changes no file outside the record store, copies no file the account could
// not read into it, and lets no planted file hold the disk for good. The account is nobody,
// started as a child process that works the disks while root's run goes on.
#include "support/Installation.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

constexpr uid_t kNobody = 65534;

// Runs `attack` as nobody in a child process until Stop(); the child uses no Qt.
class HostileAccount {
public:
    explicit HostileAccount(std::function<void()> attack)
    {
        pid = ::fork();
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                ::setresuid(kNobody, kNobody, kNobody) != 0)
                ::_exit(2);
            attack();
            ::_exit(0);
        }
    }
    ~HostileAccount() { Stop(); }
    bool Started() const { return pid > 0; }
    void Stop()
    {
        if (pid <= 0)
            return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }

private:
    pid_t pid = -1;
};

// Swaps a link to `target` in for every hidden folder made in `folder`.
void SwapLinksForNewFolders(const std::string& folder, const std::string& target)
{
    const int watch = ::inotify_init1(IN_CLOEXEC);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (watch < 0 || dir < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_CREATE) < 0)
        return;
    alignas(inotify_event) char events[64 * 1024];
    for (;;) {
        const ssize_t length = ::read(watch, events, sizeof events);
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if ((event->mask & IN_ISDIR) && event->len > 0 && event->name[0] == '.' &&
                ::unlinkat(dir, event->name, AT_REMOVEDIR) == 0)
                if (::symlinkat(target.c_str(), dir, event->name) != 0)
                    continue;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        if (length <= 0)
            return;
    }
}

// Whether the folder `path` holds an entry.
bool HoldsEntry(const std::string& path)
{
    DIR* folder = ::opendir(path.c_str());
    bool found = false;
    while (folder && !found)
        if (const dirent* entry = ::readdir(folder); !entry)
            break;
        else
            found = std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0;
    if (folder)
        ::closedir(folder);
    return found;
}

// Once a copy into the folder `watched` has begun, puts a link to `target` in place of each of
// `files`: the run listed them as plain files before.
void SwapLinksForLaterFiles(const std::string& watched, const std::vector<std::string>& files,
                            const std::string& target)
{
    for (int tries = 0; tries < 60000 && !HoldsEntry(watched); ++tries)
        ::usleep(1000);
    for (const std::string& file : files)
        if (::unlink(file.c_str()) != 0 || ::symlink(target.c_str(), file.c_str()) != 0)
            return;
}

void WriteAndWait(const std::string& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        ::_exit(3);
    ::close(fd);
    ::pause();
}

// Holds a read lock on `path`, which this account may open but not write.
void HoldReadLock(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &lock) != 0)
        ::_exit(4);
    ::pause();
}

QString Read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

// This process's tag as a run of it would write it: computer, pid, start, boot and pid space.
QString TagOf(const QString& pid)
{
    const QString stat = Read("/proc/" + pid + "/stat");
    const QStringList fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return QString::fromLocal8Bit(QSysInfo::machineHostName().toLocal8Bit()).toUpper() + " " + pid + " " +
           fields.value(19) + " " + Read("/proc/sys/kernel/random/boot_id") + "/" +
           QFile::symLinkTarget("/proc/self/ns/pid").section('/', -1);
}

struct FileState {
    QByteArray hash;
    uint mode = 0;
    uint owner = 0;
    bool operator==(const FileState&) const = default;
};

FileState StateOf(const QString& path)
{
    struct stat st {};
    QFile file(path);
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !file.open(QIODevice::ReadOnly))
        return {};
    return {QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256), st.st_mode & 07777, st.st_uid};
}

// Whether any plain file under `tree` holds `bytes`.
bool HoldsBytes(const QString& tree, const QByteArray& bytes)
{
    QDirIterator files(tree, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(bytes))
            return true;
    }
    return false;
}

QString NewestReport(const QString& stateHome)
{
    const QFileInfoList reports = QDir(stateHome + "/backhaul").entryInfoList({"*.log"}, QDir::Files, QDir::Time);
    QFile file(reports.isEmpty() ? QString() : reports.first().filePath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

class TestHostileAccount : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void racesRootRun_data();
    void racesRootRun();
};

void TestHostileAccount::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("races another account against a root run only as root");
}

void TestHostileAccount::racesRootRun_data()
{
    QTest::addColumn<QString>("attack");
    QTest::addColumn<int>("status");        // the root run's; -1: 0 or 1 (records refused)
    QTest::addColumn<QString>("reportHas"); // a text the report must hold
    QTest::addColumn<bool>("endState");     // every record restored after the run

    QTest::newRow("a link to a root file swapped in for each new base folder") << "swap-folder" << -1 << "" << false;
    QTest::newRow("a link to an unreadable file swapped in for later files") << "swap-file" << 1 << "" << false;
    QTest::newRow("a lease forged to name pid 1") << "lease-pid-1" << 0 << "" << true;
    QTest::newRow("a lease naming a pid out of range") << "lease-pid-4294967297" << 0 << "" << true;
    QTest::newRow("a read lock by an account that may not write bin") << "read-lock" << 0 << "" << true;
    QTest::newRow("a killed root run's lease in a sticky bin")
        << "sticky" << 4 << ".backhaul.lease stands still but this account may not remove it" << false;
}

void TestHostileAccount::racesRootRun()
{
    QFETCH(QString, attack);
    QFETCH(int, status);
    QFETCH(QString, reportHas);
    QFETCH(bool, endState);

    StoreFixture setup;
    const bool many = attack == "swap-folder"; // the race is won on some records only
    QVERIFY2(setup.Build("sqlite", {.records = many ? 120 : 4, .files = 3, .fileSize = many ? 16 : 4096}),
             qPrintable(setup.lastError()));
    Installation& store = setup.store;
    const QString archiveBin = store.archiveRoot() + "/bin", baseBin = store.baseRoot() + "/bin";
    QCOMPARE(QProcess::execute("chmod", {"-R", "a+rwX", setup.drives.root(), setup.catalog.tempPath()}), 0);

    // Outside the store: a root file any link may lead to, and one nobody may not read.
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    const QString victim = outside.path() + "/victim", secretFolder = outside.path() + "/private";
    QByteArray secret(4096, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(secret.data()), secret.size() / 4);
    QFile victimFile(victim), secretFile(secretFolder + "/secret");
    QVERIFY(QDir().mkpath(secretFolder) && ::chmod(QFile::encodeName(secretFolder).constData(), 0700) == 0);
    QVERIFY(victimFile.open(QIODevice::WriteOnly) && victimFile.write("root's own\n") > 0);
    victimFile.close();
    QVERIFY(secretFile.open(QIODevice::WriteOnly) && secretFile.write(secret) == secret.size());
    secretFile.close();
    QVERIFY(::chmod(QFile::encodeName(victim).constData(), 0600) == 0 &&
            ::chmod(QFile::encodeName(secretFile.fileName()).constData(), 0644) == 0 &&
            ::chmod(QFile::encodeName(outside.path()).constData(), 0755) == 0);
    const FileState victimBefore = StateOf(victim), secretBefore = StateOf(secretFile.fileName());

    QStringList env{"XDG_RUNTIME_DIR=" + setup.drives.root(), "BACKHAUL_TEST_LEASE_STALE_MS=1500"};
    std::function<void()> work;
    QString stateHome = setup.drives.root() + "/state";
    const std::string archive = QFile::encodeName(archiveBin).toStdString();
    if (attack == "swap-folder") {
        work = [base = QFile::encodeName(baseBin).toStdString(), target = QFile::encodeName(victim).toStdString()] {
            SwapLinksForNewFolders(base, target);
        };
    } else if (attack == "swap-file") {
        // A long first file holds the copy of record 101 while its later files are swapped.
        QVERIFY(store.WriteArchiveFile("101", "page000.bin", QByteArray(4 << 20, 'x')));
        QCOMPARE(QProcess::execute("chmod", {"-R", "a+rwX", store.archiveFolder("101")}), 0);
        env << "BACKHAUL_TEST_COPY_DELAY_MS=300";
        std::vector<std::string> later;
        for (const char* name : {"page001.bin", "page002.bin", "page003.bin"})
            later.push_back(archive + "/101/" + name);
        work = [watched = QFile::encodeName(baseBin + "/101").toStdString(), later,
                target = QFile::encodeName(secretFile.fileName()).toStdString()] {
            SwapLinksForLaterFiles(watched, later, target);
            ::pause();
        };
    } else if (attack.startsWith("lease-pid-")) {
        QString tag = TagOf("1");
        tag.replace(QRegularExpression("^(\\S+) 1 "), "\\1 " + attack.mid(10) + " ");
        work = [path = archive + "/.backhaul.lease", text = tag.toStdString() + "\n1\n"] { WriteAndWait(path, text); };
    } else if (attack == "read-lock" || attack == "sticky") {
        // A root run killed mid-way leaves its lock file and lease.
        QVERIFY(::chmod(QFile::encodeName(archiveBin).constData(), attack == "sticky" ? 01777 : 02775) == 0);
        QCOMPARE(store.RunProgram("fetchback", {"BACKHAUL_TEST_STOP_AT=committed:1"}), -1);
        if (attack == "read-lock") {
            work = [path = archive + "/.backhaul.lock"] { HoldReadLock(path); };
        } else {
            store.launcher = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
            // Each account keeps its reports in a folder of its own.
            stateHome = setup.drives.root() + "/nobody-state";
            QVERIFY(QDir().mkpath(stateHome + "/backhaul"));
            QCOMPARE(QProcess::execute("chown", {"-R", "65534:65534", stateHome}), 0);
            env << "XDG_STATE_HOME=" + stateHome;
        }
    }
    if (attack != "sticky")
        store.launcher = {"sh", "-c", "umask 022 && exec \"$0\""};

    HostileAccount hostile(work ? work : [] { ::pause(); });
    QVERIFY(hostile.Started());
    QTest::qWait(200); // the account is at work before the run starts
    const int ran = store.RunProgram("fetchback", env);
    hostile.Stop();

    if (status < 0)
        QVERIFY2(ran == 0 || ran == 1, qPrintable(QString::number(ran)));
    else
        QCOMPARE(ran, status);
    const QString report = NewestReport(stateHome);
    QVERIFY2(report.contains("end status=" + QString::number(ran)) && report.contains(reportHas), qPrintable(report));
    QVERIFY2(StateOf(victim) == victimBefore, "a file outside the store changed");
    QVERIFY(StateOf(secretFile.fileName()) == secretBefore);
    QVERIFY2(!HoldsBytes(setup.drives.root(), secret), "an unreadable file was copied into the store");
    if (attack != "swap-file") // that account itself took record 101's files away
        QCOMPARE(store.CheckInvariant(Variant::RestoreOnly), QString());
    if (endState)
        QCOMPARE(store.CheckEndState(Variant::RestoreOnly), QString());
}

QTEST_GUILESS_MAIN(TestHostileAccount)
#include "tst_hostileaccount.moc"
