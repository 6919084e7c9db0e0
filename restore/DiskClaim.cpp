// The claim of an archive disk, the same on every host: a lock where the mount passes locks on,
// and a lease that needs nothing of the mount but exclusive create and unlink, which every share
// has.
#include "restore/DiskClaim.h"

#include "platform/TestHooks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace platform;

namespace {

constexpr char kLockName[] = ".backhaul.lock";
constexpr char kLeaseName[] = ".backhaul.lease";
// The holder rewrites its lease this often; a lease unchanged for its stale time has no live
// holder. Several rewrites fit in that time, so a holder that is merely slow for a moment (a
// busy file server) keeps its claim.
constexpr auto kLeaseRefresh = std::chrono::seconds(2);
constexpr std::int64_t kLeaseStaleMs = 15'000;
// A holder whose rewrites have been slow asks for more, up to this: no lease, forged or not,
// holds a disk for longer once it stands still.
constexpr std::int64_t kLongestStaleMs = 10 * 60'000;
// A lease is read with a bound: it is a few short lines.
constexpr std::size_t kLeaseLimit = 4096;
// Takers of one stale lease, one after another should each stall (see TakeOver).
constexpr int kTakers = 8;

// The lease: its holder, a count that moves with every rewrite, and the stale time the holder
// asks its takers to wait.
std::string LeaseText(const std::string& tag, std::uint64_t count, std::int64_t staleMs)
{
    return tag + "\n" + std::to_string(count) + "\n" + std::to_string(staleMs) + "\n";
}

std::string HolderOf(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// How long a lease of `text` must stand still to be stale: `ownMs`, or longer where its holder
// asks for it (its rewrites were slow), within kLongestStaleMs.
std::int64_t StaleMsOf(const std::string& text, std::int64_t ownMs)
{
    const std::size_t first = text.find('\n');
    const std::size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
    if (second == std::string::npos)
        return ownMs;
    const long long asked = std::strtoll(text.c_str() + second + 1, nullptr, 10);
    return std::max<std::int64_t>(ownMs, std::min<std::int64_t>(asked, kLongestStaleMs));
}

// FNV-1a, so that every build on every computer names a lease's markers alike.
std::string Fingerprint(const std::string& text)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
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

enum class Watched { Unchanged, Changed, Missing };
// Watches the lease at `path` for `staleMs`: whether its text stayed `text` all along.
Watched WatchLease(const std::string& path, const std::string& text, std::int64_t staleMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(staleMs);
    for (;;) {
        std::string now;
        switch (ReadLease(path, now)) {
        case LeaseRead::Missing:
            return Watched::Missing;
        case LeaseRead::Failed:
            return Watched::Changed;
        case LeaseRead::Text:
            if (now != text)
                return Watched::Changed;
            break;
        }
        if (std::chrono::steady_clock::now() >= until)
            return Watched::Unchanged;
        std::this_thread::sleep_for(
            std::min<std::chrono::milliseconds>(std::chrono::milliseconds(250), std::chrono::milliseconds(staleMs)));
    }
}

enum class Takeover { Done, Busy, Failed };
// Removes the stale lease `watched` at `leasePath` for a new one, with exclusive create and
// unlink alone. The right to remove it goes to whoever makes its marker, named after its text:
// two takers cannot both make one, and the lease goes only while it still holds that text. A
// taker that stalls with its marker gives way, once the lease has stood still for the stale time
// again, to the taker of the next marker. Done: the lease watched is gone (the caller makes its
// own by exclusive create, which a fresh run may still win).
Takeover TakeOver(const std::string& leasePath, const std::string& watched, const std::string& tag,
                  std::int64_t staleMs, std::string& why)
{
    const std::string markers = leasePath + "." + Fingerprint(watched) + ".";
    for (int taker = 0; taker < kTakers; ++taker) {
        const std::string marker = markers + std::to_string(taker);
        HeldFile held;
        switch (CreateHeldFile(marker, tag + "\n", held)) {
        case CreateResult::Failed:
            why = marker + " cannot be made: this account must be able to make files in the folder";
            return Takeover::Failed;
        case CreateResult::Exists:
            // Another taker goes ahead unless it stalls.
            switch (WatchLease(leasePath, watched, staleMs)) {
            case Watched::Missing:
                return Takeover::Done;
            case Watched::Changed:
                return Takeover::Busy;
            case Watched::Unchanged:
                continue;
            }
            break;
        case CreateResult::Created:
            break;
        }
        held.Close(); // a share refuses to remove a file held open
        std::string now;
        const LeaseRead read = ReadLease(leasePath, now);
        const bool gone =
            read == LeaseRead::Missing || (read == LeaseRead::Text && now == watched && RemoveFile(leasePath));
        // Every marker of the lease watched goes with it: a taker that makes one later finds
        // the lease changed.
        for (int made = gone ? 0 : taker; made <= taker; ++made)
            RemoveFile(markers + std::to_string(made));
        if (gone)
            return Takeover::Done;
        // Still the lease watched, and not removable here (a sticky folder lets only its owner
        // remove it): the claim cannot be made.
        if (read == LeaseRead::Text && now == watched) {
            why = leasePath + " stands still but this account may not remove it (a sticky folder lets only its "
                              "owner): remove it, or run as its owner";
            return Takeover::Failed;
        }
        return Takeover::Busy;
    }
    return Takeover::Busy;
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

    std::int64_t staleMs = kLeaseStaleMs; // what this run's lease asks its takers to wait

    // The rewrites carry no flush: other computers see a rewrite at once, and a flush that a busy
    // server keeps waiting must not stop the lease from moving. Should rewrites themselves turn
    // slow, the lease asks for a longer stale time.
    void Refresh()
    {
        // Several rewrites within the shortest stale time a taker may use.
        const auto every =
            std::min<std::chrono::milliseconds>(kLeaseRefresh, std::chrono::milliseconds(staleMs / 4 + 1));
        std::unique_lock guard(mutex);
        for (std::uint64_t count = 1; !wake.wait_for(guard, every, [this] { return stopping; }); ++count) {
            const auto started = std::chrono::steady_clock::now();
            if (!RewriteHeldFile(lease, LeaseText(tag, count, staleMs)))
                lost = true;
            const auto tookMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                    .count();
            staleMs = std::min(kLongestStaleMs, std::max<std::int64_t>(staleMs, 4 * tookMs));
        }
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
    // Read by its path, then the path asked whether it still names the very file held: a read
    // through a descriptor opened before a takeover would find this run's own old text.
    std::string text;
    return ReadLease(state_->leasePath, text) == LeaseRead::Text && HolderOf(text) == state_->tag &&
           state_->lease.Names(state_->leasePath);
}

ClaimResult ClaimDisk(const std::string& folder, DiskClaim& claim, std::string* unusable)
{
    std::string why; // for Failed: which file is in the way, and what to do
    if (unusable)
        unusable->clear();
    auto failed = [&] {
        if (unusable)
            *unusable = why;
        return ClaimResult::Failed;
    };
    claim.Release();
    auto state = std::make_unique<DiskClaim::State>();
    state->lockPath = folder + "\\" + kLockName;
    state->leasePath = folder + "\\" + kLeaseName;
    state->tag = ProcessTag();
    // The lock first: where the mount passes it on, a holder that dies lets go at once. The lease
    // decides all the same: a lock held by anyone who may open the file (a reader of it, without
    // a run) must not stop a run, and a lock file that cannot be used (another account's, from
    // an older run) proves nothing either.
    switch (ClaimFile(state->lockPath, state->lock)) {
    case ClaimResult::Busy:
        break;
    case ClaimResult::Held:
        state->locked = true;
        if (!state->lock.Names(state->lockPath))
            return ClaimResult::Busy; // replaced as it was locked: another run is at work
        break;
    case ClaimResult::Failed:
        break;
    }
    const std::int64_t staleMs = LeaseStaleMs(kLeaseStaleMs);
    state->staleMs = staleMs;
    for (int attempt = 0; attempt < 4; ++attempt) {
        switch (CreateHeldFile(state->leasePath, LeaseText(state->tag, 0, staleMs), state->lease)) {
        case CreateResult::Created:
            state->refresher = std::thread([raw = state.get()] { raw->Refresh(); });
            claim.state_ = std::move(state);
            return ClaimResult::Held;
        case CreateResult::Failed:
            why = state->leasePath + " cannot be made: this account must be able to make files in the folder";
            return failed();
        case CreateResult::Exists:
            break;
        }
        std::string watched;
        switch (ReadLease(state->leasePath, watched)) {
        case LeaseRead::Missing:
            continue; // let go meanwhile
        case LeaseRead::Failed:
            why = state->leasePath + " cannot be read as a plain file (a link, a folder, or another account's "
                                     "unreadable file): remove it if no run is at work";
            return failed();
        case LeaseRead::Text:
            break;
        }
        // A holder positively gone lets go at once; any other, whoever it names (a live run of
        // this computer too: the name may be forged), holds the disk only while its lease moves.
        const std::string holder = HolderOf(watched);
        if (!ProcessGone(holder)) {
            switch (WatchLease(state->leasePath, watched, StaleMsOf(watched, staleMs))) {
            case Watched::Missing:
                continue;
            case Watched::Changed:
                return ClaimResult::Busy;
            case Watched::Unchanged:
                break;
            }
        }
        switch (TakeOver(state->leasePath, watched, state->tag, StaleMsOf(watched, staleMs), why)) {
        case Takeover::Done:
            continue;
        case Takeover::Busy:
            return ClaimResult::Busy;
        case Takeover::Failed:
            return failed();
        }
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
    // As ClaimDisk sees it: a lease that stands still for its stale time holds nothing.
    if (ProcessGone(HolderOf(text)))
        return ClaimSeen::Free;
    const std::string path = folder + "\\" + kLeaseName;
    switch (WatchLease(path, text, StaleMsOf(text, LeaseStaleMs(kLeaseStaleMs)))) {
    case Watched::Unchanged:
    case Watched::Missing:
        return ClaimSeen::Free;
    case Watched::Changed:
        break;
    }
    return ClaimSeen::Claimed;
}
