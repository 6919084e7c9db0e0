#include "restore/RestoreBatch.h"

#include "catalog/CatalogTransaction.h"
#include "catalog/Statements.h"
#include "catalog/Text.h"
#include "disks/DiskResolver.h"
#include "platform/TestHooks.h"
#include "restore/JobOpening.h"
#include "restore/Parallel.h"
#include "restore/RestoreRecord.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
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
    void RecordCopied() override {} // told by the batch, in list order
    void Copied(std::int64_t bytes) override { window_.Copied(bytes); }

private:
    TJobWindow& window_;
    const std::atomic<std::uint64_t>& waitedOn_;
    const std::uint64_t serial_;
    THiddenBar hidden_;
};

// A record whose copy runs on a thread of its own.
struct CopyInFlight {
    RecordInFlight record;
    std::unique_ptr<TCopyView> view;
    std::future<bool> copied;
};

// A batch whose copies are all made, on its way to the removal of its archive folders. The work
// on the disks (flush, proofs, removals) runs aside while the next batch is copied; the catalogue
// update, like every catalogue call, stays on the run's thread.
struct SealedBatch {
    enum class Stage { Proving, Removing, Done };
    // Each record's steps aside write only that record, from several threads at once.
    std::vector<RecordInFlight> records;
    Stage stage = Stage::Proving;
    std::future<void> step; // the work aside under way
    bool cancelled = false; // cancelled before anything was owed: it goes no further
};

// Whether the folder `path` lies on a share; false when it cannot be opened.
bool OverNetwork(const std::string& path)
{
    platform::OpenFolder folder;
    return folder.Open(path) && platform::OverNetwork(folder);
}

