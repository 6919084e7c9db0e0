#include "restore/DryRun.h"

#include "catalog/Statements.h"
#include "catalog/Text.h"
#include "platform/Platform.h"
#include "restore/JobOpening.h"
#include "restore/RestoreRecord.h"

#include <map>
#include <optional>

namespace {

// What removal would keep of an archive folder once its plain files are copied, in the words of
// the removal's report (RemoveProvenCopy): nothing when it would go; empty when it would stay
// for want of a proof that it is not its copy's folder, which asks for a new name in both
// folders; else its read-only files, then the hidden entries no run copies. Rights may change
// before the run comes to them, and files may arrive or change: no dry run can foresee that.
std::optional<std::string> ForeseenKept(const std::string& archiveFolder, const std::string& baseFolder,
                                        const std::vector<platform::FolderEntry>& entries)
{
    if (!platform::MayWrite(archiveFolder) || !platform::MayWrite(baseFolder))
        return std::string();
    std::vector<std::string> stays;
    for (const platform::FolderEntry& entry : entries)
        if (!(entry.attributes & (platform::faHidden | platform::faDirectory)) &&
            (entry.attributes & platform::faReadOnly))
            stays.push_back(entry.name + " (read-only)");
    // Other runs' temporary files go once every file has gone.
    const bool cleaned = stays.empty();
    for (const platform::FolderEntry& entry : entries)
        if ((entry.attributes & platform::faHidden) &&
            !(cleaned && !(entry.attributes & platform::faDirectory) && platform::IsRunTemporary(entry.name)))
            stays.push_back(entry.name +
                            ((entry.attributes & platform::faDirectory) ? " (a folder)" : " (hidden: never copied)"));
    if (stays.empty())
        return std::nullopt;
    return KeptText(stays);
}

// A leftover's words on a record's line, as the run's report gives them.
std::string LeftoverText(const std::string& kept)
{
    return " leftover reason=\"" + ReasonText(RecordFault::LeftBehind, FolderFault::None) + "\"" +
           (kept.empty() ? "" : " kept=\"" + EscapedText(kept) + "\"");
}

// What the restore would make of one record: the checks of its copy, by reading only. A base
// folder found there is told from the archive folder by identity (the restore also tries a file
// of its own in it, which a dry run may not make). Bytes are not compared: a file found in place
// with the size and time of its original may still differ, and is then copied.
PlannedRecord PlanRecord(const std::string& entry, std::optional<TCatalogTransaction>& reading, TDatabase& database,
                         LocationResolver& locations, const std::string& baseRoot)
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
    const std::string& archiveRoot = locations.Root(location.value_or(std::string()));
    if (archiveRoot.empty())
        return refuse(RecordFault::Unreachable);

    const std::string archiveFolder = RecordFolder(archiveRoot, id);
    if (const platform::EntryKind kind = platform::KindOf(archiveFolder); kind != platform::EntryKind::Folder)
        return refuse(RecordFault::Folder, FolderKindFault(kind, FolderFault::Missing));
    std::vector<platform::FolderEntry> entries;
    if (!platform::ListFolder(archiveFolder, platform::faDirectory | platform::faHidden, entries))
        return refuse(RecordFault::Folder, FolderFault::Unreadable);
    std::vector<const platform::FolderEntry*> files; // in the order the copy takes them
    std::vector<std::string> names;
    int readOnly = 0;
    FolderFault refusal = FolderFault::None; // the first in listing order, as the copy meets it
    for (const platform::FolderEntry& found : entries) {
        if (found.attributes & platform::faHidden) {
            ++record.hidden; // neither copied nor removed: the folder stays
        } else if (found.attributes & platform::faDirectory) {
            if (refusal == FolderFault::None)
                refusal = FolderFault::Subfolder;
        } else {
            names.push_back(found.name);
            files.push_back(&found);
            readOnly += (found.attributes & platform::faReadOnly) ? 1 : 0;
            ++record.files;
            record.bytes += found.info.size;
        }
    }
    if (refusal == FolderFault::None && !UnnameableFile(names).empty())
        refusal = FolderFault::Unnameable;
    if (refusal != FolderFault::None)
        return refuse(RecordFault::Folder, refusal);

    const std::string baseFolder = RecordFolder(baseRoot, id);
    std::map<std::string, platform::FileInfo> there; // files an earlier run left in the base folder
    const platform::EntryKind baseKind = platform::KindOf(baseFolder);
    const bool made = baseKind == platform::EntryKind::Missing;
    switch (baseKind) {
    case platform::EntryKind::Missing:
        // The restore makes it: its parent must be there, and take it.
        if (!platform::MayWrite(BinFolder(baseRoot)))
            return refuse(RecordFault::Folder, FolderFault::Destination);
        break;
    case platform::EntryKind::Folder: {
        // The run tells the two folders apart by a new name made in each.
        if (!platform::MayWrite(baseFolder) || !platform::MayWrite(archiveFolder))
            return refuse(RecordFault::Folder, FolderFault::Unreadable);
        if (platform::SameFolder(archiveFolder, baseFolder))
            return refuse(RecordFault::SameFolder);
        std::vector<platform::FolderEntry> found;
        if (!platform::ListFolder(baseFolder, 0, found))
            return refuse(RecordFault::Folder, FolderFault::Unreadable);
        for (const platform::FolderEntry& file : found)
            there.emplace(file.name, file.info);
        break;
    }
    default:
        return refuse(RecordFault::Folder, FolderKindFault(baseKind, FolderFault::Destination));
    }
    // File by file as the copy goes: a file found with the same size and time is compared, the
    // others copied over.
    for (const platform::FolderEntry* file : files) {
        const auto found = there.find(file->name);
        const bool inPlace = found != there.end() && found->second.size == file->info.size &&
                             found->second.mtime.seconds == file->info.mtime.seconds;
        if (!platform::MayRead(archiveFolder + "\\" + file->name))
            return refuse(RecordFault::Folder, inPlace ? FolderFault::Unreadable : FolderFault::CopyFailed);
        record.inPlace += inPlace ? 1 : 0;
    }
    // A base folder the run makes is its own to write.
    record.kept = ForeseenKept(archiveFolder, made ? BinFolder(baseRoot) : baseFolder, entries);
    record.keptHiddenOnly = record.kept && !record.kept->empty() && readOnly == 0;
    record.action = record.inPlace > 0 ? PlannedRecord::Action::InPlace : PlannedRecord::Action::Copy;
    return record;
}

