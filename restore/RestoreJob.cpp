#include "restore/RestoreJob.h"

#include "catalog/DatabaseEngine.h"
#include "catalog/Statements.h"
#include "catalog/Text.h"
#include "disks/DiskResolver.h"
#include "folders/RecordFolder.h"
#include "platform/Platform.h"
#include "restore/ArchiveLookup.h"
#include "restore/NativeText.h"

#include <QHash>
#include <QSet>
#include <chrono>
#include <optional>
#include <vector>

namespace {

// Copies are made durable, committed and their archive folders removed in batches: one flush of
// the base disk serves many records, and nothing is removed before its batch is flushed.
constexpr std::size_t kBatchRecords = 1024;
constexpr std::int64_t kBatchBytes = 256 * 1024 * 1024;
// ... and at least this often, so the records bar keeps moving on slow disks.
constexpr std::chrono::milliseconds kBatchTime{1000};

struct CopiedRecord {
    RecordId id;
    std::string archiveFolder;
    std::string baseFolder;
};

std::string RecordFolder(const std::string& root, RecordId id)
{
    return root + "\\bin\\" + std::to_string(id);
}

// Copies one record's folder to the base disk; nullopt when the record is refused or fails.
// `reading` is the batch's read transaction; `resolved` maps location texts to archive roots.
std::optional<CopiedRecord> CopyRecord(TCatalogWindow& window, TCatalogTransaction& reading, const QString& entry,
                                       const std::string& baseRoot, std::int64_t& batchBytes,
                                       QHash<QString, std::string>& resolved)
{
    const RecordId id = ParseId(entry);
    if (QString::number(id) != entry)
        return std::nullopt; // not a record id as the catalogue writes one: never guess another record

    const QString locationText = reading.SelectText(statements::S6, id);
    auto known = resolved.find(locationText);
    if (known == resolved.end()) {
        const DiskLocation location = SplitLocation(locationText);
        known = resolved.insert(locationText, ResolveDiskPath(ToNative(location.computer), ToNative(location.path)));
    }
    const std::string archiveRoot = *known;
    if (archiveRoot.empty())
        return std::nullopt;

    const std::string source = RecordFolder(archiveRoot, id);
    const std::string destination = RecordFolder(baseRoot, id);
    // A record already lying where it would go has no second copy to fall back on.
    if (platform::SameFolder(source, destination))
        return std::nullopt;
    if (!CopyRecordFolder(window, source, destination, &batchBytes))
        return std::nullopt;
    platform::Checkpoint("copied");
    return CopiedRecord{id, source, destination};
}

// The catalogue update of every record of the batch as one transaction; should it fail, record by
// record, so each record is still updated all or nothing. Answers which records were committed.
std::vector<bool> CommitBatch(const std::vector<CopiedRecord>& batch, const QString& location)
{
    auto commitRecords = [&](std::size_t first, std::size_t end) {
        TCatalogTransaction transaction;
        for (std::size_t i = first; i < end; ++i) {
            if (!MarkRecordRestored(transaction, batch[i].id, location))
                return false; // rolled back
        }
        return transaction.Commit();
    };

    std::vector<bool> committed(batch.size(), false);
    if (commitRecords(0, batch.size())) {
        committed.assign(batch.size(), true);
    } else {
        for (std::size_t i = 0; i < batch.size(); ++i)
            committed[i] = commitRecords(i, i + 1);
    }
    platform::Checkpoint("committed");
    return committed;
}

// Archive folders of records whose catalogue update was committed but whose removal did not
// happen (the run was stopped, or a delete failed): the catalogue lists the record in no archive
// and names the base disk, whose copy holds every file unchanged.
void RemoveRestoredLeftovers(TCatalogWindow& window, const std::string& archiveRoot, const QStringList& list)
{
    const QString baseComputer = SelectText(window, QString::fromLatin1(statements::S4));
    const QString baseDisk = SelectText(window, QString::fromLatin1(statements::S5));
    const std::string baseRoot = ResolveDiskPath(ToNative(baseComputer), ToNative(baseDisk));
    if (baseRoot.empty())
        return;
    const QString restoredLocation = baseComputer + u':' + baseDisk + u' ';
    const std::string archiveBin = archiveRoot + "\\bin";
    const QSet<QString> listed(list.begin(), list.end());
    for (const platform::FolderEntry& entry : platform::ListFolder(archiveBin, platform::faDirectory)) {
        const QString name = FromNative(entry.name);
        const RecordId id = ParseId(name);
        if (window.CancelRequested())
            return;
        if (!(entry.attributes & platform::faDirectory) || QString::number(id) != name || listed.contains(name))
            continue;
        const std::string archiveFolder = RecordFolder(archiveRoot, id);
        const std::string baseFolder = RecordFolder(baseRoot, id);
        if (SelectText(window, WithId(statements::S6, id)) != restoredLocation ||
            !SelectText(window, WithId(statements::kArchiveOfRecord, id)).isEmpty() ||
            platform::SameFolder(archiveFolder, baseFolder) || !FolderCopiedTo(archiveFolder, baseFolder))
            continue;
        RemoveFolderTree(window, archiveFolder);
        platform::Checkpoint("removed");
    }
}

} // namespace

