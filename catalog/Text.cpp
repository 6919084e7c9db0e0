#include "catalog/Text.h"

#include "platform/Platform.h"

namespace {
bool IsControlOrBlank(char c)
{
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

std::string AnsiUpperCase(const std::string& text)
{
    return platform::UpperCase(text);
}
