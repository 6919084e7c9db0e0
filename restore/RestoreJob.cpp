#include "restore/RestoreJob.h"

#include "catalog/Statements.h"
#include "catalog/Text.h"
#include "disks/DiskResolver.h"
#include "platform/Platform.h"
#include "platform/TestHooks.h"
#include "restore/ArchiveLookup.h"
#include "restore/OwedRemovals.h"
#include "restore/Parallel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace {

// Copies are made durable, committed and their archive folders removed in batches: one flush of
// the base disk serves many records, and nothing is removed before its batch is flushed. While a
// batch is flushed, the next one is copied.
constexpr std::size_t kBatchRecords = 1024;
constexpr std::int64_t kBatchBytes = 256 * 1024 * 1024;
// ... and at least this often, so the records bar keeps moving on slow disks.
constexpr std::chrono::milliseconds kBatchTime{1000};
// A batch is sealed as soon as the disks are free for it once it holds this many records.
constexpr std::size_t kFewestRecords = 32;
// Files of this size on average make a batch that is settled with no copy beside it.
constexpr std::int64_t kLargeFile = 1024 * 1024;

std::string RecordFolder(const std::string& root, RecordId id)
{
    return root + "\\bin\\" + std::to_string(id);
}

void Log(const JobOutcome& outcome, const std::string& line)
{
    if (outcome.log)
        outcome.log(line);
}

// Notes a record not restored, or restored with its archive folder left behind.
void Problem(JobOutcome& outcome, const std::string& entry, RecordFault fault, FolderFault folder = FolderFault::None)
{
    outcome.problems.push_back({entry, fault, folder});
    Log(outcome, "record id=" + entry + (fault == RecordFault::LeftBehind ? " leftover" : " not-restored") +
                     " reason=\"" + ReasonText(fault, folder) + "\"");
}

struct CopiedRecord {
    std::string entry;
    RecordId id;
    std::string archiveFolder;
    std::string baseFolder;
    FolderManifest files;
};

// The window as one record's copy sees it: the copy bar only while the run waits on this record
// (the oldest copy in flight), the Cancel request always.
class TCopyView : public TJobWindow {
public:
    TCopyView(TJobWindow& window, const std::atomic<std::uint64_t>& waitedOn, std::uint64_t serial)
        : window_(window), waitedOn_(waitedOn), serial_(serial)
    {
    }
    TProgressBarPort& PBCopy() override { return waitedOn_ == serial_ ? window_.PBCopy() : hidden_; }
    TProgressBarPort& ProgressBar1() override { return hidden_; }
    bool CancelRequested() const override { return window_.CancelRequested(); }
    void Copied(std::int64_t bytes) override { window_.Copied(bytes); }

private:
    class THiddenBar : public TProgressBarPort {
    public:
        void SetMax(int) override {}
        void SetPosition(int) override {}
    };
    TJobWindow& window_;
    const std::atomic<std::uint64_t>& waitedOn_;
    const std::uint64_t serial_;
    THiddenBar hidden_;
};

// A record whose copy runs on a thread of its own.
struct CopyInFlight {
    CopiedRecord record;
    std::unique_ptr<TCopyView> view;
    FolderCopy copy;
    std::future<bool> copied;
};

// A batch whose copies are all made, on its way to the removal of its archive folders. The work
// on the disks (flush, proofs, removals) runs aside while the next batch is copied; the catalogue
// update, like every catalogue call, stays on the run's thread.
struct SealedBatch {
    enum class Stage { Proving, Removing, Done };
    std::vector<CopiedRecord> records;
    Stage stage = Stage::Proving;
    std::future<void> step;                         // the work aside under way
    std::vector<std::optional<RecordFault>> faults; // why a record went no further; none: proven
    std::vector<bool> committed;
    std::vector<char> removed;
    bool cancelled = false; // cancelled before anything was owed: it goes no further
};

