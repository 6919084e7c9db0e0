// The hooks of shipped programs: none.
#include "platform/TestHooks.h"

namespace platform {

void Checkpoint(const char*) {}

void CopyChunkWritten() {}

std::int64_t CopyFailAfter()
{
    return -1;
}

std::size_t BatchRecords(std::size_t normal)
{
    return normal;
}

std::int64_t LeaseStaleMs(std::int64_t normal)
{
    return normal;
}

} // namespace platform
