// A network share for the benchmark and the tests: a passthrough file system that answers every
// operation after a fixed delay, as a file server across a network does, and may cap the bandwidth
// of reads and writes. Requests are served on several threads, as a server serves several at once.
//
//   latencyfs <mountpoint> -o source=<folder>,delay_us=<n>[,mib_per_s=<n>][,stats=<file>]
//                          [,ops=<file>][,threads=<n>][,volatile[,shadow=<folder>]] [fuse options]
//
//   stats=<file>      at the unmount, one line "fsync=<n> fsyncdir=<n> writes=<n> creates=<n> times=<n>
//                     noreplace=<n> links=<n>" (renames asked to refuse to replace, links asked):
//                     the operations received
//   ops=<file>        at the unmount, one line of every operation received by kind
//                     ("getattr=<n> access=<n> ..."; a lookup is a getattr), for the benchmark's
//                     operations per file
//   trace=<file>     every operation received, a line each ("<seconds> getattr /bin/42/a.bmp"), for
//                     finding which calls of a program each operation answers
//   threads=<n>       requests served at once (default 64): an SMB server answers as many as it
//                     grants credits for, far more than libfuse's default of 10
//   volatile          a server with a write-back cache that a power cut empties; the unmount is
//                     the power cut (see below). Tests mount it with delay_us=0,volatile and -f,
//                     and take the process's exit as the end of the power cut.
//   shadow=<folder>   where the volatile server keeps the flushed state of changed files (outside
//                     the source; by default a folder of its own under /tmp)
//   noreplace         a share without the rename that refuses to replace (EINVAL), as NFS
//   nolink            a share without hard links (EPERM) or the rename that refuses to replace
//                     (renameat2 flags: EINVAL), as smbnetfs
//   busy              a file held open cannot be removed or renamed (EBUSY), as an SMB server
//   cache_s=<n>       a client that caches: names, attributes and missing names for n seconds
//                     in the kernel, and a lookup answered from the folder's last listing for
//                     n seconds (a file made since through another mount is not seen)
//   flush_ms=<n>      every fsync waits n ms more, as a busy server's flush does
//   dropflush         a client that answers every fsync without passing it on, as smbnetfs
//                     does (mount it with subtype=smbnetfs to be known by its name)
//   seconds           a client that shows every time in whole seconds, as smbnetfs does
//   closetime         a server that gives a file written through a handle the time of that
//                     handle's close (before close() returns), as Samba does when the time was
//                     set through another handle
//   metasync          with volatile: folder entries, modes, owners and times are on the disk once
//                     made (a journaling file system mounted dirsync); file data only once flushed
//
// It is a fixture of the benchmark and the tests, not part of the programs.
#define FUSE_USE_VERSION 35
#define _GNU_SOURCE

#include <fuse.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

static struct {
    char* source;
    unsigned delay_us;
    unsigned mib_per_s;
    char* stats;
    char* ops;
    char* trace;
    unsigned threads;
    char* shadow;
    int volatileServer;
    int nolink;
    int noreplace;
    int busy;
    unsigned cache_s;
    unsigned flush_ms;
    int dropflush;
    int metasync;
    int seconds;
    int closetime;
} settings;

static const struct fuse_opt options[] = {
    {"source=%s", offsetof(typeof(settings), source), 0},
    {"delay_us=%u", offsetof(typeof(settings), delay_us), 0},
    {"mib_per_s=%u", offsetof(typeof(settings), mib_per_s), 0},
    {"stats=%s", offsetof(typeof(settings), stats), 0},
    {"ops=%s", offsetof(typeof(settings), ops), 0},
    {"trace=%s", offsetof(typeof(settings), trace), 0},
    {"threads=%u", offsetof(typeof(settings), threads), 0},
    {"shadow=%s", offsetof(typeof(settings), shadow), 0},
    {"volatile", offsetof(typeof(settings), volatileServer), 1},
    {"nolink", offsetof(typeof(settings), nolink), 1},
    {"noreplace", offsetof(typeof(settings), noreplace), 1},
    {"busy", offsetof(typeof(settings), busy), 1},
    {"cache_s=%u", offsetof(typeof(settings), cache_s), 0},
    {"flush_ms=%u", offsetof(typeof(settings), flush_ms), 0},
    {"dropflush", offsetof(typeof(settings), dropflush), 1},
    {"metasync", offsetof(typeof(settings), metasync), 1},
    {"seconds", offsetof(typeof(settings), seconds), 1},
    {"closetime", offsetof(typeof(settings), closetime), 1},
    FUSE_OPT_END,
};

