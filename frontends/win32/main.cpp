// Entry point of both Windows programs; the catalogue-update variant comes with the program's
// own file. The command line is read first; a program without a console shows what it has to
// say in a message box.
#include "frontends/win32/FormBackhaul.h"
#include "platform/Platform.h"
#include "platform/SystemDll.h"
#include "run/Options.h"
#include "run/PatchIni.h"
#include "run/Program.h"

#include <cstdlib>
#include <vector>

namespace {

void ShowBox(const std::string& text, const std::string& caption, UINT icon)
{
    MessageBoxW(nullptr, Wide(text, CP_ACP).c_str(), Wide(caption, CP_ACP).c_str(), MB_OK | icon);
}

// The dry run, without a window: nothing to cancel and nothing to watch. Its plan goes to the
// report file (and to standard output where that is redirected); a box tells the outcome.
class TDryRun : public TRunWindow {
public:
    TProgressBarPort& PBCopy() override { return bar_; }
    TProgressBarPort& ProgressBar1() override { return bar_; }
    bool CancelRequested() const override { return false; }
    void ShowStartupError(const std::string& text) override
    {
        MessageBoxW(nullptr, Wide(text, CP_ACP).c_str(), Wide(kErrorCaption, CP_UTF8).c_str(), MB_OK | MB_ICONERROR);
    }
    void PlanLine(const std::string& line) override
    {
        TRunWindow::PlanLine(line);
        last_ = line; // the summary, in the end
    }
    const std::string& Summary() const { return last_; }

private:
    THiddenBar bar_;
    std::string last_;
};

} // namespace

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

    const CommandLine line =
        ParseCommandLine(std::vector<std::string>(__argv + std::min(__argc, 1), __argv + __argc), true);
    const std::string usage =
        UsageText(program, PatchIniPath(), platform::ReportFolder(), true,
                  "Files and environment:\n"
                  "  alias           the name of an ODBC data source\n"
                  "  password        %LOCALAPPDATA%\\backhaul\\<alias>.password (its owner, SYSTEM and the\n"
                  "                  administrators only), else %BACKHAUL_CATALOG_PASSWORD%\n"
                  "  report folder   %LOCALAPPDATA%\\backhaul\n\n");
    switch (line.command) {
    case Command::Help:
        ShowBox(usage, program, MB_ICONINFORMATION);
        return 0;
    case Command::Version:
        ShowBox(VersionText(program), program, MB_ICONINFORMATION);
        return 0;
    case Command::Refused:
        ShowBox(RefusalText(program, line.refused) + "\n" + usage, program, MB_ICONERROR);
        return kExitStartup;
    case Command::DryRun: {
        TDryRun run;
        const int status = RunRestore(run, program, PatchIniPath(), Logon, true);
        if (status != kExitStartup)
            ShowBox(run.Summary() + "\nexit status " + std::to_string(status) +
                        "\n\nEach record's line is in the run report in " + platform::ReportFolder(),
                    program, status == kExitRestored ? MB_ICONINFORMATION : MB_ICONWARNING);
        return status;
    }
    case Command::Restore:
        break;
    }

    TFormBackhaul FormBackhaul(program, PatchIniPath());
    if (!FormBackhaul.Create(instance, show))
        return kExitStartup;
    return FormBackhaul.Loop();
}
