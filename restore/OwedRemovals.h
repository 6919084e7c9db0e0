// Archive folders whose removal a committed catalogue update made owed. The list lives on the
// archive disk, so a later run on any computer finishes them, and it is durable before the
// commit that makes an entry owed: only folders named there are ever removed after the fact.
// It goes once empty. A list an older run kept at the disk's root is taken over.
#pragma once

#include "catalog/Catalog.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

// The ids the list `path` names, added to `ids`; `found` (when given) tells whether there was a
// list. False when a list exists but cannot be used: unreadable, longer than any list this
// program writes, or not one id a line.
bool ReadOwedList(const std::string& path, std::set<RecordId>& ids, bool* found = nullptr);

class OwedRemovals {
public:
    OwedRemovals(std::string path, std::string legacyPath) : path_(std::move(path)), legacy_(std::move(legacyPath)) {}

    // False when a list exists but cannot be used (see ReadOwedList); the older list found is
    // written into the new one first, then goes.
    bool Load();
    const std::set<RecordId>& ids() const { return ids_; }
    // Add and Remove may be called from two threads at once (one batch proven, another removed).
    // False when the list could not be written durably.
    bool Add(const std::vector<RecordId>& ids);
    bool Remove(const std::vector<RecordId>& ids);

private:
    bool Save();

    std::string path_;
    std::string legacy_;
    std::set<RecordId> ids_;
    std::mutex mutex_;
};
