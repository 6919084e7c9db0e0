// The POSIX platform layer: copies, and the flushes that make them durable at the file server.
#include "platform/PosixInternal.h"
#include "platform/TestHooks.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>
#include <vector>

#include <linux/magic.h>
#include <sys/sendfile.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

namespace platform {

using namespace posix;

namespace {

bool KernelRefused(int error)
{
    return error == EXDEV || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL;
}

enum class CopyMethod { CopyFileRange, SendFile, ReadWrite };

// Moves up to `count` bytes from `in` to `out` at their file positions, falling back to a
// plainer method when the kernel refuses one (EXDEV between two file systems is the usual case).
// Bytes moved, 0 at end of file, -1 on error.
ssize_t MoveBytes(int in, int out, std::size_t count, CopyMethod& method, std::vector<char>& buffer)
{
    for (;;) {
        ssize_t moved = -1;
        switch (method) {
        case CopyMethod::CopyFileRange:
            moved = ::copy_file_range(in, nullptr, out, nullptr, count, 0);
            break;
        case CopyMethod::SendFile:
            moved = ::sendfile(out, in, nullptr, count);
            break;
        case CopyMethod::ReadWrite: {
            if (buffer.empty())
                buffer.resize(kChunk);
            moved = ::read(in, buffer.data(), std::min(count, buffer.size()));
            if (moved > 0 && !WriteFully(out, buffer.data(), std::size_t(moved)))
                return -1;
            break;
        }
        }
        if (moved >= 0)
            return moved;
        if (errno == EINTR)
            continue;
        if (method == CopyMethod::ReadWrite || !KernelRefused(errno))
            return -1;
        method = method == CopyMethod::CopyFileRange ? CopyMethod::SendFile : CopyMethod::ReadWrite;
    }
}

// Where the next bytes of `in` from `at` lie, for a sparse file: `at` moved past a hole (the
// target's position with it) and `end` to the next hole. False on an error.
bool SkipHole(int in, int out, std::int64_t size, std::int64_t& at, std::int64_t& end)
{
    const off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0 && errno != ENXIO)
        return false;
    at = data < 0 ? size : std::min<std::int64_t>(data, size); // ENXIO: a hole to the end
    const off_t hole = at < size ? ::lseek(in, at, SEEK_HOLE) : at;
    end = hole < 0 ? size : std::min<std::int64_t>(hole, size);
    return hole >= 0 && ::lseek(in, at, SEEK_SET) == at && ::lseek(out, at, SEEK_SET) == at;
}

// Copies `size` bytes of `in` to `out`. `sparse`: the source holds holes, which stay holes in the
// copy where its file system allows (a sparse gigabyte must not fill the base disk); the proof
// still reads every byte.
bool CopyContents(int in, int out, std::int64_t size, bool sparse, const CopyProgressFn& progress)
{
    const std::int64_t failAfter = CopyFailAfter();
    CopyMethod method = CopyMethod::CopyFileRange;
    std::vector<char> buffer;
    std::int64_t transferred = 0;
    std::int64_t dataEnd = sparse ? 0 : size; // where the bytes read from here end, before a hole
    if (progress && !progress(size, 0))
        return false;
    while (transferred < size) {
        if (sparse && transferred >= dataEnd && !SkipHole(in, out, size, transferred, dataEnd))
            return false;
        if (transferred >= size)
            break;
        std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, dataEnd - transferred));
        if (failAfter >= 0 && transferred + static_cast<std::int64_t>(chunk) > failAfter) {
            chunk = static_cast<std::size_t>(failAfter - transferred);
            if (chunk == 0) {
                errno = ENOSPC;
                return false;
            }
        }
        for (std::size_t done = 0; done < chunk;) {
            ssize_t moved = MoveBytes(in, out, chunk - done, method, buffer);
            if (moved <= 0) // 0: the source shrank under us
                return false;
            done += static_cast<std::size_t>(moved);
        }
        transferred += static_cast<std::int64_t>(chunk);
        CopyChunkWritten();
        if (progress && !progress(size, transferred))
            return false;
    }
    // A hole at the end is the file's length.
    return !sparse || (::ftruncate(out, static_cast<off_t>(size)) == 0 && (!progress || progress(size, size)));
}

