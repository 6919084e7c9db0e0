// The run without a window, on Linux where there is no display, and every dry run: start-up
// failures and the run report go to standard error, and while the run works a terminal on
// standard error shows one progress line, rewritten in place.
#pragma once

#include <cstdint>
#include <string>

// The progress line: records handled of all, mebibytes copied, the rate so far and the time left
// as the records handled so far foretell it.
std::string ProgressLine(int done, int all, std::int64_t bytes, double seconds);

// The whole run (or dry run) on this thread's behalf; a QCoreApplication must exist. SIGINT and
// SIGTERM ask it to stop at the next safe point, as Cancel does; a second one ends it at once.
// Answers the program's exit status.
int RunInTerminal(const std::string& program, const std::string& settingsPath, bool dryRun);
