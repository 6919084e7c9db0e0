#include "folders/RecordFolder.h"

#include "platform/Platform.h"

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
        if (!platform::FolderExists(destination)) {
            if (!platform::MakeFolder(destination))
                return false;
            madeDestination = true;
        }

        std::vector<std::string> copied;
        const platform::CopyProgressFn progress = [&window](std::int64_t total, std::int64_t transferred) {
            return CopyProgress(window, total, transferred);
        };
        for (const platform::FolderEntry& entry : entries) {
            if (window.CancelRequested()) // stop between files too; the whole files already copied stay
                return false;
            const std::string from = Join(source, entry.name);
            const std::string to = Join(destination, entry.name);
            platform::FileInfo sourceInfo;
            bool ok = platform::ReadFileInfo(from, sourceInfo);
            if (ok) {
                window.PBCopy().SetMax(WholeMiB(sourceInfo.size));
                platform::FileInfo targetInfo;
                if (platform::FileExists(to) && platform::ReadFileInfo(to, targetInfo)) {
                    if (Unchanged(sourceInfo, targetInfo)) {
                        window.PBCopy().SetPosition(WholeMiB(sourceInfo.size));
                        continue;
                    }
                    platform::RemoveFile(to); // a target that stays makes the copy fail
                }
                ok = platform::CopyNewFile(from, to, progress);
            }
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
                *copiedBytes += sourceInfo.size;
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
        for (const platform::FolderEntry& entry : platform::ListFolder(source, platform::faDirectory)) {
            platform::FileInfo sourceInfo, targetInfo;
            if ((entry.attributes & platform::faDirectory) ||
                !platform::ReadFileInfo(Join(source, entry.name), sourceInfo) ||
                !platform::ReadFileInfo(Join(destination, entry.name), targetInfo) ||
                !Unchanged(sourceInfo, targetInfo))
                return false;
        }
        return platform::FolderExists(destination);
    } catch (...) {
        return false;
    }
}
