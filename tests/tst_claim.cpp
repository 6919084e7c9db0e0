// The claim of an archive disk: one run at a time, whatever the mount passes on. A lease found
// on the disk is taken over only when its holder is positively gone or it stands still, a
// takeover is won by one run only, and a holder whose claim is gone finds out before it acts.
#include "platform/Platform.h"
#include "platform/TestHooks.h"
#include "restore/DiskClaim.h"
#include "support/ArchiveBin.h"
#include "support/DriveTable.h"
#include "support/ShareMount.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

const QString kLease = QStringLiteral(".backhaul.lease");
const QString kLock = QStringLiteral(".backhaul.lock");

// The words of this process's tag, with one of them replaced.
QByteArray TagWith(int word, const QString& value)
{
    QStringList words = QString::fromStdString(platform::ProcessTag()).split(' ');
    words[word] = value;
    return words.join(' ').toUtf8() + "\n0\n";
}

// A tag of this computer's name and boot from another pid namespace, of a pid that is not ours.
QByteArray AnotherContainer()
{
    QStringList words = QString::fromStdString(platform::ProcessTag()).split(' ');
    words[1] = "999999999";
    words[3] = words[3].section('/', 0, 0) + "/pid:[1]";
    return words.join(' ').toUtf8();
}

void StaleAfter(const char* ms)
{
    if (ms)
        qputenv("BACKHAUL_TEST_LEASE_STALE_MS", ms);
    else
        qunsetenv("BACKHAUL_TEST_LEASE_STALE_MS");
    platform::ReloadTestHooks();
}

// Rewrites a lease as a live holder on another computer would, until stopped.
class MovingLease {
public:
    explicit MovingLease(const QString& path, const QByteArray& holder = "OTHERPC 42 7 boot\n")
        : path_(path), holder_(holder)
    {
        WriteFile(path_, holder_ + "0\n");
        worker_ = std::thread([this] {
            for (int count = 1; !stop_; ++count) {
                WriteFile(path_, holder_ + QByteArray::number(count) + "\n");
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
        });
    }
    ~MovingLease()
    {
        stop_ = true;
        worker_.join();
    }

private:
    QString path_;
    QByteArray holder_;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

} // namespace

class TestClaim : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { StaleAfter(nullptr); }
    void claim_data();
    void claim();
    void takeoverWonOnce_data();
    void takeoverWonOnce();
    void lostUnderTheHolder_data();
    void lostUnderTheHolder();
    void sharedWhateverTheUmask_data();
    void sharedWhateverTheUmask();
};

// before: what the folder holds ahead of the claim; result: what ClaimDisk answers.
void TestClaim::claim_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<platform::ClaimResult>("result");

    using platform::ClaimResult;
    // clang-format off
    QTest::newRow("free folder") << "" << ClaimResult::Held;
    QTest::newRow("lease of a process of this computer that is gone") << "dead" << ClaimResult::Held;
    // Another boot, or another container under the same name: its process ids tell nothing here,
    // so the lease is watched as another computer's.
    QTest::newRow("lease of this computer's name, another boot, standing still") << "rebooted" << ClaimResult::Held;
    QTest::newRow("lease of this computer's name, another container, moving") << "container" << ClaimResult::Busy;
    // Anyone who may write bin may write a lease naming a live process (pid 1, say): a lease
    // that stands still holds nothing, whoever it names.
    QTest::newRow("lease of a live process of this computer, standing still") << "live" << ClaimResult::Held;
    QTest::newRow("lease of a process number beyond any process's") << "beyond" << ClaimResult::Held;
    QTest::newRow("lease of another computer that stands still") << "still" << ClaimResult::Held;
    QTest::newRow("lease of another computer that moves") << "moving" << ClaimResult::Busy;
    QTest::newRow("lease half written, standing still") << "empty" << ClaimResult::Held;
    QTest::newRow("held by another claim") << "claimed" << ClaimResult::Busy;
    QTest::newRow("lock file unusable, lease free") << "lock folder" << ClaimResult::Held;
    // Anyone who may read the lock file may lock it to read, without being a run.
    QTest::newRow("lock file locked by a reader, lease free") << "read lock" << ClaimResult::Held;
    QTest::newRow("no such folder") << "missing" << ClaimResult::Failed;
    QTest::newRow("a folder in the lease's place") << "lease folder" << ClaimResult::Failed;
    // clang-format on
}

