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

// A path the calls here take for the root of the share `remoteName` ("\\SERVER\D"), reached
// without connecting a drive to it: the name itself on Windows, the share's folder under the
// network root on POSIX. Empty when there is no such share.
std::string ShareRoot(const std::string& remoteName);

// Where run reports are kept, as a host path: $XDG_STATE_HOME/backhaul (~/.local/state/backhaul)
// on POSIX, %LOCALAPPDATA%\backhaul on Windows. Empty when there is no such place.
std::string ReportFolder();

// The host path of the file `name` in the folder of the running program's real file (links to
// it followed); empty when that cannot be told.
std::string BesideProgram(const std::string& name);

// ---- text -----------------------------------------------------------------
// Texts are kept in the system's narrow encoding: UTF-8 on POSIX, the ANSI code page on Windows.

// Upper-casing as the system does it for that encoding; bytes that are no character stay.
std::string UpperCase(const std::string& text);

// A text of the sources (UTF-8) in the system's narrow encoding.
std::string FromUtf8(const std::string& text);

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

// A modification time as the file system keeps it: seconds since 1970 and the nanoseconds within
// the second. Two numbers rather than one count of nanoseconds, which ends in the year 2262, so
// that every time a file system can hold compares exactly.
struct FileTime {
    std::int64_t seconds = 0;
    std::int32_t nanoseconds = 0; // 0 to 999,999,999
    friend bool operator==(const FileTime&, const FileTime&) = default;
};

