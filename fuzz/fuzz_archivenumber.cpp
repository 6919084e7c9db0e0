// Archiv.ini as any bytes: the number is one word of at most 79 characters, the word that the
// C library's "%s" reads from the same text (a longer one is refused as empty).
#include "fuzz/Check.h"
#include "restore/ArchiveLookup.h"

#include <QBuffer>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {
// White space as "%s" skips it in the C locale.
bool IsScanfSpace(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

// The C library's reading, stopping at a NUL byte as a C string does.
QString ScanfWord(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<char> word(size + 1, '\0');
    if (std::sscanf(text.c_str(), "%s", word.data()) != 1 || std::strlen(word.data()) > 79)
        return {};
    return QString::fromLocal8Bit(word.data());
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    QBuffer marker(&bytes);
    marker.open(QIODevice::ReadOnly);
    const QString number = ReadArchiveNumber(marker);

    FUZZ_CHECK(number.size() <= 79);
    FUZZ_CHECK(std::none_of(number.begin(), number.end(), IsScanfSpace));
    FUZZ_CHECK(number == ScanfWord(data, size));
    return 0;
}
