/*
 * Walks a folder tree and turns each entry into a line of text keyed by its relative path, so that
 * two snapshots compare as plain maps and a difference names the entry.
 */
#include "support/FolderSnapshot.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <sys/stat.h>

QMap<QString, QString> FolderSnapshot(const QString& folder)
{
    QMap<QString, QString> entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // lstat describes a link itself, not its target; the zeroed struct gives defined values if
        // the entry vanished after it was listed.
        struct stat st {};
        ::lstat(QFile::encodeName(path).constData(), &st);
        QString state = QStringLiteral("%1 %2 %3.%4")
                            .arg(st.st_mode, 0, 8)
                            .arg(st.st_size)
                            .arg(st.st_mtim.tv_sec)
                            .arg(st.st_mtim.tv_nsec);
        QFile file(path);
        // Only regular files are opened, since opening a FIFO could block.
        if (S_ISREG(st.st_mode))
            state += " " + (file.open(QIODevice::ReadOnly)
                                ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1).toHex()
                                : QByteArray("<unreadable>"));
        // Replaces the text built above, so a folder counts by its presence alone.
        if (S_ISDIR(st.st_mode))
            state = "folder";
        entries.insert(QDir(folder).relativeFilePath(path), state);
    }
    return entries;
}
