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

} // namespace platform::win32
