// What the POSIX platform files share: descriptors, the walk of a Windows path from its drive
// root (DrivesPosix.cpp), and the low-level reads and writes. Not part of the platform's
// interface: only the POSIX files include it.
#pragma once

#include "platform/Platform.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace platform::posix {

inline constexpr std::size_t kChunk = 1 << 20;

struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// Opens the file or folder `name` (relative to `at`) to read it, `flags` added, without touching
// its access time where this process may ask that (it owns the entry, or may act as its owner):
// reading the archive then writes nothing there, one inode update less for every file and
// folder read.
int OpenToRead(int at, const char* name, int flags);

// Visits every entry of the open folder `dirFd` but "." and "..", from where its listing stands,
// with the kind the listing gives (a d_type; DT_UNKNOWN where the file system does not say);
// `visit` answers false to fail the walk. False when the listing breaks off.
template <typename Visit> bool ForEachEntryIn(int dirFd, Visit visit)
{
    // getdents64 itself rather than readdir: fdopendir's checks of the descriptor cost three
    // calls more for every folder listed, and a restore lists each record folder several times.
    alignas(dirent64) char buffer[32 * 1024];
    for (;;) {
        const ssize_t got = ::getdents64(dirFd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && !visit(dirFd, name, entry->d_type))
                return false;
        }
    }
}

// ForEachEntryIn of the folder `name` (relative to `at`, or AT_FDCWD); false also when it cannot
// be opened (a link to one is followed only when `followLink`).
template <typename Visit> bool ForEachEntry(int at, const char* name, bool followLink, Visit visit)
{
    Fd dir(OpenToRead(at, name, O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)));
    return dir.fd >= 0 && ForEachEntryIn(dir.fd, visit);
}

inline bool SameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// unlinkat that waits out a share's EBUSY for a file just closed: a FUSE client (smbnetfs) tells
// its server of the close after close() has returned, and the server refuses to remove an open
// file until then. Gives up after about two seconds, as a file someone else holds stays busy.
int UnlinkClosed(int at, const char* name, int flags = 0);

// What the file server holds for `name` (relative to `at`; "" for `at` itself), a link not
// followed: asked of the server, never answered from the client's attribute cache, which a
// share's client keeps for a second or more. 0, or -1 with errno.
int ServerStat(int at, const char* name, struct stat& st);

// The umask of this process, read without changing it; all bits when it cannot be told.
mode_t ProcessUmask();

inline FileInfo InfoOf(const struct stat& st)
{
    return {st.st_size, {st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec)}};
}

// Writes all of `data`; false on an error.
bool WriteFully(int fd, const char* data, std::size_t size);

// Reads exactly `size` bytes unless the file ends or fails first; bytes read, -1 on error.
ssize_t ReadFully(int fd, char* buffer, std::size_t size);

inline std::string ParentFolder(const std::string& host)
{
    const std::size_t slash = host.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash);
}

// A name of one entry, not a path that could reach out of its folder.
inline bool IsPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// A hidden name in the target folder that no other copy, of this run or another, uses:
// ".backhaul-<process>-<serial>" and `suffix`. A ".part" is a temporary file or probe, which a run
// that holds the archive disk may take for a dead run's leftover.
std::string TemporaryName(const char* suffix = ".part");
// What every TemporaryName of this process begins with.
const std::string& TemporaryPrefix();

// Facts about the file system of an open file or folder, remembered per mount (a mount keeps its
// kind). A mount is known by its device and its mount ID: a device number a mount left may be
// given to the next (FUSE, NFS and btrfs take theirs from one pool).
class MountMemo {
public:
    // `decide` is asked the first time a mount is met; without it only what Remember noted is
    // known, and an unknown mount does not hold (nor is it looked at while nothing is noted).
    explicit MountMemo(std::function<bool(int fd, dev_t device)> decide = nullptr) : decide_(std::move(decide)) {}
    bool Holds(int fd);
    void Remember(int fd, bool holds);

private:
    using Key = std::tuple<dev_t, std::uint64_t, bool>;
    static bool KeyOf(int fd, Key& key);
    const std::function<bool(int, dev_t)> decide_;
    std::atomic<bool> noted_{false}; // whether Remember was called: until then no mount is asked for its key
    std::mutex mutex_;
    std::map<Key, bool> known_;
};

// Gives `from` (in `fromFd`) the name `to` (in `toFd`) only while that name is free: a rename that
// refuses to replace, or, where the file system has no such rename, a hard link and the old
// name's removal. False when the name is taken or the calls fail; `neither` then tells whether
// the file system offered neither way.
bool RenameNoReplaceAt(int fromFd, const char* from, int toFd, const char* to, bool& neither);

// ReadWholeFile of the host path `host` (relative to `at`).
ReadResult ReadHostFile(int at, const std::string& host, std::string& contents, std::size_t limit);

// A drive root as the drive table gives it (DrivesPosix.cpp); null: no such drive.
struct DriveRootFolder;
using DriveRootRef = std::shared_ptr<const DriveRootFolder>;

// Where a Windows path lies on this host, as calls relative to a folder take it: its last step
// `name` within the folder `at` that holds it, walked to from the drive root; or the whole host
// path with `at` AT_FDCWD (a path without a drive letter, which no catalogue value reaches).
struct HostAt {
    DriveRootRef root;          // keeps a held root open
    std::shared_ptr<Fd> folder; // the folder walked to, or a root opened for this call
    int at = AT_FDCWD;
    std::string name;   // empty: the path cannot be mapped (see `error`)
    int error = EINVAL; // why not: ELOOP for a link on the way, ENOENT, ...
    const char* Name() const { return name.c_str(); }
    bool Mapped() const { return !name.empty(); }
};

// The one place where a Windows path becomes a host path. Refuses NUL bytes and ".." steps so
// that a catalogue value cannot steer outside the folders it names, and walks every step but
// the last from the drive root without following a link. `whole`: as a whole host path, for
// code that opens files through other libraries.
HostAt MapPath(const std::string& path, bool whole = false);

// The folder of a Windows path's last step held open, and that step's name: a plain name only.
struct HostEntry {
    HostAt host;
    Fd folder{-1};
    std::string name;
    explicit HostEntry(const std::string& path);
    bool Open() const { return folder.fd >= 0; }
};

} // namespace platform::posix
