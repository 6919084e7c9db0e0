// The platform layer on Windows, its files and folders: listings, kinds, making and removing,
// folders held open, copies, comparison, and the flush that makes copies durable.
#include "platform/Platform.h"
#include "platform/TestHooks.h"
#include "platform/Win32Internal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace platform {

using namespace win32;

namespace {

// FILETIME counts 100-ns ticks from 1601; the rest of the system counts seconds from 1970.
constexpr std::uint64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kNanosecondsPerTick = 100;
constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;

constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Exact for every FILETIME (1601 to 30828): whole seconds are counted from 1601 first, so no
// product leaves 64 bits.
FileTime UnixTime(const FILETIME& time)
{
    const std::uint64_t since1601 = static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
    return {static_cast<std::int64_t>(since1601 / kTicksPerSecond) - kSecondsFrom1601To1970,
            static_cast<std::int32_t>(since1601 % kTicksPerSecond * kNanosecondsPerTick)};
}

FileInfo InfoOf(DWORD sizeHigh, DWORD sizeLow, const FILETIME& lastWrite)
{
    return {Combine(sizeHigh, sizeLow), UnixTime(lastWrite)};
}

std::string PathIn(const std::string& folder, const std::string& name)
{
    return !folder.empty() && folder.back() == '\\' ? folder + name : folder + "\\" + name;
}

// The helpers below take host paths; the calls of the interface map theirs once.

bool ReadAttributes(const std::string& host, WIN32_FILE_ATTRIBUTE_DATA& data)
{
    return !host.empty() && GetFileAttributesExA(host.c_str(), GetFileExInfoStandard, &data) != 0;
}

bool IsFolder(const std::string& host)
{
    DWORD attributes = host.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(host.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

template <typename Data> bool SameContentStamp(const Data& a, const Data& b)
{
    return a.nFileSizeHigh == b.nFileSizeHigh && a.nFileSizeLow == b.nFileSizeLow &&
           CompareFileTime(&a.ftLastWriteTime, &b.ftLastWriteTime) == 0;
}

// A name of one entry, not a path that could reach out of its folder.
bool IsPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string::npos;
}

// Visits every entry of `folder` but "." and ".."; true when the listing ran to its end and every
// visit answered true.
template <typename Visit> bool ForEachEntry(const std::string& folder, Visit visit)
{
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(PathIn(folder, "*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) // an empty drive root has no "." either
        return GetLastError() == ERROR_FILE_NOT_FOUND && IsFolder(folder);
    bool visited = true;
    do {
        std::string name = found.cFileName;
        // '?' is never part of a name: the code page could not spell this one, and no call
        // would reach the entry by it.
        if (name.find('?') != std::string::npos)
            visited = false;
        else if (name != "." && name != "..")
            visited = visit(name, found);
    } while (visited && FindNextFileA(find, &found));
    bool complete = visited && GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(find);
    return complete;
}

// A target of ours that is not a whole copy goes; CopyFileExA may have made it read-only already.
void Discard(const std::string& target)
{
    SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(target.c_str());
}

// FlushFileBuffers needs write access, which the read-only attribute denies: lift it meanwhile.
// Neither step touches the last-write time.
bool FlushFile(const std::string& path)
{
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    bool readOnly = attributes & FILE_ATTRIBUTE_READONLY;
    if (readOnly && !SetFileAttributesA(path.c_str(), attributes & kSettableAttributes & ~FILE_ATTRIBUTE_READONLY))
        return false;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    bool flushed = file != INVALID_HANDLE_VALUE && FlushFileBuffers(file);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    if (readOnly && !SetFileAttributesA(path.c_str(), attributes & kSettableAttributes))
        return false;
    return flushed;
}

// Some volumes (network shares, file systems that journal their folders) refuse to flush a folder
// handle. Only called once the files in it are flushed, which then carried the entries along.
bool FolderFlushRefused(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED;
}

// The plain files of `folder` (also those an interrupted earlier run copied and this run found
// unchanged), then its own entries. Links are not followed.
bool FlushFolder(const std::string& folder)
{
    return ForEachEntry(folder,
                        [&](const std::string& name, const WIN32_FIND_DATAA& found) {
                            return (found.dwFileAttributes &
                                    (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
                                   FlushFile(PathIn(folder, name));
                        }) &&
           FlushFolderHandle(folder);
}

// Windows has no syncfs for an ordinary user, and walking a whole disk is out of the question:
// the folders this process made or copied into are kept here until they are flushed.
class WrittenFolders {
public:
    void Add(const std::string& folder)
    {
        std::lock_guard lock(mutex_);
        folders_.insert(folder);
    }

    // Each folder, then once each parent that holds their entries. A folder removed since is
    // skipped. On failure all stay, for the next call.
    bool FlushAll()
    {
        std::lock_guard lock(mutex_);
        std::set<std::string> parents;
        for (const std::string& folder : folders_) {
            if (!IsFolder(folder))
                continue;
            if (!FlushFolder(folder))
                return false;
            if (std::string parent = ParentOf(folder); !parent.empty())
                parents.insert(parent);
        }
        for (const std::string& parent : parents)
            if (IsFolder(parent) && !FlushFolderHandle(parent))
                return false;
        folders_.clear();
        return true;
    }

private:
    std::mutex mutex_;
    std::set<std::string> folders_;
};

WrittenFolders& Written()
{
    static WrittenFolders written;
    return written;
}

// A progress function that throws abandons the copy: no exception may unwind through the system.
bool Report(const CopyProgressFn& progress, std::int64_t total, std::int64_t transferred)
{
    if (!progress)
        return true;
    try {
        return progress(total, transferred);
    } catch (...) {
        return false;
    }
}

struct CopyContext {
    const CopyProgressFn& progress;
    std::int64_t failAfter = CopyFailAfter();
    bool reportedEnd = false;
    bool reportedChunk = false;
};

DWORD CALLBACK ForwardProgress(LARGE_INTEGER total, LARGE_INTEGER transferred, LARGE_INTEGER, LARGE_INTEGER, DWORD,
                               DWORD reason, HANDLE, HANDLE, LPVOID data)
{
    auto& context = *static_cast<CopyContext*>(data);
    if (reason == CALLBACK_CHUNK_FINISHED) {
        context.reportedChunk = true;
        CopyChunkWritten();
        if (context.failAfter >= 0 && transferred.QuadPart > context.failAfter) {
            SetLastError(ERROR_DISK_FULL);
            return PROGRESS_CANCEL;
        }
    }
    context.reportedEnd = transferred.QuadPart == total.QuadPart;
    return Report(context.progress, total.QuadPart, transferred.QuadPart) ? PROGRESS_CONTINUE : PROGRESS_CANCEL;
}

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

} // namespace

bool win32::FlushFolderHandle(const std::string& folder)
{
    HANDLE handle = CreateFileA(folder.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return FolderFlushRefused(GetLastError());
    bool flushed = FlushFileBuffers(handle) || FolderFlushRefused(GetLastError());
    CloseHandle(handle);
    return flushed;
}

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
    Written().Add(host);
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

namespace {

// What every temporary name of this process begins with.
const std::string& TemporaryPrefix()
{
    static const std::string prefix =
        ".backhaul-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64()) + "-";
    return prefix;
}

// A hidden name beside the copy that no other copy, of this run or another, uses.
std::string TemporaryNameIn(const std::string& folder, const char* suffix = ".part")
{
    static std::atomic<unsigned long long> serial{0};
    return PathIn(folder.empty() ? "." : folder, TemporaryPrefix() + std::to_string(++serial) + suffix);
}

} // namespace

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

namespace {

// Gives the whole copy `temporary` the name `to`. `replacing`: the file under that name as it was
// judged, replaced only while it is still that plain, writable file: it is first moved aside
// under a hidden name of its own and checked there, and put back should anything differ, so
// bytes nobody judged (a newer version another run wrote meanwhile) are never replaced.
bool GiveName(const std::string& temporary, const std::string& to, const FileInfo* replacing)
{
    if (!replacing)
        return MoveFileExA(temporary.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH);
    auto asJudged = [replacing](const std::string& path) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        return ReadAttributes(path, data) && IsPlainFile(data.dwFileAttributes) &&
               !(data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) &&
               InfoOf(data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime) == *replacing;
    };
    if (GetFileAttributesA(to.c_str()) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND)
        return MoveFileExA(temporary.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH); // gone since: no bytes to lose
    const std::string aside = TemporaryNameIn(ParentOf(to), ".aside");
    if (!asJudged(to) || !MoveFileExA(to.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH))
        return false;
    if (asJudged(aside) && MoveFileExA(temporary.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        DeleteFileA(aside.c_str());
        return true;
    }
    MoveFileExA(aside.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH); // a name taken meanwhile keeps it aside
    return false;
}

// The copy of `from` under a temporary name beside `to`, which it takes once whole and flushed
// (MOVEFILE_WRITE_THROUGH: the new entry is on the disk when the move returns). A link as the
// source is refused: CopyFileExA would copy what it names.
bool CopyToName(const std::string& from, const std::string& to, const CopyProgressFn& progress, CopiedFile* copied,
                const FileInfo* replacing)
{
    WIN32_FILE_ATTRIBUTE_DATA before;
    if (from.empty() || to.empty() || !ReadAttributes(from, before) || !IsPlainFile(before.dwFileAttributes) ||
        (!replacing && GetFileAttributesA(to.c_str()) != INVALID_FILE_ATTRIBUTES))
        return false;
    const std::string folder = ParentOf(to);
    const std::string temporary = TemporaryNameIn(folder);
    CopyContext context{progress};
    const std::int64_t size = Combine(before.nFileSizeHigh, before.nFileSizeLow);
    if (!Report(progress, size, 0))
        return false;
    if (!CopyFileExA(from.c_str(), temporary.c_str(), ForwardProgress, &context, nullptr, COPY_FILE_FAIL_IF_EXISTS)) {
        if (GetLastError() != ERROR_FILE_EXISTS) // a name taken is not ours to remove
            Discard(temporary);
        return false;
    }
    // From here on the temporary file is ours: anything short of a whole, unchanged copy removes it.
    // The copy is given the source's attributes once more, so that none its temporary name gave
    // it goes along (Wine takes a dot name for hidden, and the flush writes that back). Its time
    // is read back: its file system may keep it coarser than the source's, and later checks
    // compare with what it really holds.
    const DWORD attributes = before.dwFileAttributes & kSettableAttributes;
    WIN32_FILE_ATTRIBUTE_DATA after, stored;
    const bool whole = (context.reportedEnd || Report(progress, size, size)) && ReadAttributes(from, after) &&
                       SameContentStamp(before, after) && FlushFile(temporary) &&
                       SetFileAttributesA(temporary.c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL) &&
                       ReadAttributes(temporary, stored) && IsPlainFile(stored.dwFileAttributes) &&
                       Combine(stored.nFileSizeHigh, stored.nFileSizeLow) == size && GiveName(temporary, to, replacing);
    if (!whole) {
        Discard(temporary);
        return false;
    }
    // A system that reports no chunks (Wine) copied the file as one.
    if (!context.reportedChunk)
        CopyChunkWritten();
    Written().Add(folder.empty() ? "." : folder); // holds the new file's entry
    if (copied)
        *copied = {InfoOf(before.nFileSizeHigh, before.nFileSizeLow, before.ftLastWriteTime),
                   InfoOf(stored.nFileSizeHigh, stored.nFileSizeLow, stored.ftLastWriteTime)};
    return true;
}

} // namespace

bool CopyNewFile(const OpenFolder& source, const OpenFolder& target, const std::string& name,
                 const CopyProgressFn& progress, CopiedFile* copied, const FileInfo* replacing)
{
    return source.Handle() != -1 && target.Handle() != -1 && IsPlainName(name) &&
           CopyToName(HostPath(PathIn(source.Path(), name)), HostPath(PathIn(target.Path(), name)), progress, copied,
                      replacing);
}

bool CopyNewFile(const std::string& source, const std::string& target, const CopyProgressFn& progress,
                 CopiedFile* copied)
{
    return CopyToName(HostPath(source), HostPath(target), progress, copied, nullptr);
}

FlushReach FlushReachOf(const std::string&, std::string& mount)
{
    mount.clear();
    return FlushReach::Disk;
}

bool FlushFileIn(const OpenFolder& folder, const std::string& name)
{
    return folder.Handle() != -1 && IsPlainName(name) && FlushFile(HostPath(PathIn(folder.Path(), name)));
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

// Flushes all this process wrote, wherever: more than asked, never less, and no matter how the
// caller spells the folder.
// Files found unchanged were written by an earlier run, so the folders named are flushed too,
// not only those this process wrote in. A link to a folder counts as the folder it names, as on
// POSIX: the flush reaches the files the copies put there through it.
bool FlushToStableStorage(const std::vector<std::string>& folders)
{
    for (const std::string& folder : folders) {
        const std::string host = HostPath(folder);
        if (!IsFolder(host))
            return false;
        Written().Add(host);
    }
    return Written().FlushAll();
}

} // namespace platform
