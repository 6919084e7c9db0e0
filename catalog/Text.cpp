/*
 * Trims, classifies and escapes text byte by byte, and leaves upper-casing to the platform layer.
 */
#include "catalog/Text.h"

#include "platform/Platform.h"

#include <cstdio>

namespace {
bool IsControlOrBlank(char c)
{
    // Without the cast, bytes from 128 up would be negative where char is signed and would be
    // trimmed as blanks.
    return static_cast<unsigned char>(c) <= 32;
}
} // namespace

std::string Trim(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsControlOrBlank(text[begin]))
        ++begin;
    while (end > begin && IsControlOrBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

bool IsCSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string AnsiUpperCase(const std::string& text)
{
    return platform::UpperCase(text);
}

std::string EscapedText(const std::string& text)
{
    std::string escaped;
    for (const unsigned char c : text) {
        if (c == '\n')
            escaped += "\\n";
        else if (c == '"')
            escaped += "\\\"";
        else if (c < 32 || c == 127) {
            // Room for the backslash, "x", two hex digits and the closing zero: byte 27 gives
            // "\x1b".
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            escaped += code;
        } else
            escaped += char(c);
    }
    return escaped;
}
