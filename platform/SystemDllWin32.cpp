// System DLLs on Windows, loaded from System32 only (platform/SystemDll.h).
#include "platform/SystemDll.h"

#include <string>

namespace platform {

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