// Operations received, for stats=.
static struct {
    atomic_ulong fsync, fsyncdir, writes, creates, times, noReplace, links;
} counts;

// Every operation received, by kind, for ops=.
enum Kind {
    K_GETATTR,
    K_ACCESS,
    K_READLINK,
    K_READDIR,
    K_MKNOD,
    K_MKDIR,
    K_SYMLINK,
    K_UNLINK,
    K_RMDIR,
    K_RENAME,
    K_LINK,
    K_CHMOD,
    K_CHOWN,
    K_TRUNCATE,
    K_UTIMENS,
    K_OPEN,
    K_CREATE,
    K_READ,
    K_WRITE,
    K_STATFS,
    K_RELEASE,
    K_FSYNC,
    K_FSYNCDIR,
    KINDS
};
static const char* const kKindNames[KINDS] = {"getattr", "access", "readlink", "readdir", "mknod", "mkdir", "symlink", "unlink", "rmdir", "rename", "link", "chmod", "chown", "truncate", "utimens", "open", "create", "read", "write", "statfs", "release", "fsync", "fsyncdir"};
static atomic_ulong received[KINDS];
static FILE* traced; // trace=, opened at the start
static pthread_mutex_t traceLock = PTHREAD_MUTEX_INITIALIZER;

static void Received(enum Kind kind, const char* path)
{
    ++received[kind];
    if (!traced)
        return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    pthread_mutex_lock(&traceLock);
    fprintf(traced, "%lld.%06ld %s %s\n", (long long)now.tv_sec, now.tv_nsec / 1000, kKindNames[kind], path ? path : "");
    pthread_mutex_unlock(&traceLock);
}

// Writes the counts by kind to ops=.
static void WriteOps(void)
{
    if (!settings.ops)
        return;
    FILE* out = fopen(settings.ops, "w");
    for (int kind = 0; out && kind < KINDS; ++kind)
        fprintf(out, "%s%s=%lu", kind ? " " : "", kKindNames[kind], (unsigned long)received[kind]);
    if (out)
        fputc('\n', out);
    if (!out || fclose(out) != 0)
        fprintf(stderr, "latencyfs: cannot write %s\n", settings.ops);
}

