// The settings file beside the executable: the catalogue alias under the key DATABASE.
#pragma once

#include <optional>
#include <string>

// The host path of patch.ini in the folder of the running program's real file.
std::string PatchIniPath();

// The alias that `contents` sets. It is read as a C line reader with an 80-byte buffer reads it:
// pieces of at most 79 bytes, each ending at a line break or where the buffer filled, text after
// a NUL byte unseen. Every piece is upper-cased and split at its first "="; key and value are
// trimmed; the last DATABASE wins. Empty when no piece sets it.
std::string ParsePatchIni(const std::string& contents);

// The alias from the file at host path `path` (links followed); nullopt when it cannot be read.
std::optional<std::string> ReadPatchIni(const std::string& path);
