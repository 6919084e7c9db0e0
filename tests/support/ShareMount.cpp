/*
 * Mounts a folder through a FUSE server process that can delay and alter file operations as its
 * options say, and ends the mount in a way that plays a power cut. Mount() starts the server and
 * waits until the mount point really changes, PowerCut() unmounts and waits for the process to
 * exit, and Remount() does one after the other. The life of the server process stands for the life
 * of the mount. Functions that can fail return the reason as text, and an empty string means
 * success.
 */
#include "support/ShareMount.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <sys/stat.h>

namespace {

const QString kServer = QStringLiteral(LATENCYFS_EXE);
constexpr int kMountMs = 10000;
// Restoring every changed file from its shadow copy takes a while for large files.
constexpr int kPowerCutMs = 60000;

// Answers 0 when the path cannot be examined. A mounted file system has a device number of its
// own, which is how Mount() sees that it has appeared.
dev_t DeviceOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : 0;
}

// A value inside -o: libfuse splits the options at commas.
QString Escaped(QString value)
{
    // Backslashes first, or those put before commas would be doubled in turn: "a,b" becomes "a\,b"
    // and "a\b" becomes "a\\b".
    return value.replace('\\', "\\\\").replace(',', "\\,");
}

} // namespace

QString FuseUnmount(const QStringList& arguments, int timeoutMs)
{
    QProcess unmount;
    // Error output is merged in, so the message below can quote what fusermount3 complained about.
    unmount.setProcessChannelMode(QProcess::MergedChannels);
    unmount.start(QStringLiteral("fusermount3"), arguments);
    // Also false when fusermount3 could not be started, which then reads as not finished.
    if (!unmount.waitForFinished(timeoutMs)) {
        unmount.kill();
        unmount.waitForFinished();
        return "fusermount3 " + arguments.join(' ') + " did not finish";
    }
    if (unmount.exitStatus() != QProcess::NormalExit || unmount.exitCode() != 0)
        return "fusermount3 " + arguments.join(' ') + ": " + QString::fromLocal8Bit(unmount.readAll()).trimmed();
    return QString();
}

QString ShareMount::Unavailable()
{
    if (kServer.isEmpty())
        return QStringLiteral("no share fixture: fuse3 was not found by pkg-config at configure time "
                              "(scripts/install-deps.sh installs fuse3 and libfuse3-dev)");
    if (!QFileInfo(kServer).isExecutable())
        return "no share fixture: " + kServer + " is not built";
    if (!QFileInfo::exists(QStringLiteral("/dev/fuse")))
        return QStringLiteral("no /dev/fuse here: no FUSE mount can be made");
    if (QStandardPaths::findExecutable(QStringLiteral("fusermount3")).isEmpty())
        return QStringLiteral("no fusermount3 (package fuse3): no FUSE mount can be made");
    return QString();
}

ShareMount::ShareMount(const QString& backing, const QString& mountPoint, Options options)
    : backing(backing), mountPoint(mountPoint), options(options)
{
    // Standard error stays a pipe, because Mount() and PowerCut() quote it in their messages.
    server.setStandardOutputFile(QProcess::nullDevice());
}

// Ends the mount while the temporary folder with the counts and shadow copies still exists. A
// destructor cannot return the reason, so a failure is only logged.
ShareMount::~ShareMount()
{
    if (!IsMounted())
        return;
    const QString why = PowerCut();
    if (!why.isEmpty())
        qWarning("ShareMount: %s", qPrintable(why));
}