struct FileInfo {
    std::int64_t size = 0; // bytes
    FileTime mtime;        // last modification
    friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

struct FolderEntry {
    std::string name;
    unsigned attributes = 0;
    FileInfo info; // as the listing found it
};

// Entries of `folder`, in byte order of their names. An entry is left out when it carries hidden, system or
// directory attributes that `mask` does not name ("." and ".." are never listed). False when the
// folder could not be read whole (missing, a link, no right, an error part-way): `entries` is then
// not the folder's content and must not be taken for it.
bool ListFolder(const std::string& folder, unsigned mask, std::vector<FolderEntry>& entries);

enum class EntryKind { Missing, File, Folder, Link, Other, Unknown };
// What `path` itself is, a link not followed (a junction or other reparse point is a link).
// Unknown when it cannot be told (no right, an error): never take that for Missing.
EntryKind KindOf(const std::string& path);

// Whether this process may read the file `path`, or make and remove entries in the folder
// `folder`, as the host's permission check answers now (a link in the path's place: no). A
// forecast only, for the dry run: rights and files may change before they are used.
bool MayRead(const std::string& path);
bool MayWrite(const std::string& folder);

// Makes one folder whose parent exists.
bool MakeFolder(const std::string& path);
// Removes an empty folder.
bool RemoveEmptyFolder(const std::string& path);
// Deletes the plain file `path`; fails on a read-only file, and on a link (whose target is never
// touched), a folder or anything else that is no plain file.
bool RemoveFile(const std::string& path);

// A folder held open for calls on its files. On POSIX hosts they are made relative to it: no
// call walks the whole path again, and a link put in the folder's place meanwhile is never
// followed. Win32 has no such calls: there the path serves, and a link in the folder's place
// when it is opened is refused.
class OpenFolder {
public:
    OpenFolder() = default;
    ~OpenFolder();
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    // Opens the folder `path` itself, not a link in its place; false when it cannot.
    bool Open(const std::string& path);
    const std::string& Path() const { return path_; }
    std::intptr_t Handle() const { return handle_; }

private:
    static constexpr std::intptr_t kNone = -1;
    std::string path_;
    std::intptr_t handle_ = kNone;
};

// The identity test of SameFolder, for two folders held open.
bool SameFolder(const OpenFolder& a, const OpenFolder& b);

enum class FolderPair {
    Two,     // shown to be two folders
    One,     // one folder, reached two ways
    Unknown, // could not be told: take it for one
};
// Whether `base` and `other` are two folders on the disks that hold them. Identity numbers tell
// only within one mount (two mounts of one server folder differ in them), and a client cache may
// hide a file from a lookup, so one new name is made in `base` and then in `other`, each by
// exclusive create, which the server decides: Two only when both succeed. The probes are closed,
// then removed.
FolderPair CompareFolders(const OpenFolder& base, const OpenFolder& other);

// An entry of a folder by name and kind only.
struct FolderName {
    std::string name;
    bool folder = false;
};
// The entries of `folder` that ListFolder with `mask` lists, in the same order, by name and kind
// only: the listing itself tells a file from a folder, so no entry is looked at one by one.
bool ListNames(const OpenFolder& folder, unsigned mask, std::vector<FolderName>& names);

// Whether `name` is that of a run's temporary file or probe (".backhaul-*.part").
inline bool IsRunTemporary(const std::string& name)
{
    return name.rfind(".backhaul-", 0) == 0 && name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0;
}

// Removes from `folder` the temporary files and probes (".backhaul-*.part") that any process but
// this one made there, appending their names to `removed`. Only a run that holds the archive
// disk asks, so they are what dead or paused runs left (a paused run then finds its own gone and
// fails its record). False when the folder cannot be listed.
bool RemoveLeftovers(const OpenFolder& folder, std::vector<std::string>& removed);

// What the plain file `name` of `folder` is now (a link is none); false when it is no plain file
// or cannot be looked at.
bool FileInfoIn(const OpenFolder& folder, const std::string& name, FileInfo& info);
// Deletes the file `name` of `folder` as RemoveFile does, but only while it is a plain file of
// the size and time `expected`: a file that changed since it was proven stays.
bool RemoveFileIn(const OpenFolder& folder, const std::string& name, const FileInfo& expected);

// Called once with the file's size before its first byte is copied, then as the copy proceeds
// (about every mebibyte, and once at the end); false abandons the copy.
using CopyProgressFn = std::function<bool(std::int64_t total, std::int64_t transferred)>;

struct CopiedFile {
    FileInfo source; // the source as copied
    FileInfo target; // the copy as its file system keeps it: its time may be coarser or clamped
};

// Copies contents, permission bits (never set-user-ID or set-group-ID) or attributes, and
// modification time of `source` to the new file `target`; fails if `target` exists. The copy is
// written under a temporary hidden name beside `target` and takes its name only once whole, and
// durable where FlushToStableStorage would not make it so: a failed, abandoned or killed copy
// never stands under `target`'s name, and a failure removes only the temporary file. A source
// that changes size or time while it is copied is a failed copy. `copied`, when given, receives
// what a later check of either file must find again.
bool CopyNewFile(const std::string& source, const std::string& target, const CopyProgressFn& progress,
                 CopiedFile* copied = nullptr);
// CopyNewFile of the file `name` of `source` to the same name in `target`. `replacing`: the file
// already under that name as it was judged (size and time); the copy takes its place only while
// it is still that plain file, writable by its owner, and it is never deleted first: should it
// differ (another run wrote a newer version meanwhile) it stays and the copy fails.
bool CopyNewFile(const OpenFolder& source, const OpenFolder& target, const std::string& name,
                 const CopyProgressFn& progress, CopiedFile* copied = nullptr, const FileInfo* replacing = nullptr);

// Makes the plain file `name` of `folder` durable where FlushToStableStorage of the folder would
// not (a file found in place: an earlier run may have died before its flush).
bool FlushFileIn(const OpenFolder& folder, const std::string& name);

enum class ByteComparison {
    Same,      // both plain files (links not followed), read whole, neither changing meanwhile
    Different, // both plain files, and their sizes or bytes differ as read
    Unknown,   // anything else: no such file, no plain file, a failed read, a change while read
};
// Compares the bytes of two files. Unknown is doubt, never Different: a file that could not be
// read tells nothing about the other.
ByteComparison CompareBytes(const std::string& a, const std::string& b);
// CompareBytes of the files `name` of two folders held open.
ByteComparison CompareBytes(const OpenFolder& a, const OpenFolder& b, const std::string& name);

// Writes `contents` to `path` through a new file put in its place: once this returns true the
// file is whole and durable; a crash at any moment leaves the old file or the new one.
bool WriteFileDurably(const std::string& path, const std::string& contents);

enum class ReadResult { Read, Missing, Failed, TooLarge };
// The whole of the plain file `path`, read with a bound: TooLarge, with its first `limit` bytes,
// when it holds more. Missing only when there is positively no such entry. Failed leaves
// `contents` empty.
ReadResult ReadWholeFile(const std::string& path, std::string& contents, std::size_t limit = std::size_t(-1) - 1);

// ---- files that runs share --------------------------------------------------
// Files that runs on several computers and under several accounts share (the claim, the list of
// removals owed) take the permission bits of the folder that holds them, execute bits aside:
// whoever may write the folder may use them, whatever the umask of the run that made them.
// WriteFileDurably makes its file so too.

enum class CreateResult { Created, Exists, Failed };

// A file this process made and keeps open to rewrite; closed when the object goes.
class HeldFile {
public:
    HeldFile() = default;
    ~HeldFile() { Close(); }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    bool Open() const { return handle_ != kNone; }
    void Close();
    // Whether `path` still names the very file held (not removed, or replaced, since), as the
    // server answers now.
    bool Names(const std::string& path) const;

private:
    friend CreateResult CreateHeldFile(const std::string&, const std::string&, HeldFile&);
    friend bool RewriteHeldFile(HeldFile&, const std::string&);
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t handle_ = kNone;
};

// Makes the new plain file `path` holding `contents`, durable with its entry, and keeps it open
// in `file`. Exists: the name is taken (by anything), nothing was made.
CreateResult CreateHeldFile(const std::string& path, const std::string& contents, HeldFile& file);
// Rewrites the whole of `file` in place with `contents`, whatever name it has now: seen by every
// process that reads it once this returns, not flushed (a busy server's flush cannot hold it up).
bool RewriteHeldFile(HeldFile& file, const std::string& contents);

// Renames the entry `from` to `to`; fails, changing nothing, when `to` exists.
bool RenameNoReplace(const std::string& from, const std::string& to);

// This process among all processes of every computer: computer name, process id, its start,
// and (POSIX) where process ids mean the same (this boot, this pid namespace), as one line of
// text.
std::string ProcessTag();
// Whether `tag` names a process whose life this process can tell: of this computer and, on
// POSIX, of this boot and pid namespace (two machines or containers may share a computer name;
// a boot of its own may be another machine as well as a restart).
bool ProcessOfThisSpace(const std::string& tag);
// True only when `tag` names a process of this space (ProcessOfThisSpace) that positively runs
// no more.
bool ProcessGone(const std::string& tag);

// Makes the folders' entries durable on the disks that hold them (on a file server: on the
// server's disk, not in its cache), and with them every file CopyNewFile or FlushFileIn put
// there. On POSIX hosts one syncfs serves a local block file system (ext4, xfs, btrfs, ...);
// on any other (SMB, NFS, FUSE, unknown) each file is flushed as it is copied and each folder
// here by itself. The copies leading up to it are only safe to rely on once this returns true.
bool FlushToStableStorage(const std::vector<std::string>& folders);

enum class FlushReach {
    Disk,     // a flush here reaches the disk that holds the files (or the mount is not known to drop it)
    Declared, // the mount is known to drop flushes, but its operator declared it durable
    Dropped,  // the mount is known to drop flushes: nothing here is ever durable at its server
};
// Whether a flush of the files in `folder` reaches the disk of the server that holds them. A
// client that answers flushes without passing them on (smbnetfs; cifs mounted "nostrictsync")
// cannot be seen from the flush itself, only from its mount; `mount` then names it ("/srv/b
// (fuse.smbnetfs)"). An operator whose server writes every change through to its disk declares
// such a mount durable in BACKHAUL_DURABLE_MOUNTS (mount points, separated by colons). Windows
// passes every flush on: always Disk there.
FlushReach FlushReachOf(const std::string& folder, std::string& mount);

// Whether every call on `folder` is a round trip to a file server (SMB/CIFS, NFS, FUSE; on
// Windows a remote drive or a UNC path): there several calls in flight hide each other's wait,
// where on a local disk they only compete for it. Told once per file system; false when unknown.
bool OverNetwork(const OpenFolder& folder);

// ---- claims ----------------------------------------------------------------

enum class ClaimResult { Held, Busy, Failed };

// An exclusive claim on a file, held by this process until the object goes or the process
// dies (the system then releases it: a killed run leaves no claim behind).
class Claim {
public:
    Claim() = default;
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    bool Held() const { return handle_ != kNone; }
    // Whether `path` still names the very file claimed (not deleted, or replaced, since).
    bool Names(const std::string& path) const;

private:
    friend ClaimResult ClaimFile(const std::string& path, Claim& claim);
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t handle_ = kNone;
};

// Claims the plain file `path` (made when missing) against every other process, on this computer
// or another that reaches the same disk, where the mount passes locks on to the file server.
// Busy: someone holds it.
ClaimResult ClaimFile(const std::string& path, Claim& claim);

} // namespace platform
