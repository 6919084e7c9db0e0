#include "restore/ArchiveLookup.h"

#include "catalog/Statements.h"
#include "disks/DiskResolver.h"
#include "platform/Platform.h"
#include "restore/NativeText.h"

#include <QFile>

namespace {
// The number is read into an 80-byte buffer: at most 79 characters.
constexpr qsizetype kMaxNumberLength = 79;

bool IsScanfSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

QString FieldText(const QSqlQuery& query, const char* name)
{
    return query.value(QString::fromLatin1(name)).toString();
}
} // namespace

QString ReadArchiveNumber(QIODevice& marker)
{
    // The first word: white space skipped, then everything up to the next white space. A NUL
    // byte ends it, as it ends a C string.
    QByteArray word;
    char c;
    while (marker.getChar(&c) && c != '\0') {
        if (IsScanfSpace(c)) {
            if (!word.isEmpty())
                break;
            continue;
        }
        word.append(c);
        if (word.size() > kMaxNumberLength)
            return {}; // longer than the buffer holds: refused rather than cut
    }
    return QString::fromLocal8Bit(word);
}

ActiveArchive FindActiveArchive(TCatalogWindow& window)
{
    ActiveArchive archive;
    QString number;
    QSqlQuery& que = window.que();
    archive.why = "the catalogue names no archive disk";
    try {
        if (que.prepare(QString::fromLatin1(statements::S1)) && que.exec() && que.next()) {
            const QString name = FieldText(que, "NAME");
            archive.disk = name + u':' + FieldText(que, "DISK");
            archive.diskPath = ToNative(FieldText(que, "DISK"));
            if (FromNative(LocalComputerName()) != name)
                archive.diskPath = ResolveDiskPath(ToNative(name), ToNative(FieldText(que, "REMDISK")));
            archive.why = "the archive disk cannot be reached";
            if (!archive.diskPath.empty()) {
                archive.why = "no Archiv.ini on the archive disk, or no number in it";
                const std::string marker = archive.diskPath + "\\Archiv.ini";
                QFile file(FromNative(platform::HostPath(marker)));
                if (platform::FileExists(marker) && file.open(QIODevice::ReadOnly))
                    number = ReadArchiveNumber(file);
            }
        }
    } catch (...) {
        number.clear();
    }
    que.clear();
    archive.number = number;
    if (!number.isEmpty()) {
        archive.id = SelectInteger(window, QString::fromLatin1(statements::S2), number);
        archive.why = archive.id > 0 ? "" : "no archive of the catalogue carries the number of Archiv.ini";
    }
    return archive;
}

RecordId LookupActiveArchive(TCatalogWindow& window)
{
    return FindActiveArchive(window).id;
}
