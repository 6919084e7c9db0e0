/*
 * Stands in for Windows drive letters and network shares with folders and symbolic links: a link
 * named like "d:" in the drives folder is the drive, and its target is the drive's root. Local
 * drives and connected shares both end in link(), while links() reads the folder afresh at each
 * call, so hostPath() follows the links as they are at that moment. The two environment variables
 * belong to the whole process, so tables whose lives overlap must go in reverse order of their
 * making.
 */
#include "DriveTable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

// qgetenv gives an empty array for an unset variable and for an empty one, so the had flags tell
// the destructor whether to set or unset.
DriveTable::DriveTable()
    : savedDrives(qgetenv("BACKHAUL_DRIVES")), savedNetwork(qgetenv("BACKHAUL_NETWORK")),
      hadDrives(qEnvironmentVariableIsSet("BACKHAUL_DRIVES")), hadNetwork(qEnvironmentVariableIsSet("BACKHAUL_NETWORK"))
{
    QDir().mkpath(drivesFolder());
    QDir().mkpath(networkRoot());
    qputenv("BACKHAUL_DRIVES", QFile::encodeName(drivesFolder()));
    qputenv("BACKHAUL_NETWORK", QFile::encodeName(networkRoot()));
}

DriveTable::~DriveTable()
{
    hadDrives ? qputenv("BACKHAUL_DRIVES", savedDrives) : qunsetenv("BACKHAUL_DRIVES");
    hadNetwork ? qputenv("BACKHAUL_NETWORK", savedNetwork) : qunsetenv("BACKHAUL_NETWORK");
}

bool DriveTable::link(char letter, const QString& target)
{
    // QFile::link does not replace an existing name, so linking a letter twice fails, whichever
    // case it was given in.
    const QString name = QString(QChar(letter).toLower()) + ':';
    return QFile::link(target, QDir(drivesFolder()).filePath(name));
}

QString DriveTable::addLocalDrive(char letter, const QString& folder)
{
    const QString target = folder.isEmpty() ? dir.filePath("disks/" + QString(QChar(letter).toLower())) : folder;
    return QDir().mkpath(target) && link(letter, target) ? target : QString();
}

QString DriveTable::addShare(const QString& computer, const QString& share)
{
    const QString folder = networkRoot() + '/' + computer + '/' + share;
    return QDir().mkpath(folder) ? folder : QString();
}

bool DriveTable::connect(char letter, const QString& computer, const QString& share)
{
    const QString folder = addShare(computer, share);
    return !folder.isEmpty() && link(letter, folder);
}

QMap<QChar, QString> DriveTable::links() const
{
    QMap<QChar, QString> result;
    const QDir drives(drivesFolder());
    // Without System, Qt leaves out links whose target is gone.
    for (const QFileInfo& entry : drives.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        if (entry.isSymLink() && entry.fileName().size() == 2 && entry.fileName()[1] == ':')
            result.insert(entry.fileName()[0].toLower(), entry.symLinkTarget());
    return result;
}

QString DriveTable::hostPath(const QString& windowsPath) const
{
    QString path = windowsPath;
    path.replace('\\', '/');
    if (path.size() < 2 || path[1] != ':' || !path[0].isLetter())
        return path;
    const QString root = links().value(path[0].toLower());
    if (root.isEmpty())
        return {};
    // "F:\bin" leaves "/bin", "F:bin" is also taken from the drive's root, and "F:" alone gives
    // the link's target itself.
    QString rest = path.mid(2);
    if (!rest.isEmpty() && !rest.startsWith('/'))
        rest.prepend('/');
    return root + rest;
}
