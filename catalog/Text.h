// Text rules of the catalogue and the settings files, on texts in the system's narrow encoding.
#pragma once

#include <string>

// Removes characters with codes 0 to 32 from both ends.
std::string Trim(const std::string& text);

// White space as the C locale has it, whatever locale the process runs in: what atol and
// scanf's "%s" skip.
bool IsCSpace(char c);

// Upper-casing of the system locale.
std::string AnsiUpperCase(const std::string& text);

// `text` as one line of a report or a terminal: control characters and the quote written as
// escapes ("\x1b", "\n", "\""), so no name can forge a line, end a quoted field or steer a
// terminal. Backslashes stay: Windows paths are full of them.
std::string EscapedText(const std::string& text);
