// System DLLs that are not "known DLLs" (mpr, odbc32), loaded from System32 only: a DLL of the
// same name put beside the program, often in a shared folder with patch.ini, is never loaded in
// their place. The programs do not import them, so the loader never looks for them there either
// (Debian 12's mingw-w64 ld cannot set the load flags of a program's own imports). Windows only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace platform {

// The DLL `name` ("mpr.dll") of System32, loaded and kept; nullptr when it cannot be loaded.
HMODULE SystemDll(const wchar_t* name);

// The function `name` of System32's DLL `dll`, of the type `Function` it is declared with;
// nullptr when it cannot be had.
template <typename Function> Function* SystemFunction(const wchar_t* dll, const char* name)
{
    const HMODULE module = SystemDll(dll);
    return module ? reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

// Makes System32 the only folder this process loads DLLs from by name, the DLLs those load
// included. The first thing a program does, before anything may load a DLL.
void LoadDllsFromSystem32Only();

} // namespace platform
