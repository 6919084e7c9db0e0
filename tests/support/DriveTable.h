// A drive table and a network root in a temporary folder, for tests that use Windows paths on the
// POSIX platform layer. While it lives, BACKHAUL_DRIVES and BACKHAUL_NETWORK point at it; the
// destructor puts back what they were.
//
//   DriveTable table;
//   table.addLocalDrive('D');               // D:\ is <root>/disks/d
//   table.addShare("SERVER", "D");          // \\SERVER\D can be connected
//   table.connect('F', "SERVER", "D");      // F: is connected to \\SERVER\D
//   table.hostPath("F:\\bin\\42");          // <root>/network/SERVER/D/bin/42
#pragma once

#include <QMap>
#include <QString>
#include <QTemporaryDir>

class DriveTable {
public:
    DriveTable();
    ~DriveTable();
    DriveTable(const DriveTable&) = delete;
    DriveTable& operator=(const DriveTable&) = delete;

    bool isValid() const { return dir.isValid(); }
    QString root() const { return dir.path(); }
    QString drivesFolder() const { return dir.filePath("drives"); }
    QString networkRoot() const { return dir.filePath("network"); }

    // Links drive `letter` to `folder` (made when missing; <root>/disks/<letter> by default).
    // Returns the folder, empty on failure.
    QString addLocalDrive(char letter, const QString& folder = {});
    // Makes the folder of share \\computer\share, spelled as given. Returns it, empty on failure.
    QString addShare(const QString& computer, const QString& share);
    // Links drive `letter` to the share's folder (made when missing), as a connection would.
    bool connect(char letter, const QString& computer, const QString& share);

    // The host path a Windows path maps to ("X:\a" through the link of X, letter case ignored);
    // a path without a drive letter has its backslashes turned into slashes. Empty when the
    // drive has no link.
    QString hostPath(const QString& windowsPath) const;
    // Drive links present: lower-case letter -> the folder the link points at.
    QMap<QChar, QString> links() const;

private:
    bool link(char letter, const QString& target);

    QTemporaryDir dir;
    QByteArray savedDrives, savedNetwork;
    bool hadDrives, hadNetwork;
};
