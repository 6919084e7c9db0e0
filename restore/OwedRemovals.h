// Archive folders whose removal a committed catalogue update made owed. The lists live on the
// archive disk, so a later run on any computer finishes them, and each is durable before the
// commit that makes an entry owed: only folders named there are ever removed after the fact.
//
// Each run writes a list of its own, under a name no other run writes (the older runs' one name
// with "-" and a token of the run's own), and a run that loads the disk's lists takes every other
// list into its own before that list goes: a run that was paused while another took the disk
// over can only write its own list again, never erase another's entries. A surplus entry costs
// nothing (a later run asks the catalogue and the bytes before it removes anything); a lost one
// would leave a folder for good. The one list older runs kept, and the older place at the disk's
// root, are taken over the same way.
#pragma once

#include "catalog/Catalog.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

// The list older runs kept in the archive disk's bin folder, beside the claim; the runs' own
// lists are named after it. Older versions still kept it at the disk's root.
inline constexpr char kOwedFileName[] = ".backhaul.owed";
inline constexpr char kLegacyOwedFileName[] = "backhaul.owed";

// The ids the list `path` names, added to `ids`; `found` (when given) tells whether there was a
// list. False when a list exists but cannot be used: unreadable, longer than any list this
// program writes, or not one id a line.
bool ReadOwedList(const std::string& path, std::set<RecordId>& ids, bool* found = nullptr);

// Every list of the disk as they stand, read without taking any over (the dry run): the one at
// `path` (kOwedFileName in bin), the runs' own beside it, and the older one at `legacyPath`.
// False when one cannot be used, or the folder cannot be listed.
bool ReadOwedLists(const std::string& path, const std::string& legacyPath, std::set<RecordId>& ids);

class OwedRemovals {
public:
    // `path`: the older runs' list (kOwedFileName in bin), after which this run's own is named;
    // `token`: the run's own part of that name, 16 hexadecimal digits (a new random one when
    // empty).
    OwedRemovals(std::string path, std::string legacyPath, std::string token = {});

    // Takes every list of the disk into this run's own. False when the folder cannot be listed
    // or a list cannot be used (see ReadOwedList): found so before any list is taken, all stay
    // as they were. `unusable` then names the file and what to do.
    bool Load(std::string* unusable = nullptr);
    // Reads every list of the disk as it stands, taking none over (the dry run); false as Load.
    bool Peek() { return ReadOwedLists(path_, legacy_, ids_); }
    const std::set<RecordId>& ids() const { return ids_; }
    // This run's own list.
    const std::string& path() const { return own_; }
    // Add and Remove may be called from two threads at once (one batch proven, another removed).
    // False when the list could not be written durably.
    bool Add(const std::vector<RecordId>& ids);
    bool Remove(const std::vector<RecordId>& ids);

private:
    bool Save();

    std::string path_;
    std::string legacy_;
    std::string own_;
    std::set<RecordId> ids_;
    std::mutex mutex_;
};
