// The run report's file: the user's own, in a folder that is the user's own. Plain C++; one
// implementation file per host.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Makes the host folder `folder` (and its parents) where missing, the last one for this user
// alone (0700 on POSIX); true when it is a folder of this user's that nobody else may write to:
// not a link, not another's, not writable by group or others.
bool PrivateFolder(const std::string& folder);

// A new file that only this user may read (0600 on POSIX), made only where no entry stands (a
// link planted under its name is never followed), to which lines are appended.
class ReportFile {
public:
    ReportFile() = default;
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;
    // False when an entry stands there already, or the file cannot be made.
    bool Create(const std::string& path);
    bool Open() const { return handle_ != kNone; }
    void Append(const std::string& text);

private:
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t handle_ = kNone;
};

} // namespace platform
