// The opening the run and the dry run share: the archive looked up, its disk claimed (or, for the
// dry run, only looked at), the removals owed, the record list and the base disk read. Both then
// walk the same prepared job; only what they do with each record differs.
#pragma once

#include "platform/Platform.h"
#include "restore/ArchiveLookup.h"
#include "restore/DiskClaim.h"
#include "restore/OwedRemovals.h"
#include "restore/RestoreJob.h"

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

enum class Opening {
    Run,    // claims the disk and takes the owed lists over
    DryRun, // peeks at the claim and reads the owed lists as they stand; connects nothing
};

struct PreparedJob {
    ActiveArchive archive;
    DiskClaim claim; // held by a run from the opening to the end
    std::optional<OwedRemovals> owed;
    std::vector<std::string> list; // each record once, in the order first listed
    BaseDisk base;                 // read only when a record or a removal owed needs it
    bool NeedsBase() const { return !list.empty() || !owed->ids().empty(); }
};

// Opens `job`; `log` is told the report's lines of the disks and of a stop; `listed`, when given,
// is told the list once it is read, before the base disk is. JobStop::None when the job may go
// on (the base disk is then read, unless NeedsBase() is false).
JobStop OpenJob(TRestoreWindow& window, Opening opening, PreparedJob& job,
                const std::function<void(const std::string& line)>& log,
                const std::function<void(const std::vector<std::string>& list)>& listed = nullptr);

// The archive root of each record location, resolved once per location text.
class LocationResolver {
public:
    explicit LocationResolver(Connect connect) : connect_(connect) {}
    // Empty when the location cannot be reached.
    const std::string& Root(const std::string& location);

private:
    Connect connect_;
    std::unordered_map<std::string, std::string> resolved_;
};
