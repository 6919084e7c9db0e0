// Entry point of both Windows programs; the catalogue-update variant comes with the program's
// own file. Arguments are not read.
#include "frontends/win32/FormBackhaul.h"
#include "platform/SystemDll.h"
#include "restore/RestoreJob.h"
#include "run/PatchIni.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show)
{
    // Before anything loads a DLL: the program's folder is often a shared one, where anybody may
    // put a DLL of a system DLL's name.
    platform::LoadDllsFromSystem32Only();
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string program(path, length < sizeof path ? length : 0);
    program = program.substr(program.find_last_of("\\/") + 1);
    program = program.substr(0, program.rfind('.'));

    TFormBackhaul FormBackhaul(program, PatchIniPath());
    if (!FormBackhaul.Create(instance, show))
        return kExitStartup;
    return FormBackhaul.Loop();
}