// The records of the list, batch by batch, from their copies to the removal of their archive
// folders. A few records are copied at once; they are taken back in list order, so the records
// bar counts records handled in order. While a sealed batch is flushed, proven and removed, the
// next one is copied.
class RestoreBatch {
public:
    RestoreBatch(TCatalogWindow& window, const BaseDisk& base, OwedRemovals& owed, const platform::DiskClaim& claim,
                 JobOutcome& outcome)
        : window_(window), base_(base), owed_(owed), claim_(claim), outcome_(outcome)
    {
    }
    // Whether the archive disk's claim was found lost: nothing more is committed or removed.
    bool ClaimLost() const { return claimLost_; }
    ~RestoreBatch()
    {
        TakeCopies(0);
        for (SealedBatch& batch : sealed_)
            if (batch.step.valid())
                batch.step.wait(); // the work aside refers to this batch
    }

    // Starts the copy of the record of list entry `entry` to the base disk.
    void Add(const std::string& entry);
    // Whether to seal the batch: when it is full or old, or, once it holds as many records as are
    // left, as soon as the disks are free for its flush, so that the last batches shrink and little
    // waits for the disks after the last copy.
    bool Due(std::size_t entriesLeft) const
    {
        return records_.size() >= platform::BatchRecords(kBatchRecords) || bytes_ >= kBatchBytes ||
               (FreeForFlush() && records_.size() >= std::max(kFewestRecords, entriesLeft)) ||
               (!records_.empty() && std::chrono::steady_clock::now() - started_ >= kBatchTime);
    }
    // Waits for the copies in flight and starts the flush of the batch, once the batch before it
    // is committed and the one before that settled.
    void Seal();
    // Seals the batch and settles everything: nothing is in flight afterwards.
    void Finish()
    {
        Seal();
        Settle();
    }

private:
    void Fail(const std::string& entry, RecordFault fault, FolderFault folder = FolderFault::None)
    {
        Problem(outcome_, entry, fault, folder);
    }
    // A record's part is over: the records bar moves on.
    void Handled(int records)
    {
        handled_ += records;
        window_.ProgressBar1().SetPosition(handled_);
    }
    // Takes back finished copies, oldest first, until at most `inFlight` remain.
    void TakeCopies(std::size_t inFlight);
    // At most two batches are sealed: one being removed, the next being flushed and proven.
    bool FreeForFlush() const
    {
        return sealed_.empty() || (sealed_.size() == 1 && sealed_.front().stage == SealedBatch::Stage::Removing);
    }
    // Takes the sealed batches on to their next steps where the work aside is done, and lets the
    // settled ones go, oldest first; waits for the oldest when `wait`.
    void Advance(bool wait);
    // Takes `batch` on once its work aside is done.
    void Step(SealedBatch& batch);
    // Everything sealed is settled.
    void Settle()
    {
        while (!sealed_.empty())
            Advance(true);
    }
    // Whether the archive disk is still this run's; once found lost, never again.
    bool HoldsClaim()
    {
        if (!claimLost_ && !claim_.StillHeld())
            claimLost_ = true;
        return !claimLost_;
    }
    // Makes the batch's copies durable.
    bool Flush(const SealedBatch& batch) const;
    // Aside: proof of the batch flushed (`durable`: the flush succeeded), and the removals owed
    // recorded.
    void Prove(SealedBatch& batch, bool durable);
    // Aside: proof again and removal of the committed records' archive files.
    void Remove(SealedBatch& batch);
    // The batch's records leave it: their part is over.
    void Drop(const std::vector<CopiedRecord>& records);
    std::vector<bool> Commit(const std::vector<const CopiedRecord*>& records);

    TCatalogWindow& window_;
    const BaseDisk& base_;
    OwedRemovals& owed_;
    const platform::DiskClaim& claim_;
    std::atomic<bool> claimLost_{false};
    JobOutcome& outcome_;
    int handled_ = 0;
    std::deque<CopyInFlight> inFlight_;
    WorkerPool copiers_{kParallelRecords}; // after inFlight_: its threads end before the copies go
    std::uint64_t serial_ = 0;
    std::atomic<std::uint64_t> waitedOn_{1}; // serial of the oldest copy in flight
    std::vector<CopiedRecord> records_;
    std::int64_t bytes_ = 0;
    std::chrono::steady_clock::time_point started_;
    // The batch's reads share one transaction: on a server each transaction is a round trip or
    // more, and the reads are prepared once for the whole batch.
    std::optional<TCatalogTransaction> reading_;
    std::unordered_map<std::string, std::string> resolved_; // location text -> archive root, once per run
    std::unordered_set<RecordId> batchIds_;                 // the records in flight, in records_ or in sealed_
    std::deque<SealedBatch> sealed_;                        // oldest first; a deque keeps them in place
    // The disk work of the sealed batches, one being proven while another is removed; after
    // sealed_, so that its threads end before the batches go.
    WorkerPool aside_{2};
};