// What removal would keep of the archive folder of a removal owed: empty when it would go; a
// folder that the run could not prove copied stays, for reasons the run does not name.
std::optional<std::string> OwedKept(const std::string& archiveFolder, const std::string& baseFolder)
{
    std::vector<platform::FolderEntry> entries, copies;
    if (!platform::ListFolder(archiveFolder, platform::faDirectory | platform::faHidden, entries) ||
        !platform::ListFolder(baseFolder, 0, copies))
        return std::string();
    std::map<std::string, std::int64_t> sizes;
    for (const platform::FolderEntry& copy : copies)
        sizes.emplace(copy.name, copy.info.size);
    for (const platform::FolderEntry& entry : entries) {
        if (entry.attributes & platform::faHidden)
            continue;
        const auto copy = sizes.find(entry.name);
        if ((entry.attributes & platform::faDirectory) || !Nameable(entry.name) || copy == sizes.end() ||
            copy->second != entry.info.size || !platform::MayRead(archiveFolder + "\\" + entry.name) ||
            !platform::MayRead(baseFolder + "\\" + entry.name))
            return std::string(); // no proof by the bytes
    }
    return ForeseenKept(archiveFolder, baseFolder, entries);
}

// The removals owed as the run would finish them: a folder that would stay is a leftover.
void PlanOwed(TRestoreWindow& window, const PreparedJob& job, DryRunOutcome& outcome,
              const std::function<void(const std::string& line)>& plan)
{
    const std::string restored = RestoredLocationText(job.base.Location());
    TCatalogTransaction reading(window.database()); // only read, and rolled back
    for (const RecordId id : job.owed->ids()) {
        if (window.CancelRequested())
            return;
        const std::string archiveFolder = RecordFolder(job.archive.diskPath, id);
        const platform::EntryKind kind = platform::KindOf(archiveFolder);
        if (kind == platform::EntryKind::Missing)
            continue;
        std::optional<std::string> location, archive, kept = std::string();
        if (kind == platform::EntryKind::Folder && reading.Select(statements::S6, id, location) &&
            reading.Select(statements::kArchiveOfRecord, id, archive)) {
            if (archive || !location || !SameLocation(*location, restored))
                continue; // not the run's to remove
            kept = OwedKept(archiveFolder, RecordFolder(job.base.root, id));
        }
        if (!kept)
            continue;
        ++outcome.leftovers;
        plan("record id=" + std::to_string(id) + LeftoverText(*kept));
    }
}

} // namespace

DryRunOutcome RunDryRun(TRestoreWindow& window, const std::function<void(const std::string& line)>& log,
                        const std::function<void(const std::string& line)>& plan)
{
    DryRunOutcome outcome;
    PreparedJob job;
    outcome.stop = OpenJob(window, Opening::DryRun, job, log);
    outcome.listed = int(job.list.size());
    if (job.owed)
        outcome.owed = int(job.owed->ids().size());
    if (outcome.stop != JobStop::None || !job.NeedsBase())
        return outcome;

    PlanOwed(window, job, outcome, plan);
    std::optional<TCatalogTransaction> reading;
    LocationResolver locations(Connect::Never);
    for (const std::string& entry : job.list) {
        if (window.CancelRequested())
            break;
        const PlannedRecord record = PlanRecord(entry, reading, window.database(), locations, job.base.root);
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
            outcome.leftovers += record.kept ? 1 : 0;
        }
        plan(PlanLine(record));
    }
    return outcome;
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
        line += " hidden=" + std::to_string(record.hidden);
    if (!record.kept)
        return line;
    // Hidden entries alone: the words operators know from earlier versions.
    if (record.keptHiddenOnly)
        return line +
               " leftover reason=\"its archive folder keeps hidden entries, which are neither copied nor removed\"";
    return line + LeftoverText(*record.kept);
}

std::string PlanSummaryLine(const DryRunOutcome& outcome)
{
    return "summary dry-run records=" + std::to_string(outcome.listed) + " copy=" + std::to_string(outcome.copy) +
           " found-in-place=" + std::to_string(outcome.inPlace) + " refused=" + std::to_string(outcome.refused) +
           " leftovers=" + std::to_string(outcome.leftovers) + " files=" + std::to_string(outcome.files) +
           " bytes=" + std::to_string(outcome.bytes) + " owed=" + std::to_string(outcome.owed);
}
