/*
 * Finds the settings file, reads it whole as bytes and extracts the catalogue alias. ReadPatchIni
 * keeps two failures apart: nullopt for an unreadable file, an empty string for one that sets no
 * alias, and RunRestore shows a different message for each.
 */
#include "run/PatchIni.h"

#include "catalog/Text.h"
#include "platform/Platform.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {
constexpr std::size_t kPieceLength = 79; // an 80-byte buffer and its NUL
} // namespace

std::string PatchIniPath()
{
    return platform::BesideProgram("patch.ini");
}

std::string ParsePatchIni(const std::string& contents)
{
    std::string alias;
    // A 100-byte line gives pieces of 79 and 21 bytes, the second parsed as a line of its own.
    for (std::size_t at = 0; at < contents.size();) {
        std::size_t end = at;
        while (end < contents.size() && end - at < kPieceLength) {
            if (contents[end++] == '\n')
                break;
        }
        std::string piece = contents.substr(at, end - at);
        at = end;
        piece = AnsiUpperCase(piece.substr(0, piece.find('\0')));
        const std::size_t equals = piece.find('=');
        // Without "=" the whole piece is both key and value.
        if (Trim(piece.substr(0, equals)) == "DATABASE")
            alias = Trim(equals == std::string::npos ? piece : piece.substr(equals + 1));
    }
    return alias;
}

std::optional<std::string> ReadPatchIni(const std::string& path)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad())
        return std::nullopt;
    return ParsePatchIni(contents);
}
