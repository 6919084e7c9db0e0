/*
 * Runs a restore job from opening to closing summary and turns its faults into report text. The
 * job is opened first; if that yields no stop and the base disk is needed, removals left owed by
 * earlier runs are finished before the listed records are restored in batches. Both steps share
 * the window's cancel request, the claim on the archive disk, the owed list and a single outcome,
 * which gathers counts and problems and passes report lines on as they arise. The location helpers
 * fix how a restored record's place is written and compared, so that a later run can recognise it.
 */
#include "restore/RestoreJob.h"

#include "catalog/Statements.h"
#include "catalog/Text.h"
#include "disks/DiskResolver.h"
#include "platform/Platform.h"
#include "platform/TestHooks.h"
#include "restore/ArchiveLookup.h"
#include "restore/JobOpening.h"
#include "restore/OwedRemovals.h"
#include "restore/RestoreBatch.h"
#include "restore/RestoreRecord.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

namespace {

// Finishes the removals an earlier run owed: only folders on the list, only where the catalogue
// positively says the record is restored, and only files proven on the base disk byte for byte.
void FinishOwedRemovals(TRestoreWindow& window, const std::string& archiveRoot, const BaseDisk& base,
                        OwedRemovals& owed, const DiskClaim& claim, JobOutcome& outcome)
{
    if (owed.ids().empty())
        return;
    // Compared below with what the catalogue holds for each owed record, so it must be built by
    // the same function that defines the restored form.
    const std::string restored = RestoredLocationText(base.Location());
    std::vector<RecordId> settled; // removed, or no longer ours to remove
    // The manifest filled by the proof travels with the id, because the removal further down works
    // from that same list of files.
    struct Proven {
        RecordId id;
        FolderManifest files;
    };
    std::vector<Proven> proven;
    {
        // The catalogue is only read here, and the block ends the transaction before the slower
        // flush and the removals begin.
        TCatalogTransaction reading(window.database());
        for (RecordId id : owed.ids()) {
            // Nothing has been removed at this point and the owed list is untouched, so returning
            // here leaves every entry for the next run.
            if (window.CancelRequested())
                return;
            const std::string archiveFolder = RecordFolder(archiveRoot, id);
            const platform::EntryKind kind = platform::KindOf(archiveFolder);
            // A missing folder counts as done. This also covers a run that ended after removing a
            // folder but before updating the owed list.
            if (kind == platform::EntryKind::Missing) {
                settled.push_back(id);
                continue;
            }
            // Two answers are kept apart: the result of Select says whether the read worked, the
            // optional whether there is a value. A failed read leaves the entry owed, while an
            // empty location settles it.
            std::optional<std::string> location, archive;
            if (kind != platform::EntryKind::Folder || !reading.Select(statements::S6, id, location) ||
                !reading.Select(statements::kArchiveOfRecord, id, archive))
                continue; // no answer is no answer: the entry stays
            if (archive || !location || !SameLocation(*location, restored)) {
                settled.push_back(id); // not restored, or changed since by others: not ours
                continue;
            }
            const std::string baseFolder = RecordFolder(base.root, id);
            FolderManifest files;
            // A record that fails the proof goes into neither list, so it stays owed and is
            // reported at the end.
            if (ProveCopiedBytes(archiveFolder, baseFolder, files))
                proven.push_back({id, std::move(files)});
        }
    }
    // These are the base folders, not the archive ones: the copies that will remain must be on
    // stable storage before their archive counterparts go.
    std::vector<std::string> folders;
    for (const Proven& record : proven)
        folders.push_back(RecordFolder(base.root, record.id));
    std::map<RecordId, std::string> kept; // what keeps a folder that stays, and why
    // The order matters: the claim is checked after the flush, directly before the first removal.
    // If either answer is no, no folder is removed and the proven records stay owed.
    if (!proven.empty() && platform::FlushToStableStorage(folders) && claim.StillHeld()) {
        for (const Proven& record : proven) {
            if (RemoveProvenCopy(RecordFolder(archiveRoot, record.id), RecordFolder(base.root, record.id), record.files,
                                 nullptr, &kept[record.id])) {
                // Only a removal that succeeded settles the entry; otherwise the text put into
                // kept explains why the folder stays.
                settled.push_back(record.id);
                ++outcome.owedRemoved;
            }
            platform::Checkpoint("removed");
        }
    }
    // Done once, after the loops, since ids() is what the first loop walks. The report below then
    // sees only what is still owed; an id without an entry in kept gets an empty text, which
    // Problem leaves out of its line.
    owed.Remove(settled);
    // What stays owed stays in the archive for the operator to see, run after run.
    for (RecordId id : owed.ids())
        outcome.Problem(std::to_string(id), RecordFault::LeftBehind, FolderFault::None, kept[id]);
}

} // namespace

