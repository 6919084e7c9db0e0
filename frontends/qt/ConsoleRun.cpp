#include "frontends/qt/ConsoleRun.h"

#include "restore/RestoreJob.h"
#include "run/RestoreRun.h"

#include <QDeadlineTimer>
#include <QThread>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>

#include <unistd.h>

namespace {

volatile std::sig_atomic_t stopAsked = 0;

void AskToStop(int)
{
    stopAsked = 1; // SA_RESETHAND: the next signal ends the program
}

void CatchStopSignals()
{
    struct sigaction action {};
    action.sa_handler = AskToStop;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr); // the terminal or ssh session gone: a Cancel, with its summary
}

class TCountingBar : public TProgressBarPort {
public:
    void SetMax(int max) override { max_ = max; }
    void SetPosition(int position) override { position_ = position; }
    int max() const { return max_; }
    int position() const { return position_; }

private:
    std::atomic_int max_ = 0;
    std::atomic_int position_ = 0;
};

class TTerminalRun : public TRunWindow {
public:
    explicit TTerminalRun(bool drawProgress) : drawProgress_(drawProgress) {}

    TProgressBarPort& PBCopy() override { return copyBar_; }
    TProgressBarPort& ProgressBar1() override { return recordsBar_; }
    bool CancelRequested() const override { return stopAsked != 0; }
    void Copied(std::int64_t bytes) override { copied_ += bytes; }
    // The report's start-up failed line on standard error says it; nobody is there to dismiss a box.
    void ShowStartupError(const std::string&) override {}
    void ReportLine(const std::string& line) override
    {
        std::lock_guard lock(mutex_);
        Erase();
        std::fputs(line.c_str(), stderr);
        Draw();
    }

    // Redraws the progress line, once the run knows how many records there are.
    void Tick()
    {
        std::lock_guard lock(mutex_);
        Draw();
    }
    // The line goes: only the report's lines stay on the terminal.
    void Finish()
    {
        std::lock_guard lock(mutex_);
        Erase();
        drawProgress_ = false;
    }

private:
    void Draw()
    {
        if (drawProgress_ && recordsBar_.max() > 0) {
            const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started_;
            const std::string line = ProgressLine(recordsBar_.position(), recordsBar_.max(), copied_, seconds.count());
            std::fputs(("\r" + line + std::string(shown_ > line.size() ? shown_ - line.size() : 0, ' ')).c_str(),
                       stderr);
            shown_ = line.size();
        }
        std::fflush(stderr);
    }
    void Erase()
    {
        if (shown_ > 0)
            std::fputs(("\r" + std::string(shown_, ' ') + "\r").c_str(), stderr);
        shown_ = 0;
    }

    bool drawProgress_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    TCountingBar copyBar_; // the window's file bar: the line counts bytes instead
    TCountingBar recordsBar_;
    std::atomic<std::int64_t> copied_ = 0;
    std::mutex mutex_;
    std::size_t shown_ = 0; // characters of the progress line on the terminal now
};

std::string Clock(double seconds)
{
    const long whole = long(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    return text;
}

} // namespace

std::string ProgressLine(int done, int all, std::int64_t bytes, double seconds)
{
    constexpr double kMiB = 1024.0 * 1024.0;
    char text[160];
    std::snprintf(text, sizeof text, "%d/%d records  %.1f MiB  %.1f MiB/s  %s left", done, all, double(bytes) / kMiB,
                  seconds > 0 ? double(bytes) / kMiB / seconds : 0.0,
                  done > 0 ? Clock(seconds * double(all - done) / double(done)).c_str() : "-:--:--");
    return text;
}

int RunInTerminal(const std::string& program, const std::string& settingsPath, bool dryRun)
{
    CatchStopSignals();
    TTerminalRun run(!dryRun && ::isatty(STDERR_FILENO));
    if (dryRun)
        return RunRestore(run, program, settingsPath, Logon, true);
    // The run on a thread of its own, as with the window: this one draws the progress line.
    int status = kExitCancelled;
    QThread* worker = QThread::create([&] { status = RunRestore(run, program, settingsPath, Logon); });
    worker->start();
    while (!worker->wait(QDeadlineTimer(250)))
        run.Tick();
    run.Finish();
    delete worker;
    return status;
}
