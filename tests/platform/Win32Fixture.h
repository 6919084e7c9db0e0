// Real folders and files for the Windows tests, made and inspected with the system's own calls
// so that a fault in the platform layer cannot hide itself.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace win32test {

inline std::string Join(const std::string& folder, const std::string& name)
{
    return folder + "\\" + name;
}

inline void WriteWhole(const std::string& path, const std::string& contents)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    DWORD written = 0;
    BOOL ok = WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr);
    CloseHandle(file);
    ASSERT_TRUE(ok && written == contents.size()) << path;
}

// The contents, or "<missing>" when the file cannot be opened.
// The contents of a file; `share`: what others may do with it meanwhile (by default only read, so
// that a file someone holds open for writing is refused).
inline std::string ReadWhole(const std::string& path, DWORD share = FILE_SHARE_READ)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "<missing>";
    std::string contents;
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0)
        contents.append(buffer, read);
    CloseHandle(file);
    return contents;
}

inline bool Exists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Every entry of `folder` but "." and "..", hidden or not, sorted.
inline std::vector<std::string> NamesIn(const std::string& folder)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do {
        const std::string name = found.cFileName;
        if (name != "." && name != "..")
            names.push_back(name);
    } while (FindNextFileA(find, &found));
    FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

// The contents of a file others hold open for writing, which ReadWhole's sharing would refuse.
inline std::string ReadShared(const std::string& path)
{
    return ReadWhole(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

inline DWORD AttributesOf(const std::string& path)
{
    return GetFileAttributesA(path.c_str());
}

inline void SetAttributes(const std::string& path, DWORD attributes)
{
    ASSERT_TRUE(SetFileAttributesA(path.c_str(), attributes)) << path;
}

// Seconds since 1970 plus 100-ns ticks, as a FILETIME.
inline FILETIME FileTimeOf(std::int64_t unixSeconds, std::int64_t extraTicks = 0)
{
    std::int64_t ticks = unixSeconds * 10'000'000 + extraTicks + 116'444'736'000'000'000;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// Seconds since 1970 plus 100-ns ticks below a second, as the platform layer gives a time.
constexpr platform::FileTime UnixTime(std::int64_t unixSeconds, std::int64_t extraTicks = 0)
{
    return {unixSeconds, static_cast<std::int32_t>(extraTicks * 100)};
}

inline FILETIME LastWriteTimeOf(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data);
    return data.ftLastWriteTime;
}

// Size and last-write time (nanoseconds since 1970) as the system reports them.
inline platform::FileInfo SystemInfoOf(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data);
    const std::int64_t ticks =
        (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    const std::int64_t since1970 = ticks - 116'444'736'000'000'000;
    std::int64_t seconds = since1970 / 10'000'000, rest = since1970 % 10'000'000;
    if (rest < 0) {
        --seconds;
        rest += 10'000'000;
    }
    return {(static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow, UnixTime(seconds, rest)};
}

// Sets the last-write time through a handle that asks for attribute access only, which the
// sharing rules let through even while another handle copies the file.
inline bool SetLastWriteTime(const std::string& path, const FILETIME& time)
{
    HANDLE file =
        CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BOOL ok = SetFileTime(file, nullptr, nullptr, &time);
    CloseHandle(file);
    return ok;
}

// A symbolic link at `link` to `target`; false where the system or the user may not make one
// (Wine answers success and makes nothing, hence the look afterwards).
inline bool MakeLink(const std::string& link, const std::string& target, bool toFolder)
{
    DWORD flags = (toFolder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2; // also without administrator rights
    if (!CreateSymbolicLinkA(link.c_str(), target.c_str(), flags))
        return false;
    DWORD attributes = GetFileAttributesA(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Wide calls throughout: an entry whose name the code page cannot spell must go as well.
inline void RemoveAll(const std::wstring& path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    SetFileAttributesW(path.c_str(),
                       attributes & FILE_ATTRIBUTE_DIRECTORY ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL);
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) { // the link goes, never what it names
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || !RemoveDirectoryW(path.c_str()))
            DeleteFileW(path.c_str());
        return;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileW(path.c_str());
        return;
    }
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name != L"." && name != L"..")
                RemoveAll(path + L"\\" + name);
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    RemoveDirectoryW(path.c_str());
}

inline std::wstring Wide(const std::string& text)
{
    std::wstring wide(text.size() + 1, L'\0');
    int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
    wide.resize(length > 0 ? length - 1 : 0);
    return wide;
}

inline void RemoveAll(const std::string& path)
{
    RemoveAll(Wide(path));
}

// A fresh folder under the system's temporary folder, removed with everything in it afterwards.
class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char temp[MAX_PATH];
        ASSERT_GT(GetTempPathA(MAX_PATH, temp), 0u);
        static int serial = 0;
        root = std::string(temp) + "backhaul-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial);
        RemoveAll(root);
        ASSERT_TRUE(CreateDirectoryA(root.c_str(), nullptr)) << root;
    }
    void TearDown() override { RemoveAll(root); }

    std::string Path(const std::string& name) const { return Join(root, name); }

    std::string root;
};

inline std::vector<std::string> Sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace win32test
