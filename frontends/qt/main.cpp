// Entry point of both programs; the catalogue-update variant comes with the program's own file.
#include "backends/qtsql/DatabaseEngine.h"
#include "catalog/Text.h"
#include "frontends/qt/ConsoleRun.h"
#include "frontends/qt/FormBackhaul.h"
#include "platform/Platform.h"
#include "run/Options.h"
#include "run/PatchIni.h"
#include "run/Program.h"

#include <QApplication>
#include <QMessageBox>
#include <QStandardPaths>
#include <cstdio>
#include <exception>

#include <dlfcn.h>

namespace {

// As QCoreApplication names the program: the file name it was started under.
std::string ProgramName(const char* argv0)
{
    const std::string path = argv0 ? argv0 : "";
    return path.substr(path.find_last_of('/') + 1);
}

// Whether the display that DISPLAY or WAYLAND_DISPLAY names answers, asked through the client
// library Qt would use (loaded only for the question). Qt itself aborts the program on a display
// it cannot open, and a stale DISPLAY (a dead ssh forward, one imported into a user manager) must
// not turn a nightly run into a crash.
bool DisplayAnswers()
{
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        if (void* library = ::dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_LOCAL)) {
            using Connect = void* (*)(const char*);
            using Disconnect = void (*)(void*);
            const auto connect = reinterpret_cast<Connect>(::dlsym(library, "wl_display_connect"));
            const auto disconnect = reinterpret_cast<Disconnect>(::dlsym(library, "wl_display_disconnect"));
            void* display = connect && disconnect ? connect(nullptr) : nullptr;
            if (display)
                disconnect(display);
            ::dlclose(library);
            if (display)
                return true;
        }
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return false;
    void* library = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return false;
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    const auto connect = reinterpret_cast<Connect>(::dlsym(library, "xcb_connect"));
    const auto hasError = reinterpret_cast<HasError>(::dlsym(library, "xcb_connection_has_error"));
    const auto disconnect = reinterpret_cast<Disconnect>(::dlsym(library, "xcb_disconnect"));
    bool answers = false;
    if (connect && hasError && disconnect) {
        void* connection = connect(nullptr, nullptr);
        answers = connection && hasError(connection) == 0;
        if (connection)
            disconnect(connection); // frees it even when it failed
    }
    ::dlclose(library);
    return answers;
}

// Whether to show the window: the user chose a Qt platform, or a display answers. Otherwise the
// run goes on in the terminal; a display named that does not answer is said so there.
bool WindowWanted(const std::string& program)
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return true;
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return false;
    if (DisplayAnswers())
        return true;
    std::fprintf(stderr, "%s: the display (DISPLAY=%s, WAYLAND_DISPLAY=%s) cannot be opened: the run goes on here\n",
                 program.c_str(), EscapedText(qEnvironmentVariable("DISPLAY").toStdString()).c_str(),
                 EscapedText(qEnvironmentVariable("WAYLAND_DISPLAY").toStdString()).c_str());
    return false;
}

// What --help says of the other files and the environment the programs read on this host.
std::string HostFilesText()
{
    const QString aliases = QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation).join(u':');
    return "Files and environment:\n"
           "  alias file      $BACKHAUL_ALIASES, else backhaul/aliases.ini in the first of\n"
           "                  " +
           aliases.toStdString() +
           "\n"
           "                  (XDG_CONFIG_HOME, XDG_CONFIG_DIRS); in use now: " +
           (AliasFilePath().isEmpty() ? std::string("none") : AliasFilePath().toStdString()) +
           "\n"
           "  password        the alias's password_file= (the user's own, mode 0600), else\n"
           "                  $BACKHAUL_CATALOG_PASSWORD\n"
           "  drive table     $BACKHAUL_DRIVES, else $XDG_DATA_HOME/backhaul/drives (~/.local/share)\n"
           "  network root    $BACKHAUL_NETWORK, else $XDG_DATA_HOME/backhaul/network\n"
           "  report folder   $XDG_STATE_HOME/backhaul, else ~/.local/state/backhaul\n"
           "  BACKHAUL_DURABLE_MOUNTS  mount points (\":\" between them) whose flush is declared to reach\n"
           "                  the disk\n"
           "  DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM  the window; without a display that answers\n"
           "                  the run goes on in the terminal\n"
           "  HOME            where the folders above lie when their XDG variables are unset\n\n";
}

} // namespace

int main(int argc, char** argv)
{
    // The command line first: help, the version or a wrong option need neither the settings nor
    // a display.
    const std::string program = ProgramName(argc > 0 ? argv[0] : nullptr);
    const CommandLine line = ParseCommandLine(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
    const std::string usage = UsageText(program, PatchIniPath(), platform::ReportFolder(), false, HostFilesText());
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
    if (line.command == Command::DryRun || !WindowWanted(program)) {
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