DiskLocation SplitLocation(const QString& location)
{
    const qsizetype colon = location.indexOf(u':');
    if (colon < 0)
        return {Trim(AnsiUpperCase(location)), location};
    return {Trim(AnsiUpperCase(location.left(colon))), location.mid(colon + 1)};
}

void RunRestoreJob(TCatalogWindow& window)
{
    const ActiveArchive archive = FindActiveArchive(window);
    QStringList list;
    if (LoadArchiveRecordIds(window, archive.id, list) > 0)
        RestoreRecords(window, list);
    if (!archive.diskPath.empty() && !window.CancelRequested())
        RemoveRestoredLeftovers(window, archive.diskPath, list);
}

void RestoreRecords(TCatalogWindow& window, const QStringList& list)
{
    TProgressBarPort& bar = window.ProgressBar1();
    bar.SetMax(int(list.size()));

    const QString baseComputer = SelectText(window, QString::fromLatin1(statements::S4));
    const QString baseDisk = SelectText(window, QString::fromLatin1(statements::S5));
    const std::string baseRoot = ResolveDiskPath(ToNative(baseComputer), ToNative(baseDisk));
    if (baseRoot.empty())
        return;
    const QString baseLocation = baseComputer + u':' + baseDisk;

    int handled = 0;
    QHash<QString, std::string> resolved; // location text -> archive root, resolved once per run
    std::vector<CopiedRecord> batch;
    std::int64_t batchBytes = 0;
    auto batchStart = std::chrono::steady_clock::now();
    // The batch's reads share one transaction: on a server each transaction is a round trip or
    // more, and the reads are prepared once for the whole batch.
    std::optional<TCatalogTransaction> reading;

    auto finishBatch = [&] {
        reading.reset();
        if (batch.empty() || window.CancelRequested())
            return; // uncommitted copies stay as they are; the next run finds them unchanged
        std::vector<std::string> copies;
        for (const CopiedRecord& record : batch)
            copies.push_back(record.baseFolder);
        copies.push_back(baseRoot + "\\bin"); // holds the new record folders' entries
        const bool durable = platform::FlushToStableStorage(copies);
        platform::Checkpoint("flushed");
        const std::vector<bool> committed =
            durable ? CommitBatch(batch, baseLocation) : std::vector<bool>(batch.size(), false);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            // Only a durable base copy named by a committed catalogue update lets the archive go,
            // and only while it still holds every file the archive folder shows.
            if (committed[i] && FolderCopiedTo(batch[i].archiveFolder, batch[i].baseFolder)) {
                RemoveFolderTree(window, batch[i].archiveFolder);
                platform::Checkpoint("removed");
            }
            bar.SetPosition(++handled);
        }
        batch.clear();
        batchBytes = 0;
    };

    for (const QString& entry : list) {
        if (window.CancelRequested())
            break;
        if (batch.empty())
            batchStart = std::chrono::steady_clock::now();
        if (!reading)
            reading.emplace();
        if (auto copied = CopyRecord(window, *reading, entry, baseRoot, batchBytes, resolved))
            batch.push_back(std::move(*copied));
        else
            bar.SetPosition(++handled);
        if (batch.size() >= kBatchRecords || batchBytes >= kBatchBytes ||
            std::chrono::steady_clock::now() - batchStart >= kBatchTime)
            finishBatch();
    }
    finishBatch();
}
