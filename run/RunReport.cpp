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
    char text[32] = {};
    if (const std::tm* local = std::localtime(&now))
        std::strftime(text, sizeof text, format, local);
    return text;
}

// Keeps the newest `keep` reports of the folder (names sort by time: program-YYYYmmdd-HHMMSS).
void DropOldReports(const fs::path& folder, int keep)
{
    std::error_code error;
    std::vector<std::pair<fs::file_time_type, fs::path>> reports;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        if (entry.is_regular_file(error) && entry.path().extension() == ".log")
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
    DropOldReports(folder, keep);
}

void TRunReport::Line(const std::string& text)
{
    const std::string line = Now("%Y-%m-%d %H:%M:%S") + " " + text + "\n";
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
    file_.Append(Now("%Y-%m-%d %H:%M:%S") + " " + text + "\n");
}
