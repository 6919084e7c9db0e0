// The platform layer on Windows, the files runs share: durable writes and whole reads, the
// rights to read and write, files held open to rewrite, renames that never replace, the
// processes that hold them, and claims.
#include "platform/Platform.h"
#include "platform/Win32Internal.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <vector>

namespace platform {

namespace {

// Opening asks the system's access check and writes nothing.
bool MayOpen(const std::string& path, DWORD access)
{
    const std::string host = HostPath(path);
    if (host.empty())
        return false;
    const HANDLE handle =
        CreateFileA(host.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(handle);
    return true;
}

} // namespace

bool MayRead(const std::string& path)
{
    return KindOf(path) == EntryKind::File && MayOpen(path, GENERIC_READ);
}

bool MayWrite(const std::string& folder)
{
    return KindOf(folder) == EntryKind::Folder &&
           MayOpen(folder, FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD);
}

using namespace win32;

std::int64_t win32::ReadUpTo(HANDLE file, char* buffer, DWORD size)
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

namespace {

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

// Whether `path` names the file open as `handle`, the entry itself (a link not followed).
bool HandleNamed(std::intptr_t handle, const std::string& path)
{
    const std::string host = HostPath(path);
    if (handle == -1 || host.empty())
        return false;
    Handle named(CreateFileA(host.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION held, now;
    return named.Open() && GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle), &held) &&
           GetFileInformationByHandle(named.handle, &now) && held.dwVolumeSerialNumber == now.dwVolumeSerialNumber &&
           held.nFileIndexHigh == now.nFileIndexHigh && held.nFileIndexLow == now.nFileIndexLow;
}

} // namespace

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
    return SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) && WriteAll(handle, contents) && SetEndOfFile(handle);
}

bool HeldFile::Names(const std::string& path) const
{
    return HandleNamed(handle_, path);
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
    return HandleNamed(handle_, path);
}

} // namespace platform
