#include "folders/RecordFolder.h"

#include "platform/Platform.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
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
bool RecordFiles(const std::string& folder, std::vector<platform::FolderEntry>& entries)
{
    return platform::ListFolder(folder, platform::faDirectory, entries) &&
           std::none_of(entries.begin(), entries.end(), [](const platform::FolderEntry& entry) {
               return (entry.attributes & platform::faDirectory) != 0;
           });
}

// Opens the record folder `path` itself into `folder`: Folder once it is open, else what lies
// there instead (Unknown for a folder that cannot be opened). Only a failed open asks.
platform::EntryKind OpenRecordFolder(platform::OpenFolder& folder, const std::string& path)
{
    if (folder.Open(path))
        return platform::EntryKind::Folder;
    const platform::EntryKind kind = platform::KindOf(path);
    return kind == platform::EntryKind::Folder ? platform::EntryKind::Unknown : kind;
}

} // namespace

FolderFault FolderKindFault(platform::EntryKind kind, FolderFault otherwise)
{
    switch (kind) {
    case platform::EntryKind::Link:
        return FolderFault::Link;
    case platform::EntryKind::Unknown:
        return FolderFault::Unreadable;
    default:
        return otherwise;
    }
}

namespace {

// Six characters, "~", one more, and up to three of extension, none in lower case.
bool LooksMangled(const std::string& name)
{
    const std::size_t dot = name.find('.');
    const std::string base = name.substr(0, dot), extension = dot == std::string::npos ? "" : name.substr(dot + 1);
    auto upper = [](const std::string& part) {
        return std::none_of(part.begin(), part.end(),
                            [](unsigned char c) { return std::islower(c) || c == '~' || c == '.'; });
    };
    return base.size() == 8 && base[6] == '~' && upper(base.substr(0, 6)) &&
           std::isalnum(static_cast<unsigned char>(base[7])) && upper(base.substr(7)) &&
           (dot == std::string::npos || (!extension.empty() && extension.size() <= 3 && upper(extension)));
}

} // namespace

