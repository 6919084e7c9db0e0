// Entry point of both programs; the catalogue-update variant comes with the program's own file.
#include "frontends/qt/ConsoleRun.h"
#include "frontends/qt/FormBackhaul.h"
#include "platform/Platform.h"
#include "restore/RestoreJob.h"
#include "run/Options.h"
#include "run/PatchIni.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <exception>

namespace {

// As QCoreApplication names the program: the file name it was started under.
std::string ProgramName(const char* argv0)
{
    const std::string path = argv0 ? argv0 : "";
    return path.substr(path.find_last_of('/') + 1);
}

// Whether there is a display to show the window on, or the user chose a Qt platform: otherwise
// Qt could not make the window at all.
bool WindowWanted()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

} // namespace

int main(int argc, char** argv)
{
    // The command line first: help, the version or a wrong option need neither the settings nor
    // a display.
    const std::string program = ProgramName(argc > 0 ? argv[0] : nullptr);
    const CommandLine line = ParseCommandLine(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
    const std::string usage = UsageText(program, PatchIniPath(), platform::ReportFolder());
    switch (line.command) {
    case Command::Help:
        std::fputs(usage.c_str(), stdout);
        return 0;
    case Command::Version:
        std::fputs(VersionText(program).c_str(), stdout);
        return 0;
    case Command::Refused:
        std::fputs((RefusalText(program, line.refused) + "\n" + usage).c_str(), stderr);
        return kExitStartup;
    case Command::DryRun:
    case Command::Restore:
        break;
    }
    if (line.command == Command::DryRun || !WindowWanted()) {
        QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationVersion(QString::fromLatin1(kProgramVersion));
        return RunInTerminal(QCoreApplication::applicationName().toLocal8Bit().toStdString(), PatchIniPath(),
                             line.command == Command::DryRun);
    }

    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QString::fromLatin1(kProgramVersion));
    try {
        TFormBackhaul FormBackhaul;
        FormBackhaul.show();
        app.exec();
        return FormBackhaul.ExitStatus();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), error.what());
        if (!IsInvisiblePlatform(QGuiApplication::platformName()))
            QMessageBox::critical(nullptr, QString(), QString::fromLocal8Bit(error.what()));
    } catch (...) {
        if (!IsInvisiblePlatform(QGuiApplication::platformName()))
            QMessageBox::critical(nullptr, QString(), QString());
    }
    return kExitStartup;
}