void RestoreBatch::Add(const std::string& entry)
{
    Advance(false);
    const RecordId id = ParseId(entry);
    if (std::to_string(id) != entry) {
        TakeCopies(0);                     // the records bar counts in list order
        Fail(entry, RecordFault::NotAnId); // never guess another record
        return Handled(1);
    }
    if (!reading_)
        reading_.emplace(window_.database());

    const std::string locationText = reading_->SelectText(statements::S6, id);
    auto known = resolved_.find(locationText);
    if (known == resolved_.end()) {
        const DiskLocation location = SplitLocation(locationText);
        known = resolved_.emplace(locationText, ResolveDiskPath(location.computer, location.path)).first;
    }
    if (known->second.empty()) {
        TakeCopies(0); // the records bar counts in list order
        Fail(entry, RecordFault::Unreachable);
        return Handled(1);
    }
    // A record is in flight once: a record listed twice comes again after its first time has
    // been settled, so that no two copies, proofs or removals of one folder ever run side by side.
    if (!batchIds_.insert(id).second) {
        Finish();
        batchIds_.insert(id);
    }
    CopyInFlight& job = inFlight_.emplace_back();
    job.record = {entry, id, RecordFolder(known->second, id), RecordFolder(base_.root, id), {}};
    job.view = std::make_unique<TCopyView>(window_, waitedOn_, ++serial_);
    job.copied = copiers_.Run([&job] {
        try {
            return CopyRecordFolder(*job.view, job.record.archiveFolder, job.record.baseFolder, job.copy);
        } catch (...) {
            job.copy.fault = FolderFault::CopyFailed;
            return false;
        }
    });
    TakeCopies(kParallelRecords - 1);
}

void RestoreBatch::TakeCopies(std::size_t inFlight)
{
    while (inFlight_.size() > inFlight) {
        CopyInFlight& job = inFlight_.front();
        const bool copied = job.copied.get();
        ++waitedOn_;
        if (!copied) {
            batchIds_.erase(job.record.id);
            if (job.copy.fault == FolderFault::SameFolder)
                Fail(job.record.entry, RecordFault::SameFolder);
            else
                Fail(job.record.entry, RecordFault::Folder, job.copy.fault);
            Handled(1);
        } else {
            outcome_.copiedFiles += job.copy.copiedFiles;
            outcome_.foundFiles += job.copy.foundFiles;
            outcome_.copiedBytes += job.copy.copiedBytes;
            if (records_.empty())
                started_ = std::chrono::steady_clock::now();
            bytes_ += job.copy.copiedBytes;
            platform::Checkpoint("copied");
            job.record.files = std::move(job.copy.files);
            records_.push_back(std::move(job.record));
        }
        inFlight_.pop_front();
    }
}

// The catalogue update of every record as one transaction; should it fail, record by record, so
// each record is still updated all or nothing. Answers which records were committed.
std::vector<bool> RestoreBatch::Commit(const std::vector<const CopiedRecord*>& records)
{
    const std::string location = base_.Location();
    auto commitRecords = [&](std::size_t first, std::size_t end) {
        TCatalogTransaction transaction(window_.database());
        for (std::size_t i = first; i < end; ++i) {
            if (!MarkRecordRestored(transaction, records[i]->id, location))
                return false; // rolled back
        }
        return transaction.Commit();
    };
    std::vector<bool> committed(records.size(), false);
    if (commitRecords(0, records.size())) {
        committed.assign(records.size(), true);
    } else {
        for (std::size_t i = 0; i < records.size(); ++i)
            committed[i] = commitRecords(i, i + 1);
    }
    platform::Checkpoint("committed");
    return committed;
}

void RestoreBatch::Drop(const std::vector<CopiedRecord>& records)
{
    for (const CopiedRecord& record : records)
        batchIds_.erase(record.id);
    Handled(int(records.size()));
}