// The records of the list, batch by batch. A few records are copied at once; they are taken
// back in list order, so the records bar counts records handled in order.
class RestoreBatch {
public:
    RestoreBatch(TRestoreWindow& window, const BaseDisk& base, OwedRemovals& owed, const DiskClaim& claim,
                 JobOutcome& outcome)
        : window_(window), base_(base), owed_(owed), claim_(claim), outcome_(outcome)
    {
        baseOverNetwork_ = OverNetwork(BinFolder(base_.root));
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
               (FreeForFlush() && records_.size() >= std::max(kFewestRecords, entriesLeft + inFlight_.size())) ||
               (!records_.empty() && std::chrono::steady_clock::now() - started_ >= kBatchTime);
    }
    // Starts the flush of the copies taken back, once the batch before it is committed and the
    // one before that settled; the copies still in flight go on, into the next batch.
    void Seal();
    // Waits for the copies in flight, seals them and settles everything: nothing is in flight
    // afterwards.
    void Finish()
    {
        TakeCopies(0);
        Seal();
        Settle();
    }

private:
    void Fail(const std::string& entry, RecordFault fault, FolderFault folder = FolderFault::None,
              const std::string& file = {})
    {
        outcome_.Problem(entry, fault, folder, file);
    }
    // Says which temporary files of other runs the record's folders were rid of since last told.
    void Cleaned(RecordInFlight& record)
    {
        std::string names;
        for (const std::string& name : record.copy.cleaned)
            names += (names.empty() ? "\"" : ",\"") + EscapedText(name) + "\"";
        if (!names.empty())
            outcome_.Log("record id=" + record.entry + " removed-leftovers=" + names);
        record.copy.cleaned.clear();
    }
    // A record's copy is over (made, found in place, or refused before or during it): told in
    // list order, long before its batch is settled.
    void Taken() { window_.RecordCopied(); }
    // A record refused before its copy: told after the copies before it, as the bars count in
    // list order.
    void Refuse(const std::string& entry, RecordFault fault)
    {
        TakeCopies(0);
        Fail(entry, fault);
        Taken();
        Handled(1);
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
    void Drop(const std::vector<RecordInFlight>& records);
    // The catalogue update of `records`, each marked committed or not (or moved).
    void Commit(const std::vector<RecordInFlight*>& records);
    bool CommitTogether(std::vector<RecordInFlight*> records);

    TRestoreWindow& window_;
    const BaseDisk& base_;
    bool baseOverNetwork_ = false;
    unsigned width_ = 0; // records in flight at once, decided with the first record
    // Records proven or removed at once: more only where a disk is a share.
    unsigned ChecksWidth() const { return width_ == kParallelRecordsOverNetwork ? kParallelChecks : kParallelRecords; }
    OwedRemovals& owed_;
    const DiskClaim& claim_;
    std::atomic<bool> claimLost_{false};
    JobOutcome& outcome_;
    int handled_ = 0;
    std::deque<CopyInFlight> inFlight_;
    // Helpers for the files of the records in flight, where a disk is a share: never waited for
    // by their own work, so that all can be busy at once.
    WorkerPool files_{kParallelRecordsOverNetwork * (kParallelFiles - 1)};
    WorkerPool copiers_{kParallelRecordsOverNetwork}; // after inFlight_ and files_: its threads end first
    std::uint64_t serial_ = 0;
    std::atomic<std::uint64_t> waitedOn_{1}; // serial of the oldest copy in flight
    std::vector<RecordInFlight> records_;
    std::int64_t bytes_ = 0;
    std::chrono::steady_clock::time_point started_;
    // The batch's reads share one transaction: on a server each transaction is a round trip or
    // more, and the reads are prepared once for the whole batch.
    std::optional<TCatalogTransaction> reading_;
    LocationResolver locations_{Connect::Allowed};
    std::unordered_set<RecordId> batchIds_; // the records in flight, in records_ or in sealed_
    std::deque<SealedBatch> sealed_;        // oldest first; a deque keeps them in place
    // The disk work of the sealed batches, one being proven while another is removed; after
    // sealed_, so that its threads end before the batches go.
    WorkerPool aside_{2};
};

void RestoreBatch::Add(const std::string& entry)
{
    Advance(false);
    const RecordId id = ParseId(entry);
    if (std::to_string(id) != entry) {
        return Refuse(entry, RecordFault::NotAnId); // never guess another record
    }
    if (!reading_)
        reading_.emplace(window_.database());

    std::optional<std::string> location;
    if (!reading_->Select(statements::S6, id, location)) {
        reading_.reset(); // a server may have given up the whole transaction: the next record begins anew
        return Refuse(entry, RecordFault::LocationUnread);
    }
    const std::string locationText = location.value_or(std::string());
    const std::string& archiveRoot = locations_.Root(locationText);
    if (archiveRoot.empty()) {
        return Refuse(entry, RecordFault::Unreachable);
    }
    // A record is in flight once: a record listed twice comes again after its first time has
    // been settled, so that no two copies, proofs or removals of one folder ever run side by side.
    if (!batchIds_.insert(id).second) {
        Finish();
        batchIds_.insert(id);
    }
    if (!width_)
        width_ =
            baseOverNetwork_ || OverNetwork(BinFolder(archiveRoot)) ? kParallelRecordsOverNetwork : kParallelRecords;
    CopyInFlight& job = inFlight_.emplace_back();
    job.record.entry = entry;
    job.record.id = id;
    job.record.location = locationText;
    job.record.archiveFolder = RecordFolder(archiveRoot, id);
    job.record.baseFolder = RecordFolder(base_.root, id);
    job.view = std::make_unique<TCopyView>(window_, waitedOn_, ++serial_);
    job.copied = copiers_.Run([this, &job] {
        return RestoreRecord(*job.view, job.record, RecordStep::Copy,
                             [this](std::size_t count, const std::function<void(std::size_t)>& work) {
                                 files_.ForEach(count, kParallelFiles, work);
                             });
    });
    TakeCopies(width_ - 1);
}

void RestoreBatch::TakeCopies(std::size_t inFlight)
{
    while (inFlight_.size() > inFlight) {
        CopyInFlight& job = inFlight_.front();
        const bool copied = job.copied.get();
        ++waitedOn_;
        const FolderCopy& copy = job.record.copy;
        Cleaned(job.record);
        Taken();
        if (!copied) {
            batchIds_.erase(job.record.id);
            Fail(job.record.entry, *job.record.fault,
                 job.record.fault == RecordFault::Folder ? copy.fault : FolderFault::None, copy.faultFile);
            Handled(1);
        } else {
            outcome_.copiedFiles += copy.copiedFiles;
            outcome_.foundFiles += copy.foundFiles;
            outcome_.copiedBytes += copy.copiedBytes;
            if (records_.empty())
                started_ = std::chrono::steady_clock::now();
            bytes_ += copy.copiedBytes;
            platform::Checkpoint("copied");
            records_.push_back(std::move(job.record));
        }
        inFlight_.pop_front();
    }
}

// Whether the catalogue, within `transaction`, still shows `record` where this run found it:
// listed in this run's archive, at the very location read before its copy. Otherwise another
// run (or the archiving) restored or moved it while this one waited, and this run's copy and
// proof tell nothing of where its files are now.
enum class Fence { Holds, Moved, Unread };
Fence StillWhereFound(TCatalogTransaction& transaction, const RecordInFlight& record, RecordId archive)
{
    std::optional<std::string> location;
    std::vector<std::string> archives;
    if (!transaction.ExecStatement(statements::kHoldRecord, record.id) ||
        !transaction.Select(statements::S6, record.id, location) ||
        !transaction.SelectAll(statements::kArchiveOfRecord, record.id, archives))
        return Fence::Unread;
    const std::string listedIn = std::to_string(archive);
    const bool listed =
        std::any_of(archives.begin(), archives.end(), [&](const std::string& text) { return Trim(text) == listedIn; });
    return listed && location == record.location ? Fence::Holds : Fence::Moved;
}

// The catalogue update of `records` as one transaction, each checked first (StillWhereFound);
// those found moved are marked so and left out, and the transaction begun again without them,
// so that nothing of theirs is ever written. False when a read or an update failed.
bool RestoreBatch::CommitTogether(std::vector<RecordInFlight*> records)
{
    const std::string location = base_.Location();
    while (!records.empty()) {
        TCatalogTransaction transaction(window_.database());
        bool moved = false;
        for (RecordInFlight* record : records) {
            switch (StillWhereFound(transaction, *record, outcome_.archiveId)) {
            case Fence::Unread:
                return false; // rolled back
            case Fence::Moved:
                record->fault = RecordFault::Moved;
                moved = true;
                break;
            case Fence::Holds:
                break;
            }
        }
        if (moved) {
            std::erase_if(records, [](const RecordInFlight* record) { return record->fault.has_value(); });
            continue; // rolled back: the rows held for the moved ones are let go unwritten
        }
        for (RecordInFlight* record : records) {
            if (!MarkRecordRestored(transaction, record->id, location))
                return false; // rolled back
        }
        if (!transaction.Commit())
            return false;
        for (RecordInFlight* record : records)
            record->committed = true;
        break;
    }
    return true;
}

// The catalogue update of every record as one transaction; should it fail, record by record, so
// each record is still updated all or nothing.
void RestoreBatch::Commit(const std::vector<RecordInFlight*>& records)
{
    platform::Checkpoint("committing");
    if (!CommitTogether(records)) {
        for (RecordInFlight* record : records)
            if (!record->fault && !record->committed)
                CommitTogether({record});
    }
    platform::Checkpoint("committed");
}

void RestoreBatch::Drop(const std::vector<RecordInFlight>& records)
{
    for (const RecordInFlight& record : records)
        batchIds_.erase(record.id);
    Handled(int(records.size()));
}

void RestoreBatch::Seal()
{
    // A batch of large files keeps the disk busy writing: copies beside its flush, and beside the
    // writes that must be durable before its commit, would only make them wait for their bytes as
    // well. It takes the copies in flight along and is settled before the next copy starts.
    std::size_t files = 0;
    for (const RecordInFlight& record : records_)
        files += record.copy.files.size();
    const bool large = !records_.empty() && bytes_ >= kLargeFile * std::int64_t(files);
    if (large)
        TakeCopies(0);
    if (records_.empty())
        return;
    while (!FreeForFlush())
        Advance(true);
    std::vector<RecordInFlight> records = std::move(records_);
    records_.clear();
    bytes_ = 0;
    if (window_.CancelRequested()) // uncommitted copies stay; the next run proves them by their bytes
        return Drop(records);
    SealedBatch& batch = sealed_.emplace_back();
    batch.records = std::move(records);
    batch.step = aside_.Run([this, &batch] { Prove(batch, Flush(batch)); });
    if (large)
        Settle();
}

bool RestoreBatch::Flush(const SealedBatch& batch) const
{
    std::vector<std::string> folders;
    for (const RecordInFlight& record : batch.records)
        folders.push_back(record.baseFolder);
    folders.push_back(BinFolder(base_.root)); // holds the new record folders' entries
    if (!baseOverNetwork_)
        return platform::FlushToStableStorage(folders); // one flush of the file system serves all
    // Over a share each folder is flushed by itself, a round trip each: all at once.
    std::atomic<bool> flushed{true};
    ForEachInParallel(folders.size(), kParallelChecks, [&](std::size_t i) {
        if (!platform::FlushToStableStorage({folders[i]}))
            flushed = false;
    });
    return flushed;
}

void RestoreBatch::Prove(SealedBatch& batch, bool durable)
{
    std::vector<RecordInFlight>& records = batch.records;
    platform::Checkpoint("flushed");
    if (window_.CancelRequested()) {
        batch.cancelled = true;
        return;
    }
    // Proof before the commit: each archive folder holds exactly what was copied, unchanged,
    // and so does its base copy.
    if (durable) {
        ForEachInParallel(records.size(), ChecksWidth(),
                          [&](std::size_t i) { RestoreRecord(window_, records[i], RecordStep::Prove); });
    } else {
        for (RecordInFlight& record : records)
            record.fault = RecordFault::NotDurable;
    }
    std::vector<RecordId> ids;
    for (const RecordInFlight& record : records)
        if (!record.fault)
            ids.push_back(record.id);
    if (!ids.empty() && !owed_.Add(ids)) {
        for (RecordInFlight& record : records)
            record.fault = record.fault.value_or(RecordFault::NotRecorded);
    }
    platform::Checkpoint("owed");
}

void RestoreBatch::Remove(SealedBatch& batch)
{
    std::vector<RecordInFlight>& records = batch.records;
    if (!HoldsClaim())
        return; // the removals stay owed, for the next run that holds the disk
    ForEachInParallel(records.size(), ChecksWidth(), [&](std::size_t i) {
        RestoreRecord(window_, records[i], RecordStep::Remove,
                      [](std::size_t count, const std::function<void(std::size_t)>& work) {
                          ForEachInParallel(count, kParallelFiles, work);
                      });
    });
    // Entries of uncommitted records stay too: the next run asks the catalogue about them.
    std::vector<RecordId> gone;
    for (const RecordInFlight& record : records)
        if (record.removed)
            gone.push_back(record.id);
    owed_.Remove(gone);
}

void RestoreBatch::Step(SealedBatch& batch)
{
    batch.step.get();
    if (batch.stage == SealedBatch::Stage::Removing || batch.cancelled) {
        batch.stage = SealedBatch::Stage::Done;
        return;
    }
    std::vector<RecordInFlight*> proven;
    for (RecordInFlight& record : batch.records)
        if (!record.fault)
            proven.push_back(&record);
    // Another run that took the disk over may be copying these very records: nothing is
    // committed, and they stay in the archive.
    if (!proven.empty() && !HoldsClaim()) {
        for (RecordInFlight& record : batch.records)
            record.fault = record.fault.value_or(RecordFault::ClaimLost);
        proven.clear();
    }
    // The catalogue update is a transaction of its own: the next batch's reads begin anew.
    reading_.reset();
    if (!proven.empty())
        Commit(proven);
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
        SealedBatch& batch = sealed_.front();
        // A cancelled batch was never committed: its copies stay for the next run to prove.
        for (RecordInFlight& record : batch.records) {
            if (batch.cancelled)
                break;
            if (record.fault) {
                Fail(record.entry, *record.fault, FolderFault::None, record.copy.faultFile);
            } else if (!record.committed) {
                Fail(record.entry, RecordFault::CatalogueUpdate);
            } else {
                ++outcome_.restored;
                std::int64_t bytes = 0;
                for (const ProvenFile& file : record.copy.files)
                    bytes += file.size;
                outcome_.Detail(
                    "record id=" + record.entry + " restored files=" + std::to_string(record.copy.files.size()) +
                    " bytes=" + std::to_string(bytes) + " copied=" + std::to_string(record.copy.copiedFiles) +
                    " in-place=" + std::to_string(record.copy.foundFiles));
                if (!record.removed)
                    Fail(record.entry, RecordFault::LeftBehind, FolderFault::None, record.kept);
            }
            Cleaned(record); // the archive side's
        }
        Drop(batch.records);
        sealed_.pop_front();
    }
}

} // namespace

void RestoreRecords(TRestoreWindow& window, const std::vector<std::string>& list, const BaseDisk& base,
                    OwedRemovals& owed, const DiskClaim& claim, JobOutcome& outcome)
{
    RestoreBatch batch(window, base, owed, claim, outcome);
    for (std::size_t i = 0; i < list.size() && !window.CancelRequested() && !batch.ClaimLost(); ++i) {
        batch.Add(list[i]);
        if (batch.Due(list.size() - i - 1))
            batch.Seal();
    }
    batch.Finish();
    if (batch.ClaimLost())
        outcome.Log(StopLine(ReasonText(RecordFault::ClaimLost, FolderFault::None)));
}
