#include "run/RestoreRun.h"

#include "catalog/Text.h"
#include "platform/Platform.h"
#include "restore/DryRun.h"
#include "restore/RestoreJob.h"
#include "restore/RestoreWindow.h"
#include "run/PatchIni.h"
#include "run/Program.h"
#include "run/RunReport.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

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
    void RecordCopied() override { window_.RecordCopied(); }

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

namespace {

// The connected part of the run: the dry run or the job, then the log-off. Answers the status.
int RunConnected(TRunWindow& window, TRunReport& report, std::unique_ptr<TDatabase> database, bool dryRun,
                 std::chrono::steady_clock::time_point started)
{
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
            outcome = RunRestoreJob(
                connected, [&report](const std::string& line) { report.Line(line); },
                [&report](const std::string& line) { report.FileLine(line); });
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

// Between the run and the thread that logs on and works on. A logon blocks inside the driver,
// which no Cancel reaches: the run waits for it beside, and a Cancel that comes first leaves the
// thread behind (nothing has been touched yet) to end when the driver gives up.
struct TWorkStage {
    std::mutex mutex;
    std::condition_variable changed;
    bool loggedOn = false;  // the logon has answered
    bool connected = false; // ... with a connection
    bool finished = false;
    bool abandoned = false; // the run has ended without it: it touches nothing of the run's
};

} // namespace

int RunRestore(TRunWindow& window, const std::string& program, const std::string& settingsPath, LogonFunction logon,
               bool dryRun)
{
    const auto started = std::chrono::steady_clock::now();
    TRunReport report(dryRun ? program + "-dry-run" : program, platform::ReportFolder());
    report.EchoTo([&window](const std::string& line) { window.ReportLine(line); });
    // `message` in the narrow encoding: the texts above converted, the path or alias as it stands.
    // `reason` says what the message box does not: which file, driver or server answer.
    auto fail = [&](const std::string& message, const std::string& reason = std::string()) {
        report.Line("start-up failed message=\"" + message + "\"" +
                    (reason.empty() ? "" : " reason=\"" + EscapedText(reason) + "\""));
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

    auto stage = std::make_shared<TWorkStage>();
    std::string reason; // the logon's, written before loggedOn
    int status = kExitCancelled;
    std::thread worker([&, stage, logon, name = *alias] {
        std::unique_ptr<TDatabase> database;
        std::string why;
        try {
            database = logon(name, &why);
        } catch (...) {
            database.reset();
            why = "the catalogue driver failed";
        }
        {
            std::lock_guard lock(stage->mutex);
            if (stage->abandoned)
                return; // the run and everything it lent are gone; the connection goes here
            reason = why;
            stage->loggedOn = true;
            stage->connected = database != nullptr;
        }
        stage->changed.notify_all();
        if (database)
            status = RunConnected(window, report, std::move(database), dryRun, started);
        std::lock_guard lock(stage->mutex);
        stage->finished = true;
        stage->changed.notify_all();
    });
    std::unique_lock lock(stage->mutex);
    while (!stage->loggedOn) {
        if (window.CancelRequested()) {
            stage->abandoned = true;
            break;
        }
        stage->changed.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (stage->abandoned) {
        lock.unlock();
        worker.detach();
        report.Line("stop reason=\"cancelled while logging on to the catalogue: nothing was touched\"");
        JobOutcome outcome;
        outcome.cancelled = true;
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        report.Line(SummaryLine(outcome, elapsed.count()));
        report.Line("end status=" + std::to_string(kExitCancelled));
        return kExitCancelled;
    }
    const bool connected = stage->connected;
    lock.unlock();
    worker.join();
    if (!connected)
        return fail(platform::FromUtf8(kNoConnection) + *alias, reason);
    return status;
}
