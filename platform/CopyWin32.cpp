// The platform layer on Windows, its copies and the flush that makes them durable: a copy under a
// temporary name that takes its own once whole, the folders written noted until they are flushed.
#include "platform/Platform.h"
#include "platform/TestHooks.h"
#include "platform/Win32Internal.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace platform {

using namespace win32;

namespace {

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

} // namespace

void win32::NoteWritten(const std::string& folder)
{
    Written().Add(folder);
}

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
    // Held open without delete sharing for the whole copy, the source's own entry and not what a
    // reparse point names: nobody can rename another file or a link in under its name meanwhile,
    // so CopyFileExA reads the very file checked here.
    struct Handle held(from.empty() ? INVALID_HANDLE_VALUE
                                    : CreateFileA(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION source;
    WIN32_FILE_ATTRIBUTE_DATA before;
    if (!held.Open() || !GetFileInformationByHandle(held.handle, &source) || !IsPlainFile(source.dwFileAttributes) ||
        to.empty() || !ReadAttributes(from, before) || !IsPlainFile(before.dwFileAttributes) ||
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

bool OverNetwork(const OpenFolder& folder)
{
    const std::string& path = folder.Path();
    if (path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/'))
        return true; // \\SERVER\SHARE
    return HasDriveLetter(path) && GetDriveTypeA(path.substr(0, 2).append("\\").c_str()) == DRIVE_REMOTE;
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
