#include "run/RestoreRun.h"

#include "platform/Platform.h"
#include "restore/DryRun.h"
#include "restore/RestoreJob.h"
#include "restore/RestoreWindow.h"
#include "run/PatchIni.h"
#include "run/RunReport.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <optional>

namespace {

// The front-end's window with the catalogue connection and its query `que`.
class TConnectedWindow : public TRestoreWindow {
public:
    TConnectedWindow(TRunWindow& window, TDatabase& database)
        : window_(window), database_(database), que_(database.NewQuery())
    {
    }
    TQuery& que() override { return *que_; }
    TDatabase& database() override { return database_; }
    TProgressBarPort& PBCopy() override { return window_.PBCopy(); }
    TProgressBarPort& ProgressBar1() override { return window_.ProgressBar1(); }
    bool CancelRequested() const override { return window_.CancelRequested(); }
    void Copied(std::int64_t bytes) override { window_.Copied(bytes); }

private:
    TRunWindow& window_;
    TDatabase& database_;
    std::unique_ptr<TQuery> que_;
};

} // namespace

void TRunWindow::ReportLine(const std::string& line)
{
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void TRunWindow::PlanLine(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int RunRestore(TRunWindow& window, const std::string& program, const std::string& settingsPath, LogonFunction logon,
               bool dryRun)
{
    const auto started = std::chrono::steady_clock::now();
    TRunReport report(program, platform::ReportFolder());
    report.EchoTo([&window](const std::string& line) { window.ReportLine(line); });
    // `message` in the narrow encoding: the texts above converted, the path or alias as it stands.
    auto fail = [&](const std::string& message) {
        report.Line("start-up failed message=\"" + message + "\"");
        report.Line("end status=" + std::to_string(kExitStartup));
        window.ShowStartupError(message);
        return int(kExitStartup);
    };
    const std::optional<std::string> alias = ReadPatchIni(settingsPath);
    report.Line("start program=" + program + " version=" + (*kProgramVersion ? kProgramVersion : "none") + " alias=" +
                alias.value_or(std::string()) + " report=" + report.path() + (dryRun ? " dry-run=yes" : ""));
    if (!alias)
        return fail(platform::FromUtf8(kNoSettingsFile) + settingsPath);
    if (alias->empty())
        return fail(platform::FromUtf8(kNoAlias));
    std::unique_ptr<TDatabase> database;
    try {
        database = logon(*alias);
    } catch (...) {
        database.reset();
    }
    if (!database)
        return fail(platform::FromUtf8(kNoConnection) + *alias);
    if (dryRun) {
        // The plan is the program's output: shown, and kept in the report file.
        auto plan = [&](const std::string& line) {
            window.PlanLine(line);
            report.FileLine(line);
        };
        auto log = [&report](const std::string& line) { report.Line(line); };
        DryRunOutcome planned;
        {
            TConnectedWindow connected(window, *database);
            planned = RunDryRun(connected, log, plan);
        }
        database.reset(); // logs off
        plan(PlanSummaryLine(planned));
        const int status = window.CancelRequested() ? int(kExitCancelled) : ExitStatusOf(planned);
        report.Line("end status=" + std::to_string(status));
        return status;
    }
    JobOutcome outcome;
    outcome.cancelled = true;
    if (!window.CancelRequested()) {
        TConnectedWindow connected(window, *database);
        try {
            outcome = RunRestoreJob(connected, [&report](const std::string& line) { report.Line(line); });
        } catch (const std::bad_alloc&) {
            // Whatever the job had not committed stays where it was; the next run finishes it.
            outcome = JobOutcome{};
            outcome.stop = JobStop::OutOfMemory;
            report.Line(StopLine(StopText(outcome.stop)));
        }
    }
    database.reset(); // logs off
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    report.Line(SummaryLine(outcome, elapsed.count()));
    const int status = ExitStatusOf(outcome);
    report.Line("end status=" + std::to_string(status));
    return status;
}
