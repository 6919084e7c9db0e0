// The platform layer on Windows: the system's own ANSI calls on the paths as the catalogue
// spells them. Paths go through HostPath first, so they are refused as on POSIX.
#include "platform/Platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winnetwk.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

namespace platform {
namespace {

// FILETIME counts 100-ns ticks from 1601; the rest of the system counts seconds from 1970.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;

constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::int64_t Combine(DWORD high, DWORD low)
{
    return static_cast<std::int64_t>(high) << 32 | low;
}

std::int64_t UnixSeconds(const FILETIME& time)
{
    std::int64_t ticks = Combine(time.dwHighDateTime, time.dwLowDateTime) - kUnixEpochTicks;
    return ticks / kTicksPerSecond - (ticks % kTicksPerSecond < 0 ? 1 : 0);
}

bool HasDriveLetter(const std::string& path)
{
    return path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
}

// Windows drops trailing dots and spaces from a path step, so ". ." and "..." lead up as well.
bool LeadsUp(const std::string& step)
{
    return step.find("..") != std::string::npos && step.find_first_not_of(". ") == std::string::npos;
}

std::string PathIn(const std::string& folder, const std::string& name)
{
    return !folder.empty() && folder.back() == '\\' ? folder + name : folder + "\\" + name;
}

// The folder holding `path`'s own entry; empty for a drive root.
std::string ParentOf(std::string path)
{
    while (!path.empty() && path.back() == '\\')
        path.pop_back();
    std::size_t slash = path.rfind('\\');
    if (slash == std::string::npos)
        return {};
    return slash > 0 && path[slash - 1] == ':' ? path.substr(0, slash + 1) : path.substr(0, slash);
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

bool SameContentStamp(const WIN32_FILE_ATTRIBUTE_DATA& a, const WIN32_FILE_ATTRIBUTE_DATA& b)
{
    return a.nFileSizeHigh == b.nFileSizeHigh && a.nFileSizeLow == b.nFileSizeLow &&
           CompareFileTime(&a.ftLastWriteTime, &b.ftLastWriteTime) == 0;
}

// Visits every entry of `folder` but "." and ".."; true when the listing ran to its end and every
// visit answered true.
template <typename Visit> bool ForEachEntry(const std::string& folder, Visit visit)
{
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(PathIn(folder, "*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND; // an empty drive root has no "." either
    bool visited = true;
    do {
        std::string name = found.cFileName;
        if (name != "." && name != "..")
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

bool FlushFolderHandle(const std::string& folder)
{
    HANDLE handle = CreateFileA(folder.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return FolderFlushRefused(GetLastError());
    bool flushed = FlushFileBuffers(handle) || FolderFlushRefused(GetLastError());
    CloseHandle(handle);
    return flushed;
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
    bool reportedEnd = false;
};

DWORD CALLBACK ForwardProgress(LARGE_INTEGER total, LARGE_INTEGER transferred, LARGE_INTEGER, LARGE_INTEGER, DWORD,
                               DWORD reason, HANDLE, HANDLE, LPVOID data)
{
    auto& context = *static_cast<CopyContext*>(data);
    if (reason == CALLBACK_CHUNK_FINISHED)
        Checkpoint("copy-chunk");
    context.reportedEnd = transferred.QuadPart == total.QuadPart;
    return Report(context.progress, total.QuadPart, transferred.QuadPart) ? PROGRESS_CONTINUE : PROGRESS_CANCEL;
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

// ---- computers and drives -------------------------------------------------

std::string ComputerName()
{
    char name[50];
    DWORD size = 50;
    return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

std::vector<std::string> DriveRoots()
{
    char buffer[255];
    DWORD length = GetLogicalDriveStringsA(sizeof buffer, buffer);
    std::vector<std::string> roots;
    if (length > sizeof buffer)
        return roots;
    for (DWORD entry = 0; entry < length / 4; ++entry)
        roots.emplace_back(buffer + entry * 4, 3);
    return roots;
}

DriveType DriveTypeOf(const std::string& root)
{
    switch (GetDriveTypeA(root.c_str())) {
    case DRIVE_NO_ROOT_DIR:
        return DriveType::NoRootDir;
    case DRIVE_REMOVABLE:
        return DriveType::Removable;
    case DRIVE_FIXED:
        return DriveType::Fixed;
    case DRIVE_REMOTE:
        return DriveType::Remote;
    case DRIVE_CDROM:
        return DriveType::CdRom;
    case DRIVE_RAMDISK:
        return DriveType::RamDisk;
    default:
        return DriveType::Unknown;
    }
}

bool ConnectionOf(const std::string& device, std::string& remoteName)
{
    char name[50];
    DWORD size = 50;
    if (WNetGetConnectionA(device.c_str(), name, &size) != NO_ERROR)
        return false;
    remoteName = name;
    return true;
}

bool ConnectShare(const std::string& remoteName, const std::string& device)
{
    return WNetAddConnectionA(remoteName.c_str(), nullptr, device.c_str()) == NO_ERROR;
}

// ---- files and folders ----------------------------------------------------

std::string HostPath(const std::string& path)
{
    if (path.find('\0') != std::string::npos)
        return {};
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = std::min(path.find_first_of("\\/", start), path.size());
        if (LeadsUp(path.substr(start, end - start)))
            return {};
        start = end + 1;
    }
    if (HasDriveLetter(path) && GetDriveTypeA(path.substr(0, 2).append("\\").c_str()) == DRIVE_NO_ROOT_DIR)
        return {};
    return path;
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

// Links and junctions are never listed, as on POSIX: a folder removal never follows one out of
// the record folder.
std::vector<FolderEntry> ListFolder(const std::string& folder, unsigned mask)
{
    std::vector<FolderEntry> entries;
    std::string host = HostPath(folder);
    if (host.empty())
        return entries;
    ForEachEntry(host, [&](const std::string& name, const WIN32_FIND_DATAA& found) {
        const DWORD systemAttributes = found.dwFileAttributes;
        unsigned attributes = systemAttributes & (faReadOnly | faHidden | faSysFile | faDirectory | faArchive);
        if (!(systemAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
            (attributes & (faHidden | faSysFile | faDirectory) & ~mask) == 0)
            entries.push_back({name, attributes,
                               {Combine(found.nFileSizeHigh, found.nFileSizeLow), UnixSeconds(found.ftLastWriteTime)}});
        return true;
    });
    return entries;
}

bool FileExists(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    return ReadAttributes(HostPath(path), data) && !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool FolderExists(const std::string& path)
{
    return IsFolder(HostPath(path));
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
    std::string host = HostPath(path);
    return !host.empty() && DeleteFileA(host.c_str());
}

bool CopyNewFile(const std::string& source, const std::string& target, const CopyProgressFn& progress)
{
    std::string from = HostPath(source), to = HostPath(target);
    WIN32_FILE_ATTRIBUTE_DATA before;
    if (from.empty() || to.empty() || !ReadAttributes(from, before) ||
        (before.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        GetFileAttributesA(to.c_str()) != INVALID_FILE_ATTRIBUTES)
        return false;
    // From here on a target is ours: anything short of a whole, unchanged copy removes it. The
    // copy is made durable with its folder by FlushToStableStorage, once for the whole batch.
    CopyContext context{progress};
    const std::int64_t size = Combine(before.nFileSizeHigh, before.nFileSizeLow);
    WIN32_FILE_ATTRIBUTE_DATA after;
    bool copied = CopyFileExA(from.c_str(), to.c_str(), ForwardProgress, &context, nullptr, COPY_FILE_FAIL_IF_EXISTS) &&
                  (context.reportedEnd || Report(progress, size, size)) &&
                  ReadAttributes(from, after) && SameContentStamp(before, after);
    if (!copied) {
        Discard(to);
        return false;
    }
    std::string folder = ParentOf(to); // holds the new file's entry
    Written().Add(folder.empty() ? "." : folder);
    return true;
}

// Flushes all this process wrote, wherever: more than asked, never less, and no matter how the
// caller spells the folder.
// Files found unchanged were written by an earlier run, so the folders named are flushed too,
// not only those this process wrote in.
bool FlushToStableStorage(const std::vector<std::string>& folders)
{
    for (const std::string& folder : folders) {
        if (!FolderExists(folder))
            return false;
        Written().Add(HostPath(folder));
    }
    return Written().FlushAll();
}

// ---- test seam ------------------------------------------------------------

// Ends this process at once, as a power cut or a kill would: no clean-up runs.
void StopDead()
{
    TerminateProcess(GetCurrentProcess(), 9);
}

} // namespace platform
