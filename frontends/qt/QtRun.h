// The run on the Qt window's worker thread: it implements the run's window interface by passing
// progress on as queued signals and showing start-up messages through a blocking one.
#pragma once

#include "run/Program.h"
#include "run/RestoreRun.h"

#include <QObject>
#include <QString>
#include <atomic>

class TRestoreRun;

// A bar of the window as the worker sees it: it passes changes on as signals.
class TSignalBar : public TChangedBar {
public:
    TSignalBar(TRestoreRun& run, bool records) : run_(run), records_(records) {}

protected:
    void MaxChanged(int max) override;
    void PositionChanged(int position) override;

private:
    TRestoreRun& run_;
    bool records_;
};

class TRestoreRun : public QObject, public TRunWindow {
    Q_OBJECT
public:
    explicit TRestoreRun(QString settingsPath) : settingsPath_(std::move(settingsPath)) {}

    // The whole run; call it on the worker thread.
    void Run();
    // Asks the run to stop at the next safe point; callable from any thread.
    void RequestCancel() { cancel_ = true; }

    TProgressBarPort& PBCopy() override { return copyBar_; }
    TProgressBarPort& ProgressBar1() override { return recordsBar_; }
    bool CancelRequested() const override { return cancel_; }
    void ShowStartupError(const std::string& text) override;
    // The program's exit status once Run has returned; cancelled before that.
    int ExitStatus() const { return exitStatus_; }

signals:
    void copyMaxChanged(int max);
    void copyPositionChanged(int position);
    void recordsMaxChanged(int max);
    void recordsPositionChanged(int position);
    // Connected blocking: the run waits until the user has dismissed the message.
    void startupFailed(const QString& text);

private:
    friend class TSignalBar;
    const QString settingsPath_;
    std::atomic_bool cancel_ = false;
    std::atomic_int exitStatus_ = kExitCancelled;
    TSignalBar copyBar_{*this, false};
    TSignalBar recordsBar_{*this, true};
};
