// The platform layer on Windows: texts, which are in the ANSI code page here.
#include "platform/Platform.h"
#include "platform/Win32Internal.h"

#include <string>

namespace platform {

std::string UpperCase(const std::string& text)
{
    std::string result = text;
    // Converts in place by byte count, so the text keeps its length.
    if (!result.empty())
        CharUpperBuffA(result.data(), DWORD(result.size()));
    return result;
}

std::string FromUtf8(const std::string& text)
{
    // MultiByteToWideChar fails on a length of 0, so empty text is answered here.
    if (text.empty())
        return {};
    // The way leads through UTF-16, and each conversion is called twice: first to measure, then to
    // fill.
    const int wide = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring unicode(std::size_t(wide), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), unicode.data(), wide);
    // A character the code page lacks becomes a similar one or the default character, so the
    // result may not convert back.
    const int narrow = WideCharToMultiByte(CP_ACP, 0, unicode.data(), wide, nullptr, 0, nullptr, nullptr);
    std::string result(std::size_t(narrow), '\0');
    WideCharToMultiByte(CP_ACP, 0, unicode.data(), wide, result.data(), narrow, nullptr, nullptr);
    return result;
}

} // namespace platform
