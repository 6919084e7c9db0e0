// The platform layer on Windows, its computers and drives: the drive table, connections and
// shares, where reports and the program lie, and how a path maps to the host.
#include "platform/Platform.h"
#include "platform/SystemDll.h"
#include "platform/Win32Internal.h"

#include <winnetwk.h>

#include <algorithm>
#include <vector>

namespace platform {

using namespace win32;

namespace {

// Windows drops trailing dots and spaces from a path step, so ". ." and "..." lead up as well.
bool LeadsUp(const std::string& step)
{
    return step.find("..") != std::string::npos && step.find_first_not_of(". ") == std::string::npos;
}

} // namespace

// ---- computers and drives -------------------------------------------------

std::string ComputerName()
{
    // On success `size` comes back as the length without the ending null, so the string is built
    // from exactly that many characters; a failed call gives an empty name.
    char name[50];
    DWORD size = 50;
    return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

std::vector<std::string> DriveRoots()
{
    char buffer[255];
    // Each root takes four characters, such as "C:\" and its null, so even 26 drives fill only 104
    // plus the final null. A failed call returns 0, which ends in an empty list.
    DWORD length = GetLogicalDriveStringsA(sizeof buffer, buffer);
    std::vector<std::string> roots;
    if (length > sizeof buffer)
        return roots;
    // With drives A, C and D the length is 12, which gives three entries at offsets 0, 4 and 8,
    // each copied without its null.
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
    // Looked up on the first call and kept for later ones; without the function, every call
    // answers false and leaves `remoteName` as it was.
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
    // The null password stands for the current user's default one.
    return addConnection && addConnection(remoteName.c_str(), nullptr, device.c_str()) == NO_ERROR;
}

std::string ShareRoot(const std::string& remoteName)
{
    // The system reaches a share by its name: no drive needed.
    const DWORD attributes = GetFileAttributesA((remoteName + "\\").c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit too, so it has to be ruled out
    // separately.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? remoteName
                                                                                            : std::string();
}

std::string ReportFolder()
{
    char folder[MAX_PATH];
    DWORD length = GetEnvironmentVariableA("LOCALAPPDATA", folder, sizeof folder);
    // Zero means unset or empty; a value too long for the buffer returns the size it needs, so
    // `folder` must not be read then.
    return length == 0 || length >= sizeof folder ? std::string() : std::string(folder, length) + "\\backhaul";
}

std::string BesideProgram(const std::string& name)
{
    char program[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
    // A path that was cut short returns the full buffer size, hence `>=`.
    if (length == 0 || length >= sizeof program)
        return {};
    const std::string path(program, length);
    const std::size_t slash = path.find_last_of("\\/");
    // The separator stays: "C:\app\run.exe" has its last one at 6, so the first seven characters,
    // "C:\app\", go before `name`.
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1) + name;
}

// ---- paths ----------------------------------------------------------------

std::string HostPath(const std::string& path)
{
    // A C string ends at the first null, so Windows would act on a shorter path than the one
    // checked here.
    if (path.find('\0') != std::string::npos)
        return {};
    // Without a further separator `end` is the path's size, and the next `start` lies past it,
    // which ends the loop. "a\..\b" is refused at its second step, characters 2 to 3.
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = std::min(path.find_first_of("\\/", start), path.size());
        if (LeadsUp(path.substr(start, end - start)))
            return {};
        start = end + 1;
    }
    // The drive is asked for by its root, so "D:\x\y" is tested as "D:\".
    if (HasDriveLetter(path) && GetDriveTypeA(path.substr(0, 2).append("\\").c_str()) == DRIVE_NO_ROOT_DIR)
        return {};
    return path;
}

} // namespace platform
