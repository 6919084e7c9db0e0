// The POSIX platform layer: files that runs share (durable writes, held files, claims), bounded
// reads, the rights to read and write, and this process among all processes.
#include "platform/PosixInternal.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <sstream>

#include <signal.h>

namespace platform {

using namespace posix;

namespace {

bool MayAccess(const std::string& path, int mode)
{
    const HostAt host = MapPath(path);
    return host.Mapped() && ::faccessat(host.at, host.Name(), mode, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace

bool MayRead(const std::string& path)
{
    return KindOf(path) == EntryKind::File && MayAccess(path, R_OK);
}

bool MayWrite(const std::string& folder)
{
    return KindOf(folder) == EntryKind::Folder && MayAccess(folder, W_OK | X_OK);
}

namespace {

// The mode of a file that several runs share: the permission bits of its folder, execute bits
// aside. Whoever may write the folder may then use the file, whatever the umask of the run that
// made it.
mode_t SharedMode(int folderFd)
{
    struct stat st;
    return ::fstat(folderFd, &st) == 0 ? (st.st_mode & 0666) | S_IRUSR | S_IWUSR : 0644;
}

// Gives a file just made the shared mode (creation applies the umask).
bool Share(int fd, mode_t mode)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && ((st.st_mode & 07777) == mode || ::fchmod(fd, mode) == 0);
}

// This boot of this computer, and when the process `pid` started within it (clock ticks); empty
// when it cannot be told.
std::string BootId()
{
    std::string id;
    ReadHostFile(AT_FDCWD, "/proc/sys/kernel/random/boot_id", id, 64);
    id.erase(std::remove_if(id.begin(), id.end(), [](char c) { return c == '\n' || c == ' '; }), id.end());
    return id;
}

std::string StartOf(long pid)
{
    std::string stat;
    if (ReadHostFile(AT_FDCWD, "/proc/" + std::to_string(pid) + "/stat", stat, 4096) != ReadResult::Read)
        return {};
    // The name in parentheses may hold anything: the fields count from its closing one.
    std::size_t at = stat.rfind(')');
    for (int field = 2; at != std::string::npos && field < 22; ++field)
        at = stat.find(' ', at + 1);
    if (at == std::string::npos)
        return {};
    return stat.substr(at + 1, stat.find(' ', at + 1) - at - 1);
}

// Where process numbers mean the same: this boot of this kernel, and this pid namespace (a
// container beside this one may carry the same computer name).
std::string ProcessSpace()
{
    char space[64] = {};
    const ssize_t length = ::readlink("/proc/self/ns/pid", space, sizeof space - 1);
    return BootId() + "/" + (length > 0 ? std::string(space, std::size_t(length)) : std::string("-"));
}

struct Tag {
    std::string computer, start, space;
    long pid = 0;
};

// A pid out of pid_t's range names nobody: cut to pid_t it would name another process.
bool ParseTag(const std::string& text, Tag& tag)
{
    std::istringstream words(text);
    return static_cast<bool>(words >> tag.computer >> tag.pid >> tag.start >> tag.space) && tag.pid > 0 &&
           tag.pid <= std::numeric_limits<pid_t>::max();
}

// Whether `path` names the file open as `handle`, as the server answers now.
bool DescriptorNamed(std::intptr_t handle, const std::string& path)
{
    const HostAt host = MapPath(path);
    struct stat held, named;
    return handle >= 0 && host.Mapped() && ::fstat(static_cast<int>(handle), &held) == 0 &&
           ServerStat(host.at, host.Name(), named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

} // namespace

bool WriteFileDurably(const std::string& path, const std::string& contents)
{
    const HostEntry entry(path);
    if (!entry.Open())
        return false;
    const std::string fresh = entry.name + ".new";
    ::unlinkat(entry.folder.fd, fresh.c_str(), 0); // a crash's leftover
    const mode_t mode = SharedMode(entry.folder.fd);
    Fd out(::openat(entry.folder.fd, fresh.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode));
    if (out.fd < 0)
        return false;
    const bool written = Share(out.fd, mode) && WriteFully(out.fd, contents.data(), contents.size()) &&
                         ::fsync(out.fd) == 0 && ::close(out.release()) == 0 &&
                         ::renameat(entry.folder.fd, fresh.c_str(), entry.folder.fd, entry.name.c_str()) == 0;
    if (!written) {
        if (out.fd >= 0)
            ::close(out.release()); // a share refuses to remove a file held open
        UnlinkClosed(entry.folder.fd, fresh.c_str());
        return false;
    }
    return ::fsync(entry.folder.fd) == 0;
}

ReadResult ReadWholeFile(const std::string& path, std::string& contents, std::size_t limit)
{
    const HostAt host = MapPath(path);
    if (!host.Mapped()) {
        contents.clear();
        return host.error == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    }
    return ReadHostFile(host.at, host.name, contents, limit);
}

CreateResult CreateHeldFile(const std::string& path, const std::string& contents, HeldFile& file)
{
    file.Close();
    const HostEntry entry(path);
    if (!entry.Open())
        return CreateResult::Failed;
    const mode_t mode = SharedMode(entry.folder.fd);
    Fd made(::openat(entry.folder.fd, entry.name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, mode));
    if (made.fd < 0)
        return errno == EEXIST ? CreateResult::Exists : CreateResult::Failed;
    const bool written = Share(made.fd, mode) && WriteFully(made.fd, contents.data(), contents.size()) &&
                         ::fsync(made.fd) == 0 && ::fsync(entry.folder.fd) == 0;
    if (!written) {
        ::close(made.release()); // a share refuses to remove a file held open
        UnlinkClosed(entry.folder.fd, entry.name.c_str());
        return CreateResult::Failed;
    }
    file.handle_ = made.release();
    return CreateResult::Created;
}

bool RewriteHeldFile(HeldFile& file, const std::string& contents)
{
    const int fd = static_cast<int>(file.handle_);
    if (fd < 0 || static_cast<std::size_t>(::pwrite(fd, contents.data(), contents.size(), 0)) != contents.size())
        return false;
    return ::ftruncate(fd, static_cast<off_t>(contents.size())) == 0;
}

bool HeldFile::Names(const std::string& path) const
{
    return DescriptorNamed(handle_, path);
}

void HeldFile::Close()
{
    if (handle_ != kNone)
        ::close(static_cast<int>(std::exchange(handle_, kNone)));
}

bool RenameNoReplace(const std::string& from, const std::string& to)
{
    const HostEntry source(from), target(to);
    bool neither = false;
    return source.Open() && target.Open() &&
           RenameNoReplaceAt(source.folder.fd, source.name.c_str(), target.folder.fd, target.name.c_str(), neither);
}

namespace posix {

ReadResult ReadHostFile(int at, const std::string& host, std::string& contents, std::size_t limit)
{
    contents.clear();
    if (host.empty())
        return ReadResult::Failed;
    Fd in(::openat(at, host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.fd < 0)
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    struct stat st;
    if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return ReadResult::Failed;
    // Never more than the limit and one byte, which tells that there is more: the size a file
    // claims is no bound (a sparse file claims gigabytes it does not hold).
    char buffer[65536];
    for (;;) {
        const std::size_t want = std::min(sizeof buffer, limit - contents.size() + 1);
        const ssize_t step = ReadFully(in.fd, buffer, want);
        if (step < 0) {
            contents.clear();
            return ReadResult::Failed;
        }
        contents.append(buffer, std::size_t(step));
        if (contents.size() > limit) {
            contents.resize(limit);
            return ReadResult::TooLarge;
        }
        if (step < static_cast<ssize_t>(want))
            return ReadResult::Read;
    }
}

bool RenameNoReplaceAt(int fromFd, const char* from, int toFd, const char* to, bool& neither)
{
    // What a mount was found to refuse is not tried there again (smbnetfs refuses both): each
    // try costs a share's server round trips, a file's name after name.
    static MountMemo refusesNoReplace, refusesLinks;
    neither = false;
    if (!refusesNoReplace.Holds(toFd)) {
        if (::renameat2(fromFd, from, toFd, to, RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return false;
        refusesNoReplace.Remember(toFd, true);
    }
    // No such rename here: a link fails on a name taken as well.
    if (!refusesLinks.Holds(toFd)) {
        if (::linkat(fromFd, from, toFd, to, 0) == 0) {
            ::unlinkat(fromFd, from, 0); // the name is given: the old one left over is hidden
            return true;
        }
        const int refused = errno;
        // A folder takes no hard link on any file system: only a file's refusal tells of the mount.
        struct statx sx;
        if ((refused == EPERM || refused == ENOSYS || refused == EOPNOTSUPP) &&
            ::statx(fromFd, from, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_TYPE, &sx) == 0 &&
            S_ISREG(sx.stx_mode))
            refusesLinks.Remember(toFd, true);
        neither = refused != EEXIST;
        errno = refused;
        return false;
    }
    neither = true;
    errno = EOPNOTSUPP;
    return false;
}

} // namespace posix

std::string ProcessTag()
{
    return ComputerName() + " " + std::to_string(::getpid()) + " " + StartOf(::getpid()) + " " + ProcessSpace();
}

bool ProcessOfThisSpace(const std::string& text)
{
    Tag tag;
    return ParseTag(text, tag) && tag.computer == ComputerName() && tag.space == ProcessSpace() && !BootId().empty();
}

bool ProcessGone(const std::string& text)
{
    Tag tag;
    if (!ProcessOfThisSpace(text) || !ParseTag(text, tag))
        return false;
    if (::kill(static_cast<pid_t>(tag.pid), 0) != 0 && errno == ESRCH)
        return true;
    const std::string now = StartOf(tag.pid);
    return !now.empty() && now != tag.start; // the number now names another process
}

// ---- claims ----------------------------------------------------------------

Claim::~Claim()
{
    if (handle_ != kNone)
        ::close(static_cast<int>(handle_));
}

// An open-file-description lock: released with the last descriptor, so by the kernel when the
// process dies; NFS and SMB clients pass it on to the file server, so other computers see it.
ClaimResult ClaimFile(const std::string& path, Claim& claim)
{
    if (claim.handle_ != Claim::kNone)
        ::close(static_cast<int>(std::exchange(claim.handle_, Claim::kNone)));
    const HostEntry entry(path);
    if (!entry.Open())
        return ClaimResult::Failed;
    const mode_t mode = SharedMode(entry.folder.fd);
    const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    Fd file(::openat(entry.folder.fd, entry.name.c_str(), flags | O_CREAT | O_EXCL, mode));
    if (file.fd >= 0 ? !Share(file.fd, mode) : errno != EEXIST)
        return ClaimResult::Failed;
    if (file.fd < 0)
        file.fd = ::openat(entry.folder.fd, entry.name.c_str(), flags);
    struct stat st;
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return ClaimResult::Failed;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(file.fd, F_OFD_SETLK, &lock) != 0)
        return errno == EAGAIN || errno == EACCES ? ClaimResult::Busy : ClaimResult::Failed;
    claim.handle_ = file.release();
    return ClaimResult::Held;
}

bool Claim::Names(const std::string& path) const
{
    return DescriptorNamed(handle_, path);
}

} // namespace platform