// A MountMemo of whether the file system is one of `kinds`, by its magic number.
MountMemo FileSystemKinds(std::vector<unsigned long> kinds)
{
    return MountMemo([kinds = std::move(kinds)](int fd, dev_t) {
        struct statfs fs;
        return ::fstatfs(fd, &fs) == 0 &&
               std::find(kinds.begin(), kinds.end(), static_cast<unsigned long>(fs.f_type)) != kinds.end();
    });
}

// A field of /proc/self/mountinfo as it stands for: blanks and the like come as octal escapes.
std::string MountField(const std::string& field)
{
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() + 0 && std::isdigit(static_cast<unsigned char>(field[i + 1]))) {
            text += static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

// Whether the mount point `point` is one the operator declared durable.
bool DeclaredDurable(const std::string& point)
{
    const char* declared = std::getenv("BACKHAUL_DURABLE_MOUNTS");
    std::istringstream points(declared ? declared : "");
    for (std::string one; std::getline(points, one, ':');)
        if (!one.empty() &&
            (one == point || (one.size() > 1 && one.back() == '/' && one.substr(0, one.size() - 1) == point)))
            return true;
    return false;
}

// Whether a mount of file system `type` from `source` is a FUSE client of libsmbclient, which has
// no flush call and sets a time through a handle of its own.
bool SmbLibraryClient(const std::string& type, const std::string& source)
{
    return type == "fuse.smbnetfs" || type == "fuse.fusesmb" || (type == "fuse" && source == "smbnetfs");
}

// Whether a client of file system `type`, mounted with `superOptions`, drops the flushes it is
// given: smbnetfs answers them without a word to its server, cifs with "nostrictsync" sends none.
bool DropsFlushes(const std::string& type, const std::string& source, const std::string& superOptions)
{
    if (SmbLibraryClient(type, source))
        return true;
    if (type == "cifs" || type == "smb3") {
        std::istringstream options(superOptions);
        for (std::string option; std::getline(options, option, ',');)
            if (option == "nostrictsync")
                return true;
    }
    return false;
}

// Calls `each` with the mount point, type, source and super options of every mount of `device` in
// /proc/self/mountinfo; with none when the table cannot be read.
void ForEachMountOf(dev_t device,
                    const std::function<void(const std::string& point, const std::string& type,
                                             const std::string& source, const std::string& superOptions)>& each)
{
    std::string table;
    if (ReadHostFile(AT_FDCWD, "/proc/self/mountinfo", table, 16 << 20) != ReadResult::Read)
        return;
    const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;)
            fields.push_back(word);
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || fields[2] != wanted || dash == fields.end() || fields.end() - dash < 4)
            continue;
        each(MountField(fields[4]), dash[1], MountField(dash[2]), dash[3]);
    }
}

// Whether the open file `fd` lies on a libsmbclient FUSE client (smbnetfs). Such a client sets a
// time through a handle of its own, which the server overrides at the close of the handle that
// wrote: Samba and Windows give the file the time of that close.
bool SetsTimeApart(int fd)
{
    static MountMemo clients([](int, dev_t device) {
        bool found = false;
        ForEachMountOf(device, [&found](const std::string&, const std::string& type, const std::string& source,
                                        const std::string&) { found = found || SmbLibraryClient(type, source); });
        return found;
    });
    return clients.Holds(fd);
}

// Whether one syncfs makes everything written on the file system of `fd` durable: only on local
// block file systems. The SMB client sends no flush to its server for a syncfs, FUSE passes it
// on only for virtiofs, and an unknown file system is taken at its word for nothing: there each
// file and folder is flushed by itself (fsync: SMB2 FLUSH, FUSE_FSYNC, NFS COMMIT).
bool OneFlushServesAll(int fd)
{
    static MountMemo blockFileSystems = FileSystemKinds({
        EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC, F2FS_SUPER_MAGIC, REISERFS_SUPER_MAGIC, NILFS_SUPER_MAGIC,
        0x3153464aUL, // JFS
        0xca451a4eUL, // bcachefs
    });
    return blockFileSystems.Holds(fd);
}

// Flushes the open file or folder `fd` unless one syncfs of its file system will serve for it.
bool FlushUnlessServed(int fd)
{
    return OneFlushServesAll(fd) || ::fsync(fd) == 0;
}

