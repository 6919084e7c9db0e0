// One record's life in the restore: its archive folder copied to the base disk, the copy proven
// once the base disk is flushed, and, once the catalogue names the base disk, the archive folder
// removed. The batch (RestoreBatch.h) takes many records through these steps side by side and
// does what serves them all at once: the flush, the list of removals owed and the catalogue
// update.
#pragma once

#include "catalog/Query.h"
#include "folders/JobWindow.h"
#include "folders/RecordFolder.h"
#include "restore/RestoreJob.h"

#include <optional>
#include <string>

// The folder of the record folders on the disk reached at `root`.
std::string BinFolder(const std::string& root);
// The folder of record `id` on the disk reached at `root`.
std::string RecordFolder(const std::string& root, RecordId id);

struct RecordInFlight {
    std::string entry; // the record id as the catalogue listed it
    RecordId id = -1;
    std::string location; // its location as this run read it: the commit changes it only while it is unchanged
    std::string archiveFolder;
    std::string baseFolder;
    FolderCopy copy;                  // the files copied or found in place: what is proven and removed
    std::optional<RecordFault> fault; // why the record went no further
    bool committed = false;           // the catalogue names the base disk
    bool removed = false;             // the archive folder is gone
    std::string kept;                 // what keeps the archive folder, and why, when it stays
};

enum class RecordStep {
    Copy,   // the archive folder's files to the base folder
    Prove,  // after the base disk's flush: both folders hold exactly what was copied
    Remove, // after the commit: the archive files, each proven again, then the folder
};

// Takes `record` through `step`; false when it goes no further there, `fault` saying why (a
// removal that leaves the archive folder sets none: the record is restored all the same).
// `window`: the copy's view of the job window (bars and Cancel). Several records' steps may run
// at once, each on its own record. `spread`: for the copy and the removal, as CopyRecordFolder and
// RemoveProvenCopy take it.
bool RestoreRecord(TJobWindow& window, RecordInFlight& record, RecordStep step, const FileSpread& spread = {});
