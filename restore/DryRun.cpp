#include "restore/DryRun.h"

#include "catalog/Statements.h"
#include "disks/DiskResolver.h"
#include "platform/Platform.h"
#include "restore/ArchiveLookup.h"
#include "restore/OwedRemovals.h"
#include "restore/RestoreRecord.h"

#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace {

// What the restore would make of one record: the checks of its copy, by reading only. A base
// folder found there is told from the archive folder by identity (the restore also tries a file
// of its own in it, which a dry run may not make).
PlannedRecord PlanRecord(const std::string& entry, std::optional<TCatalogTransaction>& reading, TDatabase& database,
                         std::unordered_map<std::string, std::string>& resolved, const std::string& baseRoot)
{
    PlannedRecord record;
    record.entry = entry;
    auto refuse = [&record](RecordFault fault, FolderFault folder = FolderFault::None) {
        record.action = PlannedRecord::Action::Refused;
        record.reason = ReasonText(fault, folder);
        return record;
    };
    const RecordId id = ParseId(entry);
    if (std::to_string(id) != entry)
        return refuse(RecordFault::NotAnId);
    if (!reading)
        reading.emplace(database); // only read, and rolled back
    std::optional<std::string> location;
    if (!reading->Select(statements::S6, id, location)) {
        reading.reset(); // a server may have given up the whole transaction: the next record begins anew
        return refuse(RecordFault::LocationUnread);
    }
    const std::string locationText = location.value_or(std::string());
    auto known = resolved.find(locationText);
    if (known == resolved.end()) {
        const DiskLocation location = SplitLocation(locationText);
        known = resolved.emplace(locationText, ResolveDiskPath(location.computer, location.path, Connect::Never)).first;
    }
    if (known->second.empty())
        return refuse(RecordFault::Unreachable);

    const std::string archiveFolder = RecordFolder(known->second, id);
    if (const platform::EntryKind kind = platform::KindOf(archiveFolder); kind != platform::EntryKind::Folder)
        return refuse(RecordFault::Folder, FolderKindFault(kind, FolderFault::Missing));
    std::vector<platform::FolderEntry> entries;
    if (!platform::ListFolder(archiveFolder, platform::faDirectory | platform::faHidden, entries))
        return refuse(RecordFault::Folder, FolderFault::Unreadable);
    std::map<std::string, platform::FileInfo> files;
    std::vector<std::string> names;
    FolderFault refusal = FolderFault::None; // the first in listing order, as the copy meets it
    for (const platform::FolderEntry& found : entries) {
        if (found.attributes & platform::faHidden) {
            ++record.hidden; // neither copied nor removed: the folder stays
        } else if (found.attributes & platform::faDirectory) {
            if (refusal == FolderFault::None)
                refusal = FolderFault::Subfolder;
        } else {
            names.push_back(found.name);
            files.emplace(found.name, found.info);
            ++record.files;
            record.bytes += found.info.size;
        }
    }
    if (refusal == FolderFault::None && !UnnameableFile(names).empty())
        refusal = FolderFault::Unnameable;
    if (refusal != FolderFault::None)
        return refuse(RecordFault::Folder, refusal);

    const std::string baseFolder = RecordFolder(baseRoot, id);
    switch (const platform::EntryKind kind = platform::KindOf(baseFolder)) {
    case platform::EntryKind::Missing:
        // The restore makes it: its parent must be there.
        if (platform::KindOf(baseRoot + "\\bin") != platform::EntryKind::Folder)
            return refuse(RecordFault::Folder, FolderFault::Destination);
        break;
    case platform::EntryKind::Folder: {
        if (platform::SameFolder(archiveFolder, baseFolder))
            return refuse(RecordFault::SameFolder);
        std::vector<platform::FolderEntry> there;
        if (!platform::ListFolder(baseFolder, 0, there))
            return refuse(RecordFault::Folder, FolderFault::Unreadable);
        // The restore compares the bytes of a file found with the same size and time; the
        // others it copies over.
        for (const platform::FolderEntry& found : there) {
            const auto file = files.find(found.name);
            if (file != files.end() && file->second.size == found.info.size &&
                file->second.mtime.seconds == found.info.mtime.seconds)
                ++record.inPlace;
        }
        break;
    }
    default:
        return refuse(RecordFault::Folder, FolderKindFault(kind, FolderFault::Destination));
    }
    record.action = record.inPlace > 0 ? PlannedRecord::Action::InPlace : PlannedRecord::Action::Copy;
    return record;
}

} // namespace