// Gives the whole file `from` (in `folderFd`) the name `to`, which must be free. Where the file
// system has no rename that refuses to replace, a hard link does the same; only where neither
// exists is the name looked up first (the archive disk's claim keeps other runs away meanwhile).
bool GiveName(int folderFd, const char* from, const char* to)
{
    bool neither = false;
    if (RenameNoReplaceAt(folderFd, from, folderFd, to, neither))
        return true;
    if (!neither)
        return false;
    struct stat st;
    return ServerStat(folderFd, to, st) != 0 && errno == ENOENT && ::renameat(folderFd, from, folderFd, to) == 0;
}

// Gives the whole file `from` the name `to` in place of the file there, but only while that is
// still the plain file judged (`judged`: its size and time then) and its owner may write it, as
// Windows replaces none other. The file judged is first moved aside under a hidden name of its
// own, checked there, and removed only once the copy has its name: bytes nobody judged (a newer
// version another run wrote meanwhile) are put back, never replaced.
bool ReplaceJudged(int folderFd, const char* from, const char* to, const FileInfo& judged)
{
    // -1: the name is free; 1: the plain, writable file judged; 0: anything else.
    auto asJudged = [folderFd, &judged](const char* name) {
        struct stat st;
        if (ServerStat(folderFd, name, st) != 0)
            return errno == ENOENT ? -1 : 0;
        return S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) && InfoOf(st) == judged ? 1 : 0;
    };
    switch (asJudged(to)) {
    case -1:
        return GiveName(folderFd, from, to); // gone since: no bytes to lose
    case 0:
        return false;
    }
    const std::string aside = TemporaryName(".aside");
    if (::renameat(folderFd, to, folderFd, aside.c_str()) != 0)
        return false;
    if (asJudged(aside.c_str()) == 1 && GiveName(folderFd, from, to)) {
        UnlinkClosed(folderFd, aside.c_str());
        return true;
    }
    // Back under its name; should that be taken meanwhile, it stays aside, hidden, never lost.
    bool neither = false;
    if (!RenameNoReplaceAt(folderFd, aside.c_str(), folderFd, to, neither) && neither)
        GiveName(folderFd, aside.c_str(), to);
    return false;
}

// Whether the plain file `name` of `folderFd` has `size` bytes and the time `wanted` as its
// server keeps it: to the second at least, or (`exactly`) to the tenth of a microsecond SMB keeps,
// unless it kept no part of a second, as where a client sets whole seconds only (smbnetfs): no
// second setting could keep more. `stored` receives what the server holds, which later checks
// compare with.
bool KeepsTime(int folderFd, const char* name, off_t size, const timespec& wanted, bool exactly, struct stat& stored)
{
    return ServerStat(folderFd, name, stored) == 0 && S_ISREG(stored.st_mode) && stored.st_size == size &&
           stored.st_mtim.tv_sec == wanted.tv_sec &&
           (!exactly || stored.st_mtim.tv_nsec == 0 || stored.st_mtim.tv_nsec / 100 == wanted.tv_nsec / 100);
}

// Gives the open copy `out` the permission bits `mode` where the umask took some at its
// creation; locally also checks its size `size`, into `stored`. A share's client would ask its
// server for either: there the size is checked by name once the copy has its name, and the mode
// a share shows is its own.
bool Settled(int out, mode_t mode, off_t size, bool local, struct stat& stored)
{
    if (!local)
        return (mode & ProcessUmask()) == 0 || ::fchmod(out, mode) == 0;
    return ::fstat(out, &stored) == 0 && stored.st_size == size &&
           ((stored.st_mode & 07777) == mode || ::fchmod(out, mode) == 0);
}