void JobOutcome::Problem(const std::string& entry, RecordFault fault, FolderFault folder, const std::string& file)
{
    // Stored as well as logged, because SummaryLine derives its failed and leftover counts from
    // this vector.
    problems.push_back({entry, fault, folder, file});
    // Entry "17" left behind by a.txt gives: record id=17 leftover reason="..." kept="a.txt". Only
    // the file text is escaped, so the reason texts must not contain a double quote.
    Log("record id=" + entry + (fault == RecordFault::LeftBehind ? " leftover" : " not-restored") + " reason=\"" +
        ReasonText(fault, folder) + "\"" +
        (file.empty() ? "" : (fault == RecordFault::LeftBehind ? " kept=\"" : " file=\"") + EscapedText(file) + "\""));
}

std::string ReasonText(RecordFault fault, FolderFault folder)
{
    // Every fault returns its own text except Folder, which breaks out to the second switch; the
    // folder argument is ignored for all others.
    switch (fault) {
    case RecordFault::NotAnId:
        return "the catalogue lists it under a text that is no record id";
    case RecordFault::Unreachable:
        return "its archive location cannot be reached";
    case RecordFault::SameFolder:
        return "its archive and base folders are one folder";
    case RecordFault::Changed:
        return "its archive folder changed while it was copied";
    case RecordFault::NotDurable:
        return "the base disk could not be flushed";
    case RecordFault::NotRecorded:
        return "the list of removals owed could not be written on the archive disk";
    case RecordFault::CatalogueUpdate:
        return "the catalogue update failed";
    case RecordFault::LeftBehind:
        return "restored, but its archive folder keeps files that could not be removed or arrived later";
    case RecordFault::ClaimLost:
        return "another run took over the archive disk's claim";
    case RecordFault::LocationUnread:
        return "its location could not be read from the catalogue (check the catalogue server and its connection)";
    case RecordFault::Moved:
        return "the catalogue no longer shows it where this run found it (another run restored or moved it): nothing "
               "of it was changed; see where the catalogue names it now";
    case RecordFault::Folder:
        break;
    }
    switch (folder) {
    case FolderFault::Missing:
        return "archive folder missing";
    case FolderFault::Link:
        return "a record folder is a link";
    case FolderFault::Unreadable:
        return "a record folder cannot be listed or read";
    case FolderFault::Subfolder:
        return "archive folder holds a subfolder";
    case FolderFault::Destination:
        return "the base folder cannot be made";
    case FolderFault::CopyFailed:
        return "copy failed (disk full, no right, or the file changed while copied)";
    case FolderFault::Unnameable:
        return "a file name that its Windows path cannot carry";
    case FolderFault::NotDurable:
        return "the base disk could not be flushed";
    case FolderFault::Cancelled:
        return "cancelled";
    case FolderFault::SameFolder: // reported as RecordFault::SameFolder
    case FolderFault::None:
        break;
    }
    return "copy failed";
}

std::string StopLine(const std::string& why)
{
    return "stop reason=\"" + EscapedText(why) + "\"";
}

// The unread argument matters only for CatalogueUnread, where null falls back to "the catalogue".
// JobStop::None gives an empty text.
std::string StopText(JobStop stop, const char* unread)
{
    switch (stop) {
    case JobStop::CatalogueUnread:
        return std::string("a catalogue read failed (") + (unread ? unread : "the catalogue") +
               "): nothing was done; check the catalogue server and its connection, then run again";
    case JobStop::NoArchive:
        return "no archive identified on the archive disk";
    case JobStop::BaseUnreachable:
        return "the base disk cannot be reached";
    case JobStop::BaseNotDurable:
        return "the base disk's mount cannot carry a flush to its file server, so no copy there would be safe: "
               "mount the share with a client that passes flushes on (the kernel's cifs client without "
               "nostrictsync, or NFS), or, where the server writes every change through to its disk, declare "
               "the mount durable in BACKHAUL_DURABLE_MOUNTS";
    case JobStop::Claimed:
        return "another run holds the archive disk";
    case JobStop::ArchiveUnusable:
        return "the archive disk's claim or list of removals owed cannot be used";
    case JobStop::OutOfMemory:
        return "out of memory: the run stopped where it was";
    case JobStop::None:
        break;
    }
    return "";
}