void RestoreBatch::Seal()
{
    TakeCopies(0);
    if (records_.empty())
        return;
    while (!FreeForFlush())
        Advance(true);
    std::vector<CopiedRecord> records = std::move(records_);
    const std::int64_t bytes = bytes_;
    records_.clear();
    bytes_ = 0;
    if (window_.CancelRequested()) // uncommitted copies stay; the next run proves them by their bytes
        return Drop(records);
    SealedBatch& batch = sealed_.emplace_back();
    batch.records = std::move(records);
    std::size_t files = 0;
    for (const CopiedRecord& record : batch.records)
        files += record.files.size();
    batch.step = aside_.Run([this, &batch] { Prove(batch, Flush(batch)); });
    // A batch of large files keeps the disk busy writing: copies beside its flush, and beside the
    // writes that must be durable before its commit, would only make them wait for their bytes as
    // well. It is settled before the next copy starts.
    if (bytes >= kLargeFile * std::int64_t(files))
        Settle();
}

bool RestoreBatch::Flush(const SealedBatch& batch) const
{
    std::vector<std::string> folders;
    for (const CopiedRecord& record : batch.records)
        folders.push_back(record.baseFolder);
    folders.push_back(base_.root + "\\bin"); // holds the new record folders' entries
    return platform::FlushToStableStorage(folders);
}

void RestoreBatch::Prove(SealedBatch& batch, bool durable)
{
    const std::vector<CopiedRecord>& records = batch.records;
    platform::Checkpoint("flushed");
    if (window_.CancelRequested()) {
        batch.cancelled = true;
        return;
    }
    // Proof before the commit: each archive folder holds exactly what was copied, unchanged,
    // and so does its base copy.
    batch.faults.assign(records.size(), RecordFault::NotDurable);
    if (durable) {
        ForEachInParallel(records.size(), kParallelRecords, [&](std::size_t i) {
            const Proof proof = CheckCopied(records[i].archiveFolder, records[i].baseFolder, records[i].files);
            if (proof == Proof::Same)
                batch.faults[i].reset();
            else
                batch.faults[i] = RecordFault::Changed;
        });
    }
    std::vector<RecordId> ids;
    for (std::size_t i = 0; i < records.size(); ++i)
        if (!batch.faults[i])
            ids.push_back(records[i].id);
    if (!ids.empty() && !owed_.Add(ids)) {
        for (std::optional<RecordFault>& fault : batch.faults)
            fault = fault.value_or(RecordFault::NotRecorded);
    }
    platform::Checkpoint("owed");
}

void RestoreBatch::Remove(SealedBatch& batch)
{
    batch.removed.assign(batch.records.size(), 0);
    if (!HoldsClaim())
        return; // the removals stay owed, for the next run that holds the disk
    ForEachInParallel(batch.records.size(), kParallelRecords, [&](std::size_t i) {
        if (!batch.committed[i])
            return;
        const CopiedRecord& record = batch.records[i];
        batch.removed[i] = RemoveProvenCopy(record.archiveFolder, record.baseFolder, record.files);
        platform::Checkpoint("removed");
    });
    // Entries of uncommitted records stay too: the next run asks the catalogue about them.
    std::vector<RecordId> gone;
    for (std::size_t i = 0; i < batch.records.size(); ++i)
        if (batch.removed[i])
            gone.push_back(batch.records[i].id);
    owed_.Remove(gone);
}

void RestoreBatch::Step(SealedBatch& batch)
{
    batch.step.get();
    if (batch.stage == SealedBatch::Stage::Removing || batch.cancelled) {
        batch.stage = SealedBatch::Stage::Done;
        return;
    }
    const std::vector<CopiedRecord>& records = batch.records;
    std::vector<const CopiedRecord*> proven;
    for (std::size_t i = 0; i < records.size(); ++i)
        if (!batch.faults[i])
            proven.push_back(&records[i]);
    // Another run that took the disk over may be copying these very records: nothing is
    // committed, and they stay in the archive.
    if (!proven.empty() && !HoldsClaim()) {
        for (std::optional<RecordFault>& fault : batch.faults)
            fault = fault.value_or(RecordFault::ClaimLost);
        proven.clear();
    }
    // The catalogue update is a transaction of its own: the next batch's reads begin anew.
    reading_.reset();
    const std::vector<bool> committed = proven.empty() ? std::vector<bool>() : Commit(proven);
    batch.committed.assign(records.size(), false);
    for (std::size_t i = 0, p = 0; i < records.size(); ++i)
        if (!batch.faults[i])
            batch.committed[i] = committed[p++];
    batch.stage = SealedBatch::Stage::Removing;
    batch.step = aside_.Run([this, &batch] { Remove(batch); });
}

