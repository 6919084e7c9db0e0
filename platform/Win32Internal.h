// The platform layer on Windows: the system's own ANSI calls on the paths as the catalogue
// spells them. Paths go through HostPath first, so they are refused as on POSIX. What more than
// one of its files needs; not for use outside platform/.
#pragma once

#include "platform/Platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <string>
#include <utility>

namespace platform::win32 {

inline constexpr DWORD kChunk = 1 << 20;

inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

inline std::int64_t Combine(DWORD high, DWORD low)
{
    return static_cast<std::int64_t>(high) << 32 | low;
}

// The folder holding `path`'s own entry; empty for a drive root.
inline std::string ParentOf(std::string path)
{
    while (!path.empty() && path.back() == '\\')
        path.pop_back();
    std::size_t slash = path.rfind('\\');
    if (slash == std::string::npos)
        return {};
    return slash > 0 && path[slash - 1] == ':' ? path.substr(0, slash + 1) : path.substr(0, slash);
}

inline bool IsPlainFile(DWORD attributes)
{
    return !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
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

// Whether `path` begins with a drive letter and its colon ("X:").
inline bool HasDriveLetter(const std::string& path)
{
    return path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
}

// The helpers below take host paths (HostPath); the calls of the interface map theirs once.

// A plain file for reading, the entry itself rather than what a link names.
inline HANDLE OpenToRead(const std::string& host, DWORD share)
{
    return CreateFileA(host.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

// Reads up to `size` bytes, fewer only at the end of the file; -1 on an error.
std::int64_t ReadUpTo(HANDLE file, char* buffer, DWORD size);

// Flushes the entries of `folder`; true also where its volume refuses to (the files in it,
// flushed first, carried them along).
bool FlushFolderHandle(const std::string& folder);

// ---- shared by the file and copy calls ---------------------------------------

// FILETIME counts 100-ns ticks from 1601; the rest of the system counts seconds from 1970.
inline constexpr std::uint64_t kTicksPerSecond = 10'000'000;
inline constexpr std::int64_t kNanosecondsPerTick = 100;
inline constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;

inline constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                             FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY |
                                             FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Exact for every FILETIME (1601 to 30828): whole seconds are counted from 1601 first, so no
// product leaves 64 bits.
inline FileTime UnixTime(const FILETIME& time)
{
    const std::uint64_t since1601 = static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
    return {static_cast<std::int64_t>(since1601 / kTicksPerSecond) - kSecondsFrom1601To1970,
            static_cast<std::int32_t>(since1601 % kTicksPerSecond * kNanosecondsPerTick)};
}

inline FileInfo InfoOf(DWORD sizeHigh, DWORD sizeLow, const FILETIME& lastWrite)
{
    return {Combine(sizeHigh, sizeLow), UnixTime(lastWrite)};
}

inline std::string PathIn(const std::string& folder, const std::string& name)
{
    return !folder.empty() && folder.back() == '\\' ? folder + name : folder + "\\" + name;
}

inline bool ReadAttributes(const std::string& host, WIN32_FILE_ATTRIBUTE_DATA& data)
{
    return !host.empty() && GetFileAttributesExA(host.c_str(), GetFileExInfoStandard, &data) != 0;
}

inline bool IsFolder(const std::string& host)
{
    DWORD attributes = host.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(host.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

template <typename Data> inline bool SameContentStamp(const Data& a, const Data& b)
{
    return a.nFileSizeHigh == b.nFileSizeHigh && a.nFileSizeLow == b.nFileSizeLow &&
           CompareFileTime(&a.ftLastWriteTime, &b.ftLastWriteTime) == 0;
}

// A name of one entry, not a path that could reach out of its folder.
inline bool IsPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string::npos;
}

// Visits every entry of `folder` but "." and ".."; true when the listing ran to its end and every
// visit answered true.
template <typename Visit> inline bool ForEachEntry(const std::string& folder, Visit visit)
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

// What every temporary name of this process begins with.
inline const std::string& TemporaryPrefix()
{
    static const std::string prefix =
        ".backhaul-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64()) + "-";
    return prefix;
}

// A hidden name beside the copy that no other copy, of this run or another, uses.
inline std::string TemporaryNameIn(const std::string& folder, const char* suffix = ".part")
{
    static std::atomic<unsigned long long> serial{0};
    return PathIn(folder.empty() ? "." : folder, TemporaryPrefix() + std::to_string(++serial) + suffix);
}

// Notes that `folder` (a host path) gained entries or files this process wrote: the next
// FlushToStableStorage flushes it.
void NoteWritten(const std::string& folder);

} // namespace platform::win32
