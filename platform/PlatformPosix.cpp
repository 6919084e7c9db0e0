// The platform layer on Linux and other POSIX systems.
//
// Drives come from a drive table: a folder of symbolic links named "c:", "d:", ... (letter case
// ignored), each pointing at the folder that serves as that drive's root. Network shares live
// under a network root, share \\COMPUTER\SHARE as the folder COMPUTER/SHARE (names compared
// without case); a drive whose link points into it is a network drive.
//
// Settings, read on every call:
//   BACKHAUL_DRIVES   the drive table folder  (default $XDG_DATA_HOME/backhaul/drives)
//   BACKHAUL_NETWORK  the network root        (default $XDG_DATA_HOME/backhaul/network)
//   $XDG_DATA_HOME defaults to ~/.local/share.
#include "platform/Platform.h"
#include "platform/TestHooks.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <locale.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wctype.h>

namespace fs = std::filesystem;

namespace platform {
namespace {

constexpr std::size_t kChunk = 1 << 20;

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
int OpenToRead(int at, const char* name, int flags)
{
    const int fd = ::openat(at, name, O_RDONLY | O_NOATIME | flags);
    return fd >= 0 || errno != EPERM ? fd : ::openat(at, name, O_RDONLY | flags);
}

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string DataHome()
{
    std::string home = Env("XDG_DATA_HOME");
    return home.empty() ? Env("HOME") + "/.local/share" : home;
}

std::string DrivesFolder()
{
    std::string folder = Env("BACKHAUL_DRIVES");
    return folder.empty() ? DataHome() + "/backhaul/drives" : folder;
}

std::string NetworkRoot()
{
    std::string folder = Env("BACKHAUL_NETWORK");
    return folder.empty() ? DataHome() + "/backhaul/network" : folder;
}

// ASCII only: drive letters and host names must not depend on the locale the program runs in.
char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char Upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameNoCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

bool IsDriveLetter(char c)
{
    return Lower(c) >= 'a' && Lower(c) <= 'z';
}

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

// Names in `folder` apart from "." and "..", unsorted; empty when it cannot be read.
std::vector<std::string> EntryNames(const std::string& folder)
{
    std::vector<std::string> names;
    ForEachEntry(AT_FDCWD, folder.c_str(), true, [&](int, const std::string& name, unsigned char) {
        names.push_back(name);
        return true;
    });
    return names;
}

// The real name of the entry of `folder` matching `name` without case; the smallest if several do.
std::optional<std::string> FindNoCase(const std::string& folder, const std::string& name)
{
    std::optional<std::string> found;
    for (const std::string& entry : EntryNames(folder))
        if (SameNoCase(entry, name) && (!found || entry < *found))
            found = entry;
    return found;
}

// Host path of the drive table link for `letter`.
std::optional<std::string> DriveLink(char letter)
{
    if (!IsDriveLetter(letter))
        return std::nullopt;
    // A letter has two spellings only; the upper-case one sorts first. Looking both up spares a
    // scan of the table on every path mapped.
    const std::string folder = DrivesFolder();
    for (const char spelling : {Upper(letter), Lower(letter)}) {
        const std::string link = folder + "/" + spelling + ":";
        struct stat info {};
        if (::lstat(link.c_str(), &info) == 0)
            return link;
    }
    return std::nullopt;
}

// The folder serving as drive `letter`'s root: its link's target, a relative one taken from the
// drive table folder.
std::optional<std::string> DriveRoot(char letter)
{
    std::optional<std::string> link = DriveLink(letter);
    if (!link)
        return std::nullopt;
    std::error_code error;
    fs::path target = fs::read_symlink(*link, error);
    if (error)
        return link; // a plain folder in the table serves as it stands
    if (target.is_relative())
        target = (fs::path(*link).parent_path() / target).lexically_normal();
    return target.string();
}

// A drive root as read from the table, held open when it is a folder: the paths on the drive are
// then reached relative to it, so that no call walks the root's own path again (on a network
// mount, often a dozen folders deep). Without a descriptor its whole path serves.
struct DriveRootFolder {
    std::string path;
    Fd folder{-1};
    DriveRootFolder(std::string rootPath, bool open) : path(std::move(rootPath))
    {
        if (open)
            folder.fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    // Whether the folder held open is still the one its path names (not removed, remounted or
    // replaced since).
    bool StillThere() const
    {
        struct stat held, named;
        return folder.fd >= 0 && ::fstat(folder.fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
               held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    }
};
using DriveRootRef = std::shared_ptr<const DriveRootFolder>; // null: no such drive

DriveRootRef ReadDriveRoot(char letter, bool open)
{
    std::optional<std::string> root = DriveRoot(letter);
    return root ? std::make_shared<const DriveRootFolder>(std::move(*root), open) : nullptr;
}

// DriveRoot as last read, kept while the drive table folder is unchanged (same folder, same
// modification time): mapping a path then costs one stat instead of lookups and a readlink, and
// within 50 ms of that stat, nothing (a restore maps every file's path several times). Time
// stamps are coarse, so a table changed moments ago might change again unseen within the same
// tick: it is read afresh until its time stamp is safely in the past. ConnectShare, which changes
// the table itself, forgets what was read. A root held open is let go at the next check once its
// path names another folder, or none.
struct DriveTableCache {
    std::mutex mutex;
    std::string folder;
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed{};
    std::chrono::steady_clock::time_point checked;
    std::map<char, DriveRootRef> roots;
};

DriveTableCache& TheDriveTableCache()
{
    static DriveTableCache cache;
    return cache;
}

void ForgetDriveTable()
{
    DriveTableCache& cache = TheDriveTableCache();
    std::lock_guard lock(cache.mutex);
    cache.folder.clear();
    cache.roots.clear();
}

DriveRootRef KnownDriveRoot(char letter)
{
    constexpr std::int64_t kSettledNs = 100'000'000;
    constexpr auto kRecheck = std::chrono::milliseconds(50);
    if (!IsDriveLetter(letter))
        return nullptr;
    const std::string folder = DrivesFolder();
    DriveTableCache& cache = TheDriveTableCache();
    const auto now = std::chrono::steady_clock::now();
    std::unique_lock lock(cache.mutex);
    if (cache.folder != folder || now - cache.checked >= kRecheck) {
        lock.unlock();
        struct stat st;
        timespec clock{};
        if (::stat(folder.c_str(), &st) != 0 || ::clock_gettime(CLOCK_REALTIME, &clock) != 0 ||
            (clock.tv_sec - st.st_mtim.tv_sec) * 1'000'000'000LL + (clock.tv_nsec - st.st_mtim.tv_nsec) < kSettledNs)
            return ReadDriveRoot(letter, false);
        lock.lock();
        if (cache.folder != folder || cache.device != st.st_dev || cache.inode != st.st_ino ||
            cache.changed.tv_sec != st.st_mtim.tv_sec || cache.changed.tv_nsec != st.st_mtim.tv_nsec) {
            cache.folder = folder;
            cache.device = st.st_dev;
            cache.inode = st.st_ino;
            cache.changed = st.st_mtim;
            cache.roots.clear();
        }
        std::erase_if(cache.roots, [](const auto& root) { return root.second && !root.second->StillThere(); });
        cache.checked = now;
    }
    auto known = cache.roots.find(Lower(letter));
    if (known == cache.roots.end())
        known = cache.roots.emplace(Lower(letter), ReadDriveRoot(letter, true)).first;
    return known->second;
}

// The letter of "C:", "C:\" or "c:..." roots and devices; 0 when there is none.
char LetterOf(const std::string& root)
{
    return root.size() >= 2 && IsDriveLetter(root[0]) && root[1] == ':' ? root[0] : 0;
}

// The share a drive root lies in, relative to the network root ("SERVER/D"); empty when it
// lies elsewhere.
fs::path ShareOf(const std::string& driveRoot)
{
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(driveRoot, error);
    if (error)
        return {};
    fs::path root = fs::weakly_canonical(NetworkRoot(), error);
    if (error)
        return {};
    fs::path share;
    for (const fs::path& part : resolved.lexically_relative(root))
        if (!part.empty()) // a trailing separator leaves an empty part
            share /= part;
    auto first = share.begin();
    if (share.empty() || *first == "." || *first == ".." || std::distance(first, share.end()) < 2)
        return {};
    return share;
}

bool KernelRefused(int error)
{
    return error == EXDEV || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL;
}

bool WriteFully(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t step = ::write(fd, data, size);
        if (step < 0 && errno == EINTR)
            continue;
        if (step <= 0)
            return false;
        data += step;
        size -= static_cast<std::size_t>(step);
    }
    return true;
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

bool SameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

FileInfo InfoOf(const struct stat& st)
{
    return {st.st_size, {st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec)}};
}

// Reads exactly `size` bytes unless the file ends or fails first; bytes read, -1 on error.
ssize_t ReadFully(int fd, char* buffer, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t step = ::read(fd, buffer + done, size - done);
        if (step < 0 && errno == EINTR)
            continue;
        if (step < 0)
            return -1;
        if (step == 0)
            break;
        done += static_cast<std::size_t>(step);
    }
    return static_cast<ssize_t>(done);
}

std::string ParentFolder(const std::string& host)
{
    const std::size_t slash = host.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash);
}

// Deletes the plain file `name` (relative to `folderFd`, or AT_FDCWD), a link not followed, and
// only while it is as `expected` when that is given; a read-only file stays, as Windows keeps it.
bool RemoveFileAt(int folderFd, const char* name, const FileInfo* expected = nullptr)
{
    struct stat st;
    return ::fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) &&
           (!expected || InfoOf(st) == *expected) && ::unlinkat(folderFd, name, 0) == 0;
}

// A name of one entry, not a path that could reach out of its folder.
bool IsPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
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
    if (::renameat2(folderFd, from, folderFd, to, RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return false;
    if (::linkat(folderFd, from, folderFd, to, 0) == 0) {
        ::unlinkat(folderFd, from, 0); // the name is given: a temporary name left over is hidden
        return true;
    }
    if (errno == EEXIST)
        return false;
    struct stat st;
    return ::fstatat(folderFd, to, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
           ::renameat(folderFd, from, folderFd, to) == 0;
}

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

// ---- computers and drives -------------------------------------------------

std::string ComputerName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    std::string result = name;
    std::transform(result.begin(), result.end(), result.begin(), Upper);
    return result;
}

std::vector<std::string> DriveRoots()
{
    std::vector<char> letters;
    for (const std::string& name : EntryNames(DrivesFolder()))
        if (name.size() == 2 && LetterOf(name))
            letters.push_back(Upper(name[0]));
    std::sort(letters.begin(), letters.end());
    letters.erase(std::unique(letters.begin(), letters.end()), letters.end());
    std::vector<std::string> roots;
    for (char letter : letters)
        roots.push_back(std::string{letter, ':', '\\'});
    return roots;
}

DriveType DriveTypeOf(const std::string& root)
{
    std::optional<std::string> driveRoot = DriveRoot(LetterOf(root));
    if (!driveRoot)
        return DriveType::NoRootDir;
    return ShareOf(*driveRoot).empty() ? DriveType::Fixed : DriveType::Remote;
}

bool ConnectionOf(const std::string& device, std::string& remoteName)
{
    std::optional<std::string> driveRoot = DriveRoot(LetterOf(device));
    if (!driveRoot || device.size() != 2)
        return false;
    fs::path share = ShareOf(*driveRoot);
    if (share.empty())
        return false;
    remoteName = "\\";
    for (const fs::path& part : share)
        remoteName += "\\" + part.string();
    return true;
}

bool ConnectShare(const std::string& remoteName, const std::string& device)
{
    if (remoteName.size() < 5 || remoteName.compare(0, 2, "\\\\") != 0 || device.size() != 2 || !LetterOf(device) ||
        remoteName.find_first_of(std::string("/\0", 2)) != std::string::npos)
        return false;
    std::size_t split = remoteName.find('\\', 2);
    if (split == std::string::npos || split == 2 || split + 1 == remoteName.size() ||
        remoteName.find('\\', split + 1) != std::string::npos)
        return false;
    if (DriveLink(device[0]))
        return false;
    const std::string root = NetworkRoot();
    std::optional<std::string> computer = FindNoCase(root, remoteName.substr(2, split - 2));
    if (!computer)
        return false;
    std::optional<std::string> share = FindNoCase(root + "/" + *computer, remoteName.substr(split + 1));
    if (!share)
        return false;
    std::error_code error;
    fs::path shareFolder = fs::weakly_canonical(root + "/" + *computer + "/" + *share, error);
    if (error || !fs::is_directory(shareFolder, error))
        return false;
    const std::string drives = DrivesFolder();
    fs::create_directories(drives, error);
    if (error)
        return false;
    std::string link = drives + "/" + std::string{Lower(device[0]), ':'};
    const bool linked = ::symlink(shareFolder.c_str(), link.c_str()) == 0;
    ForgetDriveTable();
    return linked;
}

std::string ShareRoot(const std::string& remoteName)
{
    if (remoteName.size() < 5 || remoteName.compare(0, 2, "\\\\") != 0 ||
        remoteName.find_first_of(std::string("/\0", 2)) != std::string::npos)
        return {};
    const std::size_t split = remoteName.find('\\', 2);
    if (split == std::string::npos || split == 2 || split + 1 == remoteName.size() ||
        remoteName.find('\\', split + 1) != std::string::npos)
        return {};
    const std::string root = NetworkRoot();
    std::optional<std::string> computer = FindNoCase(root, remoteName.substr(2, split - 2));
    std::optional<std::string> share =
        computer ? FindNoCase(root + "/" + *computer, remoteName.substr(split + 1)) : std::nullopt;
    if (!share)
        return {};
    // A host path, which MapPath takes as it stands: no drive letter to map it through.
    std::error_code error;
    const fs::path folder = fs::weakly_canonical(root + "/" + *computer + "/" + *share, error);
    return error || !fs::is_directory(folder, error) ? std::string() : folder.string();
}

std::string ReportFolder()
{
    std::string state = Env("XDG_STATE_HOME");
    if (state.empty() && !Env("HOME").empty())
        state = Env("HOME") + "/.local/state";
    return state.empty() ? std::string() : state + "/backhaul";
}

std::string BesideProgram(const std::string& name)
{
    std::error_code error;
    const fs::path program = fs::canonical("/proc/self/exe", error);
    return error ? std::string() : (program.parent_path() / name).string();
}

namespace {

// One character of UTF-8 at `at`: its code and length; length 0 for bytes that are no character.
std::pair<char32_t, std::size_t> DecodeUtf8(const std::string& text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return {lead, 1};
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || at + length > text.size())
        return {0, 0};
    char32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return {0, 0};
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return {0, 0};
    return {code, length};
}

void EncodeUtf8(char32_t code, std::string& out)
{
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xF0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3F));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

} // namespace

