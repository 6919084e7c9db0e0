// The POSIX platform layer: texts, which are UTF-8 here.
#include "platform/Platform.h"

#include <string>
#include <utility>

#include <locale.h>
#include <wctype.h>

namespace platform {
namespace {

// One character of UTF-8 at `at`: its code and length; length 0 for bytes that are no character.
std::pair<char32_t, std::size_t> DecodeUtf8(const std::string& text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return {lead, 1};
    // A byte from 0x80 to 0xBF can only continue a character, so as a lead it gets length 0 and is
    // refused.
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    // The length is checked here, before the loop reads the following bytes; a lead above 0xF4
    // could only give codes past 0x10FFFF.
    if (length == 0 || lead > 0xF4 || at + length > text.size())
        return {0, 0};
    // The mask keeps the lead's payload bits: for C3 A9, 0xC3 & 0x1F is 3, and 3 << 6 | 0x29 gives
    // 0xE9.
    char32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return {0, 0};
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // The least code each length may carry, indexed by length: C0 80 decodes to 0, below 0x80, and
    // is refused as overlong. Surrogates are refused too.
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return {0, 0};
    return {code, length};
}

void EncodeUtf8(char32_t code, std::string& out)
{
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xF0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3F));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

} // namespace

std::string UpperCase(const std::string& text)
{
    // The case mapping of the C.UTF-8 locale, whatever locale the process runs in.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    std::string result;
    result.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto [code, length] = DecodeUtf8(text, at);
        if (length == 0) {
            // A byte that starts no valid character is copied unchanged, and decoding resumes at
            // the very next byte, so nothing is lost.
            result += text[at++];
            continue;
        }
        // Without the C.UTF-8 locale only a to z are mapped.
        const wint_t upper =
            utf8 ? ::towupper_l(wint_t(code), utf8) : wint_t(code >= 'a' && code <= 'z' ? code - 'a' + 'A' : code);
        EncodeUtf8(char32_t(upper), result);
        // Steps by the length read, since the upper case may take a different number of bytes.
        at += length;
    }
    return result;
}

std::string FromUtf8(const std::string& text)
{
    return text;
}

} // namespace platform
