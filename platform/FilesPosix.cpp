// The POSIX platform layer: listings, kinds, folders, removal and the comparison of files.
#include "platform/PosixInternal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/sysmacros.h>

namespace platform {

using namespace posix;

namespace {

// Deletes the plain file `name` (relative to `folderFd`, or AT_FDCWD), a link not followed, and
// only while it is as `expected` when that is given; a read-only file stays, as Windows keeps it.
bool RemoveFileAt(int folderFd, const char* name, const FileInfo* expected = nullptr)
{
    struct stat st;
    return ServerStat(folderFd, name, st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) &&
           (!expected || InfoOf(st) == *expected) && UnlinkClosed(folderFd, name) == 0;
}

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

// The file type a listing's entry kind (d_type) stands for; every kind but a folder and a plain
// file is a system entry, a link as good as any.
mode_t TypeOfListed(unsigned char kind)
{
    return kind == DT_DIR ? S_IFDIR : kind == DT_REG ? S_IFREG : S_IFLNK;
}

template <typename Entry> void SortByName(std::vector<Entry>& entries)
{
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
}

} // namespace

namespace posix {

mode_t ProcessUmask()
{
    std::string status;
    ReadHostFile(AT_FDCWD, "/proc/self/status", status, 64 * 1024);
    const std::size_t at = status.find("\nUmask:");
    return at == std::string::npos ? 0777 : mode_t(std::strtoul(status.c_str() + at + 8, nullptr, 8) & 0777);
}

int ServerStat(int at, const char* name, struct stat& st)
{
    struct statx sx;
    const int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC | (*name ? 0 : AT_EMPTY_PATH);
    if (::statx(at, name, flags, STATX_BASIC_STATS, &sx) != 0)
        return -1;
    st = {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st.st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    st.st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    st.st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    return 0;
}

int UnlinkClosed(int at, const char* name, int flags)
{
    for (int attempt = 0;; ++attempt) {
        if (::unlinkat(at, name, flags) == 0)
            return 0;
        if (errno != EBUSY || attempt == 40)
            return -1;
        ::usleep(50'000);
    }
}

int OpenToRead(int at, const char* name, int flags)
{
    const int fd = ::openat(at, name, O_RDONLY | O_NOATIME | flags);
    return fd >= 0 || errno != EPERM ? fd : ::openat(at, name, O_RDONLY | flags);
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

} // namespace posix

bool SameFolder(const std::string& a, const std::string& b)
{
    const HostAt hostA = MapPath(a);
    const HostAt hostB = MapPath(b);
    struct stat stA, stB;
    return hostA.Mapped() && hostB.Mapped() && ::fstatat(hostA.at, hostA.Name(), &stA, 0) == 0 &&
           ::fstatat(hostB.at, hostB.Name(), &stB, 0) == 0 && S_ISDIR(stA.st_mode) && S_ISDIR(stB.st_mode) &&
           stA.st_dev == stB.st_dev && stA.st_ino == stB.st_ino;
}

bool ListFolder(const std::string& folder, unsigned mask, std::vector<FolderEntry>& entries)
{
    entries.clear();
    const HostAt host = MapPath(folder);
    const bool whole =
        host.Mapped() &&
        ForEachEntry(host.at, host.Name(), false, [&](int folderFd, const std::string& name, unsigned char kind) {
            // What the listing's own kind and the name rule out is not looked at: a server
            // answers each look with a round trip, and the archive's bin holds thousands of
            // record folders around a few lists.
            unsigned attributes = 0;
            if (kind != DT_UNKNOWN && !ListedUnder(mask, name, TypeOfListed(kind), attributes))
                return true;
            struct stat st;
            // Relative to the open folder: no walk of the whole path for every entry. An entry that
            // cannot be looked at (or went meanwhile) makes the listing incomplete.
            if (ServerStat(folderFd, name.c_str(), st) != 0)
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
        mode_t type = TypeOfListed(kind);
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

namespace {

// The folder `name` (relative to `at`), opened, never through a link put in its place; -1
// otherwise. Its owner proves nothing: a share or a squashing NFS server may show any.
int OpenFolderAt(int at, const char* name, struct stat& st)
{
    Fd folder(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return folder.fd >= 0 && ::fstat(folder.fd, &st) == 0 ? folder.release() : -1;
}

// Gives the open folder `fd` the permission bits `bits`, its set-ID bits kept: through the
// descriptor, never through a name (a link put in its place may lead to any file, a root run's to
// change). A mode that cannot be given leaves the umask's: the folder is made all the same.
void GiveFolderBits(int fd, const struct stat& st, mode_t bits)
{
    if ((st.st_mode & 0777) != bits)
        static_cast<void>(::fchmod(fd, (st.st_mode & 07000) | bits) == 0);
}

// Whether `name` (relative to `at`) is the folder open as `fd`.
bool Names(int at, const char* name, const struct stat& st)
{
    struct stat now;
    return ::fstatat(at, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

} // namespace

// The folder gets its parent's permission bits, whatever the umask: a record folder one operator
// made, another may finish after an interrupted run. Where the umask would take some of those
// bits, the folder is made under a hidden name, given its bits and only then its own name: a run
// killed meanwhile never leaves a folder under a record's name that other accounts cannot use.
// Another account that may write the parent can swap what stands under either name at any
// moment: the bits go through the folder's own descriptor, and the folder counts as made only
// when its name ends on the very folder made.
bool MakeFolder(const std::string& path)
{
    const HostAt host = MapPath(path);
    if (!host.Mapped())
        return false;
    const std::string parent = host.at == AT_FDCWD ? ParentFolder(host.name) : ".";
    struct stat above;
    if (::fstatat(host.at, parent.c_str(), &above, 0) != 0)
        return ::mkdirat(host.at, host.Name(), 0777) == 0;
    const mode_t bits = above.st_mode & 0777;
    if ((bits & ProcessUmask()) == 0)
        return ::mkdirat(host.at, host.Name(), bits) == 0; // set-group-ID comes from the parent
    const std::string made = (parent == "." ? std::string() : parent + "/") + TemporaryName();
    if (::mkdirat(host.at, made.c_str(), 0700) != 0)
        return false;
    struct stat st;
    Fd folder(OpenFolderAt(host.at, made.c_str(), st));
    if (folder.fd < 0)
        return false; // a link in its place: left alone
    GiveFolderBits(folder.fd, st, bits);
    bool neither = false; // where no rename refuses to replace, a folder takes no hard link either
    if (RenameNoReplaceAt(host.at, made.c_str(), host.at, host.Name(), neither))
        return Names(host.at, host.Name(), st);
    if (Names(host.at, made.c_str(), st))
        ::unlinkat(host.at, made.c_str(), AT_REMOVEDIR);
    if (!neither || ::mkdirat(host.at, host.Name(), 0777) != 0)
        return false;
    // No such rename here: the folder takes its bits after its name, as best it can.
    Fd named(OpenFolderAt(host.at, host.Name(), st));
    if (named.fd < 0)
        return false;
    GiveFolderBits(named.fd, st, bits);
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

bool RemoveLeftovers(const OpenFolder& folder, std::vector<std::string>& removed)
{
    const int fd = static_cast<int>(folder.Handle());
    std::vector<std::string> found;
    const std::string& own = TemporaryPrefix();
    auto leftover = [&](int, const std::string& name, unsigned char) {
        if (IsRunTemporary(name) && name.rfind(own, 0) != 0)
            found.push_back(name);
        return true;
    };
    if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0 || !ForEachEntryIn(fd, leftover))
        return false;
    for (const std::string& name : found)
        if (RemoveFileAt(fd, name.c_str()))
            removed.push_back(name);
    return true;
}

bool FileInfoIn(const OpenFolder& folder, const std::string& name, FileInfo& info)
{
    struct stat st;
    if (folder.Handle() < 0 || !IsPlainName(name) ||
        ServerStat(static_cast<int>(folder.Handle()), name.c_str(), st) != 0 || !S_ISREG(st.st_mode))
        return false;
    info = InfoOf(st);
    return true;
}

bool RemoveFileIn(const OpenFolder& folder, const std::string& name, const FileInfo& expected)
{
    return folder.Handle() >= 0 && IsPlainName(name) &&
           RemoveFileAt(static_cast<int>(folder.Handle()), name.c_str(), &expected);
}

namespace {

// CompareBytes of the open files `first` and `second`.
ByteComparison CompareOpenFiles(const Fd& first, const Fd& second)
{
    struct stat beforeA, beforeB, afterA, afterB;
    if (first.fd < 0 || second.fd < 0 || ServerStat(first.fd, "", beforeA) != 0 ||
        ServerStat(second.fd, "", beforeB) != 0 || !S_ISREG(beforeA.st_mode) || !S_ISREG(beforeB.st_mode))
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
    const bool unchanged = ServerStat(first.fd, "", afterA) == 0 && ServerStat(second.fd, "", afterB) == 0 &&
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
    // Only the server can tell: a client that caches lookups or listings may not show a file
    // made through another mount ("not seen" is no proof), but an exclusive create is always
    // decided by the server. One new name made in both folders: both creates succeed only in
    // two folders. Each probe is closed before it goes: a share refuses to remove an open file.
    const std::string probe = TemporaryName();
    const int at = static_cast<int>(base.Handle());
    const int there = static_cast<int>(other.Handle());
    const int flags = O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC;
    {
        Fd first(::openat(at, probe.c_str(), flags, 0600));
        if (first.fd < 0)
            return FolderPair::Unknown;
    }
    int refused = 0;
    {
        Fd second(::openat(there, probe.c_str(), flags, 0600));
        refused = second.fd < 0 ? errno : 0;
    }
    if (refused == 0)
        UnlinkClosed(there, probe.c_str());
    UnlinkClosed(at, probe.c_str());
    return refused == 0 ? FolderPair::Two : refused == EEXIST ? FolderPair::One : FolderPair::Unknown;
}

} // namespace platform
