#include "platform/ReportFile.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>

namespace platform {

// %LOCALAPPDATA% is the user's own; its access list is inherited, so the folder needs no rights
// of its own. A reparse point in its place is refused.
bool PrivateFolder(const std::string& folder)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const DWORD attributes = GetFileAttributesA(folder.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

ReportFile::~ReportFile()
{
    if (handle_ != kNone)
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool ReportFile::Create(const std::string& path)
{
    HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return true;
}

void ReportFile::Append(const std::string& text)
{
    DWORD wrote = 0;
    if (handle_ != kNone)
        WriteFile(reinterpret_cast<HANDLE>(handle_), text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
}

} // namespace platform