bool Nameable(const std::string& name)
{
    // A file server stores a name Windows cannot carry under another (Samba mangles it), and a
    // lookup by the original name then finds the mangled file: such a record is refused, never
    // proven by a name the base disk does not keep.
    if (name.empty() || name.back() == '.' || name.back() == ' ')
        return false;
    for (const unsigned char c : name)
        if (c < 32 || c == 127 || std::strchr("\\/:*?\"<>|", c))
            return false;
    // The shape of a name Samba makes up for one it cannot show ("CSHOFG~F.BMP" for "con.bmp" or
    // "a:b.bmp" on its disk): restored under it, the file would lose its own name for good.
    if (LooksMangled(name))
        return false;
    // Device names, with any extension: "CON", "nul.txt", "COM1.bmp".
    std::string stem = platform::UpperCase(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    static const char* const kDevices[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                           "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                           "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    return std::none_of(std::begin(kDevices), std::end(kDevices),
                        [&stem](const char* device) { return stem == device; });
}

std::string UnnameableFile(const std::vector<std::string>& names)
{
    std::map<std::string, std::string> folded; // upper-cased name -> the first name so
    for (const std::string& name : names) {
        if (!Nameable(name))
            return name;
        // Windows keeps one of two names that differ only in case, and so may a share.
        if (!folded.emplace(platform::UpperCase(name), name).second)
            return name;
    }
    return {};
}

bool CopyProgress(TJobWindow& window, std::int64_t total, std::int64_t transferred)
{
    if (transferred >= total)
        return true;
    window.PBCopy().SetPosition(WholeMiB(transferred));
    return !window.CancelRequested();
}

namespace {

// Calls one(i) for every i below `count`: over a share, where each file is a chain of round trips,
// several at once through `spread` (when given); else one after another.
void ForEachFile(const FileSpread& spread, const platform::OpenFolder& a, const platform::OpenFolder& b,
                 std::size_t count, const std::function<void(std::size_t)>& one)
{
    if (spread && (platform::OverNetwork(a) || platform::OverNetwork(b)))
        return spread(count, one);
    for (std::size_t i = 0; i < count; ++i)
        one(i);
}

// What the copy of one file came to.
struct FileCopied {
    FolderFault fault = FolderFault::None;
    bool found = false; // already in place, proven byte for byte
    ProvenFile file;
};

// One record folder's files, copied one after another or several at once.
struct FolderFiles {
    TJobWindow& window;
    const platform::OpenFolder& source;
    const platform::OpenFolder& destination;
    const std::map<std::string, platform::FileInfo>& targets; // files an earlier run left there
    std::mutex bars; // the bars and byte counts, told from every copy in flight
};

FileCopied CopyFile(FolderFiles& folder, const std::string& name)
{
    TJobWindow& window = folder.window;
    FileCopied result;
    auto fail = [&result](FolderFault fault) {
        result.fault = fault;
        return result;
    };
    if (window.CancelRequested())
        return fail(FolderFault::Cancelled);
    const auto target = folder.targets.find(name);
    if (target != folder.targets.end()) {
        // A source that cannot be looked at now (gone, unreadable) says nothing about the
        // file found there, which may be its only copy: it stays.
        platform::FileInfo original;
        if (!platform::FileInfoIn(folder.source, name, original))
            return fail(FolderFault::Unreadable);
        {
            std::lock_guard lock(folder.bars);
            window.PBCopy().SetMax(WholeMiB(original.size));
        }
        // Name, size and time are no proof that a file found there is this one: its bytes are.
        if (target->second.size == original.size && target->second.mtime.seconds == original.mtime.seconds) {
            switch (platform::CompareBytes(folder.source, folder.destination, name)) {
            case platform::ByteComparison::Same:
                // An earlier run may have died before its flush.
                if (!platform::FlushFileIn(folder.destination, name))
                    return fail(FolderFault::NotDurable);
                result.found = true;
                result.file = {name, original.size, original.mtime, target->second.mtime};
                {
                    std::lock_guard lock(folder.bars);
                    window.PBCopy().SetPosition(WholeMiB(original.size));
                }
                return result;
            case platform::ByteComparison::Unknown:
                return fail(FolderFault::Unreadable); // no reason to give up the file found
            case platform::ByteComparison::Different:
                break;
            }
        }
    }
    // The bar's maximum is set from the size the copy reads before its first byte.
    bool sized = false;
    std::int64_t told = 0;
    const platform::CopyProgressFn progress = [&folder, &sized, &told](std::int64_t total, std::int64_t transferred) {
        std::lock_guard lock(folder.bars);
        if (!std::exchange(sized, true))
            folder.window.PBCopy().SetMax(WholeMiB(total));
        if (transferred > told)
            folder.window.Copied(transferred - std::exchange(told, transferred));
        return CopyProgress(folder.window, total, transferred);
    };
    platform::CopiedFile made;
    if (!platform::CopyNewFile(folder.source, folder.destination, name, progress, &made,
                               target != folder.targets.end() ? &target->second : nullptr))
        return fail(window.CancelRequested() ? FolderFault::Cancelled : FolderFault::CopyFailed);
    result.file = {name, made.source.size, made.source.mtime, made.target.mtime};
    return result;
}

} // namespace

bool CopyRecordFolder(TJobWindow& window, const std::string& source, const std::string& destination, FolderCopy& copy,
                      const FileSpread& spread)
{
    copy = FolderCopy{};
    auto fail = [&copy](FolderFault fault) {
        copy.fault = fault;
        return false;
    };
    try {
        // Each file is reached from its open folder: no walk of the whole path, twice a file.
        platform::OpenFolder sourceFolder;
        if (const platform::EntryKind kind = OpenRecordFolder(sourceFolder, source);
            kind != platform::EntryKind::Folder)
            return fail(FolderKindFault(kind, FolderFault::Missing));
        std::vector<platform::FolderName> names;
        if (!platform::ListNames(sourceFolder, platform::faDirectory, names))
            return fail(FolderFault::Unreadable);
        std::vector<std::string> fileNames;
        for (const platform::FolderName& name : names) {
            if (name.folder)
                return fail(FolderFault::Subfolder);
            fileNames.push_back(name.name);
        }
        if (std::string refused = UnnameableFile(fileNames); !refused.empty()) {
            copy.faultFile = std::move(refused);
            return fail(FolderFault::Unnameable);
        }

        // Made first and opened after: most base folders are new, and a folder found there
        // already is told apart by the failed make.
        const bool madeDestination = platform::MakeFolder(destination);
        // Only the folder goes again, and only while empty. Whole files stay, even after a
        // failure: another run may have taken one as its copy, and the next run proves them by
        // their bytes instead of copying them again.
        auto undo = [&](FolderFault fault) {
            if (madeDestination)
                platform::RemoveEmptyFolder(destination);
            return fail(fault);
        };
        platform::OpenFolder destinationFolder;
        // A link there is another record's folder, or anything: never a copy.
        if (const platform::EntryKind kind = OpenRecordFolder(destinationFolder, destination);
            kind != platform::EntryKind::Folder)
            return undo(FolderKindFault(kind, FolderFault::Destination));
        std::map<std::string, platform::FileInfo> targets; // files an earlier run left there
        if (!madeDestination) {
            // A record already lying where it would go has no second copy to fall back on; a
            // folder just made cannot be the archive folder.
            switch (platform::CompareFolders(destinationFolder, sourceFolder)) {
            case platform::FolderPair::Two:
                break;
            case platform::FolderPair::One:
                return fail(FolderFault::SameFolder);
            case platform::FolderPair::Unknown:
                return fail(FolderFault::Unreadable);
            }
            // A dead run's temporary files would stay for good; a paused one's owner fails its record.
            if (!platform::RemoveLeftovers(destinationFolder, copy.cleaned) || !PlainFiles(destination, targets))
                return fail(FolderFault::Unreadable);
        }

        // Over a share each file is a chain of round trips: several files of the record are in
        // flight at once. After a failure no more begin; those in flight finish whole.
        FolderFiles folder{window, sourceFolder, destinationFolder, targets, {}};
        std::vector<std::optional<FileCopied>> results(fileNames.size()); // each written by one copy
        std::atomic<bool> failed{false};
        auto one = [&](std::size_t i) {
            if (failed)
                return;
            results[i] = CopyFile(folder, fileNames[i]);
            if (results[i]->fault != FolderFault::None)
                failed = true;
        };
        ForEachFile(spread, sourceFolder, destinationFolder, fileNames.size(), one);
        // Taken in name order: the first failure is the one reported. A file never begun lies
        // among those in flight when one failed.
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (!results[i])
                continue;
            const FileCopied& file = *results[i];
            if (file.fault != FolderFault::None) {
                if (file.fault != FolderFault::Cancelled)
                    copy.faultFile = fileNames[i];
                return undo(file.fault);
            }
            copy.files.push_back(file.file);
            if (file.found) {
                ++copy.foundFiles;
            } else {
                copy.copiedBytes += file.file.size;
                ++copy.copiedFiles;
            }
        }
        return true;
    } catch (...) {
        return fail(FolderFault::CopyFailed);
    }
}

Proof CheckCopied(const std::string& source, const std::string& destination, const FolderManifest& files,
                  std::string* changedFile)
{
    try {
        std::vector<platform::FolderEntry> entries;
        std::map<std::string, platform::FileInfo> copies;
        if (!RecordFiles(source, entries) || !PlainFiles(destination, copies))
            return Proof::Changed;
        std::map<std::string, platform::FileInfo> originals;
        for (const platform::FolderEntry& entry : entries)
            originals.emplace(entry.name, entry.info);
        for (const ProvenFile& file : files) {
            const auto original = originals.find(file.name);
            const auto copy = copies.find(file.name);
            if (original == originals.end() || copy == copies.end() || original->second != file.ArchiveInfo() ||
                copy->second != file.BaseInfo()) {
                if (changedFile)
                    *changedFile = file.name;
                return Proof::Changed;
            }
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
        std::map<std::string, platform::FileInfo> copies;
        platform::OpenFolder archive, base;
        if (!archive.Open(source) || !base.Open(destination) ||
            platform::CompareFolders(base, archive) != platform::FolderPair::Two || !RecordFiles(source, entries) ||
            !PlainFiles(destination, copies))
            return false;
        for (const platform::FolderEntry& entry : entries) {
            const auto copy = copies.find(entry.name);
            if (!Nameable(entry.name) || copy == copies.end() || copy->second.size != entry.info.size ||
                platform::CompareBytes(archive, base, entry.name) != platform::ByteComparison::Same ||
                !platform::FlushFileIn(base, entry.name))
                return false;
            files.push_back({entry.name, entry.info.size, entry.info.mtime, copy->second.mtime});
        }
        return true;
    } catch (...) {
        files.clear();
        return false;
    }
}

std::string KeptText(const std::vector<std::string>& stays)
{
    std::string text;
    for (std::size_t i = 0; i < stays.size() && i < 5; ++i)
        text += (i ? ", " : "") + stays[i];
    if (stays.size() > 5)
        text += " and " + std::to_string(stays.size() - 5) + " more";
    return text;
}

bool RemoveProvenCopy(const std::string& source, const std::string& destination, const FolderManifest& files,
                      std::vector<std::string>* cleaned, std::string* kept, const FileSpread& spread)
{
    std::vector<std::string> stays; // "name (why)", for the report
    auto tell = [&] {
        if (kept)
            *kept = KeptText(stays);
    };
    try {
        bool all = true;
        std::map<std::string, bool> proven; // name -> removed
        {
            // File by file, each checked just before it goes: no listing of either folder needed.
            platform::OpenFolder archive, base;
            if (!archive.Open(source) || !base.Open(destination) ||
                platform::CompareFolders(base, archive) != platform::FolderPair::Two)
                return false;
            std::vector<std::string> why(files.size()); // empty: removed; each written by one check
            auto one = [&](std::size_t i) {
                const ProvenFile& file = files[i];
                platform::FileInfo copy, now;
                const bool copyAsProven = platform::FileInfoIn(base, file.name, copy) && copy == file.BaseInfo();
                if (copyAsProven && platform::RemoveFileIn(archive, file.name, file.ArchiveInfo()))
                    return;
                if (!copyAsProven)
                    why[i] = "its base copy changed or went";
                else if (!platform::FileInfoIn(archive, file.name, now) || now != file.ArchiveInfo())
                    why[i] = "changed since it was copied";
                else
                    why[i] = "read-only";
            };
            ForEachFile(spread, archive, base, files.size(), one);
            for (std::size_t i = 0; i < files.size(); ++i) {
                proven[files[i].name] = why[i].empty();
                all = why[i].empty() && all;
                if (!why[i].empty())
                    stays.push_back(files[i].name + " (" + why[i] + ")");
            }
        }
        // The usual case ends here: the folder is empty and goes, with no listing.
        if (all && platform::RemoveEmptyFolder(source))
            return true;
        // Something keeps it: other runs' temporary files go, then the folder once more.
        std::vector<std::string> left;
        if (all) {
            platform::OpenFolder archive;
            if (archive.Open(source))
                platform::RemoveLeftovers(archive, left);
        }
        if (cleaned)
            cleaned->insert(cleaned->end(), left.begin(), left.end());
        if (!left.empty() && platform::RemoveEmptyFolder(source))
            return true;
        // What else keeps the folder, from one listing, for the report.
        std::vector<platform::FolderEntry> entries;
        if (platform::ListFolder(source, platform::faHidden | platform::faDirectory, entries))
            for (const platform::FolderEntry& entry : entries)
                if (!proven.count(entry.name))
                    stays.push_back(entry.name + ((entry.attributes & platform::faDirectory) ? " (a folder)"
                                                  : (entry.attributes & platform::faHidden)
                                                      ? " (hidden: never copied)"
                                                      : " (arrived after the copy)"));
        tell();
        return false;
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
