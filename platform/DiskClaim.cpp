// The claim of an archive disk, the same on every host: a lock where the mount passes locks on,
// and a lease that needs nothing of the mount but exclusive create and a rename that refuses to
// replace.
#include "platform/Platform.h"
#include "platform/TestHooks.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform {
namespace {

constexpr char kLockName[] = ".backhaul.lock";
constexpr char kLeaseName[] = ".backhaul.lease";
// The holder rewrites its lease this often; a lease of another computer unchanged for
// kLeaseStale has no live holder. Several rewrites fit in that time, so a holder that is merely
// slow for a moment (a busy file server) keeps its claim.
constexpr auto kLeaseRefresh = std::chrono::seconds(2);
constexpr std::int64_t kLeaseStaleMs = 15'000;
// A lease is read with a bound: it is one line and a count.
constexpr std::size_t kLeaseLimit = 4096;

std::string LeaseText(const std::string& tag, std::uint64_t count)
{
    return tag + "\n" + std::to_string(count) + "\n";
}

std::string HolderOf(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

enum class LeaseRead { Text, Missing, Failed };
LeaseRead ReadLease(const std::string& path, std::string& text)
{
    switch (ReadWholeFile(path, text, kLeaseLimit)) {
    case ReadResult::Read:
    case ReadResult::TooLarge: // not ours, and not a lease this program writes: watched as it is
        return LeaseRead::Text;
    case ReadResult::Missing:
        return LeaseRead::Missing;
    case ReadResult::Failed:
        break;
    }
    return LeaseRead::Failed;
}

// Watches the lease of another run for `staleMs`: true when its text stayed `text` all along.
bool StaysUnchanged(const std::string& path, const std::string& text, std::int64_t staleMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(staleMs);
    for (;;) {
        std::string now;
        if (ReadLease(path, now) != LeaseRead::Text || now != text)
            return false;
        if (std::chrono::steady_clock::now() >= until)
            return true;
        std::this_thread::sleep_for(
            std::min<std::chrono::milliseconds>(std::chrono::milliseconds(250), std::chrono::milliseconds(staleMs)));
    }
}

} // namespace

struct DiskClaim::State {
    Claim lock;
    std::string lockPath;
    bool locked = false;
    HeldFile lease;
    std::string leasePath;
    std::string tag;
    std::atomic<bool> lost{false};
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread refresher;

    void Refresh()
    {
        std::unique_lock guard(mutex);
        for (std::uint64_t count = 1; !wake.wait_for(guard, kLeaseRefresh, [this] { return stopping; }); ++count)
            if (!RewriteHeldFile(lease, LeaseText(tag, count)))
                lost = true;
    }
};

DiskClaim::DiskClaim() = default;

DiskClaim::~DiskClaim()
{
    Release();
}

void DiskClaim::Release()
{
    if (!state_)
        return;
    {
        std::lock_guard guard(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    if (state_->refresher.joinable())
        state_->refresher.join();
    // Only our own lease goes: one taken over meanwhile is the other run's. Closed first: Windows
    // keeps the name of a file deleted while open until it is closed, refusing every new one.
    const bool own = StillHeld();
    state_->lease.Close();
    if (own)
        RemoveFile(state_->leasePath);
    state_.reset();
}

bool DiskClaim::StillHeld() const
{
    if (!state_ || !state_->lease.Open() || state_->lost)
        return false;
    if (state_->locked && !state_->lock.Names(state_->lockPath))
        return false;
    std::string text;
    return ReadLease(state_->leasePath, text) == LeaseRead::Text && HolderOf(text) == state_->tag;
}

ClaimResult ClaimDisk(const std::string& folder, DiskClaim& claim)
{
    claim.Release();
    auto state = std::make_unique<DiskClaim::State>();
    state->lockPath = folder + "\\" + kLockName;
    state->leasePath = folder + "\\" + kLeaseName;
    state->tag = ProcessTag();
    // The lock first: where the mount passes it on, a live holder shows at once. A lock file that
    // cannot be used (another account's, from an older run) leaves the lease to decide.
    switch (ClaimFile(state->lockPath, state->lock)) {
    case ClaimResult::Busy:
        return ClaimResult::Busy;
    case ClaimResult::Held:
        state->locked = true;
        if (!state->lock.Names(state->lockPath))
            return ClaimResult::Busy; // replaced as it was locked: another run is at work
        break;
    case ClaimResult::Failed:
        break;
    }
    const std::int64_t staleMs = LeaseStaleMs(kLeaseStaleMs);
    for (int attempt = 0; attempt < 4; ++attempt) {
        switch (CreateHeldFile(state->leasePath, LeaseText(state->tag, 0), state->lease)) {
        case CreateResult::Created:
            state->refresher = std::thread([raw = state.get()] { raw->Refresh(); });
            claim.state_ = std::move(state);
            return ClaimResult::Held;
        case CreateResult::Failed:
            return ClaimResult::Failed;
        case CreateResult::Exists:
            break;
        }
        std::string watched;
        switch (ReadLease(state->leasePath, watched)) {
        case LeaseRead::Missing:
            continue; // let go meanwhile
        case LeaseRead::Failed:
            return ClaimResult::Failed;
        case LeaseRead::Text:
            break;
        }
        const std::string holder = HolderOf(watched);
        // A holder whose life this run can tell holds the disk while it runs; any other while
        // its lease moves.
        if (ProcessOfThisSpace(holder) ? !ProcessGone(holder) : !StaysUnchanged(state->leasePath, watched, staleMs))
            return ClaimResult::Busy;
        // The takeover: whoever renames the lease away has it to check; anyone else finds it gone.
        const std::string taken = state->leasePath + "." + std::to_string(attempt) + "-" +
                                  std::to_string(std::hash<std::string>{}(state->tag));
        if (!RenameNoReplace(state->leasePath, taken))
            continue;
        std::string text;
        if (ReadLease(taken, text) != LeaseRead::Text || text != watched) {
            // Not the lease watched: another run took that one over first and this is its own.
            RenameNoReplace(taken, state->leasePath);
            return ClaimResult::Busy;
        }
        RemoveFile(taken);
    }
    return ClaimResult::Busy;
}

ClaimSeen PeekDiskClaim(const std::string& folder)
{
    std::string text;
    switch (ReadLease(folder + "\\" + kLeaseName, text)) {
    case LeaseRead::Missing:
        return ClaimSeen::Free;
    case LeaseRead::Failed:
        return ClaimSeen::Unknown;
    case LeaseRead::Text:
        break;
    }
    // A holder of another computer is never positively gone: ClaimDisk would watch its lease.
    return ProcessGone(HolderOf(text)) ? ClaimSeen::Free : ClaimSeen::Claimed;
}

} // namespace platform