QString ShareMount::Mount()
{
    if (IsMounted())
        return "already mounted on " + mountPoint;
    if (const QString why = Unavailable(); !why.isEmpty())
        return why;
    if (!work.isValid())
        return "no temporary folder: " + work.errorString();
    if (!QDir().mkpath(mountPoint))
        return "cannot make the mount point " + mountPoint;
    QFile::remove(work.filePath("stats")); // the counts of an earlier mount
    // Must be read before the server starts, as the wait below looks for a change from this
    // number.
    const dev_t before = DeviceOf(mountPoint);
    QString settings = QStringLiteral("source=%1,delay_us=%2,stats=%3")
                           .arg(Escaped(QFileInfo(backing).absoluteFilePath()))
                           .arg(options.delayUs)
                           .arg(Escaped(work.filePath("stats")));
    // metadataSync has an effect only together with volatileServer. The shadow copies go to this
    // object's temporary folder.
    if (options.volatileServer)
        settings += ",volatile,shadow=" + Escaped(work.path()) + (options.metadataSync ? ",metasync" : "");
    if (options.noLink)
        settings += ",nolink";
    if (options.noReplace)
        settings += ",noreplace";
    if (options.busy)
        settings += ",busy";
    if (options.cacheSeconds)
        settings += ",cache_s=" + QString::number(options.cacheSeconds);
    if (options.flushMs)
        settings += ",flush_ms=" + QString::number(options.flushMs);
    // The subtype shows in the mount table as type fuse.smbnetfs, for code that looks at the kind
    // of file system.
    if (options.dropsFlushes)
        settings += ",dropflush,subtype=smbnetfs";
    if (options.wholeSeconds)
        settings += ",seconds";
    if (options.timeOnClose)
        settings += ",closetime";
    // In the foreground: the process is the server, its exit the end of the power cut.
    server.start(kServer, {QFileInfo(mountPoint).absoluteFilePath(), "-f", "-o", settings});
    // A started process is not yet a mount, so the loop below polls every 10 ms until the device
    // number changes, the server stops or 10 s have passed.
    if (!server.waitForStarted(kMountMs))
        return "cannot start " + kServer + ": " + server.errorString();
    QElapsedTimer timer;
    timer.start();
    while (DeviceOf(mountPoint) == before) {
        if (server.state() == QProcess::NotRunning || timer.hasExpired(kMountMs)) {
            const QString why = server.state() == QProcess::NotRunning ? "the server stopped" : "no mount after 10 s";
            server.kill();
            // Waiting for the exit first lets the message hold all that the server wrote to
            // standard error.
            server.waitForFinished();
            return why + ": " + QString::fromLocal8Bit(server.readAllStandardError()).trimmed();
        }
        QThread::msleep(10);
    }
    return QString();
}

// Unmounting ends the server's session, and its exit code then tells whether the cut was applied.
// Trouble with the unmount alone is not a failure: its text is added to a message only if the
// server hangs, crashes or exits with something other than 0.
QString ShareMount::PowerCut()
{
    if (!IsMounted())
        return "not mounted on " + mountPoint;
    const QString path = QFileInfo(mountPoint).absoluteFilePath();
    QString busy = FuseUnmount({"-u", path}, kMountMs);
    if (!busy.isEmpty()) {
        // A file or folder still open through the mount: detach it, and stop the server, which
        // would wait for those to close; its signal handler ends the session, so it applies the
        // power cut all the same.
        if (const QString lazy = FuseUnmount({"-u", "-z", path}, kMountMs); !lazy.isEmpty())
            busy += "; " + lazy;
        server.terminate();
    }
    const QString unmount = busy.isEmpty() ? QString() : " (unmount: " + busy + ")";
    if (!Stopped(kPowerCutMs)) {
        server.kill();
        server.waitForFinished();
        return "the server did not stop within " + QString::number(kPowerCutMs / 1000) + " s: killed" + unmount;
    }
    const QString errors = QString::fromLocal8Bit(server.readAllStandardError()).trimmed();
    // Checked before the exit code, which means nothing after a crash.
    if (server.exitStatus() != QProcess::NormalExit)
        return "the server crashed: " + errors + unmount;
    if (server.exitCode() != 0)
        return "the server exited with " + QString::number(server.exitCode()) + ": " + errors + unmount;
    return QString();
}

QString ShareMount::Remount()
{
    // Mount() refuses while the server runs, so the cut comes first; if it fails, nothing is
    // mounted again and its reason is returned.
    if (IsMounted())
        if (const QString why = PowerCut(); !why.isEmpty())
            return why;
    return Mount();
}

bool ShareMount::Stopped(int timeoutMs)
{
    // The state is asked first because waitForFinished returns false for a process that has
    // already ended, which would look like a timeout.
    return server.state() == QProcess::NotRunning || server.waitForFinished(timeoutMs);
}

QString ShareMount::LastStats(Stats& stats) const
{
    QFile file(work.filePath("stats"));
    if (!file.open(QIODevice::ReadOnly))
        return "no counts: " + file.errorString();
    const QString line = QString::fromLatin1(file.readAll()).trimmed();
    // Anchored at both ends, so a missing, extra or reordered count is reported instead of
    // misread.
    static const QRegularExpression pattern(QStringLiteral(
        "^fsync=(\\d+) fsyncdir=(\\d+) writes=(\\d+) creates=(\\d+) times=(\\d+) noreplace=(\\d+) links=(\\d+)$"));
    const QRegularExpressionMatch match = pattern.match(line);
    if (!match.hasMatch())
        return "counts not understood: " + line;
    // Filled by position, so the captures must keep the order of the fields in Stats. On the error
    // paths above, the caller's stats stay as they were.
    stats = {match.captured(1).toLongLong(), match.captured(2).toLongLong(), match.captured(3).toLongLong(),
             match.captured(4).toLongLong(), match.captured(5).toLongLong(), match.captured(6).toLongLong(),
             match.captured(7).toLongLong()};
    return QString();
}
