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

// The plain files of `folder` by name, from one listing; false when it cannot be read whole.
bool PlainFiles(const std::string& folder, std::map<std::string, platform::FileInfo>& files)
{
    std::vector<platform::FolderEntry> entries;
    if (!platform::ListFolder(folder, 0, entries))
        return false;
    for (const platform::FolderEntry& entry : entries)
        files.emplace(entry.name, entry.info);
    return true;
}

// The entries of a record folder on the archive disk: false when it cannot be read whole or holds
// a subfolder, which no copy carries.
bool RecordFiles(const std::string& folder, std::vector<platform::FolderEntry>& entries, bool& subfolder)
{
    subfolder = false;
    if (!platform::ListFolder(folder, platform::faDirectory, entries))
        return false;
    for (const platform::FolderEntry& entry : entries)
        subfolder = subfolder || (entry.attributes & platform::faDirectory);
    return !subfolder;
}

} // namespace

bool CopyProgress(TJobWindow& window, std::int64_t total, std::int64_t transferred)
{
    if (transferred >= total)
        return true;
    window.PBCopy().SetPosition(WholeMiB(transferred));
    return !window.CancelRequested();
}

bool CopyRecordFolder(TJobWindow& window, const std::string& source, const std::string& destination, FolderCopy& copy)
{
    copy = FolderCopy{};
    auto fail = [&copy](FolderFault fault) {
        copy.fault = fault;
        return false;
    };
    try {
        switch (platform::KindOf(source)) {
        case platform::EntryKind::Folder:
            break;
        case platform::EntryKind::Link:
            return fail(FolderFault::Link); // its files belong to whatever it points at
        case platform::EntryKind::Unknown:
            return fail(FolderFault::Unreadable);
        default:
            return fail(FolderFault::Missing);
        }
        std::vector<platform::FolderEntry> entries;
        bool subfolder = false;
        if (!RecordFiles(source, entries, subfolder))
            return fail(subfolder ? FolderFault::Subfolder : FolderFault::Unreadable);

        bool madeDestination = false;
        std::map<std::string, platform::FileInfo> targets; // files an earlier run left there
        switch (platform::KindOf(destination)) {
        case platform::EntryKind::Folder:
            if (!PlainFiles(destination, targets))
                return fail(FolderFault::Unreadable);
            break;
        case platform::EntryKind::Missing:
            if (!platform::MakeFolder(destination))
                return fail(FolderFault::Destination);
            madeDestination = true;
            break;
        case platform::EntryKind::Link:
            return fail(FolderFault::Link); // another record's folder, or anything: never a copy
        case platform::EntryKind::Unknown:
            return fail(FolderFault::Unreadable);
        default:
            return fail(FolderFault::Destination);
        }

        std::vector<std::string> copied; // names of the files this call made
        auto undo = [&](FolderFault fault) {
            // Only what this call made goes. After a cancel the whole files stay: the next run
            // proves them by their bytes instead of copying them again.
            if (fault != FolderFault::Cancelled)
                for (const std::string& name : copied)
                    platform::RemoveFile(Join(destination, name));
            if (madeDestination)
                platform::RemoveEmptyFolder(destination);
            return fail(fault);
        };
        const platform::CopyProgressFn progress = [&window](std::int64_t total, std::int64_t transferred) {
            return CopyProgress(window, total, transferred);
        };
        // Each file is reached from its open folder: no walk of the whole path, twice a file.
        platform::OpenFolder sourceFolder, destinationFolder;
        if (!sourceFolder.Open(source))
            return undo(FolderFault::Unreadable);
        if (!destinationFolder.Open(destination))
            return undo(FolderFault::Destination);
        for (const platform::FolderEntry& entry : entries) {
            if (window.CancelRequested())
                return undo(FolderFault::Cancelled);
            window.PBCopy().SetMax(WholeMiB(entry.info.size));
            if (auto target = targets.find(entry.name); target != targets.end()) {
                const std::string from = Join(source, entry.name);
                const std::string to = Join(destination, entry.name);
                // Name, size and time are no proof that a file found there is this one: its bytes are.
                if (target->second.size == entry.info.size &&
                    target->second.mtime.seconds == entry.info.mtime.seconds && platform::SameBytes(from, to)) {
                    copy.files.push_back({entry.name, entry.info.size, entry.info.mtime, target->second.mtime});
                    ++copy.foundFiles;
                    window.PBCopy().SetPosition(WholeMiB(entry.info.size));
                    continue;
                }
                platform::RemoveFile(to); // a target that stays makes the copy fail
            }
            platform::CopiedFile made;
            if (!platform::CopyNewFile(sourceFolder, destinationFolder, entry.name, progress, &made))
                return undo(window.CancelRequested() ? FolderFault::Cancelled : FolderFault::CopyFailed);
            copied.push_back(entry.name);
            copy.files.push_back({entry.name, made.source.size, made.source.mtime, made.target.mtime});
            copy.copiedBytes += made.source.size;
            ++copy.copiedFiles;
        }
        return true;
    } catch (...) {
        return fail(FolderFault::CopyFailed);
    }
}

