// The dry run: everything a restore reads (the archive lookup, the record list and locations,
// the disks, each record folder's listing, sizes and rights) and nothing it writes. It opens the
// job as the run does (JobOpening.h) but takes no claim, connects no drive, changes no catalogue
// row and makes no folder; it tells what the run would do with each record.
#pragma once

#include "restore/RestoreJob.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// What the run would do with one record.
struct PlannedRecord {
    enum class Action {
        Copy,    // every file copied
        InPlace, // some files found on the base disk with the same size and time: compared, the rest copied
        Refused, // not copied, left where it is
    };
    std::string entry; // the record id as the catalogue listed it
    Action action = Action::Copy;
    int files = 0; // plain files of the archive folder, as listed
    std::int64_t bytes = 0;
    int inPlace = 0; // of `files`, found in place
    int hidden = 0;  // hidden entries, which the run leaves in the archive folder
    // When the archive folder would stay: what keeps it, and why, as the run's report says it
    // (empty: the run could not say).
    std::optional<std::string> kept;
    bool keptHiddenOnly = false; // hidden entries alone keep it
    std::string reason;          // why refused, in the restore's words
};

struct DryRunOutcome {
    JobStop stop = JobStop::None;
    int listed = 0;
    int copy = 0;
    int inPlace = 0;
    int refused = 0;
    int leftovers = 0; // records the run would restore (or owes) but whose archive folder would stay
    int files = 0;     // of the records the run would restore
    std::int64_t bytes = 0;
    int owed = 0; // archive folders an earlier run owes, which the run would remove first
};

// `log` is told the run report's lines of the disks and of a stop, as the restore words them;
// `plan` each record's line (PlanLine), in list order.
DryRunOutcome RunDryRun(TRestoreWindow& window, const std::function<void(const std::string& line)>& log,
                        const std::function<void(const std::string& line)>& plan);

std::string PlanLine(const PlannedRecord& record);
std::string PlanSummaryLine(const DryRunOutcome& outcome);