// CopyNewFile of `from` (relative to `fromFd`, or AT_FDCWD) to the name `to` in the folder
// `toFd`. The copy is made under a temporary hidden name and takes its own only once whole (and
// flushed, where one flush of its file system will not serve): a copy cut short, by a failure or
// a kill, never stands under a record file's name. `replacing`: the file under that name as it
// was judged, which the copy may replace only while it is still so.
bool CopyNewFileAt(int fromFd, const char* from, int toFd, const char* to, const CopyProgressFn& progress,
                   CopiedFile* copied, const FileInfo* replacing = nullptr)
{
    // Never through a link put in the file's place: its target may be any file this account
    // can read.
    Fd in(OpenToRead(fromFd, from, O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW)); // a fifo must not block the run
    struct stat before;
    if (in.fd < 0 || ServerStat(in.fd, "", before) != 0 || !S_ISREG(before.st_mode))
        return false;
    // The permission bits only: a copy never carries set-user-ID or set-group-ID bits onto a
    // file the operator's account owns. Made with them, so that the umask alone may call for a
    // change of mode after the copy: each change is a write to the file system's journal.
    const mode_t mode = before.st_mode & 0777;
    const std::string temporary = TemporaryName();
    Fd out(::openat(toFd, temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.fd < 0)
        return false;
    // From here on the temporary file is ours: anything short of a whole copy removes it, closed
    // first (a share refuses to remove a file held open).
    struct TargetGuard {
        int folderFd;
        const char* name;
        Fd& file;
        bool keep = false;
        ~TargetGuard()
        {
            if (file.fd >= 0)
                ::close(file.release());
            if (!keep)
                UnlinkClosed(folderFd, name);
        }
    } guard{toFd, temporary.c_str(), out};

    const bool local = OneFlushServesAll(out.fd);
    // Where the server would override a time set through the client's own handle at the close,
    // the time is set by name once the copy is closed, still before it takes its name.
    const bool timeAfterClose = !local && SetsTimeApart(out.fd);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    struct stat after, stored;
    const bool sparse = before.st_blocks * 512 < before.st_size;
    // A source written to meanwhile fails the copy before it takes its name: no torn copy ever
    // stands under a record file's name (the proof would find it later, but a later run could
    // not tell it from another run's whole copy without reading it).
    bool whole = CopyContents(in.fd, out.fd, before.st_size, sparse, progress) &&
                 (timeAfterClose || ::futimens(out.fd, times) == 0) && ServerStat(in.fd, "", after) == 0 &&
                 after.st_size == before.st_size && SameTime(after.st_mtim, before.st_mtim) &&
                 Settled(out.fd, mode, before.st_size, local, stored);
    // Start writing a large copy out now, so that the flush ending the batch finds little left to
    // do; for small files the extra writes cost more than they save.
    if (whole && before.st_size >= static_cast<off_t>(kChunk))
        ::sync_file_range(out.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    // Flushed here, on the copy's own thread, where the batch's one flush will not serve: the
    // round trips of the copies in flight overlap.
    whole = whole && (local || ::fsync(out.fd) == 0);
    whole = ::close(out.release()) == 0 && whole;
    whole = whole && (!timeAfterClose || ::utimensat(toFd, temporary.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0);
    whole = whole && (replacing ? ReplaceJudged(toFd, temporary.c_str(), to, *replacing)
                                : GiveName(toFd, temporary.c_str(), to));
    guard.keep = whole;
    // A file server may set the time of the last write when the writing handle closes (Samba
    // does), and a FUSE client tells it of the close only after close() has returned, and sets a
    // time through a handle of its own: on a share the copy is looked at by name once it has its
    // name, and its time set again by name where it did not stay; what the server then keeps (it
    // may be coarser, or clamped) is what later checks compare with. A copy whose time did not
    // stay is whole all the same: its record fails the proof and stays in the archive.
    if (whole && !local && !KeepsTime(toFd, to, before.st_size, before.st_mtim, true, stored))
        whole = ::utimensat(toFd, to, times, AT_SYMLINK_NOFOLLOW) == 0 &&
                KeepsTime(toFd, to, before.st_size, before.st_mtim, false, stored);
    if (whole && copied)
        *copied = {InfoOf(before), InfoOf(stored)};
    return whole;
}

} // namespace

namespace posix {

bool MountMemo::KeyOf(int fd, Key& key)
{
    // What the client knows without asking its server (an fstat on a share is a round trip: one
    // a file adds up). The unique mount ID where the kernel has one (6.8), else the ID.
    constexpr unsigned kMountIdUnique = 0x4000U; // STATX_MNT_ID_UNIQUE, past these headers
    struct statx sx;
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID | kMountIdUnique, &sx) != 0)
        return false;
    key = {makedev(sx.stx_dev_major, sx.stx_dev_minor),
           (sx.stx_mask & (STATX_MNT_ID | kMountIdUnique)) ? sx.stx_mnt_id : 0, (sx.stx_mask & kMountIdUnique) != 0};
    return true;
}

bool MountMemo::Holds(int fd)
{
    Key key;
    if ((!decide_ && !noted_) || !KeyOf(fd, key))
        return false;
    {
        std::lock_guard lock(mutex_);
        if (auto found = known_.find(key); found != known_.end())
            return found->second;
    }
    if (!decide_)
        return false;
    const bool holds = decide_(fd, std::get<0>(key));
    std::lock_guard lock(mutex_);
    known_.emplace(key, holds);
    return holds;
}

void MountMemo::Remember(int fd, bool holds)
{
    Key key;
    if (!KeyOf(fd, key))
        return;
    std::lock_guard lock(mutex_);
    known_[key] = holds;
    noted_ = true;
}

const std::string& TemporaryPrefix()
{
    static const std::string prefix = [] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return ".backhaul-" + std::to_string(::getpid()) + "-" + std::to_string(now.tv_sec) +
               std::to_string(now.tv_nsec) + "-";
    }();
    return prefix;
}