Proof CheckCopied(const std::string& source, const std::string& destination, const FolderManifest& files)
{
    try {
        std::vector<platform::FolderEntry> entries;
        bool subfolder = false;
        std::map<std::string, platform::FileInfo> copies;
        if (!RecordFiles(source, entries, subfolder) || !PlainFiles(destination, copies))
            return Proof::Changed;
        std::map<std::string, platform::FileInfo> originals;
        for (const platform::FolderEntry& entry : entries)
            originals.emplace(entry.name, entry.info);
        for (const ProvenFile& file : files) {
            const auto original = originals.find(file.name);
            const auto copy = copies.find(file.name);
            if (original == originals.end() || copy == copies.end() || original->second != file.ArchiveInfo() ||
                copy->second != file.BaseInfo())
                return Proof::Changed;
        }
        // Every file of the manifest matched once, by its own name: any more are new.
        return originals.size() > files.size() ? Proof::Added : Proof::Same;
    } catch (...) {
        return Proof::Changed;
    }
}

bool ProveCopiedBytes(const std::string& source, const std::string& destination, FolderManifest& files)
{
    files.clear();
    try {
        std::vector<platform::FolderEntry> entries;
        bool subfolder = false;
        std::map<std::string, platform::FileInfo> copies;
        if (!RecordFiles(source, entries, subfolder) || !PlainFiles(destination, copies))
            return false;
        for (const platform::FolderEntry& entry : entries) {
            const auto copy = copies.find(entry.name);
            if (copy == copies.end() || copy->second.size != entry.info.size ||
                !platform::SameBytes(Join(source, entry.name), Join(destination, entry.name)))
                return false;
            files.push_back({entry.name, entry.info.size, entry.info.mtime, copy->second.mtime});
        }
        return true;
    } catch (...) {
        files.clear();
        return false;
    }
}

bool RemoveProvenCopy(const std::string& source, const std::string& destination, const FolderManifest& files)
{
    try {
        bool all = true;
        {
            // File by file, each checked just before it goes: no listing of either folder needed.
            platform::OpenFolder archive, base;
            if (!archive.Open(source) || !base.Open(destination))
                return false;
            for (const ProvenFile& file : files) {
                platform::FileInfo copy;
                all = platform::FileInfoIn(base, file.name, copy) && copy == file.BaseInfo() &&
                      platform::RemoveFileIn(archive, file.name, file.ArchiveInfo()) && all;
            }
        }
        return all && platform::RemoveEmptyFolder(source);
    } catch (...) {
        return false;
    }
}

bool RemoveFolderTree(TJobWindow& window, const std::string& folder)
{
    try {
        std::vector<platform::FolderEntry> entries;
        if (!platform::ListFolder(folder, platform::faDirectory, entries))
            return false;
        bool removed = true;
        for (const platform::FolderEntry& entry : entries) {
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
