// The host calls the tool relies on. Paths are Windows paths ("D:\DATA\bin\42") as the
// catalogue stores them; only the implementation files know the host.
// Plain C++: no Qt, no host headers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// ---- computers and drives -------------------------------------------------

// This computer's network name.
std::string ComputerName();

// Roots of the drives in use ("C:\", "D:\", ...), ascending by letter.
std::vector<std::string> DriveRoots();

enum class DriveType { Unknown, NoRootDir, Removable, Fixed, Remote, CdRom, RamDisk };
DriveType DriveTypeOf(const std::string& root);

// The network name ("\\SERVER\D") that `device` ("F:") is connected to; false when it is not.
bool ConnectionOf(const std::string& device, std::string& remoteName);

// Connects `device` ("e:") to `remoteName` ("\\SERVER\D") with the current user's credentials.
// The connection outlives the program.
bool ConnectShare(const std::string& remoteName, const std::string& device);

// ---- files and folders ----------------------------------------------------

// The path under which this host reaches `path`; empty when `path` cannot be mapped (no such
// drive, a NUL byte, a ".." component). Lets code that opens files through other libraries
// reach the same places as the calls below.
std::string HostPath(const std::string& path);

// True when both paths name the same existing folder, by identity rather than by spelling
// (two drive letters on one share, links).
bool SameFolder(const std::string& a, const std::string& b);

enum Attribute : unsigned {
    faReadOnly = 0x01,
    faHidden = 0x02,
    faSysFile = 0x04,
    faDirectory = 0x10,
    faArchive = 0x20,
};

struct FileInfo {
    std::int64_t size = 0;  // bytes
    std::int64_t mtime = 0; // whole seconds
};

struct FolderEntry {
    std::string name;
    unsigned attributes = 0;
    FileInfo info; // as the listing found it
};

// Entries of `folder` in listing order. An entry is left out when it carries hidden, system or
// directory attributes that `mask` does not name ("." and ".." are never listed).
std::vector<FolderEntry> ListFolder(const std::string& folder, unsigned mask);

bool FileExists(const std::string& path);
bool FolderExists(const std::string& path);

// Makes one folder whose parent exists.
bool MakeFolder(const std::string& path);
// Removes an empty folder.
bool RemoveEmptyFolder(const std::string& path);
// Deletes a file; fails on a read-only file.
bool RemoveFile(const std::string& path);

// Called as a copy proceeds (about every mebibyte, and once at the end); false abandons the copy.
using CopyProgressFn = std::function<bool(std::int64_t total, std::int64_t transferred)>;

// Copies contents, attributes and modification time of `source` to the new file `target`;
// fails if `target` exists. A failed or abandoned copy leaves no target behind. A source that
// changes size or time while it is copied is a failed copy.
bool CopyNewFile(const std::string& source, const std::string& target, const CopyProgressFn& progress);

// Makes the files in `folders` and the folders' entries durable: they reach stable storage,
// whoever wrote them. The copies leading up to it are only safe to rely on once this returns true.
bool FlushToStableStorage(const std::vector<std::string>& folders);

// ---- test seam ------------------------------------------------------------

// Marks a step boundary of a restore ("copied", "committed", "removed", ...). A test run can ask
// the process to stop dead at the n-th time a step is reached; in normal use it does nothing.
void Checkpoint(const char* step);

// Test seam: `observer` is told every step boundary reached (nullptr: nobody).
void SetCheckpointObserver(void (*observer)(const char* step));

} // namespace platform
