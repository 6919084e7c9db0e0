/*
 * Runs smbnetfs as a child process over a temporary HOME and exposes the test server's shares
 * below a mount point there. Mount checks the prerequisites, writes the configuration, starts the
 * process and polls until the wanted share can be listed; Unmount detaches the mount and then
 * waits for the process, with signals as the last resort. IsMounted follows the process while
 * MountedAt reads the kernel's table, and the destructor consults both because either can outlast
 * the other. The server's port, account and folders come from BACKHAUL_TEST_SMB_* environment
 * variables.
 */
#include "support/SmbMount.h"

#include "support/ShareMount.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A first connection signs on to the server, which takes a moment under load.
constexpr int kMountMs = 30000;
// Limits each step of Unmount, not the whole: two fusermount3 runs and two waits can take 80 s,
// before the final wait with Qt's own default limit.
constexpr int kUnmountMs = 20000;

QString Port()
{
    return qEnvironmentVariable("BACKHAUL_TEST_SMB_PORT");
}

// 0 when the path cannot be examined, which Mount's loop sees as a change of device; the listing
// of the share then decides.
dev_t DeviceOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : 0;
}

// Whether something listens on 127.0.0.1:`port`.
bool Answers(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A completed TCP connection is enough; nothing is sent, so this does not show that SMB itself
    // works.
    const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answers;
}

// Whether the folder can be listed: through the mount, the server answered for it.
bool Lists(const QString& path)
{
    DIR* dir = ::opendir(QFile::encodeName(path).constData());
    if (!dir)
        return false;
    ::closedir(dir);
    return true;
}

QString Quoted(QString text)
{
    // Backslashes are doubled first; the other way round, those added before quotes would be
    // doubled too. For example, a"b\c becomes "a\"b\\c".
    return '"' + text.replace('\\', "\\\\").replace('"', "\\\"") + '"';
}

} // namespace

QString SmbMount::Unavailable()
{
    // The variables come first because the later checks use their values: the password file's path
    // and the port.
    for (const char* name : {"BACKHAUL_TEST_SMB_PORT", "BACKHAUL_TEST_SMB_ROOT", "BACKHAUL_TEST_SMB_USER",
                             "BACKHAUL_TEST_SMB_PASSWORD_FILE"})
        if (qEnvironmentVariableIsEmpty(name))
            return QString("no SMB test server: %1 is not set (eval \"$(scripts/samba-test-server.sh start)\")")
                .arg(name);
    if (!QFileInfo(qEnvironmentVariable("BACKHAUL_TEST_SMB_PASSWORD_FILE")).isReadable())
        return "no SMB test server: its password file " + qEnvironmentVariable("BACKHAUL_TEST_SMB_PASSWORD_FILE") +
               " cannot be read";
    // A port that is not a number from 0 to 65535 turns into 0 here and ends in this message as
    // well.
    if (!Answers(Port().toUShort()))
        return "no SMB test server: nothing answers on 127.0.0.1:" + Port() + " (scripts/samba-test-server.sh start)";
    if (QStandardPaths::findExecutable(QStringLiteral("smbnetfs")).isEmpty())
        return QStringLiteral("no smbnetfs (package smbnetfs): no SMB mount can be made");
    if (!QFileInfo::exists(QStringLiteral("/dev/fuse")))
        return QStringLiteral("no /dev/fuse here: no FUSE mount can be made");
    if (QStandardPaths::findExecutable(QStringLiteral("fusermount3")).isEmpty())
        return QStringLiteral("no fusermount3 (package fuse3): an SMB mount could not be unmounted");
    return QString();
}

bool SmbMount::Required()
{
    // Only the exact text "true" counts; CI=1 does not.
    return qEnvironmentVariable("CI") == QLatin1String("true");
}

QString SmbMount::ServerFolder(const QString& share)
{
    // onealias serves one's folder.
    const QString folder = share == QLatin1String("onealias") ? QStringLiteral("one") : share;
    return qEnvironmentVariable("BACKHAUL_TEST_SMB_ROOT") + "/" + folder;
}

QString SmbMount::ServerConfiguration()
{
    return qEnvironmentVariable("BACKHAUL_TEST_SMB_CONF");
}

bool SmbMount::MountedAt(const QString& path)
{
    // The kernel's table is read rather than the path visited, so a mount whose server has stopped
    // answering cannot block this. Symbolic links in `path` are not resolved, so it must be
    // spelled as the table has it.
    QFile mounts(QStringLiteral("/proc/self/mounts"));
    if (!mounts.open(QIODevice::ReadOnly))
        return false;
    // The second field is the mount point, its blanks written as \040.
    const QByteArray wanted = QFile::encodeName(QFileInfo(path).absoluteFilePath()).replace(" ", "\\040");
    for (const QByteArray& line : mounts.readAll().split('\n'))
        if (line.split(' ').value(1) == wanted)
            return true;
    return false;
}

SmbMount::SmbMount() : mountPoint(home.filePath(QStringLiteral("mnt")))
{
    // Standard error stays piped, since Mount adds it to its message when the mount fails.
    client.setStandardOutputFile(QProcess::nullDevice());
    // A session of its own: smbnetfs forks a worker for each connection, and the whole group
    // goes with it should it have to be stopped.
    client.setChildProcessModifier([] { ::setsid(); });
}