static void Wait(size_t bytes)
{
    unsigned long long ns = settings.delay_us * 1000ull;
    if (settings.mib_per_s)
        ns += bytes * 1000000000ull / (settings.mib_per_s * 1048576ull);
    struct timespec pause = {(time_t)(ns / 1000000000ull), (long)(ns % 1000000000ull)};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// The folder under the source that `path` names.
static void Real(const char* path, char* real)
{
    snprintf(real, PATH_MAX, "%s%s", settings.source, path);
}

#define REAL(path)                                                                                                     \
    char real[PATH_MAX];                                                                                               \
    Real(path, real);                                                                                                  \
    Wait(0)

static int Result(int result)
{
    return result == -1 ? -errno : 0;
}

// ---- the volatile server ----------------------------------------------------
// Every change still reaches the backing folder at once (a reader there sees it); the power cut
// then takes back what was never flushed:
//  - a file changed since its last fsync goes back to its contents, size, mode, owner and times as
//    last flushed, copied aside before its first change; one created since keeps no data;
//  - an entry made in a folder since that folder's last fsync goes, with all it holds; a rename
//    not flushed in its target folder goes back to its source name where that name is free (a file
//    it replaced stays gone).
// Entries removed since are not brought back: a lost removal only leaves more behind, and keeping
// removed files aside would cost more than the tests gain from it.
// Files and folders are held by O_PATH descriptors and keyed by device and inode: the power cut
// finds them wherever renames (of them or of the folders above) have taken them since.

struct Dirty {
    dev_t dev;
    ino_t ino;
    int at;              // O_PATH
    int shadow;          // the contents as last flushed; -1: created since, nothing flushed
    struct stat flushed; // mode, owner and times as last flushed
    struct Dirty* next;
};

struct Folder {
    dev_t dev;
    ino_t ino;
    int at; // O_PATH, kept until the end: a folder is looked up far more often than it is new
    struct Folder* next;
};

struct Entry {
    struct Folder* folder;
    char* name;
    struct Folder* from; // NULL: made here; else renamed from `from`/`fromName`
    char* fromName;
    struct Entry* next; // newest first: the power cut undoes them in the reverse order
};

static pthread_mutex_t noteLock = PTHREAD_MUTEX_INITIALIZER;
static struct Dirty* dirtyFiles;
static struct Folder* folders;
static struct Entry* entries;
static atomic_int failed; // a note or a loss could not be made: the exit status says so
static atomic_int destroyed;

static void Fail(const char* what, const char* detail)
{
    fprintf(stderr, "latencyfs: %s %s: %s\n", what, detail ? detail : "", strerror(errno));
    failed = 1;
}

// Opens the file that `at` holds; one its owner may not read or write is opened with the owner's
// rights added for the moment, as the server's own account could.
static int Reopen(int at, int flags)
{
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", at);
    int fd = open(self, flags | O_CLOEXEC);
    struct stat st;
    if (fd != -1 || errno != EACCES || fstat(at, &st) != 0 ||
        chmod(self, (st.st_mode & 07777) | S_IRUSR | S_IWUSR) != 0)
        return fd;
    fd = open(self, flags | O_CLOEXEC);
    int saved = errno;
    chmod(self, st.st_mode & 07777);
    errno = saved;
    return fd;
}

static int CopyAll(int from, int to)
{
    char buffer[65536];
    off_t at = 0;
    for (;;) {
        ssize_t got = pread(from, buffer, sizeof buffer, at);
        if (got <= 0)
            return got == 0 ? 0 : -errno;
        for (ssize_t put = 0; put < got;) {
            ssize_t done = pwrite(to, buffer + put, (size_t)(got - put), at + put);
            if (done == -1)
                return -errno;
            put += done;
        }
        at += got;
    }
}

// A copy of the contents of the file `at` holds, in the shadow folder, named by nothing but its
// descriptor so that nothing is left behind.
static int Shadow(int at, int* shadow)
{
    char name[PATH_MAX];
    snprintf(name, sizeof name, "%s/shadow-XXXXXX", settings.shadow);
    int copy = mkostemp(name, O_CLOEXEC);
    if (copy == -1)
        return -errno;
    unlink(name);
    int from = Reopen(at, O_RDONLY);
    int result = from == -1 ? -errno : CopyAll(from, copy);
    if (from != -1)
        close(from);
    if (result != 0) {
        close(copy);
        return result;
    }
    *shadow = copy;
    return 0;
}

// Called before a change to a file's data or attributes (through `fi`, else at `real`): the first
// change since its last fsync keeps what was flushed; `created`: it was made just now, nothing was.
static int NoteChange(const char* real, struct fuse_file_info* fi, int created)
{
    if (!settings.volatileServer)
        return 0;
    char self[32];
    if (fi) {
        snprintf(self, sizeof self, "/proc/self/fd/%d", (int)fi->fh);
        real = self;
    }
    int at = open(real, O_PATH | O_CLOEXEC);
    struct stat st;
    if (at == -1 || fstat(at, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Nothing there: the change itself fails. A folder's or link's own attributes are not kept.
        if (at != -1)
            close(at);
        return 0;
    }
    int result = 0;
    pthread_mutex_lock(&noteLock);
    struct Dirty* file = dirtyFiles;
    while (file && (file->dev != st.st_dev || file->ino != st.st_ino))
        file = file->next;
    if (!file) {
        file = calloc(1, sizeof *file);
        if (!file)
            result = -ENOMEM;
        else {
            *file = (struct Dirty){.dev = st.st_dev, .ino = st.st_ino, .at = at, .shadow = -1, .flushed = st};
            result = created ? 0 : Shadow(at, &file->shadow);
            if (result == 0) {
                file->next = dirtyFiles;
                dirtyFiles = file;
                at = -1;
            } else
                free(file);
        }
    }
    pthread_mutex_unlock(&noteLock);
    if (at != -1)
        close(at);
    return result;
}

static void NoteFlushed(int fd)
{
    struct stat st;
    if (!settings.volatileServer || fstat(fd, &st) != 0)
        return;
    pthread_mutex_lock(&noteLock);
    for (struct Dirty** link = &dirtyFiles; *link; link = &(*link)->next) {
        struct Dirty* file = *link;
        if (file->dev == st.st_dev && file->ino == st.st_ino) {
            *link = file->next;
            close(file->at);
            if (file->shadow != -1)
                close(file->shadow);
            free(file);
            break;
        }
    }
    pthread_mutex_unlock(&noteLock);
}

// NoteChange for a change of a file's attributes alone.
static int NoteAttributeChange(const char* real, struct fuse_file_info* fi)
{
    return settings.metasync ? 0 : NoteChange(real, fi, 0);
}

// The folder that holds `real`, and `real`'s last name; NULL on failure. Under noteLock.
static struct Folder* FolderOf(const char* real, char** name)
{
    const char* slash = strrchr(real, '/');
    char parent[PATH_MAX];
    snprintf(parent, sizeof parent, "%.*s", slash == real ? 1 : (int)(slash - real), real);
    int at = open(parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (at == -1 || fstat(at, &st) != 0 || !(*name = strdup(slash + 1))) {
        Fail("cannot note an entry in", parent);
        if (at != -1)
            close(at);
        return NULL;
    }
    struct Folder* folder = folders;
    while (folder && (folder->dev != st.st_dev || folder->ino != st.st_ino))
        folder = folder->next;
    if (folder)
        close(at);
    else if ((folder = malloc(sizeof *folder))) {
        *folder = (struct Folder){.dev = st.st_dev, .ino = st.st_ino, .at = at, .next = folders};
        folders = folder;
    } else {
        Fail("cannot note an entry in", parent);
        close(at);
        free(*name);
    }
    return folder;
}

// After an entry was made at `real`, by a rename from `realFrom` or (NULL) anew.
static void NoteEntry(const char* real, const char* realFrom)
{
    if (!settings.volatileServer || settings.metasync)
        return;
    pthread_mutex_lock(&noteLock);
    struct Entry* entry = calloc(1, sizeof *entry);
    if (!entry)
        Fail("cannot note", real);
    else if (!(entry->folder = FolderOf(real, &entry->name)) ||
             (realFrom && !(entry->from = FolderOf(realFrom, &entry->fromName)))) {
        free(entry->name);
        free(entry);
    } else {
        entry->next = entries;
        entries = entry;
    }
    pthread_mutex_unlock(&noteLock);
}

static void NoteFolderFlushed(int fd)
{
    struct stat st;
    if (!settings.volatileServer || fstat(fd, &st) != 0)
        return;
    pthread_mutex_lock(&noteLock);
    for (struct Entry** link = &entries; *link;) {
        struct Entry* entry = *link;
        if (entry->folder->dev == st.st_dev && entry->folder->ino == st.st_ino) {
            *link = entry->next;
            free(entry->name);
            free(entry->fromName);
            free(entry);
        } else
            link = &entry->next;
    }
    pthread_mutex_unlock(&noteLock);
}

static void RestoreFile(const struct Dirty* file)
{
    struct stat now;
    if (fstat(file->at, &now) != 0 || now.st_nlink == 0)
        return; // removed since: nothing to put back
    int fd = Reopen(file->at, O_WRONLY | O_TRUNC);
    if (fd == -1) {
        Fail("cannot restore a file", NULL);
        return;
    }
    const struct stat* was = &file->flushed;
    const struct timespec times[2] = {was->st_atim, was->st_mtim};
    if (file->shadow != -1 &&
        (CopyAll(file->shadow, fd) != 0 ||
         ((now.st_uid != was->st_uid || now.st_gid != was->st_gid) && fchown(fd, was->st_uid, was->st_gid) != 0) ||
         fchmod(fd, was->st_mode & 07777) != 0 || futimens(fd, times) != 0))
        Fail("cannot restore a file", NULL);
    close(fd);
}

static int RemoveOne(const char* path, const struct stat* st, int type, struct FTW* walk)
{
    (void)st, (void)walk;
    return (type == FTW_DP ? rmdir(path) : unlink(path)) == 0 || errno == ENOENT ? 0 : -1;
}

// Removes `name` in `folder`, all it holds with it.
static void RemoveEntry(const struct Folder* folder, const char* name)
{
    char path[PATH_MAX];
    snprintf(path, sizeof path, "/proc/self/fd/%d/%s", folder->at, name);
    struct stat st;
    if (fstatat(folder->at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && nftw(path, RemoveOne, 16, FTW_DEPTH | FTW_PHYS))
        Fail("cannot remove an unflushed entry", name);
}

static void UndoEntry(const struct Entry* entry)
{
    struct stat st;
    if (fstatat(entry->folder->at, entry->name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return; // gone since
    if (entry->from &&
        renameat2(entry->folder->at, entry->name, entry->from->at, entry->fromName, RENAME_NOREPLACE) == 0)
        return;
    // Made here, or its source name is taken (or its source folder gone): the server never kept it.
    RemoveEntry(entry->folder, entry->name);
}

static void PowerCut(void)
{
    for (struct Dirty* file = dirtyFiles; file; file = dirtyFiles) {
        RestoreFile(file);
        dirtyFiles = file->next;
        close(file->at);
        if (file->shadow != -1)
            close(file->shadow);
        free(file);
    }
    for (struct Entry* entry = entries; entry; entry = entries) {
        UndoEntry(entry);
        entries = entry->next;
        free(entry->name);
        free(entry->fromName);
        free(entry);
    }
    for (struct Folder* folder = folders; folder; folder = folders) {
        folders = folder->next;
        close(folder->at);
        free(folder);
    }
}

// ---- a client's caches and a server's refusals ----------------------------------

// The last listings of folders, for cache_s: a lookup in a folder listed within cache_s seconds
// is answered from that listing.
enum { kListings = 64 };
static struct Listing {
    char path[PATH_MAX];
    char* names; // each name followed by a NUL, then one NUL more
    time_t at;
} listings[kListings];
static int nextListing;
static pthread_mutex_t listingLock = PTHREAD_MUTEX_INITIALIZER;

static void Remember(const char* path, char* names)
{
    pthread_mutex_lock(&listingLock);
    struct Listing* listing = &listings[nextListing++ % kListings];
    free(listing->names);
    snprintf(listing->path, sizeof listing->path, "%s", path);
    listing->names = names;
    listing->at = time(NULL);
    pthread_mutex_unlock(&listingLock);
}

// Whether the folder's last listing, still fresh, lacks `path`'s name.
static int ListedWithout(const char* path)
{
    if (!settings.cache_s)
        return 0;
    const char* slash = strrchr(path, '/');
    if (!slash)
        return 0;
    char folder[PATH_MAX];
    snprintf(folder, sizeof folder, "%.*s", slash == path ? 1 : (int)(slash - path), path);
    int without = 0;
    pthread_mutex_lock(&listingLock);
    for (int i = 0; i < kListings; ++i) {
        struct Listing* listing = &listings[i];
        if (!listing->names || strcmp(listing->path, folder) != 0 || time(NULL) - listing->at > (time_t)settings.cache_s)
            continue;
        without = 1;
        for (const char* name = listing->names; *name; name += strlen(name) + 1)
            if (strcmp(name, slash + 1) == 0)
                without = 0;
    }
    pthread_mutex_unlock(&listingLock);
    return without;
}

// Files held open, for busy: path and count.
static struct Held {
    char path[PATH_MAX];
    int count;
    struct Held* next;
}* held;
static pthread_mutex_t heldLock = PTHREAD_MUTEX_INITIALIZER;

static void Hold(const char* path, int step)
{
    if (!settings.busy)
        return;
    pthread_mutex_lock(&heldLock);
    struct Held** at = &held;
    while (*at && strcmp((*at)->path, path) != 0)
        at = &(*at)->next;
    if (!*at && step > 0 && (*at = calloc(1, sizeof **at)) != NULL)
        snprintf((*at)->path, sizeof (*at)->path, "%s", path);
    if (*at && ((*at)->count += step) <= 0) {
        struct Held* gone = *at;
        *at = gone->next;
        free(gone);
    }
    pthread_mutex_unlock(&heldLock);
}

static int IsHeld(const char* path)
{
    if (!settings.busy)
        return 0;
    pthread_mutex_lock(&heldLock);
    struct Held* one = held;
    while (one && strcmp(one->path, path) != 0)
        one = one->next;
    pthread_mutex_unlock(&heldLock);
    return one != NULL;
}

// ---- operations ---------------------------------------------------------------

static void* Init(struct fuse_conn_info* connection, struct fuse_config* config)
{
    config->use_ino = 1;
    // Every write reaches the server as it is made (libfuse's default, which the volatile server
    // relies on: a write the kernel held back would be lost with no power cut at all).
    connection->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    connection->want |= connection->capable & FUSE_CAP_PARALLEL_DIROPS;
    // Tests change the backing folder directly too: no cached name or attribute may hide that.
    if (settings.volatileServer || settings.delay_us == 0)
        config->entry_timeout = config->attr_timeout = config->negative_timeout = 0;
    if (settings.cache_s)
        config->entry_timeout = config->attr_timeout = config->negative_timeout = settings.cache_s;
    if (settings.busy) // the paths of files held open must stay theirs, as a server keeps them
        config->hard_remove = 1;
    return NULL;
}

// The unmount: for the volatile server, the power cut.
static void Destroy(void* data)
{
    (void)data;
    destroyed = 1;
    if (settings.volatileServer)
        PowerCut();
    WriteOps();
    if (!settings.stats)
        return;
    FILE* out = fopen(settings.stats, "w");
    if (!out ||
        fprintf(out, "fsync=%lu fsyncdir=%lu writes=%lu creates=%lu times=%lu noreplace=%lu links=%lu\n", counts.fsync,
                counts.fsyncdir, counts.writes, counts.creates, counts.times, counts.noReplace, counts.links) < 0)
        Fail("cannot write", settings.stats);
    if (out && fclose(out) != 0)
        Fail("cannot write", settings.stats);
}

static int Shown(int result, struct stat* st)
{
    if (result == 0 && settings.seconds)
        st->st_atim.tv_nsec = st->st_mtim.tv_nsec = st->st_ctim.tv_nsec = 0;
    return result;
}

static int GetAttr(const char* path, struct stat* st, struct fuse_file_info* fi)
{
    Received(K_GETATTR, path);
    if (fi)
        return Wait(0), Shown(Result(fstat((int)fi->fh, st)), st);
    REAL(path);
    if (ListedWithout(path))
        return Wait(0), -ENOENT;
    return Shown(Result(lstat(real, st)), st);
}

static int Access(const char* path, int mask)
{
    Received(K_ACCESS, path);
    REAL(path);
    return Result(access(real, mask));
}

static int ReadLink(const char* path, char* buffer, size_t size)
{
    Received(K_READLINK, path);
    REAL(path);
    ssize_t length = readlink(real, buffer, size - 1);
    if (length == -1)
        return -errno;
    buffer[length] = '\0';
    return 0;
}

static int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
                   enum fuse_readdir_flags flags)
{
    Received(K_READDIR, path);
    (void)offset, (void)fi, (void)flags;
    REAL(path);
    DIR* folder = opendir(real);
    if (!folder)
        return -errno;
    struct dirent* entry;
    size_t used = 0, size = 1;
    char* names = settings.cache_s ? calloc(1, 1) : NULL;
    while ((entry = readdir(folder)) != NULL) {
        struct stat st = {.st_ino = entry->d_ino, .st_mode = (mode_t)(DTTOIF(entry->d_type))};
        if (names) {
            size_t length = strlen(entry->d_name) + 1;
            char* grown = realloc(names, size + length);
            if (grown) {
                names = grown;
                memcpy(names + used, entry->d_name, length);
                used += length;
                size += length;
                names[used] = '\0';
            }
        }
        if (fill(buffer, entry->d_name, &st, 0, 0))
            break;
    }
    closedir(folder);
    if (names)
        Remember(path, names);
    return 0;
}

static int MakeNode(const char* path, mode_t mode, dev_t device)
{
    Received(K_MKNOD, path);
    REAL(path);
    if (mknod(real, mode, device) == -1)
        return -errno;
    NoteEntry(real, NULL);
    return 0;
}

static int MakeDir(const char* path, mode_t mode)
{
    Received(K_MKDIR, path);
    REAL(path);
    if (mkdir(real, mode) == -1)
        return -errno;
    NoteEntry(real, NULL);
    return 0;
}

static int Unlink(const char* path)
{
    Received(K_UNLINK, path);
    REAL(path);
    if (IsHeld(path))
        return Wait(0), -EBUSY;
    return Result(unlink(real));
}

static int RemoveDir(const char* path)
{
    Received(K_RMDIR, path);
    REAL(path);
    return Result(rmdir(real));
}

static int Symlink(const char* target, const char* path)
{
    Received(K_SYMLINK, path);
    REAL(path);
    if (symlink(target, real) == -1)
        return -errno;
    NoteEntry(real, NULL);
    return 0;
}

static int Rename(const char* from, const char* to, unsigned int flags)
{
    Received(K_RENAME, from);
    char realFrom[PATH_MAX], realTo[PATH_MAX];
    Real(from, realFrom);
    Real(to, realTo);
    Wait(0);
    if (flags & RENAME_NOREPLACE)
        ++counts.noReplace;
    if ((settings.nolink || settings.noreplace) && flags)
        return -EINVAL;
    if (IsHeld(from))
        return -EBUSY;
    // An exchange makes two entries at once, which the volatile server does not undo.
    if (settings.volatileServer && (flags & RENAME_EXCHANGE))
        return -EINVAL;
    if (renameat2(AT_FDCWD, realFrom, AT_FDCWD, realTo, flags) == -1)
        return -errno;
    NoteEntry(realTo, realFrom);
    return 0;
}

static int Link(const char* from, const char* to)
{
    Received(K_LINK, from);
    ++counts.links;
    char realFrom[PATH_MAX], realTo[PATH_MAX];
    Real(from, realFrom);
    Real(to, realTo);
    Wait(0);
    if (settings.nolink)
        return -EPERM;
    if (link(realFrom, realTo) == -1)
        return -errno;
    NoteEntry(realTo, NULL);
    return 0;
}

static int Chmod(const char* path, mode_t mode, struct fuse_file_info* fi)
{
    Received(K_CHMOD, path);
    REAL(path);
    int noted = NoteAttributeChange(real, fi);
    if (noted)
        return noted;
    return Result(fi ? fchmod((int)fi->fh, mode) : chmod(real, mode));
}

static int Chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi)
{
    Received(K_CHOWN, path);
    REAL(path);
    int noted = NoteAttributeChange(real, fi);
    if (noted)
        return noted;
    return Result(fi ? fchown((int)fi->fh, uid, gid) : lchown(real, uid, gid));
}

static int Truncate(const char* path, off_t size, struct fuse_file_info* fi)
{
    Received(K_TRUNCATE, path);
    REAL(path);
    int noted = NoteChange(real, fi, 0);
    if (noted)
        return noted;
    return Result(fi ? ftruncate((int)fi->fh, size) : truncate(real, size));
}

static int Utimens(const char* path, const struct timespec times[2], struct fuse_file_info* fi)
{
    Received(K_UTIMENS, path);
    ++counts.times;
    REAL(path);
    int noted = NoteAttributeChange(real, fi);
    if (noted)
        return noted;
    return Result(fi ? futimens((int)fi->fh, times) : utimensat(AT_FDCWD, real, times, AT_SYMLINK_NOFOLLOW));
}

static int Create(const char* path, mode_t mode, struct fuse_file_info* fi)
{
    Received(K_CREATE, path);
    ++counts.creates;
    REAL(path);
    // The kernel asks to create a name it found free, but it may be there by now.
    struct stat st;
    int made = lstat(real, &st) == -1;
    int noted = !made && (fi->flags & O_TRUNC) ? NoteChange(real, NULL, 0) : 0;
    if (noted)
        return noted;
    int fd = open(real, fi->flags, mode);
    if (fd == -1)
        return -errno;
    fi->fh = (uint64_t)fd;
    Hold(path, 1);
    if (made) {
        NoteEntry(real, NULL);
        if ((noted = NoteChange(real, fi, 1)) != 0) {
            close(fd);
            return noted;
        }
    }
    return 0;
}

static int Open(const char* path, struct fuse_file_info* fi)
{
    Received(K_OPEN, path);
    REAL(path);
    int noted = fi->flags & O_TRUNC ? NoteChange(real, NULL, 0) : 0;
    if (noted)
        return noted;
    int fd = open(real, fi->flags);
    if (fd == -1)
        return -errno;
    fi->fh = (uint64_t)fd;
    Hold(path, 1);
    return 0;
}

static int Read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi)
{
    Received(K_READ, path);
    (void)path;
    Wait(size);
    ssize_t done = pread((int)fi->fh, buffer, size, offset);
    return done == -1 ? -errno : (int)done;
}

static int Write(const char* path, const char* buffer, size_t size, off_t offset, struct fuse_file_info* fi)
{
    Received(K_WRITE, path);
    (void)path;
    ++counts.writes;
    Wait(size);
    int noted = NoteChange(NULL, fi, 0);
    if (noted)
        return noted;
    ssize_t done = pwrite((int)fi->fh, buffer, size, offset);
    return done == -1 ? -errno : (int)done;
}

static int StatFs(const char* path, struct statvfs* st)
{
    Received(K_STATFS, path);
    REAL(path);
    return Result(statvfs(real, st));
}

// The close of a handle, which close() waits for (the release that follows it does not).
static int Flush(const char* path, struct fuse_file_info* fi)
{
    (void)path;
    int flags = fcntl((int)fi->fh, F_GETFL);
    if (settings.closetime && flags != -1 && (flags & O_ACCMODE) != O_RDONLY)
        futimens((int)fi->fh, NULL);
    return 0;
}

static int Release(const char* path, struct fuse_file_info* fi)
{
    Received(K_RELEASE, path);
    Wait(0);
    close((int)fi->fh);
    if (path)
        Hold(path, -1);
    return 0;
}

static int Fsync(const char* path, int dataOnly, struct fuse_file_info* fi)
{
    Received(K_FSYNC, path);
    (void)path;
    if (settings.dropflush)
        return 0;
    ++counts.fsync;
    Wait(0);
    if (settings.flush_ms) {
        struct timespec pause = {(time_t)(settings.flush_ms / 1000), (long)(settings.flush_ms % 1000) * 1000000L};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
    if ((dataOnly ? fdatasync((int)fi->fh) : fsync((int)fi->fh)) == -1)
        return -errno;
    NoteFlushed((int)fi->fh);
    return 0;
}

static int FsyncDir(const char* path, int dataOnly, struct fuse_file_info* fi)
{
    Received(K_FSYNCDIR, path);
    (void)fi;
    if (settings.dropflush)
        return 0;
    ++counts.fsyncdir;
    REAL(path);
    int fd = open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1)
        return -errno;
    int result = Result(dataOnly ? fdatasync(fd) : fsync(fd));
    if (result == 0)
        NoteFolderFlushed(fd);
    close(fd);
    return result;
}

// No lock or flock: without them the kernel keeps byte-range locks to this mount and never passes
// them to the server, as a share that passes no locks; the tests rely on that.
static struct fuse_operations operations = {
    .init = Init,
    .destroy = Destroy,
    .getattr = GetAttr,
    .access = Access,
    .readlink = ReadLink,
    .readdir = ReadDir,
    .mknod = MakeNode,
    .mkdir = MakeDir,
    .symlink = Symlink,
    .unlink = Unlink,
    .rmdir = RemoveDir,
    .rename = Rename,
    .link = Link,
    .chmod = Chmod,
    .chown = Chown,
    .truncate = Truncate,
    .utimens = Utimens,
    .open = Open,
    .create = Create,
    .read = Read,
    .write = Write,
    .statfs = StatFs,
    .release = Release,
    .fsync = Fsync,
    .fsyncdir = FsyncDir,
};

int main(int argc, char* argv[])
{
    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    if (fuse_opt_parse(&args, &settings, options, NULL) == -1 || !settings.source) {
        fprintf(stderr, "usage: latencyfs <mountpoint> -o source=<folder>,delay_us=<n>[,mib_per_s=<n>]"
                        "[,stats=<file>][,volatile[,shadow=<folder>]]\n");
        return 2;
    }
    char* source = realpath(settings.source, NULL);
    if (!source) {
        fprintf(stderr, "latencyfs: %s: %s\n", settings.source, strerror(errno));
        return 2;
    }
    free(settings.source); // fuse_opt_parse's copy
    settings.source = source;
    static char madeShadow[] = "/tmp/latencyfs-XXXXXX";
    if (settings.volatileServer) {
        // One descriptor for each changed file and each folder written in, held to the power cut.
        struct rlimit files;
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
        }
        if (!settings.shadow && !(settings.shadow = mkdtemp(madeShadow))) {
            fprintf(stderr, "latencyfs: %s: %s\n", madeShadow, strerror(errno));
            return 2;
        }
    }
    if (settings.trace && !(traced = fopen(settings.trace, "w"))) {
        fprintf(stderr, "latencyfs: %s: %s\n", settings.trace, strerror(errno));
        return 2;
    }
    // Requests served at once; libfuse's own limit (10) is a slow server's, not a file server's.
    char threads[64];
    snprintf(threads, sizeof threads, "-omax_threads=%u", settings.threads ? settings.threads : 64);
    fuse_opt_add_arg(&args, threads);
    if (settings.closetime) // elsewhere the kernel learns at the first close that no flush is wanted
        operations.flush = Flush;
    int result = fuse_main(args.argc, args.argv, &operations, NULL);
    fuse_opt_free_args(&args);
    free(source);
    free(settings.stats);
    free(settings.ops);
    if (traced)
        fclose(traced);
    free(settings.trace);
    if (settings.shadow == madeShadow)
        rmdir(madeShadow);
    else
        free(settings.shadow);
    // Once it ran to its end, libfuse's complaint (it cannot unmount what a lazy unmount took
    // away before a signal stopped it) says nothing about what the server kept.
    return destroyed ? failed : result;
}
