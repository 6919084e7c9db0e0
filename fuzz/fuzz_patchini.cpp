// patch.ini as any bytes: the alias that comes out is upper-case and trimmed.
#include "catalog/Text.h"
#include "fuzz/Check.h"
#include "run/PatchIni.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string alias = ParsePatchIni(std::string(reinterpret_cast<const char*>(data), size));

    FUZZ_CHECK(AnsiUpperCase(alias) == alias);
    FUZZ_CHECK(Trim(alias) == alias);
    return 0;
}
