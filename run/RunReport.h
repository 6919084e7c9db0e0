// The run report: one line per event that matters, each with the local time and its offset from
// UTC (ISO 8601), written as the run
// goes to standard error and to a file of its own that the operator finds later. Plain text of
// "word key=value ..." lines, so that a script can read it too.
#pragma once

#include "platform/ReportFile.h"

#include <functional>
#include <string>

// How many reports each program, and each program's dry runs, keep.
inline constexpr int kReportsKept = 20;

class TRunReport {
public:
    // Makes `folder`/<program>-<start time>.log, a new file only this user may read, in a folder
    // of the user's own (made when missing, for the user alone), and deletes all but the newest
    // `keep` reports of `program` there: each program, and a program's dry runs ("<program>-dry-run"),
    // keep their own, so that dry runs never push out the last real run's report. Without a file (no folder, one that
    // others may write to or that is not the user's, a read-only or full disk) the report still goes to standard error;
    // the run never fails for it.
    TRunReport(const std::string& program, const std::string& folder, int keep = kReportsKept);

    void Line(const std::string& text);
    // A line for the report file only: what the caller shows elsewhere itself.
    void FileLine(const std::string& text);
    // Where a line goes instead of standard error: a front-end that draws on the terminal keeps
    // its own output apart from the report's. Set before the first line.
    void EchoTo(std::function<void(const std::string& line)> echo) { echo_ = std::move(echo); }
    // The report file; empty when there is none.
    const std::string& path() const { return path_; }

private:
    std::function<void(const std::string& line)> echo_;
    platform::ReportFile file_;
    std::string path_;
};
