#include "run/RunReport.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string Now(const char* format)
{
    const std::time_t now = std::time(nullptr);
    char text[40] = {};
    std::tm local{};
    if (localtime_r(&now, &local))
        std::strftime(text, sizeof text, format, &local);
    return text;
}

// The local time with its offset from UTC, as ISO 8601 writes it: 2026-12-17T08:42:20+01:00.
std::string Stamp()
{
    std::string stamp = Now("%Y-%m-%dT%H:%M:%S%z"); // strftime's offset has no colon
    if (stamp.size() > 5)
        stamp.insert(stamp.size() - 2, ":");
    return stamp;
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
