// A record's location text as any UTF-8: the computer comes out trimmed and upper-case, and
// computer, ":" and path give back the text, but for the computer's casing and blanks.
#include "catalog/Text.h"
#include "fuzz/Check.h"
#include "restore/RestoreJob.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const DiskLocation location = SplitLocation(text);

    const QString& computer = location.computer;
    FUZZ_CHECK(computer.isEmpty() || (computer.front().unicode() > 32 && computer.back().unicode() > 32));
    FUZZ_CHECK(AnsiUpperCase(computer) == computer);
    if (!text.contains(u':')) {
        FUZZ_CHECK(location.path == text);
        FUZZ_CHECK(computer == Trim(AnsiUpperCase(text)));
        return 0;
    }
    FUZZ_CHECK(text.endsWith(u':' + location.path));
    const QString computerPart = text.chopped(location.path.size() + 1);
    FUZZ_CHECK(!computerPart.contains(u':'));
    FUZZ_CHECK(computer == Trim(AnsiUpperCase(computerPart)));
    return 0;
}
