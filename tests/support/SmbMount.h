// An SMB share as a user on Linux reaches it: smbnetfs (FUSE over libsmbclient) mounted at a
// mount point, talking to the Samba test server (scripts/samba-test-server.sh) on 127.0.0.1. The
// mount shows the server as MOUNTPOINT/127.0.0.1:PORT and each share below it. smbnetfs reads its
// user and password from $HOME/.smb, so each mount gets a HOME of its own.
//
//     SmbMount mount;                       // its mount point in a folder of its own
//     QCOMPARE(mount.Mount(), QString());
//     mount.SharePath("durable")            // <mount point>/127.0.0.1:44545/durable
//     SmbMount::ServerFolder("durable")     // the folder the server keeps that share in
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class SmbMount {
public:
    // Why no SMB mount can be had here (the server's variables not set, no smbnetfs, no FUSE);
    // empty when one can. Tests QSKIP with it, or fail where Required().
    static QString Unavailable();
    // Under CI (CI=true) the suite counts on the server: its absence fails a test.
    static bool Required();
    // The server's own folder behind `share` (the share's path on the server's disk).
    static QString ServerFolder(const QString& share);
    // The server's smb.conf, for smbstatus -s.
    static QString ServerConfiguration();
    // Whether a file system is mounted at `path` now.
    static bool MountedAt(const QString& path);

    SmbMount();
    // Unmounts; a failure is only logged, and a mount that stays keeps its folder, which is then
    // never removed through it.
    ~SmbMount();
    SmbMount(const SmbMount&) = delete;
    SmbMount& operator=(const SmbMount&) = delete;

    // Mounts and waits until `share` answers a listing through the mount; empty once it does,
    // else why not.
    QString Mount(const QString& share = QStringLiteral("one"));
    // Unmounts (lazily when busy) and waits until smbnetfs has exited; empty when it went cleanly.
    QString Unmount();
    bool IsMounted() const { return client.state() != QProcess::NotRunning; }

    QString MountPoint() const { return mountPoint; }
    // `share`'s folder as seen through this mount.
    QString SharePath(const QString& share) const;

private:
    QTemporaryDir home; // smbnetfs's HOME (.smb/smbnetfs.conf, libsmbclient's .smb/smb.conf) and the mount point
    QString mountPoint;
    QProcess client;
};