SmbMount::~SmbMount()
{
    if (IsMounted())
        if (const QString why = Unmount(); !why.isEmpty())
            qWarning("SmbMount: %s", qPrintable(why));
    // Checked even after Unmount, as the process may be gone while its mount remains. Removing the
    // temporary folder would then descend into the mount and delete the share's own files.
    if (MountedAt(mountPoint)) {
        qWarning("SmbMount: %s is still mounted; its folder stays", qPrintable(mountPoint));
        home.setAutoRemove(false);
    }
}

QString SmbMount::SharePath(const QString& share) const
{
    return mountPoint + "/127.0.0.1:" + Port() + "/" + share;
}

QString SmbMount::Mount(const QString& share)
{
    if (IsMounted())
        return "already mounted on " + mountPoint;
    if (const QString why = Unavailable(); !why.isEmpty())
        return why;
    if (!home.isValid())
        return "no temporary folder: " + home.errorString();
    if (!QDir().mkpath(mountPoint))
        return "cannot make the mount point " + mountPoint;
    QFile passwordFile(qEnvironmentVariable("BACKHAUL_TEST_SMB_PASSWORD_FILE"));
    if (!passwordFile.open(QIODevice::ReadOnly))
        return "cannot read " + passwordFile.fileName();
    // Only the first line counts, and blanks at either end of it are dropped, so a password cannot
    // begin or end with one.
    const QString password = QString::fromUtf8(passwordFile.readLine()).trimmed();
    const QString config = home.filePath(".smb");
    // Only the shares named: no browsing, no keyring; names in UTF-8 whatever the locale.
    const QByteArray smbnetfs = QString("auth %1 %2\n"
                                        "smb_query_browsers \"false\"\n"
                                        "use_libsecret \"false\"\n"
                                        "show_hidden_hosts \"false\"\n"
                                        "local_charset \"UTF-8\"\n"
                                        "samba_charset \"UTF-8\"\n")
                                    .arg(Quoted(qEnvironmentVariable("BACKHAUL_TEST_SMB_USER")), Quoted(password))
                                    .toUtf8();
    const QByteArray libsmbclient = "[global]\n"
                                    "    client min protocol = SMB2_02\n"
                                    "    disable netbios = yes\n"
                                    "    name resolve order = host\n";
    // smbnetfs.conf holds the password in plain text, hence the permissions for its owner alone.
    // All of this must be in place before the start, when smbnetfs reads it.
    if (!QDir().mkpath(config) || !WriteFile(config + "/smbnetfs.conf", smbnetfs) ||
        !WriteFile(config + "/smb.conf", libsmbclient) ||
        !QFile::setPermissions(config + "/smbnetfs.conf", QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return "cannot write smbnetfs's configuration in " + config;

    // Taken before the start: once the FUSE file system covers the folder, its device number
    // differs from this one.
    const dev_t before = DeviceOf(mountPoint);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    client.setProcessEnvironment(env);
    // In the foreground: the process is the mount, its exit the end of it.
    client.start(QStringLiteral("smbnetfs"), {mountPoint, "-f"});
    if (!client.waitForStarted(kMountMs))
        return "cannot start smbnetfs: " + client.errorString();
    QElapsedTimer timer;
    timer.start();
    // The device is compared first, so the share is looked up only once the folder is no longer
    // the plain local one. A mount in place is not enough either: the listing makes smbnetfs sign
    // on to the server.
    while (DeviceOf(mountPoint) == before || !Lists(SharePath(share))) {
        if (client.state() == QProcess::NotRunning || timer.hasExpired(kMountMs)) {
            // The reason is settled before Unmount, which ends the process and would make a
            // timeout look like "smbnetfs stopped". Standard error is read after it, to include
            // what the process wrote while ending.
            const QString why =
                client.state() == QProcess::NotRunning
                    ? QStringLiteral("smbnetfs stopped")
                    : QString("%1 did not answer within %2 s").arg(SharePath(share)).arg(kMountMs / 1000);
            Unmount();
            return why + ": " + QString::fromLocal8Bit(client.readAllStandardError()).trimmed();
        }
        QThread::msleep(20);
    }
    return QString();
}

QString SmbMount::Unmount()
{
    if (!IsMounted())
        return "not mounted on " + mountPoint;
    // Kept now because processId() is 0 once the process has ended, and kill with 0 would signal
    // the test's own group. The id also names the group, since setsid made the child its leader.
    const qint64 group = client.processId();
    QString trouble = FuseUnmount({"-u", mountPoint}, kUnmountMs);
    if (!trouble.isEmpty()) {
        // Still open through the mount: detach it now, the last close ends it.
        if (const QString lazy = FuseUnmount({"-u", "-z", mountPoint}, kUnmountMs); !lazy.isEmpty())
            trouble += "; " + lazy;
        else
            trouble.clear();
    }
    // Its workers end when it does; stopped by hand, the whole group goes.
    if (!client.waitForFinished(kUnmountMs)) {
        ::kill(-pid_t(group), SIGTERM);
        // SIGTERM gets the same 20 s as the unmount did before SIGKILL, which no process can
        // ignore.
        if (!client.waitForFinished(kUnmountMs))
            ::kill(-pid_t(group), SIGKILL);
        client.waitForFinished();
        // Reported even when the unmount itself succeeded, so an empty result also means that
        // smbnetfs exited without a signal from here.
        trouble += (trouble.isEmpty() ? "" : "; ") + QStringLiteral("smbnetfs did not exit after the unmount");
    }
    return trouble;
}
