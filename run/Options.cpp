/*
 * Turns the argument list into one CommandLine and builds the texts that answer help, version and
 * refused arguments. The functions only return values: printing and exiting are left to the
 * caller. The parser, the usage text and the refusal text describe the same options, so a change
 * to one has to be carried into the others.
 */
#include "run/Options.h"

#include "Version.h"
#include "catalog/Text.h"
#include "run/Program.h"
#include "run/RunReport.h"

CommandLine ParseCommandLine(const std::vector<std::string>& arguments, bool wordsIgnored)
{
    CommandLine line;
    for (const std::string& argument : arguments) {
        if (argument == "-h" || argument == "--help" || argument == "/?")
            return {Command::Help, {}};
        if (argument == "--version")
            return {Command::Version, {}};
        // The dry run is only noted and the loop goes on, so later arguments still count: "-n
        // --help" gives Help, and "-n -x" gives Refused with "-x". A lone "-" is refused too. An
        // empty argument is refused unless words are ignored, and the empty() test keeps
        // argument[0] from being read on it.
        if (argument == "-n" || argument == "--dry-run")
            line.command = Command::DryRun;
        else if ((!argument.empty() && argument[0] == '-') || !wordsIgnored)
            return {Command::Refused, argument};
    }
    return line;
}

std::string UsageText(const std::string& program, const std::string& settingsPath, const std::string& reportFolder,
                      bool wordsIgnored, const std::string& hostFiles)
{
    std::string text = "Usage: " + program + " [-n | --dry-run]\n";
    text += "       " + program + " -h | --help | --version\n\n";
    text += "Restores the current archive of the record store: reads which archive the archive disk\n"
            "holds (Archiv.ini at its root), moves the folder bin\\<id> of every record of that archive\n"
            "back to the base disk and updates the catalogue. A small window shows the progress (on\n"
            "Linux without a display, the terminal does).\n\n";
    // An empty settingsPath gives the general wording instead of a path.
    text += "The catalogue alias is read from " +
            (settingsPath.empty() ? std::string("patch.ini beside the program") : settingsPath) +
            " (DATABASE=<alias>).\n\n";
    text += "Options:\n"
            "  -n, --dry-run  read everything a run reads, change nothing: print one line per record\n"
            "                 (copy, found in place, or refused and why) and a summary\n"
            "  -h, --help     print this help and exit\n"
            "      --version  print the program's version and exit\n";
    // Pass the same wordsIgnored as to ParseCommandLine, or the help contradicts what the parser
    // does.
    text += wordsIgnored ? "Other arguments are ignored.\n\n"
                         : "Any other argument is refused (status 2): started from a shell or a timer, a stray\n"
                           "word is a mistake, and a restore moves records.\n\n";
    // These numbers restate ExitStatus in run/Program.h by hand; change both together.
    text += "Exit status:\n"
            "  0  every record of the current archive restored (or it held none)\n"
            "  1  some records not restored, or left files on the archive disk\n"
            "  2  a start-up failure (no patch.ini, no alias, no catalogue connection) or a wrong option\n"
            "  3  cancelled\n"
            "  4  nothing could be done (no archive identified, the base disk unreachable, the archive\n"
            "     disk held by another run)\n"
            "A dry run exits with the status the run would give, as far as it can be told in advance.\n\n";
    text += hostFiles;
    text += "Run report: ";
    if (reportFolder.empty())
        return text + "standard error only (no folder for report files)\n";
    // The name pattern follows the one TRunReport builds, including the "-dry-run" suffix
    // RunRestore adds to the program name. The count comes from kReportsKept, so it follows that
    // constant.
    return text + "standard error and " + reportFolder + "/" + program +
           "-YYYYmmdd-HHMMSS.log\n"
           "            (a dry run's: " +
           program + "-dry-run-YYYYmmdd-HHMMSS.log); the newest " + std::to_string(kReportsKept) +
           " of each are kept, and\n"
           "            the file also names every record restored, with its files and bytes\n";
}

std::string VersionText(const std::string& program)
{
    // fetchback carries no version of its own (its run report says version=none): the release
    // it was built from tells which one it is.
    if (*kProgramVersion)
        return program + " " + kProgramVersion + "\n";
    // The literals are joined at compile time, so BACKHAUL_VERSION must be a string literal.
    return program + " (Backhaul " BACKHAUL_VERSION ")\n";
}

std::string RefusalText(const std::string& program, const std::string& argument)
{
    // Tells a stray word from a mistyped option by the parser's own test on the first character;
    // an empty argument counts as a word.
    if (argument.empty() || argument[0] != '-')
        return program + ": unexpected argument '" + EscapedText(argument) +
               "': the program takes options only (see --help)\n";
    return program + ": unknown option '" + EscapedText(argument) + "'\n";
}
