#include "restore/OwedRemovals.h"

#include "platform/Platform.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <utility>

namespace {
// A list of far more ids than any archive holds is no list of this program's.
constexpr std::size_t kLimit = 4 * 1024 * 1024;
constexpr std::size_t kTokenLength = 16;

// Sixteen hexadecimal digits no other run picks: randomness, the time and this process's tag
// together, since a random device may be weak on some systems.
std::string NewToken()
{
    std::uint64_t value = 0;
    try {
        std::random_device device;
        value = (std::uint64_t(device()) << 32) ^ device();
    } catch (...) {
    }
    value ^=
        std::uint64_t(std::chrono::high_resolution_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull;
    value ^= std::hash<std::string>{}(platform::ProcessTag());
    char text[kTokenLength + 1];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::pair<std::string, std::string> SplitPath(const std::string& path)
{
    const std::size_t slash = path.find_last_of('\\');
    if (slash == std::string::npos)
        return {std::string(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// Whether `name` is `base`, "-", a token and then `suffix`: a run's own list, or its write in
// progress.
bool IsRunName(const std::string& name, const std::string& base, const std::string& suffix = {})
{
    const std::size_t start = base.size() + 1;
    if (name.size() != start + kTokenLength + suffix.size() || name.compare(0, base.size(), base) != 0 ||
        name[base.size()] != '-' || name.compare(start + kTokenLength, suffix.size(), suffix) != 0)
        return false;
    for (std::size_t i = start; i < start + kTokenLength; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return false;
    return true;
}

// The runs' own lists beside `path`, by path; false when the folder cannot be listed.
bool RunLists(const std::string& path, std::vector<std::string>& lists, std::vector<std::string>* writes = nullptr)
{
    const auto [folder, base] = SplitPath(path);
    std::vector<platform::FolderEntry> entries;
    if (!platform::ListFolder(folder, platform::faHidden, entries))
        return false;
    for (const platform::FolderEntry& entry : entries) {
        if (IsRunName(entry.name, base))
            lists.push_back(folder + "\\" + entry.name);
        else if (writes && IsRunName(entry.name, base, ".new"))
            writes->push_back(folder + "\\" + entry.name);
    }
    return true;
}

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

bool ReadOwedLists(const std::string& path, const std::string& legacyPath, std::set<RecordId>& ids)
{
    std::vector<std::string> lists;
    if (!RunLists(path, lists))
        return false;
    lists.push_back(path);
    lists.push_back(legacyPath);
    for (const std::string& list : lists)
        if (!ReadOwedList(list, ids))
            return false;
    return true;
}

OwedRemovals::OwedRemovals(std::string path, std::string legacyPath, std::string token)
    : path_(std::move(path)), legacy_(std::move(legacyPath))
{
    own_ = path_ + "-" + (token.empty() ? NewToken() : token);
}

bool OwedRemovals::Load(std::string* unusable)
{
    auto refuse = [&](const std::string& why) {
        if (unusable)
            *unusable = why;
        return false;
    };
    std::vector<std::string> lists, writes;
    if (!RunLists(path_, lists, &writes))
        return refuse(SplitPath(path_).first + " cannot be listed");
    for (const std::string& list : lists)
        if (list == own_) // the name is another run's: this one takes another
            own_ = path_ + "-" + NewToken();
    // A list half written is owed nothing yet: its writer commits only once it has its name,
    // and a writer that still waits then fails its write and commits nothing.
    for (const std::string& write : writes)
        if (write != own_ + ".new")
            platform::RemoveFile(write);
    lists.push_back(path_);
    lists.push_back(legacy_);

    // Every list usable before any is taken: a list that is not stops the run with all as it was.
    std::set<RecordId> usable;
    for (const std::string& list : lists)
        if (!ReadOwedList(list, usable))
            return refuse(list + " cannot be read as a list of removals owed (a link, a folder or a damaged "
                                 "file): move it out of the folder; archive folders it may name then stay for "
                                 "the operator to remove");
    // Each list is taken by renaming it to a name of this run's own, then read: its writer, were
    // it still at work, would put a new list in its place rather than change this one, so what is
    // read here is exactly what goes once this run's own list holds it. Where the rename is
    // refused the list is read where it lies and stays.
    std::vector<std::string> taken, kept;
    for (const std::string& list : lists) {
        if (platform::KindOf(list) == platform::EntryKind::Missing)
            continue;
        const std::string to = path_ + "-" + NewToken();
        if (platform::KindOf(list) == platform::EntryKind::File && platform::RenameNoReplace(list, to))
            taken.push_back(to);
        else if (platform::KindOf(list) != platform::EntryKind::Missing) // else another run took it
            kept.push_back(list);
    }
    for (const std::vector<std::string>* read : {&taken, &kept})
        for (const std::string& list : *read)
            if (!ReadOwedList(list, ids_)) // a list taken stays under its new name, read again by the next run
                return refuse(list + " changed as it was read: run again");
    if (taken.empty() && kept.empty())
        return true;
    if (!Save())
        return refuse(own_ + " cannot be written: this account must be able to make files in the folder");
    for (const std::string& list : taken)
        platform::RemoveFile(list); // one that stays is read again, to the same ids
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
    if (ids_.empty() && (platform::RemoveFile(own_) || platform::KindOf(own_) == platform::EntryKind::Missing))
        return true;
    std::string text;
    for (RecordId id : ids_)
        text += std::to_string(id) + "\n";
    return platform::WriteFileDurably(own_, text);
}