void RestoreBatch::Advance(bool wait)
{
    for (SealedBatch& batch : sealed_) {
        const bool oldest = &batch == &sealed_.front();
        if (batch.stage != SealedBatch::Stage::Done &&
            ((wait && oldest) || batch.step.wait_for(std::chrono::seconds(0)) == std::future_status::ready))
            Step(batch);
    }
    // Settled batches go in list order, so the report and the records bar follow the list.
    while (!sealed_.empty() && sealed_.front().stage == SealedBatch::Stage::Done) {
        const SealedBatch& batch = sealed_.front();
        const std::vector<CopiedRecord>& records = batch.records;
        // A cancelled batch was never committed: its copies stay for the next run to prove.
        for (std::size_t i = 0; !batch.cancelled && i < records.size(); ++i) {
            if (batch.faults[i]) {
                Fail(records[i].entry, *batch.faults[i]);
            } else if (!batch.committed[i]) {
                Fail(records[i].entry, RecordFault::CatalogueUpdate);
            } else {
                ++outcome_.restored;
                if (!batch.removed[i])
                    Fail(records[i].entry, RecordFault::LeftBehind);
            }
        }
        Drop(records);
        sealed_.pop_front();
    }
}

// Finishes the removals an earlier run owed: only folders on the list, only where the catalogue
// positively says the record is restored, and only files proven on the base disk byte for byte.
void FinishOwedRemovals(TCatalogWindow& window, const std::string& archiveRoot, const BaseDisk& base,
                        OwedRemovals& owed, const platform::DiskClaim& claim, JobOutcome& outcome)
{
    if (owed.ids().empty())
        return;
    const std::string restored = RestoredLocationText(base.Location());
    std::vector<RecordId> settled; // removed, or no longer ours to remove
    struct Proven {
        RecordId id;
        FolderManifest files;
    };
    std::vector<Proven> proven;
    {
        TCatalogTransaction reading(window.database());
        for (RecordId id : owed.ids()) {
            if (window.CancelRequested())
                return;
            const std::string archiveFolder = RecordFolder(archiveRoot, id);
            const platform::EntryKind kind = platform::KindOf(archiveFolder);
            if (kind == platform::EntryKind::Missing) {
                settled.push_back(id);
                continue;
            }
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
            if (ProveCopiedBytes(archiveFolder, baseFolder, files))
                proven.push_back({id, std::move(files)});
        }
    }
    std::vector<std::string> folders;
    for (const Proven& record : proven)
        folders.push_back(RecordFolder(base.root, record.id));
    if (!proven.empty() && platform::FlushToStableStorage(folders) && claim.StillHeld()) {
        for (const Proven& record : proven) {
            if (RemoveProvenCopy(RecordFolder(archiveRoot, record.id), RecordFolder(base.root, record.id),
                                 record.files)) {
                settled.push_back(record.id);
                ++outcome.owedRemoved;
            }
            platform::Checkpoint("removed");
        }
    }
    owed.Remove(settled);
    // What stays owed stays in the archive for the operator to see, run after run.
    for (RecordId id : owed.ids())
        Problem(outcome, std::to_string(id), RecordFault::LeftBehind);
}

void RestoreRecords(TCatalogWindow& window, const std::vector<std::string>& list, const BaseDisk& base,
                    OwedRemovals& owed, const platform::DiskClaim& claim, JobOutcome& outcome)
{
    RestoreBatch batch(window, base, owed, claim, outcome);
    for (std::size_t i = 0; i < list.size() && !window.CancelRequested() && !batch.ClaimLost(); ++i) {
        batch.Add(list[i]);
        if (batch.Due(list.size() - i - 1))
            batch.Seal();
    }
    batch.Finish();
    if (batch.ClaimLost())
        Log(outcome, "stop reason=\"" + ReasonText(RecordFault::ClaimLost, FolderFault::None) + "\"");
}

