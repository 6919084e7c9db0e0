// The POSIX platform layer: computers, drives and shares, and the walk of a Windows path from its
// drive root.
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
#include "platform/PosixInternal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include <linux/openat2.h>
#include <sys/syscall.h>

namespace fs = std::filesystem;

namespace platform {

using namespace posix;

namespace {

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

} // namespace

namespace posix {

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
} // namespace posix

namespace {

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
// `path` with every step resolved but the last: a share folder may itself be a link (to the
// mount that serves it, as an smbnetfs user sets it up), and is that share all the same.
fs::path ResolvedButLast(const std::string& path, std::error_code& error)
{
    fs::path plain = fs::path(path).lexically_normal();
    if (!plain.has_filename())
        plain = plain.parent_path();
    return fs::weakly_canonical(plain.parent_path(), error) / plain.filename();
}

fs::path ShareOf(const std::string& driveRoot)
{
    std::error_code error;
    fs::path resolved = ResolvedButLast(driveRoot, error);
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
    fs::path shareFolder = ResolvedButLast(root + "/" + *computer + "/" + *share, error);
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

// ---- paths ----------------------------------------------------------------

namespace posix {
namespace {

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

} // namespace

// The one place where a Windows path becomes a host path. Refuses NUL bytes and ".." steps so
// that a catalogue value cannot steer outside the folders it names, and walks every step but
// the last from the drive root without following a link. `whole`: as a whole host path, for
// code that opens files through other libraries.
HostAt MapPath(const std::string& path, bool whole)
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
    // A share reached by its name (ShareRoot) with a Windows path joined to it: what follows the
    // first backslash is walked from the share's folder as from a drive root.
    const std::size_t joined = path.find('\\');
    if (!letter && (whole || joined == std::string::npos)) {
        mapped.name = std::move(host);
        return mapped;
    }
    std::string rest;
    int rootFd = -1;
    if (letter) {
        mapped.root = KnownDriveRoot(letter);
        if (!mapped.root) {
            mapped.error = ENOENT;
            return mapped;
        }
        rest = host.substr(2);
        if (whole) {
            if (!rest.empty() && rest[0] != '/')
                rest.insert(0, "/");
            mapped.name = mapped.root->path + rest;
            return mapped;
        }
        rootFd = mapped.root->folder.fd;
    }
    if (rootFd < 0) { // a share by name, or a table changed moments ago: the root opened for this call alone
        const std::string root = letter ? mapped.root->path : host.substr(0, joined);
        mapped.folder = std::make_shared<Fd>(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        rootFd = mapped.folder->fd;
        if (rootFd < 0) {
            mapped.error = errno;
            return mapped;
        }
        if (!letter)
            rest = host.substr(joined + 1);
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

HostEntry::HostEntry(const std::string& path) : host(MapPath(path))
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

} // namespace posix

std::string HostPath(const std::string& path)
{
    return MapPath(path, true).name;
}

} // namespace platform
