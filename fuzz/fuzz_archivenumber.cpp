// Archiv.ini as any bytes: the number is one word of at most 79 characters, the word that the
// C library's "%s" reads from the same text (a longer one is refused as empty).
#include "fuzz/Check.h"
#include "restore/ArchiveLookup.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {
// White space as "%s" skips it: this program keeps the C locale.
bool IsScanfSpace(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The C library's reading, stopping at a NUL byte as a C string does.
std::string ScanfWord(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<char> word(size + 1, '\0');
    if (std::sscanf(text.c_str(), "%s", word.data()) != 1 || std::strlen(word.data()) > 79)
        return {};
    return word.data();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string number = ReadArchiveNumber(std::string(reinterpret_cast<const char*>(data), size));

    FUZZ_CHECK(number.size() <= 79);
    FUZZ_CHECK(std::none_of(number.begin(), number.end(), IsScanfSpace));
    FUZZ_CHECK(number == ScanfWord(data, size));
    return 0;
}
