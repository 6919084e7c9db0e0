/*
 * Maps an outcome to the exit status, testing for a stop first so that a stopped run can't count
 * as restored.
 */
#include "run/Program.h"

#include "restore/DryRun.h"
#include "restore/RestoreJob.h"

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

int ExitStatusOf(const DryRunOutcome& outcome)
{
    // DryRunOutcome isn't asked about cancelling: RunConnected checks that before calling here.
    if (outcome.stop != JobStop::None)
        return kExitNothingDone;
    return outcome.refused > 0 || outcome.leftovers > 0 ? kExitIncomplete : kExitRestored;
}
