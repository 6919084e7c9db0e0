/*
 * Locates patch.ini beside the real executable and reduces it to one upper-cased alias, so that a
 * caller can tell an unopenable file from one that names no alias.
 */
#include "app/PatchIni.h"

#include "catalog/Text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

QString PatchIniPath()
{
    const QString exe = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    return QDir(QFileInfo(exe).absolutePath()).filePath(QStringLiteral("patch.ini"));
}

QString ParsePatchIni(QIODevice& file)
{
    QString alias;
    char buffer[80];
    qint64 read;
    // A 100-byte line arrives as 79 and then 21 bytes, the second parsed as a line of its own.
    while ((read = file.readLine(buffer, sizeof buffer)) > 0) {
        const QByteArrayView bytes(buffer, qstrnlen(buffer, size_t(read)));
        const QString piece = AnsiUpperCase(QString::fromLocal8Bit(bytes));
        const qsizetype equals = piece.indexOf(u'=');
        const QString key = Trim(equals < 0 ? piece : piece.left(equals));
        // Without "=" the whole piece is key and value alike: a bare "database" yields the alias
        // DATABASE.
        if (key == u"DATABASE")
            alias = Trim(equals < 0 ? piece : piece.mid(equals + 1));
    }
    return alias;
}

std::optional<QString> ReadPatchIni(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return ParsePatchIni(file);
}