// A hidden name in the target folder that no other copy, of this run or another, uses.
std::string TemporaryName(const char* suffix)
{
    static std::atomic<std::uint64_t> serial{0};
    return TemporaryPrefix() + std::to_string(++serial) + suffix;
}

} // namespace posix

bool OverNetwork(const OpenFolder& folder)
{
    static MountMemo served = FileSystemKinds({
        NFS_SUPER_MAGIC, SMB_SUPER_MAGIC, AFS_SUPER_MAGIC, V9FS_MAGIC,
        0xff534d42UL, // cifs
        0xfe534d42UL, // smb2
        0x65735546UL, // fuse
        0x00c36400UL, // ceph
    });
    const int fd = static_cast<int>(folder.Handle());
    return fd >= 0 && served.Holds(fd);
}

bool CopyNewFile(const std::string& source, const std::string& target, const CopyProgressFn& progress,
                 CopiedFile* copied)
{
    const HostAt from = MapPath(source);
    const HostEntry to(target);
    return from.Mapped() && to.Open() &&
           CopyNewFileAt(from.at, from.Name(), to.folder.fd, to.name.c_str(), progress, copied);
}

bool CopyNewFile(const OpenFolder& source, const OpenFolder& target, const std::string& name,
                 const CopyProgressFn& progress, CopiedFile* copied, const FileInfo* replacing)
{
    return source.Handle() >= 0 && target.Handle() >= 0 && IsPlainName(name) &&
           CopyNewFileAt(static_cast<int>(source.Handle()), name.c_str(), static_cast<int>(target.Handle()),
                         name.c_str(), progress, copied, replacing);
}

bool FlushFileIn(const OpenFolder& folder, const std::string& name)
{
    if (folder.Handle() < 0 || !IsPlainName(name))
        return false;
    // Write access where it is given: a file server may refuse to flush a file opened to read.
    const int at = static_cast<int>(folder.Handle());
    Fd file(::openat(at, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0)
        file.fd = OpenToRead(at, name.c_str(), O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    return file.fd >= 0 && ::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode) && FlushUnlessServed(file.fd);
}

FlushReach FlushReachOf(const std::string& folder, std::string& mount)
{
    mount.clear();
    const HostAt host = MapPath(folder);
    Fd dir(host.Mapped() ? ::openat(host.at, host.Name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    struct stat st;
    FlushReach reach = FlushReach::Disk;
    bool declared = false;
    // What cannot be told is left to the flush's own answer.
    if (dir.fd < 0 || ::fstat(dir.fd, &st) != 0)
        return reach;
    ForEachMountOf(st.st_dev, [&](const std::string& point, const std::string& type, const std::string& source,
                                  const std::string& superOptions) {
        if (declared || !DropsFlushes(type, source, superOptions))
            return;
        mount = point + " (" + type + ")";
        declared = DeclaredDurable(point);
        reach = declared ? FlushReach::Declared : FlushReach::Dropped;
    });
    return reach;
}

// One syncfs per local block file system flushes every file and folder entry on it; elsewhere
// each folder is flushed by itself, its files having been flushed as they were copied.
bool FlushToStableStorage(const std::vector<std::string>& folders)
{
    std::vector<dev_t> flushed;
    for (const std::string& folder : folders) {
        const HostAt host = MapPath(folder);
        Fd dir(host.Mapped() ? ::openat(host.at, host.Name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
        struct stat info {};
        if (dir.fd < 0 || ::fstat(dir.fd, &info) != 0)
            return false;
        if (!OneFlushServesAll(dir.fd)) {
            if (::fsync(dir.fd) != 0)
                return false;
            continue;
        }
        if (std::find(flushed.begin(), flushed.end(), info.st_dev) != flushed.end())
            continue;
        if (::syncfs(dir.fd) != 0)
            return false;
        flushed.push_back(info.st_dev);
    }
    return true;
}

} // namespace platform