// Each record once, in the order first listed: a record listed twice is restored and reported once.
std::vector<std::string> Distinct(std::vector<std::string> list)
{
    std::unordered_set<std::string> seen;
    std::erase_if(list, [&seen](const std::string& entry) { return !seen.insert(entry).second; });
    return list;
}

JobOutcome& Stop(JobOutcome& outcome, JobStop stop)
{
    outcome.stop = stop;
    Log(outcome, "stop reason=\"" + StopText(stop) + "\"");
    return outcome;
}

} // namespace

std::string ReasonText(RecordFault fault, FolderFault folder)
{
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

std::string StopText(JobStop stop)
{
    switch (stop) {
    case JobStop::NoArchive:
        return "no archive identified on the archive disk";
    case JobStop::BaseUnreachable:
        return "the base disk cannot be reached";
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
    return readBack.compare(0, end(readBack), written, 0, end(written)) == 0 && end(readBack) == end(written);
}

BaseDisk ReadBaseDisk(TCatalogWindow& window)
{
    BaseDisk base;
    base.computer = SelectText(window, statements::S4);
    base.disk = SelectText(window, statements::S5);
    base.root = ResolveDiskPath(base.computer, base.disk);
    return base;
}

int ExitStatusOf(const JobOutcome& outcome)
{
    if (outcome.stop == JobStop::OutOfMemory)
        return kExitIncomplete; // records may have been restored before it
    if (outcome.stop != JobStop::None)
        return kExitNothingDone;
    if (outcome.cancelled)
        return kExitCancelled;
    return outcome.problems.empty() ? kExitRestored : kExitIncomplete;
}

std::string SummaryLine(const JobOutcome& outcome, double elapsedSeconds)
{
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

JobOutcome RunRestoreJob(TCatalogWindow& window, std::function<void(const std::string& line)> log)
{
    JobOutcome outcome;
    outcome.log = std::move(log);
    const ActiveArchive archive = FindActiveArchive(window);
    outcome.archiveId = archive.id;
    outcome.archiveRoot = archive.diskPath;
    Log(outcome, "archive disk=" + archive.disk + " reached=" + archive.diskPath + " number=" + archive.number +
                     " id=" + std::to_string(archive.id));
    // Nothing identified: the archive disk is left exactly as it is.
    if (archive.id <= 0 || archive.diskPath.empty()) {
        outcome.stop = JobStop::NoArchive;
        Log(outcome, std::string("stop reason=\"") + archive.why + "\"");
        return outcome;
    }
    // One run at a time holds the archive disk, from before the first record to the end. The
    // claim and the list of removals owed live in its bin folder, which the restore must be
    // able to write anyway.
    const std::string binFolder = archive.diskPath + "\\bin";
    platform::DiskClaim claim;
    switch (platform::ClaimDisk(binFolder, claim)) {
    case platform::ClaimResult::Held:
        break;
    case platform::ClaimResult::Busy:
        return Stop(outcome, JobStop::Claimed);
    case platform::ClaimResult::Failed:
        return Stop(outcome, JobStop::ArchiveUnusable);
    }
    OwedRemovals owed(binFolder + "\\" + kOwedFileName, archive.diskPath + "\\" + kLegacyOwedFileName);
    if (!owed.Load())
        return Stop(outcome, JobStop::ArchiveUnusable);

    std::vector<std::string> list;
    LoadArchiveRecordIds(window, archive.id, list);
    list = Distinct(std::move(list));
    outcome.listed = int(list.size());
    if (outcome.listed > 0)
        window.ProgressBar1().SetMax(int(list.size()));
    // Nothing to restore and nothing owed: the base disk is not needed, nor connected.
    if (outcome.listed <= 0 && owed.ids().empty())
        return outcome;
    const BaseDisk base = ReadBaseDisk(window);
    Log(outcome, "base disk=" + base.Location() + " reached=" + base.root);
    if (base.root.empty())
        return Stop(outcome, JobStop::BaseUnreachable);
    FinishOwedRemovals(window, archive.diskPath, base, owed, claim, outcome);
    if (outcome.listed > 0)
        RestoreRecords(window, list, base, owed, claim, outcome);
    outcome.cancelled = window.CancelRequested();
    return outcome;
}
