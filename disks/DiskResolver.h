// Turns a catalogue disk location (computer, path on it) into a path usable on this computer.
#pragma once

#include <string>

// This computer's network name, upper-cased.
std::string LocalComputerName();

// `path` itself on `computer`; elsewhere the drive share "\\computer\<drive>" through an existing
// connection or one made under the first free letter from C upward. Empty when unreachable.
std::string ResolveDiskPath(const std::string& computer, const std::string& path);