std::string UpperCase(const std::string& text)
{
    // The case mapping of the C.UTF-8 locale, whatever locale the process runs in.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    std::string result;
    result.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto [code, length] = DecodeUtf8(text, at);
        if (length == 0) {
            result += text[at++];
            continue;
        }
        const wint_t upper =
            utf8 ? ::towupper_l(wint_t(code), utf8) : wint_t(code >= 'a' && code <= 'z' ? code - 'a' + 'A' : code);
        EncodeUtf8(char32_t(upper), result);
        at += length;
    }
    return result;
}

std::string FromUtf8(const std::string& text)
{
    return text;
}

// ---- files and folders ----------------------------------------------------

namespace {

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

// Opens the folder `steps` below the open folder `from`, one step at a time and never through
// a link (nor out of `from`): a link put in place of `bin` or of any folder on the way is refused,
// not followed. O_PATH: a folder that may only be passed through is passed as the kernel's own
// walk would.
int WalkBeneath(int from, const std::string& steps)
{
    static std::atomic<bool> noOpenat2{false};
    if (!noOpenat2) {
        struct open_how how {};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const int fd = static_cast<int>(::syscall(SYS_openat2, from, steps.c_str(), &how, sizeof how));
        // A kernel before 5.6, or a sandbox that refuses the call: the walk step by step.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
            return fd;
        noOpenat2 = true;
    }
    int current = from;
    for (std::size_t start = 0; start < steps.size();) {
        const std::size_t end = std::min(steps.find('/', start), steps.size());
        const std::string step = steps.substr(start, end - start);
        start = end + 1;
        if (step.empty() || step == ".")
            continue;
        const int next = ::openat(current, step.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        if (current != from)
            ::close(current);
        if (next < 0) {
            errno = error;
            return -1;
        }
        current = next;
    }
    return current == from ? ::fcntl(from, F_DUPFD_CLOEXEC, 0) : current;
}

// The one place where a Windows path becomes a host path. Refuses NUL bytes and ".." steps so
// that a catalogue value cannot steer outside the folders it names, and walks every step but
// the last from the drive root without following a link. `whole`: as a whole host path, for
// code that opens files through other libraries.
HostAt MapPath(const std::string& path, bool whole = false)
{
    HostAt mapped;
    if (path.find('\0') != std::string::npos)
        return mapped;
    std::string host = path;
    std::replace(host.begin(), host.end(), '\\', '/');
    for (std::size_t start = 0; start <= host.size();) {
        std::size_t end = std::min(host.find('/', start), host.size());
        if (host.compare(start, end - start, "..") == 0)
            return mapped;
        start = end + 1;
    }
    const char letter = LetterOf(host);
    if (!letter) {
        mapped.name = std::move(host);
        return mapped;
    }
    mapped.root = KnownDriveRoot(letter);
    if (!mapped.root) {
        mapped.error = ENOENT;
        return mapped;
    }
    std::string rest = host.substr(2);
    if (whole) {
        if (!rest.empty() && rest[0] != '/')
            rest.insert(0, "/");
        mapped.name = mapped.root->path + rest;
        return mapped;
    }
    int rootFd = mapped.root->folder.fd;
    if (rootFd < 0) { // a table changed moments ago: its root is opened for this call alone
        mapped.folder = std::make_shared<Fd>(::open(mapped.root->path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        rootFd = mapped.folder->fd;
        if (rootFd < 0) {
            mapped.error = errno;
            return mapped;
        }
    }
    while (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    rest.erase(0, rest.find_first_not_of('/'));
    const std::size_t slash = rest.rfind('/');
    mapped.at = rootFd;
    if (slash == std::string::npos) {
        mapped.name = rest.empty() ? "." : std::move(rest);
        return mapped;
    }
    auto walked = std::make_shared<Fd>(WalkBeneath(rootFd, rest.substr(0, slash)));
    if (walked->fd < 0) {
        mapped.error = errno;
        return mapped;
    }
    mapped.folder = std::move(walked);
    mapped.at = mapped.folder->fd;
    mapped.name = rest.substr(slash + 1);
    return mapped;
}

// The folder of a Windows path's last step held open, and that step's name: a plain name only.
struct HostEntry {
    HostAt host;
    Fd folder{-1};
    std::string name;
    explicit HostEntry(const std::string& path) : host(MapPath(path))
    {
        if (!host.Mapped())
            return;
        std::string parent = ".";
        name = host.name;
        if (host.at == AT_FDCWD) { // a whole host path
            const std::size_t slash = name.rfind('/');
            parent = ParentFolder(name);
            name.erase(0, slash == std::string::npos ? 0 : slash + 1);
        }
        if (IsPlainName(name))
            folder.fd = ::openat(host.at, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    bool Open() const { return folder.fd >= 0; }
};

} // namespace

std::string HostPath(const std::string& path)
{
    return MapPath(path, true).name;
}

bool SameFolder(const std::string& a, const std::string& b)
{
    const HostAt hostA = MapPath(a);
    const HostAt hostB = MapPath(b);
    struct stat stA, stB;
    return hostA.Mapped() && hostB.Mapped() && ::fstatat(hostA.at, hostA.Name(), &stA, 0) == 0 &&
           ::fstatat(hostB.at, hostB.Name(), &stB, 0) == 0 && S_ISDIR(stA.st_mode) && S_ISDIR(stB.st_mode) &&
           stA.st_dev == stB.st_dev && stA.st_ino == stB.st_ino;
}

namespace {

// Whether a listing with `mask` lists an entry named `name` of file type `type` (S_IFDIR,
// S_IFREG, ...), and with which attributes, its mode aside.
bool ListedUnder(unsigned mask, const std::string& name, mode_t type, unsigned& attributes)
{
    attributes = 0;
    if (S_ISDIR(type))
        attributes |= faDirectory;
    else if (!S_ISREG(type))
        return false; // links, sockets, devices: system entries
    if (name[0] == '.')
        attributes |= faHidden;
    return (attributes & (faHidden | faSysFile | faDirectory) & ~mask) == 0;
}

template <typename Entry> void SortByName(std::vector<Entry>& entries)
{
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
}

} // namespace

bool ListFolder(const std::string& folder, unsigned mask, std::vector<FolderEntry>& entries)
{
    entries.clear();
    const HostAt host = MapPath(folder);
    const bool whole =
        host.Mapped() &&
        ForEachEntry(host.at, host.Name(), false, [&](int folderFd, const std::string& name, unsigned char) {
            struct stat st;
            // Relative to the open folder: no walk of the whole path for every entry. An entry that
            // cannot be looked at (or went meanwhile) makes the listing incomplete.
            if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return false;
            FolderEntry entry{name, 0, InfoOf(st)};
            if (!ListedUnder(mask, name, st.st_mode & S_IFMT, entry.attributes))
                return true;
            if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
                entry.attributes |= faReadOnly;
            entries.push_back(std::move(entry));
            return true;
        });
    if (!whole) {
        entries.clear();
        return false;
    }
    SortByName(entries);
    return true;
}

bool ListNames(const OpenFolder& folder, unsigned mask, std::vector<FolderName>& names)
{
    names.clear();
    auto list = [&](int folderFd, const std::string& name, unsigned char kind) {
        mode_t type = kind == DT_DIR ? S_IFDIR : kind == DT_REG ? S_IFREG : S_IFLNK; // the rest: system entries
        if (kind == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return false;
            type = st.st_mode & S_IFMT;
        }
        unsigned attributes = 0;
        if (ListedUnder(mask, name, type, attributes))
            names.push_back({name, S_ISDIR(type)});
        return true;
    };
    // From the start: the folder may have been listed before.
    const int fd = static_cast<int>(folder.Handle());
    if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0 || !ForEachEntryIn(fd, list)) {
        names.clear();
        return false;
    }
    SortByName(names);
    return true;
}

EntryKind KindOf(const std::string& path)
{
    const HostAt host = MapPath(path);
    struct stat st;
    if (!host.Mapped())
        return host.error == ENOENT || host.error == ENOTDIR ? EntryKind::Missing
               : host.error == ELOOP                         ? EntryKind::Link
                                                             : EntryKind::Unknown;
    if (::fstatat(host.at, host.Name(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || errno == ENOTDIR ? EntryKind::Missing : EntryKind::Unknown;
    if (S_ISLNK(st.st_mode))
        return EntryKind::Link;
    if (S_ISDIR(st.st_mode))
        return EntryKind::Folder;
    return S_ISREG(st.st_mode) ? EntryKind::File : EntryKind::Other;
}

// The folder gets its parent's permission bits, whatever the umask: a record folder one operator
// made, another may finish after an interrupted run.
bool MakeFolder(const std::string& path)
{
    const HostAt host = MapPath(path);
    if (!host.Mapped() || ::mkdirat(host.at, host.Name(), 0777) != 0)
        return false;
    const std::string name = host.name;
    const std::size_t slash = name.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    struct stat above, made;
    if (::fstatat(host.at, parent.c_str(), &above, 0) == 0 &&
        ::fstatat(host.at, host.Name(), &made, AT_SYMLINK_NOFOLLOW) == 0 &&
        (made.st_mode & 0777) != (above.st_mode & 0777))
        // A mode that cannot be given leaves the umask's: the folder is made all the same.
        static_cast<void>(::fchmodat(host.at, host.Name(), (made.st_mode & 07000) | (above.st_mode & 0777), 0) == 0);
    return true;
}

bool RemoveEmptyFolder(const std::string& path)
{
    const HostAt host = MapPath(path);
    return host.Mapped() && ::unlinkat(host.at, host.Name(), AT_REMOVEDIR) == 0;
}

bool RemoveFile(const std::string& path)
{
    const HostAt host = MapPath(path);
    return host.Mapped() && RemoveFileAt(host.at, host.Name());
}

OpenFolder::~OpenFolder()
{
    if (handle_ != kNone)
        ::close(static_cast<int>(handle_));
}

bool OpenFolder::Open(const std::string& path)
{
    if (handle_ != kNone)
        ::close(static_cast<int>(std::exchange(handle_, kNone)));
    path_ = path;
    const HostAt host = MapPath(path);
    const int fd = host.Mapped() ? OpenToRead(host.at, host.Name(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd >= 0)
        handle_ = fd;
    return fd >= 0;
}

bool SameFolder(const OpenFolder& a, const OpenFolder& b)
{
    struct stat stA, stB;
    return a.Handle() >= 0 && b.Handle() >= 0 && ::fstat(static_cast<int>(a.Handle()), &stA) == 0 &&
           ::fstat(static_cast<int>(b.Handle()), &stB) == 0 && stA.st_dev == stB.st_dev && stA.st_ino == stB.st_ino;
}

bool FileInfoIn(const OpenFolder& folder, const std::string& name, FileInfo& info)
{
    struct stat st;
    if (folder.Handle() < 0 || !IsPlainName(name) ||
        ::fstatat(static_cast<int>(folder.Handle()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
        return false;
    info = InfoOf(st);
    return true;
}

bool RemoveFileIn(const OpenFolder& folder, const std::string& name, const FileInfo& expected)
{
    return folder.Handle() >= 0 && IsPlainName(name) &&
           RemoveFileAt(static_cast<int>(folder.Handle()), name.c_str(), &expected);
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

namespace {

// CompareBytes of the open files `first` and `second`.
ByteComparison CompareOpenFiles(const Fd& first, const Fd& second)
{
    struct stat beforeA, beforeB, afterA, afterB;
    if (first.fd < 0 || second.fd < 0 || ::fstat(first.fd, &beforeA) != 0 || ::fstat(second.fd, &beforeB) != 0 ||
        !S_ISREG(beforeA.st_mode) || !S_ISREG(beforeB.st_mode))
        return ByteComparison::Unknown;
    if (beforeA.st_size != beforeB.st_size)
        return ByteComparison::Different;
    ::posix_fadvise(first.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    ::posix_fadvise(second.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Buffers no larger than the file needs (one byte more shows its end): most record files are
    // small, and a mebibyte made ready for each would cost more than reading it.
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, beforeA.st_size + 1));
    std::vector<char> bufferA(chunk), bufferB(chunk);
    for (std::int64_t done = 0;;) {
        const ssize_t readA = ReadFully(first.fd, bufferA.data(), chunk);
        const ssize_t readB = ReadFully(second.fd, bufferB.data(), chunk);
        if (readA < 0 || readA != readB)
            return ByteComparison::Unknown; // a failed read, or a size that changed while read
        if (std::memcmp(bufferA.data(), bufferB.data(), std::size_t(readA)) != 0)
            return ByteComparison::Different;
        done += readA;
        if (readA < static_cast<ssize_t>(chunk))
            break;
        if (done > beforeA.st_size)
            return ByteComparison::Unknown; // grew while read
    }
    const bool unchanged = ::fstat(first.fd, &afterA) == 0 && ::fstat(second.fd, &afterB) == 0 &&
                           afterA.st_size == beforeA.st_size && afterB.st_size == beforeB.st_size &&
                           SameTime(afterA.st_mtim, beforeA.st_mtim) && SameTime(afterB.st_mtim, beforeB.st_mtim);
    return unchanged ? ByteComparison::Same : ByteComparison::Unknown;
}

} // namespace

ByteComparison CompareBytes(const std::string& a, const std::string& b)
{
    const HostAt hostA = MapPath(a), hostB = MapPath(b);
    if (!hostA.Mapped() || !hostB.Mapped())
        return ByteComparison::Unknown;
    Fd first(OpenToRead(hostA.at, hostA.Name(), O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    Fd second(OpenToRead(hostB.at, hostB.Name(), O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return CompareOpenFiles(first, second);
}

ByteComparison CompareBytes(const OpenFolder& a, const OpenFolder& b, const std::string& name)
{
    if (a.Handle() < 0 || b.Handle() < 0 || !IsPlainName(name))
        return ByteComparison::Unknown;
    Fd first(OpenToRead(static_cast<int>(a.Handle()), name.c_str(), O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    Fd second(OpenToRead(static_cast<int>(b.Handle()), name.c_str(), O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return CompareOpenFiles(first, second);
}

FolderPair CompareFolders(const OpenFolder& base, const OpenFolder& other)
{
    if (base.Handle() < 0 || other.Handle() < 0)
        return FolderPair::Unknown;
    if (SameFolder(base, other))
        return FolderPair::One;
    const std::string probe = TemporaryName();
    const int at = static_cast<int>(base.Handle());
    Fd made(::openat(at, probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
    if (made.fd < 0)
        return FolderPair::Unknown;
    struct stat st;
    const bool seen = ::fstatat(static_cast<int>(other.Handle()), probe.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const bool missing = !seen && errno == ENOENT;
    ::unlinkat(at, probe.c_str(), 0);
    return seen ? FolderPair::One : missing ? FolderPair::Two : FolderPair::Unknown;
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
        ::unlinkat(entry.folder.fd, fresh.c_str(), 0);
        return false;
    }
    return ::fsync(entry.folder.fd) == 0;
}

namespace {

// ReadWholeFile of the host path `host` (relative to `at`).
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

} // namespace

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
        ::unlinkat(entry.folder.fd, entry.name.c_str(), 0);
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
    return ::ftruncate(fd, static_cast<off_t>(contents.size())) == 0 && ::fsync(fd) == 0;
}

void HeldFile::Close()
{
    if (handle_ != kNone)
        ::close(static_cast<int>(std::exchange(handle_, kNone)));
}

bool RenameNoReplace(const std::string& from, const std::string& to)
{
    const HostEntry source(from), target(to);
    if (!source.Open() || !target.Open())
        return false;
    if (::renameat2(source.folder.fd, source.name.c_str(), target.folder.fd, target.name.c_str(), RENAME_NOREPLACE) ==
        0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return false;
    // No such rename here: a link fails on a name taken as well.
    if (::linkat(source.folder.fd, source.name.c_str(), target.folder.fd, target.name.c_str(), 0) != 0)
        return false;
    ::unlinkat(source.folder.fd, source.name.c_str(), 0);
    return true;
}

namespace {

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

} // namespace

namespace {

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

bool ParseTag(const std::string& text, Tag& tag)
{
    std::istringstream words(text);
    return static_cast<bool>(words >> tag.computer >> tag.pid >> tag.start >> tag.space) && tag.pid > 0;
}

} // namespace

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
    const HostAt host = MapPath(path);
    struct stat held, named;
    return handle_ != kNone && host.Mapped() && ::fstat(static_cast<int>(handle_), &held) == 0 &&
           ::fstatat(host.at, host.Name(), &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

} // namespace platform
