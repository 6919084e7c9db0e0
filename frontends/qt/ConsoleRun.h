// The run without a window, on Linux where there is no display, and every dry run: start-up
// failures and the run report go to standard error, and while the run works a terminal on
// standard error shows one progress line, rewritten in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The progress line, at most `width` characters: records copied of all (with those done beside,
// where fewer), mebibytes copied, the rate so far and the time left as the records copied since
// the start foretell it. Parts go from the right where the width is short.
std::string ProgressLine(int copied, int done, int all, std::int64_t bytes, double seconds, std::size_t width);

// The whole run (or dry run) on this thread's behalf; a QCoreApplication must exist. SIGINT,
// SIGTERM and SIGHUP ask it to stop at the next safe point, as Cancel does (during the logon, at
// once); a second one ends it at once. SIGWINCH has the progress line take the new width.
// Answers the program's exit status.
int RunInTerminal(const std::string& program, const std::string& settingsPath, bool dryRun);
