// A network share for the benchmark: a passthrough file system that answers every operation
// after a fixed delay, as a file server across a network does, and may cap the bandwidth of
// reads and writes. Requests are served on several threads, as a server serves several at once.
//
//   latencyfs <mountpoint> -o source=<folder>,delay_us=<n>[,mib_per_s=<n>] [fuse options]
//
// It is a benchmark fixture, not part of the programs.
#define FUSE_USE_VERSION 35
#define _GNU_SOURCE

#include <fuse.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

static struct {
    char* source;
    unsigned delay_us;
    unsigned mib_per_s;
} settings;

static const struct fuse_opt options[] = {
    {"source=%s", offsetof(typeof(settings), source), 0},
    {"delay_us=%u", offsetof(typeof(settings), delay_us), 0},
    {"mib_per_s=%u", offsetof(typeof(settings), mib_per_s), 0},
    FUSE_OPT_END,
};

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

static void* Init(struct fuse_conn_info* connection, struct fuse_config* config)
{
    (void)connection;
    config->use_ino = 1;
    return NULL;
}

static int GetAttr(const char* path, struct stat* st, struct fuse_file_info* fi)
{
    if (fi)
        return Wait(0), Result(fstat((int)fi->fh, st));
    REAL(path);
    return Result(lstat(real, st));
}

static int Access(const char* path, int mask)
{
    REAL(path);
    return Result(access(real, mask));
}

static int ReadLink(const char* path, char* buffer, size_t size)
{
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
    (void)offset, (void)fi, (void)flags;
    REAL(path);
    DIR* folder = opendir(real);
    if (!folder)
        return -errno;
    struct dirent* entry;
    while ((entry = readdir(folder)) != NULL) {
        struct stat st = {.st_ino = entry->d_ino, .st_mode = (mode_t)(DTTOIF(entry->d_type))};
        if (fill(buffer, entry->d_name, &st, 0, 0))
            break;
    }
    closedir(folder);
    return 0;
}

static int MakeDir(const char* path, mode_t mode)
{
    REAL(path);
    return Result(mkdir(real, mode));
}

static int Unlink(const char* path)
{
    REAL(path);
    return Result(unlink(real));
}

static int RemoveDir(const char* path)
{
    REAL(path);
    return Result(rmdir(real));
}

static int Symlink(const char* target, const char* path)
{
    REAL(path);
    return Result(symlink(target, real));
}

static int Rename(const char* from, const char* to, unsigned int flags)
{
    char realFrom[PATH_MAX], realTo[PATH_MAX];
    Real(from, realFrom);
    Real(to, realTo);
    Wait(0);
    return Result(renameat2(AT_FDCWD, realFrom, AT_FDCWD, realTo, flags));
}

static int Chmod(const char* path, mode_t mode, struct fuse_file_info* fi)
{
    if (fi)
        return Wait(0), Result(fchmod((int)fi->fh, mode));
    REAL(path);
    return Result(chmod(real, mode));
}

static int Chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi)
{
    if (fi)
        return Wait(0), Result(fchown((int)fi->fh, uid, gid));
    REAL(path);
    return Result(lchown(real, uid, gid));
}

static int Truncate(const char* path, off_t size, struct fuse_file_info* fi)
{
    if (fi)
        return Wait(0), Result(ftruncate((int)fi->fh, size));
    REAL(path);
    return Result(truncate(real, size));
}

static int Utimens(const char* path, const struct timespec times[2], struct fuse_file_info* fi)
{
    if (fi)
        return Wait(0), Result(futimens((int)fi->fh, times));
    REAL(path);
    return Result(utimensat(AT_FDCWD, real, times, AT_SYMLINK_NOFOLLOW));
}

static int Create(const char* path, mode_t mode, struct fuse_file_info* fi)
{
    REAL(path);
    int fd = open(real, fi->flags, mode);
    if (fd == -1)
        return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int Open(const char* path, struct fuse_file_info* fi)
{
    REAL(path);
    int fd = open(real, fi->flags);
    if (fd == -1)
        return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int Read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi)
{
    (void)path;
    Wait(size);
    ssize_t done = pread((int)fi->fh, buffer, size, offset);
    return done == -1 ? -errno : (int)done;
}

static int Write(const char* path, const char* buffer, size_t size, off_t offset, struct fuse_file_info* fi)
{
    (void)path;
    Wait(size);
    ssize_t done = pwrite((int)fi->fh, buffer, size, offset);
    return done == -1 ? -errno : (int)done;
}

static int StatFs(const char* path, struct statvfs* st)
{
    REAL(path);
    return Result(statvfs(real, st));
}

static int Release(const char* path, struct fuse_file_info* fi)
{
    (void)path;
    Wait(0);
    close((int)fi->fh);
    return 0;
}

static int Fsync(const char* path, int dataOnly, struct fuse_file_info* fi)
{
    (void)path;
    Wait(0);
    return Result(dataOnly ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

static const struct fuse_operations operations = {
    .init = Init,
    .getattr = GetAttr,
    .access = Access,
    .readlink = ReadLink,
    .readdir = ReadDir,
    .mkdir = MakeDir,
    .symlink = Symlink,
    .unlink = Unlink,
    .rmdir = RemoveDir,
    .rename = Rename,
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
};

int main(int argc, char* argv[])
{
    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    if (fuse_opt_parse(&args, &settings, options, NULL) == -1 || !settings.source) {
        fprintf(stderr, "usage: latencyfs <mountpoint> -o source=<folder>,delay_us=<n>[,mib_per_s=<n>]\n");
        return 2;
    }
    return fuse_main(args.argc, args.argv, &operations, NULL);
}
