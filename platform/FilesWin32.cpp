// The platform layer on Windows, its files and folders: listings, kinds, making and removing,
// folders held open, comparison. Copies and their flush are in CopyWin32.cpp.
#include "platform/Platform.h"
#include "platform/TestHooks.h"
#include "platform/Win32Internal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace platform {

using namespace win32;

namespace {

// The entry itself is opened, never what a link names, and checked and deleted through that one
// handle: nothing put in its place between the check and the deletion is removed. Only a
// writable plain file goes, and with `expected` only while it has that size and time.
bool RemovePlainFile(const std::string& host, const FileInfo* expected)
{
    if (host.empty())
        return false;
    Handle file(CreateFileA(host.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!file.Open() || !GetFileInformationByHandle(file.handle, &info) || !IsPlainFile(info.dwFileAttributes) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ||
        (expected && InfoOf(info.nFileSizeHigh, info.nFileSizeLow, info.ftLastWriteTime) != *expected))
        return false;
    FILE_DISPOSITION_INFO gone{TRUE};
    return SetFileInformationByHandle(file.handle, FileDispositionInfo, &gone, sizeof gone);
}

struct FolderIdentity {
    DWORD volume = 0;
    std::int64_t index = 0;
    std::string finalPath;
};

bool IdentifyFolder(const std::string& host, FolderIdentity& identity)
{
    if (host.empty())
        return false;
    HANDLE handle = CreateFileA(host.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool folder = GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    if (folder) {
        identity.volume = info.dwVolumeSerialNumber;
        identity.index = Combine(info.nFileIndexHigh, info.nFileIndexLow);
        char finalPath[MAX_PATH * 4];
        DWORD length = GetFinalPathNameByHandleA(handle, finalPath, sizeof finalPath, FILE_NAME_NORMALIZED);
        if (length > 0 && length < sizeof finalPath)
            identity.finalPath.assign(finalPath, length);
    }
    CloseHandle(handle);
    return folder;
}

} // namespace

// ---- files and folders ----------------------------------------------------

// Links and junctions are never listed, as on POSIX: a folder removal never follows one out of
// the record folder.
bool ListFolder(const std::string& folder, unsigned mask, std::vector<FolderEntry>& entries)
{
    entries.clear();
    std::string host = HostPath(folder);
    bool whole = !host.empty() && ForEachEntry(host, [&](const std::string& name, const WIN32_FIND_DATAA& found) {
        const DWORD systemAttributes = found.dwFileAttributes;
        unsigned attributes = systemAttributes & (faReadOnly | faHidden | faSysFile | faDirectory | faArchive);
        if (!(systemAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
            (attributes & (faHidden | faSysFile | faDirectory) & ~mask) == 0)
            entries.push_back(
                {name, attributes, InfoOf(found.nFileSizeHigh, found.nFileSizeLow, found.ftLastWriteTime)});
        return true;
    });
    if (!whole)
        entries.clear();
    // FindFirstFile gives the volume's own order (case-folded on NTFS, as made on FAT): callers
    // get byte order of the names, as on POSIX.
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    return whole;
}

EntryKind KindOf(const std::string& path)
{
    std::string host = HostPath(path);
    if (host.empty())
        return EntryKind::Unknown;
    DWORD attributes = GetFileAttributesA(host.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? EntryKind::Missing : EntryKind::Unknown;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return EntryKind::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return EntryKind::Folder;
    return attributes & FILE_ATTRIBUTE_DEVICE ? EntryKind::Other : EntryKind::File;
}

bool MakeFolder(const std::string& path)
{
    std::string host = HostPath(path);
    if (host.empty() || !CreateDirectoryA(host.c_str(), nullptr))
        return false;
    NoteWritten(host);
    return true;
}

bool RemoveEmptyFolder(const std::string& path)
{
    std::string host = HostPath(path);
    return !host.empty() && RemoveDirectoryA(host.c_str());
}

bool RemoveFile(const std::string& path)
{
    return RemovePlainFile(HostPath(path), nullptr);
}

OpenFolder::~OpenFolder()
{
    if (handle_ != kNone)
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Win32 has no calls relative to an open folder: the handle only shows that the folder itself
// was there when opened, no link in its place.
bool OpenFolder::Open(const std::string& path)
{
    if (handle_ != kNone)
        CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, kNone)));
    path_ = path;
    const std::string host = HostPath(path);
    struct Handle folder(
        host.empty()
            ? INVALID_HANDLE_VALUE
            : CreateFileA(host.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!folder.Open() || !GetFileInformationByHandle(folder.handle, &info) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    handle_ = reinterpret_cast<std::intptr_t>(std::exchange(folder.handle, INVALID_HANDLE_VALUE));
    return true;
}

bool SameFolder(const std::string& a, const std::string& b)
{
    FolderIdentity first, second;
    if (!IdentifyFolder(HostPath(a), first) || !IdentifyFolder(HostPath(b), second))
        return false;
    bool sameIndex = first.index != 0 && first.volume == second.volume && first.index == second.index;
    bool samePath =
        !first.finalPath.empty() && CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, first.finalPath.c_str(), -1,
                                                   second.finalPath.c_str(), -1) == CSTR_EQUAL;
    return sameIndex || samePath;
}

bool SameFolder(const OpenFolder& a, const OpenFolder& b)
{
    return a.Handle() != -1 && b.Handle() != -1 && SameFolder(a.Path(), b.Path());
}

// A find listing gives every entry's kind anyway: the listing by name and kind is ListFolder's.
bool ListNames(const OpenFolder& folder, unsigned mask, std::vector<FolderName>& names)
{
    names.clear();
    std::vector<FolderEntry> entries;
    if (folder.Handle() == -1 || !ListFolder(folder.Path(), mask, entries))
        return false;
    for (FolderEntry& entry : entries)
        names.push_back({std::move(entry.name), (entry.attributes & faDirectory) != 0});
    return true;
}

bool FileInfoIn(const OpenFolder& folder, const std::string& name, FileInfo& info)
{
    if (folder.Handle() == -1 || !IsPlainName(name))
        return false;
    // Asked through a handle of the entry itself, which the redirector opens at the server: a
    // query by path may be answered from its cache of attributes.
    const std::string host = HostPath(PathIn(folder.Path(), name));
    Handle file(host.empty() ? INVALID_HANDLE_VALUE
                             : CreateFileA(host.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION data;
    if (!file.Open() || !GetFileInformationByHandle(file.handle, &data) || !IsPlainFile(data.dwFileAttributes))
        return false;
    info = InfoOf(data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
    return true;
}

bool RemoveFileIn(const OpenFolder& folder, const std::string& name, const FileInfo& expected)
{
    return folder.Handle() != -1 && IsPlainName(name) &&
           RemovePlainFile(HostPath(PathIn(folder.Path(), name)), &expected);
}

bool RemoveLeftovers(const OpenFolder& folder, std::vector<std::string>& removed)
{
    std::vector<FolderEntry> entries;
    if (folder.Handle() == -1 || !ListFolder(folder.Path(), faHidden | faSysFile, entries))
        return false;
    for (const FolderEntry& entry : entries) {
        const std::string& name = entry.name;
        if (IsRunTemporary(name) && name.rfind(TemporaryPrefix(), 0) != 0 &&
            RemovePlainFile(HostPath(PathIn(folder.Path(), name)), nullptr))
            removed.push_back(name);
    }
    return true;
}

// Nobody may write either file while it is compared, and a file someone has open for writing is
// not compared at all: a writer need not show in the size or time until it closes the file.
// The size and time before and after still catch what the sharing rules let through (a file
// server that does not keep them).
ByteComparison CompareBytes(const std::string& a, const std::string& b)
{
    std::string hostA = HostPath(a), hostB = HostPath(b);
    if (hostA.empty() || hostB.empty())
        return ByteComparison::Unknown;
    Handle first(OpenToRead(hostA, FILE_SHARE_READ)), second(OpenToRead(hostB, FILE_SHARE_READ));
    BY_HANDLE_FILE_INFORMATION beforeA, beforeB, afterA, afterB;
    if (!first.Open() || !second.Open() || !GetFileInformationByHandle(first.handle, &beforeA) ||
        !GetFileInformationByHandle(second.handle, &beforeB) || !IsPlainFile(beforeA.dwFileAttributes) ||
        !IsPlainFile(beforeB.dwFileAttributes))
        return ByteComparison::Unknown;
    if (beforeA.nFileSizeHigh != beforeB.nFileSizeHigh || beforeA.nFileSizeLow != beforeB.nFileSizeLow)
        return ByteComparison::Different;
    const std::int64_t size = Combine(beforeA.nFileSizeHigh, beforeA.nFileSizeLow);
    // Buffers no larger than the file needs (one byte more shows its end): most record files are
    // small, and a mebibyte made ready for each would cost more than reading it.
    const DWORD chunk = static_cast<DWORD>(std::min<std::int64_t>(kChunk, size + 1));
    std::vector<char> bufferA(chunk), bufferB(chunk);
    std::int64_t done = 0;
    for (;;) {
        const std::int64_t readA = ReadUpTo(first.handle, bufferA.data(), chunk);
        const std::int64_t readB = ReadUpTo(second.handle, bufferB.data(), chunk);
        if (readA < 0 || readA != readB)
            return ByteComparison::Unknown; // a failed read, or a size that changed while read
        if (std::memcmp(bufferA.data(), bufferB.data(), static_cast<std::size_t>(readA)) != 0)
            return ByteComparison::Different;
        done += readA;
        if (done > size)
            return ByteComparison::Unknown; // grew while read
        if (readA < chunk)
            break;
    }
    const bool unchanged = done == size && GetFileInformationByHandle(first.handle, &afterA) &&
                           GetFileInformationByHandle(second.handle, &afterB) && SameContentStamp(beforeA, afterA) &&
                           SameContentStamp(beforeB, afterB);
    return unchanged ? ByteComparison::Same : ByteComparison::Unknown;
}

ByteComparison CompareBytes(const OpenFolder& a, const OpenFolder& b, const std::string& name)
{
    if (a.Handle() == -1 || b.Handle() == -1 || !IsPlainName(name))
        return ByteComparison::Unknown;
    return CompareBytes(PathIn(a.Path(), name), PathIn(b.Path(), name));
}

// A probe opened to be deleted when closed: it never outlives the check, whatever happens.
FolderPair CompareFolders(const OpenFolder& base, const OpenFolder& other)
{
    if (base.Handle() == -1 || other.Handle() == -1)
        return FolderPair::Unknown;
    if (SameFolder(base, other))
        return FolderPair::One;
    const std::string host = HostPath(base.Path());
    if (host.empty())
        return FolderPair::Unknown;
    // Only the server can tell: a redirector's cache may not show a file made through another
    // drive, but CREATE_NEW is decided by the server. One new name made in both folders: both
    // creates succeed only in two folders. Each probe goes as its handle closes.
    const std::string probe = TemporaryNameIn(host);
    const std::string name = probe.substr(probe.find_last_of('\\') + 1);
    Handle made(CreateFileA(probe.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (!made.Open())
        return FolderPair::Unknown;
    const std::string there = HostPath(PathIn(other.Path(), name));
    Handle again(CreateFileA(there.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (again.Open())
        return FolderPair::Two;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? FolderPair::One : FolderPair::Unknown;
}

} // namespace platform
