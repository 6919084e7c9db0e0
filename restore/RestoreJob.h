// The job stage: every record of the current archive back to the base disk.
#pragma once

#include "catalog/Catalog.h"
#include "catalog/CatalogTransaction.h"
#include "disks/DiskResolver.h"
#include "folders/RecordFolder.h"
#include "restore/RestoreWindow.h"

#include <functional>
#include <string>
#include <vector>

struct DiskLocation {
    std::string computer;
    std::string path;
};

// Splits a record's location text at its first colon: computer upper-cased then trimmed, path
// as it stands. Without a colon the whole text serves as both.
DiskLocation SplitLocation(const std::string& location);

// The base disk as the catalogue names it and as it is reached from here (root empty when it
// cannot be reached).
struct BaseDisk {
    std::string computer;
    std::string disk;
    std::string root;
    // The catalogue read that failed, in words (root is then empty); null when both answered.
    const char* unread = nullptr;
    std::string Location() const { return computer + ':' + disk; }
};

// What a restored record's location reads in the catalogue: `location` and one blank.
std::string RestoredLocationText(const std::string& location);
// Whether a location read back from the catalogue is the one written: they may differ only in
// trailing blanks, which a fixed-length column does not keep.
bool SameLocation(const std::string& readBack, const std::string& written);

// Why a record was not restored, or not wholly.
enum class RecordFault {
    NotAnId,         // the list entry is not the decimal text of a record id
    Unreachable,     // its archive location cannot be reached
    SameFolder,      // its archive and base folders are one folder
    Folder,          // the copy refused or failed: see FolderFault
    Changed,         // the proof found the archive folder or its copy other than the copy left them
    NotDurable,      // the base disk could not be flushed
    NotRecorded,     // the list of removals owed could not be written on the archive disk
    CatalogueUpdate, // the catalogue update failed
    LeftBehind,      // restored, but the archive folder stays (a file could not go, or is new)
    ClaimLost,       // another run took over the archive disk's claim before the commit
    LocationUnread,  // the catalogue read of its location failed
    Moved,           // at the commit the catalogue no longer showed it where the run found it
};

struct RecordProblem {
    std::string entry; // the record id as the catalogue listed it
    RecordFault fault;
    FolderFault folder = FolderFault::None;
    std::string file; // the file the fault is about; for a leftover, what keeps the folder and why
};

// Why the job did nothing at all.
enum class JobStop {
    None,
    NoArchive,       // no archive identified on the archive disk
    BaseUnreachable, // the base disk cannot be reached
    BaseNotDurable,  // the base disk's mount drops flushes: no copy there would be durable
    Claimed,         // another run holds the archive disk
    ArchiveUnusable, // the claim or the list of removals owed cannot be used
    OutOfMemory,     // the run ran out of memory part-way: it stopped where it was
    CatalogueUnread, // a catalogue read failed before any record was touched
};

// The reason of a problem in words, for the run report. `unread`: the catalogue read that
// failed, for CatalogueUnread.
std::string ReasonText(RecordFault fault, FolderFault folder);
std::string StopText(JobStop stop, const char* unread = nullptr);
// The report's line of a stop, `why` escaped: the one form of it for the run and the dry run.
std::string StopLine(const std::string& why);

struct JobOutcome {
    // Told each line of the run report as the job goes (archive, disks, every record problem).
    std::function<void(const std::string& line)> log;
    // Told the lines for the report file alone: every record restored, with its files and bytes.
    std::function<void(const std::string& line)> detail;
    JobStop stop = JobStop::None;
    RecordId archiveId = -1;
    std::string archiveRoot;
    int listed = 0;
    int restored = 0;
    int copiedFiles = 0;
    int foundFiles = 0;
    std::int64_t copiedBytes = 0;
    int owedRemoved = 0; // archive folders an earlier run owed, removed by this one
    bool cancelled = false;
    std::vector<RecordProblem> problems;

    // Tells `log` a line of the run report.
    void Log(const std::string& line) const
    {
        if (log)
            log(line);
    }
    void Detail(const std::string& line) const
    {
        if (detail)
            detail(line);
    }
    // Notes a record not restored, or restored with its archive folder left behind.
    void Problem(const std::string& entry, RecordFault fault, FolderFault folder = FolderFault::None,
                 const std::string& file = {});
};

// `log`, when given, is told each line of the run report as the job goes; `detail` the lines for
// the report file alone.
JobOutcome RunRestoreJob(TRestoreWindow& window, std::function<void(const std::string& line)> log = nullptr,
                         std::function<void(const std::string& line)> detail = nullptr);

// The report's closing line of counts.
std::string SummaryLine(const JobOutcome& outcome, double elapsedSeconds);

// The catalogue update of the program's variant for a restored record, within `transaction`,
// which the caller commits. False when any of its statements failed. Each program links one
// definition: RestoreOnly.cpp (fetchback) or RestoreAndDetach.cpp (swapback).
bool MarkRecordRestored(TCatalogTransaction& transaction, RecordId id, const std::string& location);
