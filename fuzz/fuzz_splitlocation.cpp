// A record's location text as any bytes: the computer comes out trimmed and upper-case, and
// computer, ":" and path give back the text, but for the computer's casing and blanks.
#include "catalog/Text.h"
#include "fuzz/Check.h"
#include "restore/RestoreJob.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const DiskLocation location = SplitLocation(text);

    const std::string& computer = location.computer;
    FUZZ_CHECK(Trim(computer) == computer);
    FUZZ_CHECK(AnsiUpperCase(computer) == computer);
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        FUZZ_CHECK(location.path == text);
        FUZZ_CHECK(computer == Trim(AnsiUpperCase(text)));
        return 0;
    }
    FUZZ_CHECK(location.path == text.substr(colon + 1));
    FUZZ_CHECK(computer == Trim(AnsiUpperCase(text.substr(0, colon))));
    return 0;
}
