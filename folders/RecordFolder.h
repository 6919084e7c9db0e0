// Copy of a record folder to the base disk, the proof that it is there, and the removal of the
// archive copy.
#pragma once

#include "folders/JobWindow.h"
#include "platform/Platform.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One plain file of a record folder as the copy left it: before anything is committed or removed
// the archive file and its base copy must both be found again exactly so.
struct ProvenFile {
    std::string name;
    std::int64_t size = 0;
    platform::FileTime archiveTime; // as the archive disk keeps it
    platform::FileTime baseTime;    // as the base disk keeps it (may be coarser than the archive's)
    // What each disk must still show of the file for its copy to stand as proven.
    platform::FileInfo ArchiveInfo() const { return {size, archiveTime}; }
    platform::FileInfo BaseInfo() const { return {size, baseTime}; }
};
using FolderManifest = std::vector<ProvenFile>;

// Why a record folder was not copied.
enum class FolderFault {
    None,
    Missing,     // no archive folder
    Link,        // the archive or base record folder is a link
    Unreadable,  // a folder or file could not be listed or read
    Subfolder,   // the archive folder holds a subfolder, which the copy would not carry
    Destination, // the base folder cannot be made or used
    SameFolder,  // the base folder is the archive folder itself, reached another way
    CopyFailed,  // a file copy failed (disk full, no right, the file changed while copied)
    Unnameable,  // a file name that the record's Windows path cannot carry
    NotDurable,  // a file found in place could not be flushed
    Cancelled,
};

// The fault of a record folder's path where something other than a folder lies: a link is
// refused (its files belong to whatever it points at), what cannot be looked at is unreadable,
// and `otherwise` (Missing for an archive folder, Destination for a base folder) stands for
// nothing there, or a file.
FolderFault FolderKindFault(platform::EntryKind kind, FolderFault otherwise);

// Whether `name` can be a file of a record: a name Windows can carry (none of \ / : * ? " < > |
// or control characters, no trailing dot or blank, no device name such as CON or COM1).
bool Nameable(const std::string& name);
// The first of a record folder's file names that its Windows path cannot carry: not Nameable,
// or the same as an earlier one but for case. Empty when every name can be carried.
std::string UnnameableFile(const std::vector<std::string>& names);

// Calls work(i) for every i in [0, count), a few at once, and returns when all are done.
using FileSpread = std::function<void(std::size_t count, const std::function<void(std::size_t)>& work)>;

struct FolderCopy {
    FolderManifest files; // every plain file of the source, copied or found in place
    std::int64_t copiedBytes = 0;
    int copiedFiles = 0;
    int foundFiles = 0; // already in place, proven byte for byte
    FolderFault fault = FolderFault::None;
    std::string faultFile;            // the file the fault is about, where it is one file's
    std::vector<std::string> cleaned; // temporary files of other runs removed from either folder
};

// Copies the plain files of `source` into `destination`, which must hold the archive disk's claim:
// temporary files that other runs left in an existing `destination` are removed. A file already there is kept only when
// it holds the same bytes as the source (and the two folders are shown to be two); otherwise it
// is replaced by the copy taking its name. True when every plain file is in `destination`;
// `copy` then lists them. Links, unreadable folders, subfolders and names a Windows path cannot
// carry are refused. Nothing whole is removed on failure: another run may have taken it as its
// copy, and a later run proves it by its bytes.
// `spread`, when given, copies several files at once where either disk is a share.
bool CopyRecordFolder(TJobWindow& window, const std::string& source, const std::string& destination, FolderCopy& copy,
                      const FileSpread& spread = {});

// The per-file progress: sets PBCopy to whole mebibytes. False when the window asks to cancel.
bool CopyProgress(TJobWindow& window, std::int64_t total, std::int64_t transferred);

enum class Proof {
    Same,    // the archive folder holds exactly `files`, unchanged, and the base holds each copy
    Added,   // as Same, but the archive folder has gained plain files since
    Changed, // anything else: a file changed or went, a subfolder or link, a listing failed
};
// Checks both folders against what the copy recorded, with one listing of each (names byte for
// byte: a client that stores a name under another is caught here). `changedFile`, when given,
// receives the first file found other than recorded, on either side.
Proof CheckCopied(const std::string& source, const std::string& destination, const FolderManifest& files,
                  std::string* changedFile = nullptr);

// For a folder an earlier run copied: `files` as if copied now, when every plain file of `source`
// lies in `destination` byte for byte, the two folders are shown to be two and each copy is made
// durable where a flush of its folder would not. Copies nothing; false on any doubt.
bool ProveCopiedBytes(const std::string& source, const std::string& destination, FolderManifest& files);

// The removal of a committed copy's archive files from `source`, then of the folder when that
// empties it. Each file goes only while both it and its copy in `destination` are as `files`
// recorded them; one that changed, and any that arrived since, stay, and so does the folder.
// Neither folder is followed through a link in its place, and nothing goes unless the two are
// shown to be two folders. True when the folder is gone.
// Temporary files and probes that other runs left in `source` go too (their names appended to
// `cleaned`, when given): they would keep the folder. `kept`, when given, receives what keeps
// the folder and why, for the report ("a.tmp (arrived after the copy), .x (hidden: never
// copied)"; the first five). `spread`, when given, checks and removes several files at once where
// either folder is on a share.
bool RemoveProvenCopy(const std::string& source, const std::string& destination, const FolderManifest& files,
                      std::vector<std::string>* cleaned = nullptr, std::string* kept = nullptr,
                      const FileSpread& spread = {});

// What keeps a folder, for the report: the first five of `stays` ("name (why)"), then how many more.
std::string KeptText(const std::vector<std::string>& stays);

// Deletes `folder` with everything it can see; true when `folder` itself was removed.
// Hidden and system entries are never listed, so never deleted: the folder then stays.
bool RemoveFolderTree(TJobWindow& window, const std::string& folder);
