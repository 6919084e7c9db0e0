#include "restore/ArchiveLookup.h"

#include "catalog/Statements.h"
#include "catalog/Text.h"
#include "disks/DiskResolver.h"
#include "platform/Platform.h"

namespace {
// The number is read into an 80-byte buffer: at most 79 characters.
constexpr std::size_t kMaxNumberLength = 79;
// How much of Archiv.ini is read: far more than a number with the white space before it takes.
// A first word beyond it counts as none; a marker of gigabytes costs no more than this.
constexpr std::size_t kMarkerStart = 64 * 1024;
} // namespace

std::string ReadArchiveNumber(const std::string& marker)
{
    // The first word: white space skipped, then everything up to the next white space. A NUL
    // byte ends it, as it ends a C string.
    std::string word;
    for (char c : marker) {
        if (c == '\0')
            break;
        if (IsCSpace(c)) {
            if (!word.empty())
                break;
            continue;
        }
        word += c;
        if (word.size() > kMaxNumberLength)
            return {}; // longer than the buffer holds: refused rather than cut
    }
    return word;
}

ActiveArchive LookupActiveArchive(TCatalogWindow& window, Connect connect)
{
    ActiveArchive archive;
    archive.why = "the catalogue names no archive disk";
    std::string name, remoteDisk;
    bool found = false;
    const bool read = RunStatement(window.que(), statements::S1, {}, [&](TQuery& query) {
        name = query.Field(0).value_or(std::string());
        remoteDisk = query.Field(1).value_or(std::string());
        archive.disk = query.Field(2).value_or(std::string());
        found = true;
        return false;
    });
    if (!read) {
        archive.disk.clear();
        archive.unread = "the archive disk's computer and path";
        return archive;
    }
    if (!found)
        return archive;
    const std::string path = archive.disk;
    archive.disk = name + ':' + path;
    try {
        archive.diskPath = LocalComputerName() != name ? ResolveDiskPath(name, remoteDisk, connect)
                           : NamesADrive(path)         ? path
                                                       : std::string();
        archive.why = "the archive disk cannot be reached";
        if (archive.diskPath.empty())
            return archive;
        archive.why = "no Archiv.ini on the archive disk, or no number in it";
        // Only the start of the marker: the first word is all it is read for.
        std::string marker;
        const platform::ReadResult read =
            platform::ReadWholeFile(archive.diskPath + "\\Archiv.ini", marker, kMarkerStart);
        if (read == platform::ReadResult::Read || read == platform::ReadResult::TooLarge)
            archive.number = ReadArchiveNumber(marker);
    } catch (...) {
        archive.number.clear();
    }
    if (!archive.number.empty()) {
        bool numberRead = false;
        archive.id = SelectInteger(window, statements::S2, archive.number, &numberRead);
        archive.why = archive.id > 0 ? "" : "no archive of the catalogue carries the number of Archiv.ini";
        if (!numberRead) {
            archive.id = -1;
            archive.unread = "the archive that carries the number of Archiv.ini";
        }
    }
    return archive;
}
