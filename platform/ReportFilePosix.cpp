/*
 * Prepares the report's folder and appends text to its file through one descriptor, which Create
 * stores in handle_, Append writes to and the destructor closes.
 */
#include "platform/ReportFile.h"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool PrivateFolder(const std::string& folder)
{
    std::error_code error;
    const std::filesystem::path path(folder);
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), error);
    // EEXIST leaves the verdict to the lstat below; a parent that could not be made fails here, so
    // `error` goes unread.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    // Mode 0755 passes, 0775 does not.
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

ReportFile::~ReportFile()
{
    if (handle_ != kNone)
        ::close(static_cast<int>(handle_));
}

bool ReportFile::Create(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    handle_ = fd;
    return true;
}

void ReportFile::Append(const std::string& text)
{
    if (handle_ == kNone)
        return;
    // A write may take only part: with 4 of 10 bytes taken, the next call sends the other 6.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t wrote = ::write(static_cast<int>(handle_), text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return;
        done += static_cast<std::size_t>(wrote);
    }
}

} // namespace platform
