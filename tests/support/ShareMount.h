// A file server for a test: bench/latencyfs serving a backing folder at a mount point through
// FUSE. Volatile, it keeps a write-back cache that a power cut empties: a file changed since its
// last fsync goes back to what was flushed (nothing, for a new one), an entry made in a folder
// since the folder's last fsync goes, an unflushed rename is undone. Writes reach the backing
// folder at once all the same; only the power cut takes them away. The mount passes no byte-range
// locks to the server, as a share that keeps them to one computer.
//
//     ShareMount share(backing, mountPoint, {.volatileServer = true});
//     QCOMPARE(share.Mount(), QString());
//     ... work through mountPoint ...
//     QCOMPARE(share.PowerCut(), QString()); // backing now holds only what was flushed
//     QCOMPARE(share.Remount(), QString());
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Runs fusermount3 with `arguments` to its end, for at most `timeoutMs`; empty when it
// succeeded, else its complaint. Every FUSE fixture of the tests unmounts through it.
QString FuseUnmount(const QStringList& arguments, int timeoutMs);

class ShareMount {
public:
    struct Options {
        unsigned delayUs = 0;        // every operation answered after this delay
        bool volatileServer = false; // the unmount is a power cut that loses what was not flushed
        bool metadataSync = false;   // with it: entries, modes and times kept at once (mounted dirsync)
        bool noLink = false;         // no hard links, no rename that refuses to replace (as smbnetfs)
        bool noReplace = false;      // no rename that refuses to replace, hard links kept (as NFS)
        bool busy = false;           // a file held open cannot be removed or renamed (as SMB)
        unsigned cacheSeconds = 0;   // names, attributes and lookups cached, from listings too
        unsigned flushMs = 0;        // every flush takes this much longer
        bool dropsFlushes = false;   // a client that answers flushes without its server, named smbnetfs
        bool wholeSeconds = false;   // a client that shows times in whole seconds (as smbnetfs)
        bool timeOnClose = false;    // a file written through a handle takes the time of its close (as Samba)
    };
    // Operations the server received while last mounted.
    struct Stats {
        qint64 fsync = -1;
        qint64 fsyncdir = -1;
        qint64 writes = -1;
        qint64 creates = -1;
        qint64 times = -1;     // times set
        qint64 noReplace = -1; // renames asked to refuse to replace
        qint64 links = -1;     // hard links asked
    };

    // Why no share can be mounted here (no fuse3 at build time, no /dev/fuse, no fusermount3);
    // empty when one can. Tests QSKIP with it.
    static QString Unavailable();

    ShareMount(const QString& backing, const QString& mountPoint, Options options);
    ShareMount(const QString& backing, const QString& mountPoint) : ShareMount(backing, mountPoint, Options()) {}
    ~ShareMount(); // unmounts (a power cut when volatile); a failure is only logged
    ShareMount(const ShareMount&) = delete;
    ShareMount& operator=(const ShareMount&) = delete;

    // Mounts and waits until the mount answers; empty once it does, else why not.
    QString Mount();
    // Unmounts (if busy: lazily, then by stopping the server) and waits until the server has
    // applied its losses and exited; empty when it did so cleanly, else why not.
    QString PowerCut();
    // PowerCut when mounted, then Mount.
    QString Remount();
    bool IsMounted() const { return server.state() != QProcess::NotRunning; }
    QString MountPoint() const { return mountPoint; }

    // The counts the server wrote when it last stopped; empty when read, else why not.
    QString LastStats(Stats& stats) const;

private:
    bool Stopped(int timeoutMs);

    QString backing;
    QString mountPoint;
    Options options;
    QTemporaryDir work; // the stats file and the volatile server's shadow copies
    QProcess server;
};
