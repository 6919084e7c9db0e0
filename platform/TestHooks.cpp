// The hooks of test builds, set through the environment and read once:
//   BACKHAUL_TEST_STOP_AT=<step>:<n>   the n-th Checkpoint(step) (n from 1) stops the process dead;
//                                      copies report the step "copy-chunk" after each chunk
//   BACKHAUL_TEST_COPY_DELAY_MS=<ms>   a copy sleeps that long after each chunk
//   BACKHAUL_TEST_COPY_FAIL_AFTER=<n>  a copy fails as a full disk would on the write that would
//                                      take one file past n bytes
//   BACKHAUL_TEST_BATCH_RECORDS=<n>    a batch holds at most n records (n from 1)
//   BACKHAUL_TEST_LEASE_STALE_MS=<ms>  a lease of another computer is stale once unchanged that long
#include "platform/TestHooks.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace platform {
namespace {

// Ends this process at once, as a power cut or a kill would: no clean-up runs.
void StopDead()
{
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 9);
#else
    ::kill(::getpid(), SIGKILL);
#endif
}

std::int64_t EnvNumber(const char* name, std::int64_t fallback)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return *end == '\0' && value >= 0 ? value : fallback;
}

struct Settings {
    std::string stopStep;
    long stopAt = 0;
    std::atomic<std::int64_t> copyDelayMs = 0;
    std::atomic<std::int64_t> copyFailAfter = -1;
    std::atomic<std::int64_t> batchRecords = 0;
    std::atomic<std::int64_t> leaseStaleMs = 0;

    Settings() { Load(); }
    void Load()
    {
        copyDelayMs = EnvNumber("BACKHAUL_TEST_COPY_DELAY_MS", 0);
        copyFailAfter = EnvNumber("BACKHAUL_TEST_COPY_FAIL_AFTER", -1);
        batchRecords = EnvNumber("BACKHAUL_TEST_BATCH_RECORDS", 0);
        leaseStaleMs = EnvNumber("BACKHAUL_TEST_LEASE_STALE_MS", 0);
        const char* stop = std::getenv("BACKHAUL_TEST_STOP_AT");
        const std::string setting = stop ? stop : "";
        const std::size_t colon = setting.rfind(':');
        stopStep = colon == std::string::npos ? std::string() : setting.substr(0, colon);
        stopAt = colon == std::string::npos ? 0 : std::atol(setting.c_str() + colon + 1);
    }
};

Settings& TheSettings()
{
    static Settings settings;
    return settings;
}

std::atomic<void (*)(const char*)> checkpointObserver{nullptr};

} // namespace

void SetCheckpointObserver(void (*observer)(const char* step))
{
    checkpointObserver = observer;
}

void ReloadTestHooks()
{
    TheSettings().Load();
}

void Checkpoint(const char* step)
{
    if (auto observer = checkpointObserver.load())
        observer(step);
    const Settings& settings = TheSettings();
    if (settings.stopAt <= 0 || settings.stopStep != step)
        return;
    static std::mutex mutex;
    static long reached = 0;
    std::lock_guard lock(mutex);
    if (++reached == settings.stopAt)
        StopDead();
}

void CopyChunkWritten()
{
    Checkpoint("copy-chunk");
    if (const std::int64_t delay = TheSettings().copyDelayMs; delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
}

std::int64_t CopyFailAfter()
{
    return TheSettings().copyFailAfter;
}

std::size_t BatchRecords(std::size_t normal)
{
    const std::int64_t limit = TheSettings().batchRecords;
    return limit > 0 && std::size_t(limit) < normal ? std::size_t(limit) : normal;
}

std::int64_t LeaseStaleMs(std::int64_t normal)
{
    const std::int64_t stale = TheSettings().leaseStaleMs;
    return stale > 0 ? stale : normal;
}

} // namespace platform
