#include "folders/RecordFolder.h"

#include "platform/Platform.h"

#include <map>
#include <vector>

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

int WholeMiB(std::int64_t bytes)
{
    return static_cast<int>(bytes / kMiB);
}

std::string Join(const std::string& folder, const std::string& name)
{
    return folder + "\\" + name;
}

bool Unchanged(const platform::FileInfo& source, const platform::FileInfo& target)
{
    return source.size == target.size && source.mtime == target.mtime;
}

// The plain files of `folder` by name, as one listing found them: a check of many files then
// costs one listing, not a lookup of every file.
std::map<std::string, platform::FileInfo> PlainFiles(const std::string& folder)
{
    std::map<std::string, platform::FileInfo> files;
    for (const platform::FolderEntry& entry : platform::ListFolder(folder, 0))
        files.emplace(entry.name, entry.info);
    return files;
}

} // namespace

bool CopyProgress(TJobWindow& window, std::int64_t total, std::int64_t transferred)
{
    if (transferred >= total)
        return true;
    window.PBCopy().SetPosition(WholeMiB(transferred));
    return !window.CancelRequested();
}

bool CopyRecordFolder(TJobWindow& window, const std::string& source, const std::string& destination,
                      std::int64_t* copiedBytes)
{
    try {
        if (!platform::FolderExists(source))
            return false;
        const std::vector<platform::FolderEntry> entries = platform::ListFolder(source, platform::faDirectory);
        // Subfolders are not copied, so the removal that follows would destroy them: refuse.
        for (const platform::FolderEntry& entry : entries)
            if (entry.attributes & platform::faDirectory)
                return false;

        bool madeDestination = false;
        std::map<std::string, platform::FileInfo> targets; // files an earlier run left there
        if (platform::FolderExists(destination))
            targets = PlainFiles(destination);
        else if (platform::MakeFolder(destination))
            madeDestination = true;
        else
            return false;

        std::vector<std::string> copied;
        const platform::CopyProgressFn progress = [&window](std::int64_t total, std::int64_t transferred) {
            return CopyProgress(window, total, transferred);
        };
        for (const platform::FolderEntry& entry : entries) {
            if (window.CancelRequested()) // stop between files too; the whole files already copied stay
                return false;
            const std::string to = Join(destination, entry.name);
            window.PBCopy().SetMax(WholeMiB(entry.info.size));
            if (auto target = targets.find(entry.name); target != targets.end()) {
                if (Unchanged(entry.info, target->second)) {
                    window.PBCopy().SetPosition(WholeMiB(entry.info.size));
                    continue;
                }
                platform::RemoveFile(to); // a target that stays makes the copy fail
            }
            // The copy checks the source again and fails if it changes meanwhile.
            const bool ok = platform::CopyNewFile(Join(source, entry.name), to, progress);
            if (!ok) {
                // Only what this call made goes. After a cancel the whole files stay: the next
                // run finds them unchanged and skips them.
                if (!window.CancelRequested())
                    for (const std::string& file : copied)
                        platform::RemoveFile(file);
                if (madeDestination)
                    platform::RemoveEmptyFolder(destination);
                return false;
            }
            copied.push_back(to);
            if (copiedBytes)
                *copiedBytes += entry.info.size;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool RemoveFolderTree(TJobWindow& window, const std::string& folder)
{
    try {
        bool removed = true;
        for (const platform::FolderEntry& entry : platform::ListFolder(folder, platform::faDirectory)) {
            const std::string path = Join(folder, entry.name);
            if (entry.attributes & platform::faDirectory) {
                RemoveFolderTree(window, path); // a subfolder that stays fails the removal below
            } else if (!platform::RemoveFile(path)) {
                removed = false;
                break;
            }
        }
        return removed && platform::RemoveEmptyFolder(folder);
    } catch (...) {
        return false;
    }
}

bool FolderCopiedTo(const std::string& source, const std::string& destination)
{
    try {
        const std::vector<platform::FolderEntry> entries = platform::ListFolder(source, platform::faDirectory);
        if (!platform::FolderExists(destination))
            return false;
        const std::map<std::string, platform::FileInfo> targets = PlainFiles(destination);
        for (const platform::FolderEntry& entry : entries) {
            const auto target = targets.find(entry.name);
            if ((entry.attributes & platform::faDirectory) || target == targets.end() ||
                !Unchanged(entry.info, target->second))
                return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}
