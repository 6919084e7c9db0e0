#include "run/RunReport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The local and the UTC time of now. localtime and gmtime share static buffers: reports are
// written from several threads.
void Times(std::tm& local, std::tm& utc)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const std::time_t now = std::time(nullptr);
    const std::tm* l = std::localtime(&now);
    local = l ? *l : std::tm{};
    const std::tm* u = l ? std::gmtime(&now) : nullptr; // may be the very buffer `l` pointed to
    utc = u ? *u : local;
}

std::string Now(const char* format)
{
    std::tm local{}, utc{};
    Times(local, utc);
    char text[40] = {};
    std::strftime(text, sizeof text, format, &local);
    return text;
}

// The local time with its offset from UTC, as ISO 8601 writes it: 2026-12-17T08:42:20+01:00.
// The offset is worked out here: not every C library's strftime gives %z as a number.
std::string Stamp()
{
    std::tm local{}, utc{};
    Times(local, utc);
    char text[40] = {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    const int days =
        local.tm_year != utc.tm_year ? (local.tm_year > utc.tm_year ? 1 : -1) : local.tm_yday - utc.tm_yday;
    const int minutes = (days * 24 + local.tm_hour - utc.tm_hour) * 60 + local.tm_min - utc.tm_min;
    char offset[16];
    std::snprintf(offset, sizeof offset, "%c%02d:%02d", minutes < 0 ? '-' : '+', std::abs(minutes) / 60,
                  std::abs(minutes) % 60);
    return text + std::string(offset);
}

// Keeps the newest `keep` reports of `stem` in the folder (stem-YYYYmmdd-HHMMSS[-n].log): the
// others', and those of a stem that only begins with this one (fetchback-dry-run beside
// fetchback), are not this stem's to drop.
void DropOldReports(const fs::path& folder, const std::string& stem, int keep)
{
    std::error_code error;
    std::vector<std::pair<fs::file_time_type, fs::path>> reports;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        const bool ours = name.size() > stem.size() + 1 && name.compare(0, stem.size() + 1, stem + "-") == 0 &&
                          name[stem.size() + 1] >= '0' && name[stem.size() + 1] <= '9';
        if (ours && entry.is_regular_file(error) && entry.path().extension() == ".log")
            reports.emplace_back(entry.last_write_time(error), entry.path());
    }
    std::sort(reports.begin(), reports.end());
    for (std::size_t i = 0; i + std::size_t(keep) < reports.size(); ++i)
        fs::remove(reports[i].second, error);
}

} // namespace

TRunReport::TRunReport(const std::string& program, const std::string& folder, int keep)
{
    // A folder that is not the user's own, or that others may write to, gets no report: a link
    // planted there would make the run write wherever it points.
    if (folder.empty() || !platform::PrivateFolder(folder))
        return;
    const std::string stem = (fs::path(folder) / (program + "-" + Now("%Y%m%d-%H%M%S"))).string();
    for (int n = 1; n < 100 && path_.empty(); ++n) {
        const std::string candidate = stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".log";
        if (file_.Create(candidate))
            path_ = candidate;
    }
    DropOldReports(folder, program, keep);
}

void TRunReport::Line(const std::string& text)
{
    const std::string line = Stamp() + " " + text + "\n";
    if (echo_) {
        echo_(line);
    } else {
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
    file_.Append(line);
}

void TRunReport::FileLine(const std::string& text)
{
    file_.Append(Stamp() + " " + text + "\n");
}
