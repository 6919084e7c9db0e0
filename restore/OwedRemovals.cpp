#include "restore/OwedRemovals.h"

#include "platform/Platform.h"

namespace {
// A list of far more ids than any archive holds is no list of this program's.
constexpr std::size_t kLimit = 4 * 1024 * 1024;
} // namespace

bool ReadOwedList(const std::string& path, std::set<RecordId>& ids, bool* found)
{
    std::string text;
    switch (platform::ReadWholeFile(path, text, kLimit)) {
    case platform::ReadResult::Missing:
        return true;
    case platform::ReadResult::Failed:
    case platform::ReadResult::TooLarge:
        return false;
    case platform::ReadResult::Read:
        break;
    }
    if (found)
        *found = true;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            return false; // cut short: never written so by Save
        const std::string line = text.substr(start, end - start);
        const RecordId id = ParseId(line);
        if (std::to_string(id) != line)
            return false;
        ids.insert(id);
        start = end + 1;
    }
    return true;
}

bool OwedRemovals::Load()
{
    bool legacyFound = false;
    if (!ReadOwedList(path_, ids_) || !ReadOwedList(legacy_, ids_, &legacyFound))
        return false;
    if (!legacyFound)
        return true;
    if (!Save())
        return false;
    platform::RemoveFile(legacy_); // one that stays is read again, to the same ids
    return true;
}

bool OwedRemovals::Add(const std::vector<RecordId>& ids)
{
    std::lock_guard lock(mutex_);
    const std::size_t before = ids_.size();
    ids_.insert(ids.begin(), ids.end());
    return ids_.size() == before || Save();
}

bool OwedRemovals::Remove(const std::vector<RecordId>& ids)
{
    std::lock_guard lock(mutex_);
    const std::size_t before = ids_.size();
    for (RecordId id : ids)
        ids_.erase(id);
    return ids_.size() == before || Save();
}

bool OwedRemovals::Save()
{
    if (ids_.empty() && (platform::RemoveFile(path_) || platform::KindOf(path_) == platform::EntryKind::Missing))
        return true;
    std::string text;
    for (RecordId id : ids_)
        text += std::to_string(id) + "\n";
    return platform::WriteFileDurably(path_, text);
}
