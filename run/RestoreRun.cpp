#include "run/RestoreRun.h"

#include "catalog/CatalogWindow.h"
#include "platform/Platform.h"
#include "restore/RestoreJob.h"
#include "run/PatchIni.h"
#include "run/RunReport.h"

#include <chrono>
#include <new>
#include <optional>

namespace {

// The front-end's window with the catalogue connection and its query `que`.
class TConnectedWindow : public TCatalogWindow {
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

private:
    TRunWindow& window_;
    TDatabase& database_;
    std::unique_ptr<TQuery> que_;
};

} // namespace

int RunRestore(TRunWindow& window, const std::string& program, const std::string& settingsPath, LogonFunction logon)
{
    const auto started = std::chrono::steady_clock::now();
    TRunReport report(program, platform::ReportFolder());
    // `message` in the narrow encoding: the texts above converted, the path or alias as it stands.
    auto fail = [&](const std::string& message) {
        report.Line("start-up failed message=\"" + message + "\"");
        report.Line("end status=" + std::to_string(kExitStartup));
        window.ShowStartupError(message);
        return int(kExitStartup);
    };
    const std::optional<std::string> alias = ReadPatchIni(settingsPath);
    report.Line("start program=" + program + " version=" + (*kProgramVersion ? kProgramVersion : "none") +
                " alias=" + alias.value_or(std::string()) + " report=" + report.path());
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
            report.Line("stop reason=\"" + StopText(outcome.stop) + "\"");
        }
    }
    database.reset(); // logs off
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    report.Line(SummaryLine(outcome, elapsed.count()));
    const int status = ExitStatusOf(outcome);
    report.Line("end status=" + std::to_string(status));
    return status;
}