void TestClaim::claim()
{
    QFETCH(QString, before);
    QFETCH(platform::ClaimResult, result);

    ArchiveBin disk;
    QVERIFY(disk.isValid());
    const QString& bin = disk.bin;
    const QString lease = bin + "/" + kLease;
    std::unique_ptr<MovingLease> moving;
    DiskClaim other;
    QFile reader;
    StaleAfter("300");
    if (before == "dead")
        QVERIFY(WriteFile(lease, TagWith(1, "999999999")));
    else if (before == "rebooted")
        QVERIFY(WriteFile(lease, TagWith(3, "an-earlier-boot")));
    else if (before == "live")
        QVERIFY(WriteFile(lease, TagWith(0, QString::fromStdString(platform::ComputerName()))));
    else if (before == "beyond") // cut to 32 bits it is 1, which runs
        QVERIFY(WriteFile(lease, TagWith(1, "4294967297")));
    else if (before == "still")
        QVERIFY(WriteFile(lease, "OTHERPC 42 7 boot\n3\n"));
    else if (before == "empty")
        QVERIFY(WriteFile(lease, ""));
    else if (before == "moving")
        moving = std::make_unique<MovingLease>(lease);
    else if (before == "container") // a process id that runs nowhere here
        moving = std::make_unique<MovingLease>(lease, AnotherContainer() + "\n");
    else if (before == "claimed")
        QCOMPARE(ClaimDisk("E:\\bin", other), platform::ClaimResult::Held);
    else if (before == "lock folder")
        QVERIFY(QDir().mkpath(bin + "/" + kLock));
    else if (before == "read lock") {
        QVERIFY(WriteFile(bin + "/" + kLock, ""));
        reader.setFileName(bin + "/" + kLock);
        QVERIFY(reader.open(QIODevice::ReadOnly));
        struct flock lock {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        QCOMPARE(::fcntl(reader.handle(), F_OFD_SETLK, &lock), 0);
    } else if (before == "lease folder")
        QVERIFY(QDir().mkpath(lease));
    const QByteArray leaseBefore = ReadFile(lease);
    const std::string path = before == "missing" ? "E:\\nothing" : "E:\\bin";

    {
        DiskClaim claim;
        std::string why;
        QCOMPARE(ClaimDisk(path, claim, &why), result);
        // A claim that cannot be made names the file in the way.
        QCOMPARE(QString::fromStdString(why).contains(".backhaul.lease"), result == platform::ClaimResult::Failed);
        moving.reset();
        QCOMPARE(claim.StillHeld(), result == platform::ClaimResult::Held);
        if (result == platform::ClaimResult::Held)
            QCOMPARE(ReadFile(lease).split('\n').first().toStdString(), platform::ProcessTag());
        else if (before != "moving" && before != "container" && before != "claimed")
            QCOMPARE(ReadFile(lease), leaseBefore); // another's lease is left as it was
    }
    // A claim let go leaves its lease behind only when it never held one, and a takeover leaves
    // no file of its own.
    if (result == platform::ClaimResult::Held) {
        QVERIFY(!QFile::exists(lease));
        QCOMPARE(QDir(bin).entryList(QDir::Files | QDir::Hidden | QDir::System).filter(kLease), QStringList());
    }
}

void TestClaim::takeoverWonOnce_data()
{
    QTest::addColumn<bool>("share");
    QTest::newRow("local disk") << false;
    // As smbnetfs over Samba: no hard link, no rename that refuses to replace, no removal of a
    // file held open.
    QTest::newRow("share without links, the no-replace rename or removal of open files") << true;
}

// Runs that find the same stale lease at once: one of them takes it over, never both. The lock
// is out of play here (a folder in its place), as on a mount that passes no locks.
void TestClaim::takeoverWonOnce()
{
    QFETCH(bool, share);
    DriveTable drives;
    QTemporaryDir backing;
    std::unique_ptr<ShareMount> mount;
    QString root = drives.addLocalDrive('E');
    if (share) {
        if (const QString why = ShareMount::Unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        mount = std::make_unique<ShareMount>(backing.path(), root, ShareMount::Options{.noLink = true, .busy = true});
        QCOMPARE(mount->Mount(), QString());
    }
    const QString bin = root + "/bin";
    QVERIFY(QDir().mkpath(bin + "/" + kLock));
    StaleAfter("200");
    for (int round = 0; round < 5; ++round) {
        QVERIFY(WriteFile(bin + "/" + kLease, "OTHERPC 42 7 boot\n1\n"));
        DiskClaim claims[4];
        std::atomic<int> held{0};
        std::vector<std::thread> runs;
        for (DiskClaim& claim : claims)
            runs.emplace_back([&] {
                if (ClaimDisk("E:\\bin", claim) == platform::ClaimResult::Held)
                    ++held;
            });
        for (std::thread& run : runs)
            run.join();
        QCOMPARE(held.load(), 1);
        int still = 0;
        for (const DiskClaim& claim : claims)
            still += claim.StillHeld();
        QCOMPARE(still, 1);
        for (DiskClaim& claim : claims)
            claim.Release();
        // No marker of a takeover stays behind: only the lock folder.
        QCOMPARE(QDir(bin).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList{kLock});
    }
}

// What happens under a holder: it must find out before its next commit or removal.
void TestClaim::lostUnderTheHolder_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("held");

    QTest::newRow("nothing") << "" << true;
    QTest::newRow("lease deleted") << "delete lease" << false;
    QTest::newRow("lease deleted and taken by another run") << "replace lease" << false;
    // A run that slept through a takeover may read its own old text through a file opened before
    // it: the lease must still be the very file this run made.
    QTest::newRow("lease made anew with the holder's own text") << "copy lease" << false;
    QTest::newRow("lock file deleted") << "delete lock" << false;
    QTest::newRow("lock file deleted and made anew") << "replace lock" << false;
}

void TestClaim::lostUnderTheHolder()
{
    QFETCH(QString, change);
    QFETCH(bool, held);

    ArchiveBin disk;
    QVERIFY(disk.isValid());
    const QString& bin = disk.bin;
    DiskClaim claim;
    QCOMPARE(ClaimDisk("E:\\bin", claim), platform::ClaimResult::Held);
    const QByteArray own = ReadFile(bin + "/" + kLease);
    if (change.startsWith("delete") || change.startsWith("replace") || change == "copy lease")
        QVERIFY(QFile::remove(bin + "/" + (change.endsWith("lease") ? kLease : kLock)));
    DiskClaim second;
    if (change == "replace lease") // as a run would that found the claim gone
        QVERIFY(WriteFile(bin + "/" + kLease, TagWith(1, "1")));
    if (change == "copy lease")
        QVERIFY(WriteFile(bin + "/" + kLease, own));
    if (change == "replace lock")
        QVERIFY(WriteFile(bin + "/" + kLock, ""));
    QCOMPARE(claim.StillHeld(), held);
    // The holder that lost its claim leaves the other run's lease alone when it lets go.
    const QByteArray leaseNow = ReadFile(bin + "/" + kLease);
    claim.Release();
    if (!held)
        QCOMPARE(ReadFile(bin + "/" + kLease), leaseNow);
}

// What one operator's run leaves in a bin folder, the next operator's run can use: files and
// folders take the folder's permission bits, not the umask of the run that made them.
void TestClaim::sharedWhateverTheUmask_data()
{
    QTest::addColumn<uint>("umask");
    QTest::addColumn<uint>("bin");
    QTest::addColumn<uint>("file");
    QTest::addColumn<uint>("folder");

    QTest::newRow("group folder, private umask") << 077u << 02775u << 0664u << 0775u;
    QTest::newRow("everyone's folder, usual umask") << 022u << 0777u << 0666u << 0777u;
    QTest::newRow("the owner's folder, open umask") << 0u << 0700u << 0600u << 0700u;
}

void TestClaim::sharedWhateverTheUmask()
{
    QFETCH(uint, umask);
    QFETCH(uint, bin);
    QFETCH(uint, file);
    QFETCH(uint, folder);

    ArchiveBin disk;
    QVERIFY(disk.isValid());
    const QString& folderPath = disk.bin;
    QVERIFY(::chmod(QFile::encodeName(folderPath).constData(), bin) == 0);
    const mode_t saved = ::umask(umask);
    DiskClaim claim;
    const bool made = ClaimDisk("E:\\bin", claim) == platform::ClaimResult::Held &&
                      platform::WriteFileDurably("E:\\bin\\.backhaul.owed", "101\n") &&
                      platform::MakeFolder("E:\\bin\\101");
    ::umask(saved);
    QVERIFY(made);
    auto modeOf = [&](const QString& name) {
        struct stat st {};
        ::stat(QFile::encodeName(folderPath + "/" + name).constData(), &st);
        return uint(st.st_mode & 0777);
    };
    QCOMPARE(modeOf(kLock), file);
    QCOMPARE(modeOf(kLease), file);
    QCOMPARE(modeOf(".backhaul.owed"), file);
    QCOMPARE(modeOf("101"), folder);
}

QTEST_GUILESS_MAIN(TestClaim)
#include "tst_claim.moc"