DiskLocation SplitLocation(const std::string& location)
{
    const std::size_t colon = location.find(':');
    if (colon == std::string::npos)
        return {Trim(AnsiUpperCase(location)), location};
    // Only the first colon splits: "pc1:D:\data" gives computer "PC1" and path "D:\data". A colon
    // at the very end gives an empty path.
    return {Trim(AnsiUpperCase(location.substr(0, colon))), location.substr(colon + 1)};
}

std::string RestoredLocationText(const std::string& location)
{
    return location + ' ';
}

bool SameLocation(const std::string& readBack, const std::string& written)
{
    // A fixed-length column hands the text back without its padding blanks, and so without the
    // trailing blank a restored location carries: only trailing blanks may differ.
    auto end = [](const std::string& text) { return text.find_last_not_of(' ') + 1; };
    // Each end is the length without trailing blanks: "PC1:D" and "PC1:D " both give 5 and match.
    // For an empty or all-blank text npos + 1 wraps to 0, so two such texts are equal. Case and
    // leading blanks still count.
    return readBack.compare(0, end(readBack), written, 0, end(written)) == 0 && end(readBack) == end(written);
}

std::string SummaryLine(const JobOutcome& outcome, double elapsedSeconds)
{
    // Leftovers are restored records, so they are taken out of the failures: 5 problems with 2
    // leftovers print failed=3. They include folders still owed from earlier runs, so the count
    // can exceed the listed records.
    const auto leftovers = std::count_if(outcome.problems.begin(), outcome.problems.end(),
                                         [](const RecordProblem& p) { return p.fault == RecordFault::LeftBehind; });
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.2f", elapsedSeconds);
    return "summary listed=" + std::to_string(outcome.listed) + " restored=" + std::to_string(outcome.restored) +
           " failed=" + std::to_string(outcome.problems.size() - std::size_t(leftovers)) +
           " leftovers=" + std::to_string(leftovers) + " files-copied=" + std::to_string(outcome.copiedFiles) +
           " bytes-copied=" + std::to_string(outcome.copiedBytes) +
           " files-in-place=" + std::to_string(outcome.foundFiles) +
           " owed-removed=" + std::to_string(outcome.owedRemoved) + " elapsed=" + elapsed + "s" +
           " cancelled=" + (outcome.cancelled ? "yes" : "no");
}

JobOutcome RunRestoreJob(TRestoreWindow& window, std::function<void(const std::string& line)> log,
                         std::function<void(const std::string& line)> detail)
{
    JobOutcome outcome;
    // Set before the job is opened, since the callback given to OpenJob already logs through
    // outcome.
    outcome.log = std::move(log);
    outcome.detail = std::move(detail);
    // Lives until the function returns, so the claim and the owed list it carries outlast both
    // steps that use them by reference.
    PreparedJob job;
    outcome.stop = OpenJob(
        window, Opening::Run, job, [&outcome](const std::string& line) { outcome.Log(line); },
        [&window](const std::vector<std::string>& list) {
            // An empty list leaves the progress bar's maximum as it is.
            if (!list.empty())
                window.ProgressBar1().SetMax(int(list.size()));
        });
    // Copied before the stop is examined, so that the caller gets them for a stopped job too.
    outcome.archiveId = job.archive.id;
    outcome.archiveRoot = job.archive.diskPath;
    outcome.listed = int(job.list.size());
    if (outcome.stop != JobStop::None || !job.NeedsBase())
        return outcome;
    // Must precede the restore: it walks the whole owed list and reports what remains, and should
    // see only what earlier runs left. It runs even when no record is listed, and its proofs need
    // the base disk.
    FinishOwedRemovals(window, job.archive.diskPath, job.base, *job.owed, job.claim, outcome);
    if (outcome.listed > 0)
        RestoreRecords(window, job.list, job.base, *job.owed, job.claim, outcome);
    // Read once at the end, so it also covers a cancel during the owed removals, and one that came
    // after the last record was finished.
    outcome.cancelled = window.CancelRequested();
    return outcome;
}
