// The platform layer on Windows, its computers and drives: the drive table, connections and
// shares, where reports and the program lie, text, and how a path maps to the host.
#include "platform/Platform.h"
#include "platform/SystemDll.h"
#include "platform/Win32Internal.h"

#include <winnetwk.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace platform {

using namespace win32;

namespace {

bool HasDriveLetter(const std::string& path)
{
    return path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
}

// Windows drops trailing dots and spaces from a path step, so ". ." and "..." lead up as well.
bool LeadsUp(const std::string& step)
{
    return step.find("..") != std::string::npos && step.find_first_not_of(". ") == std::string::npos;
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

// ---- paths ----------------------------------------------------------------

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

} // namespace platform

namespace platform {

bool OverNetwork(const OpenFolder& folder)
{
    const std::string& path = folder.Path();
    if (path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/'))
        return true; // \\SERVER\SHARE
    return HasDriveLetter(path) && GetDriveTypeA(path.substr(0, 2).append("\\").c_str()) == DRIVE_REMOTE;
}

} // namespace platform
