// The command line, the same for every front-end: read before anything else, so that asking for
// help or giving a wrong option never reads the settings, logs on or needs a display.
#pragma once

#include <string>
#include <vector>

enum class Command {
    Restore, // the run, as without arguments
    DryRun,  // -n, --dry-run: everything a run reads, nothing it writes
    Help,    // -h, --help (and /? on Windows)
    Version, // --version
    Refused, // an argument that looks like an option and is none
};

struct CommandLine {
    Command command = Command::Restore;
    std::string refused; // the argument refused
};

// `arguments` without the program's own name, in order. An argument starting with "-" must be
// one of the options, and "/?" asks for help too. Any other argument is refused, unless
// `wordsIgnored` (Windows, where a shortcut may carry words and arguments were always ignored).
// Help and the version answer as soon as they are met, and so does an argument refused.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments, bool wordsIgnored = false);

// What --help prints: what the program does, where it reads patch.ini, the options, the exit
// statuses and where the run report goes.
// `wordsIgnored` as ParseCommandLine takes it; `hostFiles`: the host's section of the other files
// and the environment variables the program reads, put in as it stands.
std::string UsageText(const std::string& program, const std::string& settingsPath, const std::string& reportFolder,
                      bool wordsIgnored = false, const std::string& hostFiles = std::string());
// What --version prints: the program's name and version, one line.
std::string VersionText(const std::string& program);
// The one line that says why an argument was refused; the program then exits with the start-up
// failure's status, having read nothing.
std::string RefusalText(const std::string& program, const std::string& argument);
