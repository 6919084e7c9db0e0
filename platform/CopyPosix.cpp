// The POSIX platform layer: copies, and the flushes that make them durable at the file server.
#include "platform/PosixInternal.h"
#include "platform/TestHooks.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include <linux/magic.h>
#include <sys/sendfile.h>
#include <sys/statfs.h>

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

bool CopyContents(int in, int out, std::int64_t size, const CopyProgressFn& progress)
{
    const std::int64_t failAfter = CopyFailAfter();
    CopyMethod method = CopyMethod::CopyFileRange;
    std::vector<char> buffer;
    std::int64_t transferred = 0;
    if (progress && !progress(size, 0))
        return false;
    while (transferred < size) {
        std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, size - transferred));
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
    return true;
}

// Whether one syncfs makes everything written on the file system of `fd` durable: only on local
// block file systems. The SMB client sends no flush to its server for a syncfs, FUSE passes it
// on only for virtiofs, and an unknown file system is taken at its word for nothing: there each
// file and folder is flushed by itself (fsync: SMB2 FLUSH, FUSE_FSYNC, NFS COMMIT).
bool OneFlushServesAll(int fd)
{
    static std::mutex mutex;
    static std::map<dev_t, bool> known;
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    {
        std::lock_guard lock(mutex);
        if (auto found = known.find(st.st_dev); found != known.end())
            return found->second;
    }
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0)
        return false;
    static constexpr unsigned long kBlockFileSystems[] = {
        EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC, F2FS_SUPER_MAGIC, REISERFS_SUPER_MAGIC, NILFS_SUPER_MAGIC,
        0x3153464aUL, // JFS
        0xca451a4eUL, // bcachefs
    };
    const bool serves = std::find(std::begin(kBlockFileSystems), std::end(kBlockFileSystems),
                                  static_cast<unsigned long>(fs.f_type)) != std::end(kBlockFileSystems);
    std::lock_guard lock(mutex);
    known.emplace(st.st_dev, serves);
    return serves;
}

// Flushes the open file or folder `fd` unless one syncfs of its file system will serve for it.
bool FlushUnlessServed(int fd)
{
    return OneFlushServesAll(fd) || ::fsync(fd) == 0;
}

// Gives the whole file `from` (in `folderFd`) the name `to`: `replace` lets it take the place of a
// file under that name, otherwise a name taken fails. Where the file system has no rename that
// refuses to replace, a hard link does the same; only where neither exists is the name looked
// up first (the archive disk's claim keeps other runs away meanwhile).
bool GiveName(int folderFd, const char* from, const char* to, bool replace)
{
    if (replace) { // only a plain file its owner may write, as Windows replaces none other
        struct stat st;
        const bool replaceable = ::fstatat(folderFd, to, &st, AT_SYMLINK_NOFOLLOW) == 0
                                     ? S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR)
                                     : errno == ENOENT;
        return replaceable && ::renameat(folderFd, from, folderFd, to) == 0;
    }
    bool neither = false;
    if (RenameNoReplaceAt(folderFd, from, folderFd, to, neither))
        return true;
    if (!neither)
        return false;
    struct stat st;
    return ::fstatat(folderFd, to, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
           ::renameat(folderFd, from, folderFd, to) == 0;
}

// CopyNewFile of `from` (relative to `fromFd`, or AT_FDCWD) to the name `to` in the folder
// `toFd`. The copy is made under a temporary hidden name and takes its own only once whole (and
// flushed, where one flush of its file system will not serve): a copy cut short, by a failure or
// a kill, never stands under a record file's name, and never replaces one.
bool CopyNewFileAt(int fromFd, const char* from, int toFd, const char* to, const CopyProgressFn& progress,
                   CopiedFile* copied, bool replace = false)
{
    Fd in(OpenToRead(fromFd, from, O_CLOEXEC | O_NONBLOCK)); // a fifo must not block the run
    struct stat before;
    if (in.fd < 0 || ::fstat(in.fd, &before) != 0 || !S_ISREG(before.st_mode))
        return false;
    // The permission bits only: a copy never carries set-user-ID or set-group-ID bits onto a
    // file the operator's account owns. Made with them, so that the umask alone may call for a
    // change of mode after the copy: each change is a write to the file system's journal.
    const mode_t mode = before.st_mode & 0777;
    const std::string temporary = TemporaryName();
    Fd out(::openat(toFd, temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode));
    if (out.fd < 0)
        return false;
    // From here on the temporary file is ours: anything short of a whole copy removes it.
    struct TargetGuard {
        int folderFd;
        const char* name;
        bool keep = false;
        ~TargetGuard()
        {
            if (!keep)
                ::unlinkat(folderFd, name, 0);
        }
    } guard{toFd, temporary.c_str()};

    const timespec times[2] = {before.st_atim, before.st_mtim};
    struct stat after, stored;
    // The time is read back: a file system may keep it coarser than set, or clamp it, and later
    // checks compare with what it really holds.
    bool whole = CopyContents(in.fd, out.fd, before.st_size, progress) && ::futimens(out.fd, times) == 0 &&
                 ::fstat(in.fd, &after) == 0 && after.st_size == before.st_size &&
                 SameTime(after.st_mtim, before.st_mtim) && ::fstat(out.fd, &stored) == 0 &&
                 stored.st_size == before.st_size && ((stored.st_mode & 07777) == mode || ::fchmod(out.fd, mode) == 0);
    // Start writing a large copy out now, so that the flush ending the batch finds little left to
    // do; for small files the extra writes cost more than they save.
    if (whole && before.st_size >= static_cast<off_t>(kChunk))
        ::sync_file_range(out.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    // Flushed here, on the copy's own thread, where the batch's one flush will not serve: the
    // round trips of eight copies overlap.
    whole = whole && FlushUnlessServed(out.fd);
    whole = ::close(out.release()) == 0 && whole;
    whole = whole && GiveName(toFd, temporary.c_str(), to, replace);
    guard.keep = whole;
    if (whole && copied)
        *copied = {InfoOf(before), InfoOf(stored)};
    return whole;
}

} // namespace

namespace posix {

// A hidden name in the target folder that no other copy, of this run or another, uses.
std::string TemporaryName()
{
    static std::atomic<std::uint64_t> serial{0};
    static const std::string process = [] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return std::to_string(::getpid()) + "-" + std::to_string(now.tv_sec) + std::to_string(now.tv_nsec);
    }();
    return ".backhaul-" + process + "-" + std::to_string(++serial) + ".part";
}

} // namespace posix

bool CopyNewFile(const std::string& source, const std::string& target, const CopyProgressFn& progress,
                 CopiedFile* copied)
{
    const HostAt from = MapPath(source);
    const HostEntry to(target);
    return from.Mapped() && to.Open() &&
           CopyNewFileAt(from.at, from.Name(), to.folder.fd, to.name.c_str(), progress, copied);
}

bool CopyNewFile(const OpenFolder& source, const OpenFolder& target, const std::string& name,
                 const CopyProgressFn& progress, CopiedFile* copied, bool replace)
{
    return source.Handle() >= 0 && target.Handle() >= 0 && IsPlainName(name) &&
           CopyNewFileAt(static_cast<int>(source.Handle()), name.c_str(), static_cast<int>(target.Handle()),
                         name.c_str(), progress, copied, replace);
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