DryRunOutcome RunDryRun(TRestoreWindow& window, const std::function<void(const std::string& line)>& log,
                        const std::function<void(const std::string& line)>& plan)
{
    DryRunOutcome outcome;
    auto stop = [&](JobStop stop, const std::string& why) {
        outcome.stop = stop;
        log("stop reason=\"" + why + "\"");
        return outcome;
    };
    const ActiveArchive archive = LookupActiveArchive(window, Connect::Never);
    log("archive disk=" + archive.disk + " reached=" + archive.diskPath + " number=" + archive.number +
        " id=" + std::to_string(archive.id));
    if (archive.unread)
        return stop(JobStop::CatalogueUnread, StopText(JobStop::CatalogueUnread, archive.unread));
    if (archive.id <= 0 || archive.diskPath.empty())
        return stop(JobStop::NoArchive, archive.why);
    // Where the restore would claim the disk: a run holding it now would stop this one.
    const std::string binFolder = archive.diskPath + "\\bin";
    if (platform::KindOf(binFolder) != platform::EntryKind::Folder)
        return stop(JobStop::ArchiveUnusable, StopText(JobStop::ArchiveUnusable)); // no claim can be made there
    switch (platform::PeekDiskClaim(binFolder)) {
    case platform::ClaimSeen::Free:
        break;
    case platform::ClaimSeen::Claimed:
        return stop(JobStop::Claimed, StopText(JobStop::Claimed));
    case platform::ClaimSeen::Unknown:
        return stop(JobStop::ArchiveUnusable, StopText(JobStop::ArchiveUnusable));
    }
    std::set<RecordId> owed;
    if (!ReadOwedLists(binFolder + "\\" + kOwedFileName, archive.diskPath + "\\" + kLegacyOwedFileName, owed))
        return stop(JobStop::ArchiveUnusable, StopText(JobStop::ArchiveUnusable));
    outcome.owed = int(owed.size());

    std::vector<std::string> list;
    bool listRead = false;
    LoadArchiveRecordIds(window, archive.id, list, &listRead);
    if (!listRead)
        return stop(JobStop::CatalogueUnread, StopText(JobStop::CatalogueUnread, kUnreadList));
    std::unordered_set<std::string> seen; // a record listed twice is restored once
    std::erase_if(list, [&seen](const std::string& entry) { return !seen.insert(entry).second; });
    outcome.listed = int(list.size());
    // Nothing to restore and nothing owed: the restore would not need the base disk.
    if (list.empty() && owed.empty())
        return outcome;

    const BaseDisk base = ReadBaseDisk(window, Connect::Never);
    if (base.unread)
        return stop(JobStop::CatalogueUnread, StopText(JobStop::CatalogueUnread, base.unread));
    log("base disk=" + base.Location() + " reached=" + base.root);
    if (base.root.empty())
        return stop(JobStop::BaseUnreachable, StopText(JobStop::BaseUnreachable));

    std::optional<TCatalogTransaction> reading;
    std::unordered_map<std::string, std::string> resolved;
    for (const std::string& entry : list) {
        if (window.CancelRequested())
            break;
        const PlannedRecord record = PlanRecord(entry, reading, window.database(), resolved, base.root);
        switch (record.action) {
        case PlannedRecord::Action::Refused:
            ++outcome.refused;
            break;
        case PlannedRecord::Action::InPlace:
            ++outcome.inPlace;
            break;
        case PlannedRecord::Action::Copy:
            ++outcome.copy;
            break;
        }
        if (record.action != PlannedRecord::Action::Refused) {
            outcome.files += record.files;
            outcome.bytes += record.bytes;
            outcome.leftovers += record.hidden > 0 ? 1 : 0;
        }
        plan(PlanLine(record));
    }
    return outcome;
}

int ExitStatusOf(const DryRunOutcome& outcome)
{
    if (outcome.stop != JobStop::None)
        return kExitNothingDone;
    return outcome.refused > 0 || outcome.leftovers > 0 ? kExitIncomplete : kExitRestored;
}

std::string PlanLine(const PlannedRecord& record)
{
    std::string line = "record id=" + record.entry;
    switch (record.action) {
    case PlannedRecord::Action::Copy:
        line += " copy";
        break;
    case PlannedRecord::Action::InPlace:
        line += " found-in-place";
        break;
    case PlannedRecord::Action::Refused:
        line += " refused";
        break;
    }
    line += " files=" + std::to_string(record.files) + " bytes=" + std::to_string(record.bytes);
    if (record.action == PlannedRecord::Action::Refused)
        return line + " reason=\"" + record.reason + "\"";
    if (record.inPlace > 0)
        line += " would-compare=" + std::to_string(record.inPlace);
    if (record.hidden > 0)
        line += " hidden=" + std::to_string(record.hidden) +
                " leftover reason=\"its archive folder keeps hidden entries, which are neither copied nor removed\"";
    return line;
}

std::string PlanSummaryLine(const DryRunOutcome& outcome)
{
    return "summary dry-run records=" + std::to_string(outcome.listed) + " copy=" + std::to_string(outcome.copy) +
           " found-in-place=" + std::to_string(outcome.inPlace) + " refused=" + std::to_string(outcome.refused) +
           " leftovers=" + std::to_string(outcome.leftovers) + " files=" + std::to_string(outcome.files) +
           " bytes=" + std::to_string(outcome.bytes) + " owed=" + std::to_string(outcome.owed);
}
