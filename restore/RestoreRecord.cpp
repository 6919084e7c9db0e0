/*
 * Carries one record through the step the caller names, keeping its results in the RecordInFlight.
 * Copy fills record.copy.files, which Prove and Remove then work from, so the steps must run in
 * enum order on the same record.
 */
#include "restore/RestoreRecord.h"

#include "platform/TestHooks.h"

std::string BinFolder(const std::string& root)
{
    return root + "\\bin";
}

std::string RecordFolder(const std::string& root, RecordId id)
{
    return BinFolder(root) + "\\" + std::to_string(id);
}

bool RestoreRecord(TJobWindow& window, RecordInFlight& record, RecordStep step, const FileSpread& spread)
{
    switch (step) {
    case RecordStep::Copy: {
        bool copied = false;
        try {
            copied = CopyRecordFolder(window, record.archiveFolder, record.baseFolder, record.copy, spread);
        } catch (...) {
            // The exception ends here as this record's own fault: copied stays false, so the code
            // below sets RecordFault::Folder.
            record.copy.fault = FolderFault::CopyFailed;
        }
        if (!copied)
            record.fault = record.copy.fault == FolderFault::SameFolder ? RecordFault::SameFolder : RecordFault::Folder;
        return copied;
    }
    case RecordStep::Prove:
        if (CheckCopied(record.archiveFolder, record.baseFolder, record.copy.files, &record.copy.faultFile) !=
            Proof::Same)
            record.fault = RecordFault::Changed;
        // Also false when an earlier step left a fault, even if this proof succeeds.
        return !record.fault;
    case RecordStep::Remove:
        // Until the commit the catalogue doesn't name the base disk, so the archive folder must
        // stay.
        if (!record.committed)
            return false;
        record.removed = RemoveProvenCopy(record.archiveFolder, record.baseFolder, record.copy.files,
                                          &record.copy.cleaned, &record.kept, spread);
        platform::Checkpoint("removed");
        return record.removed;
    }
    return false;
}
