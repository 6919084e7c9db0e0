// The settings file beside the executable: the catalogue alias under the key DATABASE.
#pragma once

#include <QIODevice>
#include <QString>
#include <optional>

// The folder of the running executable (links followed) + "patch.ini".
QString PatchIniPath();

// The alias that `file` sets. It is read as a C line reader with an 80-byte buffer reads it:
// pieces of at most 79 bytes, each ending at a line break or where the buffer filled, text after
// a NUL byte unseen. Every piece is upper-cased and split at its first "="; key and value are
// trimmed; the last DATABASE wins. Empty when no piece sets it.
QString ParsePatchIni(QIODevice& file);

// The alias from the file at `path`; nullopt when the file cannot be opened.
std::optional<QString> ReadPatchIni(const QString& path);
