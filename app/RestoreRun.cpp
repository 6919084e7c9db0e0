/*
 * Takes one run from the settings file through logon, job and logoff to an exit status, reporting
 * as it goes. Start-up failures leave early through one shared path. The bars turn progress calls
 * into the run's signals.
 */
#include "app/RestoreRun.h"

#include "app/PatchIni.h"
#include "catalog/DatabaseEngine.h"
#include "platform/Platform.h"
#include "restore/NativeText.h"
#include "restore/RestoreJob.h"
#include "restore/RunReport.h"

#include <QCoreApplication>
#include <chrono>

#include <QSqlDatabase>

void TSignalBar::SetMax(int max)
{
    // Both fields start at -1, so a first value of 0 is still emitted.
    if (max == max_)
        return;
    max_ = max;
    records_ ? emit run_.recordsMaxChanged(max) : emit run_.copyMaxChanged(max);
}

void TSignalBar::SetPosition(int position)
{
    if (position == position_)
        return;
    position_ = position;
    records_ ? emit run_.recordsPositionChanged(position) : emit run_.copyPositionChanged(position);
}

void TRestoreRun::Run()
{
    const auto started = std::chrono::steady_clock::now();
    const std::string program = ToNative(QCoreApplication::applicationName());
    TRunReport report(program, platform::ReportFolder());
    // Report and status are complete before the emit, which blocks until the message is dismissed.
    auto fail = [&](const QString& text) {
        report.Line("start-up failed message=\"" + ToNative(text) + "\"");
        report.Line("end status=" + std::to_string(kExitStartup));
        exitStatus_ = kExitStartup;
        emit startupFailed(text);
    };
    const std::optional<QString> alias = ReadPatchIni(settingsPath_);
    report.Line("start program=" + program + " version=" + (*kProgramVersion ? kProgramVersion : "none") +
                " alias=" + ToNative(alias.value_or(QString())) + " report=" + report.path());
    if (!alias)
        return fail(kNoSettingsFile + settingsPath_);
    if (alias->isEmpty())
        return fail(kNoAlias);
    if (!Logon(*alias))
        return fail(kNoConnection + *alias);
    // Stands when a cancel arrived during start-up; otherwise the job's outcome replaces it.
    JobOutcome outcome;
    outcome.cancelled = true;
    if (!cancel_) {
        // With false, Qt hands over the connection without trying to open it. que() is valid only
        // from here to the reset.
        que_.emplace(QSqlDatabase::database(QString::fromLatin1(kCatalogConnection), false));
        outcome = RunRestoreJob(*this, [&report](const std::string& line) { report.Line(line); });
        // Qt wants queries destroyed before their connection is removed, hence ahead of Logoff.
        que_.reset();
    }
    Logoff();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    report.Line(SummaryLine(outcome, elapsed.count()));
    exitStatus_ = ExitStatusOf(outcome);
    report.Line("end status=" + std::to_string(exitStatus_));
}
