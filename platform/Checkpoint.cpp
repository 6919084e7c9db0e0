// The step-boundary test seam, the same on every host.
#include "platform/Platform.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace platform {

void StopDead(); // in each host's file

namespace {
std::atomic<void (*)(const char*)> checkpointObserver{nullptr};
} // namespace

void SetCheckpointObserver(void (*observer)(const char* step))
{
    checkpointObserver = observer;
}

// BACKHAUL_TEST_STOP_AT=<step>:<n> stops the process dead the n-th time `step` is reached.
void Checkpoint(const char* step)
{
    if (auto observer = checkpointObserver.load())
        observer(step);
    const char* stopAt = std::getenv("BACKHAUL_TEST_STOP_AT");
    if (!stopAt)
        return;
    const std::string setting = stopAt;
    const std::size_t colon = setting.rfind(':');
    if (colon == std::string::npos || setting.compare(0, colon, step) != 0)
        return;
    static std::mutex mutex;
    static std::map<std::string, long> reached;
    std::lock_guard lock(mutex);
    if (++reached[step] == std::atol(setting.c_str() + colon + 1))
        StopDead();
}

} // namespace platform
