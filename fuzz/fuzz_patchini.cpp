// patch.ini as any bytes: the alias that comes out is upper-case and trimmed.
#include "app/PatchIni.h"
#include "catalog/Text.h"
#include "fuzz/Check.h"

#include <QBuffer>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    QBuffer file(&bytes);
    file.open(QIODevice::ReadOnly);
    const QString alias = ParsePatchIni(file);

    FUZZ_CHECK(AnsiUpperCase(alias) == alias);
    FUZZ_CHECK(alias.isEmpty() || (alias.front().unicode() > 32 && alias.back().unicode() > 32));
    return 0;
}
