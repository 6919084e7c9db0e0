// The platform layer on Windows: the system's own ANSI calls on the paths as the catalogue
// spells them. Paths go through HostPath first, so they are refused as on POSIX.
#include "platform/Platform.h"
#include "platform/SystemDll.h"
#include "platform/TestHooks.h"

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
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

namespace platform {
namespace {

// FILETIME counts 100-ns ticks from 1601; the rest of the system counts seconds from 1970.
constexpr std::uint64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kNanosecondsPerTick = 100;
constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;

constexpr DWORD kChunk = 1 << 20;

constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::int64_t Combine(DWORD high, DWORD low)
{
    return static_cast<std::int64_t>(high) << 32 | low;
}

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

template <typename Data> bool SameContentStamp(const Data& a, const Data& b)
{
    return a.nFileSizeHigh == b.nFileSizeHigh && a.nFileSizeLow == b.nFileSizeLow &&
           CompareFileTime(&a.ftLastWriteTime, &b.ftLastWriteTime) == 0;
}

bool IsPlainFile(DWORD attributes)
{
    return !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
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

// An open handle closed on every way out.
struct Handle {
    HANDLE handle;
    explicit Handle(HANDLE h) : handle(h) {}
    ~Handle()
    {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool Open() const { return handle != INVALID_HANDLE_VALUE; }
    // Closes now, for the close's own result (a write may fail only then).
    bool Close() { return CloseHandle(std::exchange(handle, INVALID_HANDLE_VALUE)) != 0; }
};

// A plain file for reading, the entry itself rather than what a link names.
HANDLE OpenToRead(const std::string& host, DWORD share)
{
    return CreateFileA(host.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

// Reads up to `size` bytes, fewer only at the end of the file; -1 on an error.
std::int64_t ReadUpTo(HANDLE file, char* buffer, DWORD size)
{
    DWORD done = 0;
    while (done < size) {
        DWORD read = 0;
        if (!ReadFile(file, buffer + done, size - done, &read, nullptr))
            return -1;
        if (read == 0)
            break;
        done += read;
    }
    return done;
}

// Writes all of `contents` at the file's position.
bool WriteAll(HANDLE file, const std::string& contents)
{
    for (std::size_t done = 0; done < contents.size();) {
        DWORD step = static_cast<DWORD>(std::min<std::size_t>(contents.size() - done, kChunk)), wrote = 0;
        if (!WriteFile(file, contents.data() + done, step, &wrote, nullptr) || wrote != step)
            return false;
        done += wrote;
    }
    return true;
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
    static const auto getConnection = SystemFunction<decltype(WNetGetConnectionA)>(L"mpr.dll", "WNetGetConnectionA");
    char name[50];
    DWORD size = 50;
    if (!getConnection || getConnection(device.c_str(), name, &size) != NO_ERROR)
        return false;
    remoteName = name;
    return true;
}

bool ConnectShare(const std::string& remoteName, const std::string& device)
{
    static const auto addConnection = SystemFunction<decltype(WNetAddConnectionA)>(L"mpr.dll", "WNetAddConnectionA");
    return addConnection && addConnection(remoteName.c_str(), nullptr, device.c_str()) == NO_ERROR;
}

std::string ShareRoot(const std::string& remoteName)
{
    // The system reaches a share by its name: no drive needed.
    const DWORD attributes = GetFileAttributesA((remoteName + "\\").c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? remoteName
                                                                                            : std::string();
}

std::string ReportFolder()
{
    char folder[MAX_PATH];
    DWORD length = GetEnvironmentVariableA("LOCALAPPDATA", folder, sizeof folder);
    return length == 0 || length >= sizeof folder ? std::string() : std::string(folder, length) + "\\backhaul";
}

std::string BesideProgram(const std::string& name)
{
    char program[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
    if (length == 0 || length >= sizeof program)
        return {};
    const std::string path(program, length);
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1) + name;
}

std::string UpperCase(const std::string& text)
{
    std::string result = text;
    if (!result.empty())
        CharUpperBuffA(result.data(), DWORD(result.size()));
    return result;
}

std::string FromUtf8(const std::string& text)
{
    if (text.empty())
        return {};
    const int wide = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring unicode(std::size_t(wide), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), unicode.data(), wide);
    const int narrow = WideCharToMultiByte(CP_ACP, 0, unicode.data(), wide, nullptr, 0, nullptr, nullptr);
    std::string result(std::size_t(narrow), '\0');
    WideCharToMultiByte(CP_ACP, 0, unicode.data(), wide, result.data(), narrow, nullptr, nullptr);
    return result;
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
    std::string host = HostPath(path);
    return !host.empty() && DeleteFileA(host.c_str());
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
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (folder.Handle() == -1 || !IsPlainName(name) || !ReadAttributes(HostPath(PathIn(folder.Path(), name)), data) ||
        !IsPlainFile(data.dwFileAttributes))
        return false;
    info = InfoOf(data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
    return true;
}

bool RemoveFileIn(const OpenFolder& folder, const std::string& name, const FileInfo& expected)
{
    FileInfo now;
    return FileInfoIn(folder, name, now) && now == expected && RemoveFile(PathIn(folder.Path(), name));
}

namespace {

// A hidden name beside the copy that no other copy, of this run or another, uses.
std::string TemporaryNameIn(const std::string& folder)
{
    static std::atomic<unsigned long long> serial{0};
    static const std::string process = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64());
    return PathIn(folder.empty() ? "." : folder, ".backhaul-" + process + "-" + std::to_string(++serial) + ".part");
}

// Gives the whole copy `temporary` the name `to`. `replace`: a file under that name is replaced
// by the move, never deleted first; a read-only one stays, as a read-only file stays on POSIX.
bool GiveName(const std::string& temporary, const std::string& to, bool replace)
{
    if (!replace)
        return MoveFileExA(temporary.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH);
    const DWORD attributes = GetFileAttributesA(to.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (!IsPlainFile(attributes) || (attributes & FILE_ATTRIBUTE_READONLY)))
        return false;
    return MoveFileExA(temporary.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH | MOVEFILE_REPLACE_EXISTING);
}

// The copy of `from` under a temporary name beside `to`, which it takes once whole and flushed
// (MOVEFILE_WRITE_THROUGH: the new entry is on the disk when the move returns). A link as the
// source is refused: CopyFileExA would copy what it names.
bool CopyToName(const std::string& from, const std::string& to, const CopyProgressFn& progress, CopiedFile* copied,
                bool replace)
{
    WIN32_FILE_ATTRIBUTE_DATA before;
    if (from.empty() || to.empty() || !ReadAttributes(from, before) || !IsPlainFile(before.dwFileAttributes) ||
        (!replace && GetFileAttributesA(to.c_str()) != INVALID_FILE_ATTRIBUTES))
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
                       Combine(stored.nFileSizeHigh, stored.nFileSizeLow) == size && GiveName(temporary, to, replace);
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
                 const CopyProgressFn& progress, CopiedFile* copied, bool replace)
{
    return source.Handle() != -1 && target.Handle() != -1 && IsPlainName(name) &&
           CopyToName(HostPath(PathIn(source.Path(), name)), HostPath(PathIn(target.Path(), name)), progress, copied,
                      replace);
}

bool CopyNewFile(const std::string& source, const std::string& target, const CopyProgressFn& progress,
                 CopiedFile* copied)
{
    return CopyToName(HostPath(source), HostPath(target), progress, copied, false);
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
    const std::string probe = TemporaryNameIn(host);
    const std::string name = probe.substr(probe.find_last_of('\\') + 1);
    Handle made(CreateFileA(probe.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (!made.Open())
        return FolderPair::Unknown;
    const std::string there = HostPath(PathIn(other.Path(), name));
    if (GetFileAttributesA(there.c_str()) != INVALID_FILE_ATTRIBUTES)
        return FolderPair::One;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? FolderPair::Two : FolderPair::Unknown;
}

// MOVEFILE_WRITE_THROUGH returns only once the new entry is on the disk.
bool WriteFileDurably(const std::string& path, const std::string& contents)
{
    std::string host = HostPath(path);
    if (host.empty())
        return false;
    const std::string fresh = host + ".new";
    // No mode to give a file that runs share, as POSIX does: Windows has none, and the file takes
    // its folder's inheritable ACL as it is made.
    Handle file(CreateFileA(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Open())
        return false;
    bool written = WriteAll(file.handle, contents) && FlushFileBuffers(file.handle);
    written = file.Close() && written;
    if (!written || !MoveFileExA(fresh.c_str(), host.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileA(fresh.c_str());
        return false;
    }
    return true;
}

ReadResult ReadWholeFile(const std::string& path, std::string& contents, std::size_t limit)
{
    contents.clear();
    std::string host = HostPath(path);
    if (host.empty())
        return ReadResult::Failed;
    Handle file(OpenToRead(host, kShareAll));
    if (!file.Open()) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ReadResult::Missing
                                                                              : ReadResult::Failed;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file.handle, &info) || !IsPlainFile(info.dwFileAttributes))
        return ReadResult::Failed;
    // Never more than the limit and one byte, which tells that there is more: the size the file
    // claims is no bound (it may grow while read, or be a sparse file of gigabytes).
    std::vector<char> buffer(limit < kChunk ? limit + 1 : kChunk);
    for (;;) {
        const std::size_t room = limit - contents.size();
        const DWORD want = room < buffer.size() ? static_cast<DWORD>(room + 1) : static_cast<DWORD>(buffer.size());
        const std::int64_t read = ReadUpTo(file.handle, buffer.data(), want);
        if (read < 0) {
            contents.clear();
            return ReadResult::Failed;
        }
        contents.append(buffer.data(), static_cast<std::size_t>(read));
        if (contents.size() > limit) {
            contents.resize(limit);
            return ReadResult::TooLarge;
        }
        if (read < want)
            return ReadResult::Read;
    }
}

void HeldFile::Close()
{
    if (handle_ != kNone)
        CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, kNone)));
}

// Other processes may read the file, and rename or delete it (a run taking over a lease), but
// never write it: only its holder rewrites it, through this handle.
CreateResult CreateHeldFile(const std::string& path, const std::string& contents, HeldFile& file)
{
    file.Close();
    const std::string host = HostPath(path);
    if (host.empty())
        return CreateResult::Failed;
    Handle made(CreateFileA(host.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!made.Open()) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? CreateResult::Exists
                                                                           : CreateResult::Failed;
    }
    const std::string folder = ParentOf(host);
    if (!WriteAll(made.handle, contents) || !FlushFileBuffers(made.handle) ||
        !FlushFolderHandle(folder.empty() ? "." : folder)) {
        // Through the handle, not the name: the name may be another run's file by now.
        FILE_DISPOSITION_INFO gone{TRUE};
        SetFileInformationByHandle(made.handle, FileDispositionInfo, &gone, sizeof gone);
        return CreateResult::Failed;
    }
    file.handle_ = reinterpret_cast<std::intptr_t>(std::exchange(made.handle, INVALID_HANDLE_VALUE));
    return CreateResult::Created;
}

bool RewriteHeldFile(HeldFile& file, const std::string& contents)
{
    if (file.handle_ == HeldFile::kNone)
        return false;
    const HANDLE handle = reinterpret_cast<HANDLE>(file.handle_);
    LARGE_INTEGER start{};
    return SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) && WriteAll(handle, contents) && SetEndOfFile(handle) &&
           FlushFileBuffers(handle);
}

// Without MOVEFILE_REPLACE_EXISTING a name taken fails the move; MOVEFILE_WRITE_THROUGH returns
// only once the new entry is on the disk.
bool RenameNoReplace(const std::string& from, const std::string& to)
{
    const std::string source = HostPath(from), target = HostPath(to);
    return !source.empty() && !target.empty() && MoveFileExA(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
}

namespace {

// When `process` started, in FILETIME ticks; empty when it cannot be told.
std::string StartOf(HANDLE process)
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
        return {};
    return std::to_string(static_cast<std::uint64_t>(created.dwHighDateTime) << 32 | created.dwLowDateTime);
}

} // namespace

// No boot to name ("-"): the start time alone tells a process from any other with its number.
std::string ProcessTag()
{
    return ComputerName() + " " + std::to_string(GetCurrentProcessId()) + " " + StartOf(GetCurrentProcess()) + " -";
}

// Process numbers mean the same for every process of one Windows computer.
bool ProcessOfThisSpace(const std::string& tag)
{
    std::istringstream words(tag);
    std::string computer;
    return static_cast<bool>(words >> computer) && computer == ComputerName();
}

bool ProcessGone(const std::string& tag)
{
    std::istringstream words(tag);
    std::string computer, start, boot;
    long long pid = 0;
    if (!(words >> computer >> pid >> start >> boot) || pid <= 0 || pid > std::numeric_limits<DWORD>::max() ||
        computer != ComputerName())
        return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process) // no such process; anything else (another account's, no right) tells nothing
        return GetLastError() == ERROR_INVALID_PARAMETER;
    // An exit code of STILL_ACTIVE is also one a process may end with: then it counts as running.
    DWORD code = 0;
    const bool exited = GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
    const std::string now = StartOf(process);
    CloseHandle(process);
    return exited || (!now.empty() && now != start); // the number now names another process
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

// ---- claims ----------------------------------------------------------------

Claim::~Claim()
{
    if (handle_ != kNone)
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// A handle nobody else may open beside it: a file server refuses other computers' opens as well.
// The system closes it when the process dies, however it dies.
ClaimResult ClaimFile(const std::string& path, Claim& claim)
{
    if (claim.handle_ != Claim::kNone)
        CloseHandle(reinterpret_cast<HANDLE>(std::exchange(claim.handle_, Claim::kNone)));
    std::string host = HostPath(path);
    if (host.empty())
        return ClaimResult::Failed;
    Handle file(CreateFileA(host.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.Open()) {
        DWORD error = GetLastError();
        return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ? ClaimResult::Busy
                                                                                 : ClaimResult::Failed;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file.handle, &info) || !IsPlainFile(info.dwFileAttributes))
        return ClaimResult::Failed;
    claim.handle_ = reinterpret_cast<std::intptr_t>(std::exchange(file.handle, INVALID_HANDLE_VALUE));
    return ClaimResult::Held;
}

// Attribute access passes every sharing rule, the claim's own among them.
bool Claim::Names(const std::string& path) const
{
    const std::string host = HostPath(path);
    if (handle_ == kNone || host.empty())
        return false;
    Handle named(CreateFileA(host.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION held, now;
    return named.Open() && GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle_), &held) &&
           GetFileInformationByHandle(named.handle, &now) && held.dwVolumeSerialNumber == now.dwVolumeSerialNumber &&
           held.nFileIndexHigh == now.nFileIndexHigh && held.nFileIndexLow == now.nFileIndexLow;
}

// ---- system DLLs --------------------------------------------------------------

// LOAD_LIBRARY_SEARCH_SYSTEM32 needs Windows 8, or 7 with KB2533623: without it the flag is
// refused, and the full path of System32 serves instead.
HMODULE SystemDll(const wchar_t* name)
{
    if (HMODULE module = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32))
        return module;
    if (GetLastError() != ERROR_INVALID_PARAMETER)
        return nullptr;
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return nullptr;
    return LoadLibraryExW((std::wstring(folder, length) + L"\\" + name).c_str(), nullptr,
                          LOAD_WITH_ALTERED_SEARCH_PATH);
}

// Looked up rather than imported: a system without it (Windows 7 before KB2533623) must still
// start the program, which then at least no longer loads DLLs from the current folder.
void LoadDllsFromSystem32Only()
{
    using SetDefaultDirectories = BOOL(WINAPI*)(DWORD);
    const auto setDefault = reinterpret_cast<SetDefaultDirectories>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
    if (!setDefault || !setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32))
        SetDllDirectoryW(L"");
}

} // namespace platform
