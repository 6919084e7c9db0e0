// The records of the list, batch by batch, from their copies to the removal of their archive
// folders: one flush of the base disk, one write of the list of removals owed and one catalogue
// transaction serve a whole batch, and nothing is removed before its batch is flushed, proven,
// owed and committed. While one batch is flushed, proven and removed, the next is copied.
#pragma once

#include "platform/Platform.h"
#include "restore/DiskClaim.h"
#include "restore/OwedRemovals.h"
#include "restore/RestoreJob.h"

#include <string>
#include <vector>

// Restores the records of `list` (each listed once) from their archive folders to `base`,
// while `claim` holds the archive disk; what befalls each record goes into `outcome`.
void RestoreRecords(TRestoreWindow& window, const std::vector<std::string>& list, const BaseDisk& base,
                    OwedRemovals& owed, const DiskClaim& claim, JobOutcome& outcome);
