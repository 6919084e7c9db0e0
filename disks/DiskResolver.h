// Turns a catalogue disk location (computer, path on it) into a path usable on this computer.
#pragma once

#include <string>

// This computer's network name, upper-cased.
std::string LocalComputerName();

// Whether `path` names a place on a drive ("D:" or "D:\..."): a location of this computer must,
// so that a catalogue value never names a host path, a relative path, a UNC path or a "\\?\"
// form, which would reach past the drives the operator set up.
bool NamesADrive(const std::string& path);

// Whether a disk of another computer may be reached by connecting a drive to its share.
enum class Connect { Allowed, Never };

// `path` itself on `computer` (empty unless NamesADrive); elsewhere the drive share
// "\\computer\<drive>" through an existing connection or one made under the first free letter
// from C upward. With Connect::Never no connection is made: a share not connected yet is reached
// by its name (platform::ShareRoot). Empty when unreachable.
std::string ResolveDiskPath(const std::string& computer, const std::string& path, Connect connect = Connect::Allowed);
