#include "restore/JobOpening.h"

#include "catalog/Statements.h"
#include "catalog/Text.h"
#include "restore/RestoreRecord.h"

#include <algorithm>
#include <unordered_set>

namespace {

// A share reached by its name gives a host path, joined here with the catalogue's separators:
// the report shows it in the host's own.
std::string Shown(const std::string& path)
{
    std::string shown = path;
    if (shown.find('/') != std::string::npos)
        std::replace(shown.begin(), shown.end(), '\\', '/');
    return EscapedText(shown);
}

constexpr char kUnreadList[] = "the archive's record list";

BaseDisk ReadBaseDisk(TCatalogWindow& window, Connect connect)
{
    BaseDisk base;
    bool computerRead = false, diskRead = false;
    base.computer = SelectText(window, statements::S4, &computerRead);
    base.disk = SelectText(window, statements::S5, &diskRead);
    if (!computerRead)
        base.unread = "the base disk's computer";
    else if (!diskRead)
        base.unread = "the base disk's path";
    else
        base.root = ResolveDiskPath(base.computer, base.disk, connect);
    return base;
}

} // namespace

JobStop OpenJob(TRestoreWindow& window, Opening opening, PreparedJob& job,
                const std::function<void(const std::string& line)>& log,
                const std::function<void(const std::vector<std::string>& list)>& listed)
{
    const bool run = opening == Opening::Run;
    const Connect connect = run ? Connect::Allowed : Connect::Never;
    auto stop = [&log](JobStop stop, const char* unread = nullptr, const std::string& detail = {}) {
        log(StopLine(StopText(stop, unread) + (detail.empty() ? "" : ": " + detail)));
        return stop;
    };
    job.archive = LookupActiveArchive(window, connect);
    const ActiveArchive& archive = job.archive;
    // Texts from Archiv.ini and the catalogue, escaped: no control character reaches a terminal
    // and no line break forges a report line.
    log("archive disk=" + EscapedText(archive.disk) + " reached=" + Shown(archive.diskPath) +
        " number=" + EscapedText(archive.number) + " id=" + std::to_string(archive.id));
    if (archive.unread)
        return stop(JobStop::CatalogueUnread, archive.unread);
    // Nothing identified: the archive disk is left exactly as it is.
    if (archive.id <= 0 || archive.diskPath.empty()) {
        log(StopLine(archive.why));
        return JobStop::NoArchive;
    }
    // One run at a time holds the archive disk, from before the first record to the end. The
    // claim and the list of removals owed live in its bin folder, which the restore must be
    // able to write anyway.
    const std::string binFolder = BinFolder(archive.diskPath);
    if (run) {
        std::string unusable;
        switch (ClaimDisk(binFolder, job.claim, &unusable)) {
        case platform::ClaimResult::Held:
            break;
        case platform::ClaimResult::Busy:
            return stop(JobStop::Claimed);
        case platform::ClaimResult::Failed:
            return stop(JobStop::ArchiveUnusable, nullptr, unusable);
        }
    } else {
        // The claim is made in bin: where it could not be, the run stops.
        if (platform::KindOf(binFolder) != platform::EntryKind::Folder || !platform::MayWrite(binFolder))
            return stop(JobStop::ArchiveUnusable);
        switch (PeekDiskClaim(binFolder)) {
        case ClaimSeen::Free:
            break;
        case ClaimSeen::Claimed:
            return stop(JobStop::Claimed);
        case ClaimSeen::Unknown:
            return stop(JobStop::ArchiveUnusable);
        }
    }
    OwedRemovals& owed =
        job.owed.emplace(binFolder + "\\" + kOwedFileName, archive.diskPath + "\\" + kLegacyOwedFileName);
    std::string unusable;
    if (!(run ? owed.Load(&unusable) : owed.Peek()))
        return stop(JobStop::ArchiveUnusable, nullptr, unusable);

    // The whole list before any record: a list that broke off is no list, and nothing of it is
    // restored.
    bool listRead = false;
    LoadArchiveRecordIds(window, archive.id, job.list, &listRead);
    if (!listRead)
        return stop(JobStop::CatalogueUnread, kUnreadList);
    // A record listed twice is restored and reported once.
    std::unordered_set<std::string> seen;
    std::erase_if(job.list, [&seen](const std::string& entry) { return !seen.insert(entry).second; });
    if (listed)
        listed(job.list);
    // Nothing to restore and nothing owed: the base disk is not needed, nor connected.
    if (!job.NeedsBase())
        return JobStop::None;

    job.base = ReadBaseDisk(window, connect);
    const BaseDisk& base = job.base;
    if (base.unread)
        return stop(JobStop::CatalogueUnread, base.unread);
    log("base disk=" + EscapedText(base.Location()) + " reached=" + Shown(base.root));
    // A drive left connected by an earlier run to a share that is gone reaches nothing: the same
    // stop as a disk not found at all (the archive side stops too, its marker unread). A drive
    // root may itself be a reparse point (Wine's Z:) and is reached all the same.
    const platform::EntryKind driveRoot =
        NamesADrive(base.root) ? platform::KindOf(base.root.substr(0, 2) + "\\") : platform::EntryKind::Folder;
    if (base.root.empty() || driveRoot == platform::EntryKind::Missing || driveRoot == platform::EntryKind::Unknown)
        return stop(JobStop::BaseUnreachable);
    std::string mount;
    switch (platform::FlushReachOf(base.root, mount)) {
    case platform::FlushReach::Disk:
        break;
    case platform::FlushReach::Declared:
        log("base disk mount=\"" + EscapedText(mount) + "\" durable=declared");
        break;
    case platform::FlushReach::Dropped:
        return stop(JobStop::BaseNotDurable, nullptr, "mount " + mount);
    }
    return JobStop::None;
}

const std::string& LocationResolver::Root(const std::string& location)
{
    auto known = resolved_.find(location);
    if (known == resolved_.end()) {
        const DiskLocation split = SplitLocation(location);
        known = resolved_.emplace(location, ResolveDiskPath(split.computer, split.path, connect_)).first;
    }
    return known->second;
}
