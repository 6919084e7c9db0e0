#include "frontends/qt/ConsoleRun.h"

#include "run/Program.h"
#include "run/RestoreRun.h"

#include <QDeadlineTimer>
#include <QThread>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stopAsked = 0;
volatile std::sig_atomic_t resized = 1; // the width is read before the first line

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

void NoteResize(int)
{
    resized = 1;
}

// The terminal's width in columns; 80 when it does not say.
std::size_t TerminalWidth()
{
    struct winsize size {};
    return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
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
    void RecordCopied() override { ++recordsCopied_; }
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
    // The line is kept a column short of the width: a line that fills it would wrap, and a
    // carriage return then goes back to the wrapped part only, leaving the rest behind.
    void Draw()
    {
        if (drawProgress_ && recordsBar_.max() > 0) {
            if (resized) {
                resized = 0;
                width_ = TerminalWidth();
            }
            const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started_;
            const std::string line = ProgressLine(recordsCopied_, recordsBar_.position(), recordsBar_.max(), copied_,
                                                  seconds.count(), width_ > 1 ? width_ - 1 : 1);
            std::fputs(("\r" + line + "\x1b[K").c_str(), stderr); // the rest of the old line goes
            shown_ = true;
        }
        std::fflush(stderr);
    }
    void Erase()
    {
        if (shown_)
            std::fputs("\r\x1b[K", stderr);
        shown_ = false;
    }

    bool drawProgress_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    TCountingBar copyBar_; // the window's file bar: the line counts bytes instead
    TCountingBar recordsBar_;
    std::atomic<std::int64_t> copied_ = 0;
    std::atomic_int recordsCopied_ = 0;
    std::mutex mutex_;
    bool shown_ = false; // a progress line is on the terminal now
    std::size_t width_ = 80;
};

std::string Clock(double seconds)
{
    const long whole = long(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    return text;
}

} // namespace

std::string ProgressLine(int copied, int done, int all, std::int64_t bytes, double seconds, std::size_t width)
{
    constexpr double kMiB = 1024.0 * 1024.0;
    char text[64];
    const std::string records = std::to_string(copied) + "/" + std::to_string(all) + " records";
    const std::string line = done < copied ? records + " (" + std::to_string(done) + " done)" : records;
    std::snprintf(text, sizeof text, "  %.1f MiB", double(bytes) / kMiB);
    const std::string amount = text;
    std::snprintf(text, sizeof text, "  %.1f MiB/s", seconds > 0 ? double(bytes) / kMiB / seconds : 0.0);
    const std::string rate = text;
    const std::string left =
        "  " + (copied > 0 ? Clock(seconds * double(all - copied) / double(copied)) : std::string("-:--:--")) + " left";
    // What matters most stays: the records, the time left, those done, the amount, the rate.
    for (const std::string& candidate :
         {line + amount + rate + left, line + amount + left, line + left, records + left, line, records})
        if (candidate.size() <= width)
            return candidate;
    return records.substr(0, width);
}

int RunInTerminal(const std::string& program, const std::string& settingsPath, bool dryRun)
{
    CatchStopSignals();
    struct sigaction resize {};
    resize.sa_handler = NoteResize;
    sigemptyset(&resize.sa_mask);
    sigaction(SIGWINCH, &resize, nullptr);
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
