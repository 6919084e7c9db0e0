// Turns a catalogue disk location (computer, path on it) into a path usable on this computer.
#pragma once

#include <string>

// This computer's network name, upper-cased.
std::string LocalComputerName();

// Whether a disk of another computer may be reached by connecting a drive to its share.
enum class Connect { Allowed, Never };

// `path` itself on `computer`; elsewhere the drive share "\\computer\<drive>" through an existing
// connection or one made under the first free letter from C upward. With Connect::Never no
// connection is made: a share not connected yet is reached by its name (platform::ShareRoot).
// Empty when unreachable.
std::string ResolveDiskPath(const std::string& computer, const std::string& path, Connect connect = Connect::Allowed);
