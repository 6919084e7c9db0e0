// The run: start-up reading, logon and the job stage, on a worker thread of its own so that the
// window stays responsive. It owns the catalogue connection and the query `que` (QtSql wants
// both used on the thread that opened them) and reports progress through queued signals.
#pragma once

#include "catalog/CatalogWindow.h"
#include "restore/RestoreJob.h"

#include <QObject>
#include <QString>
#include <atomic>
#include <optional>

class TRestoreRun;

// A bar of the window as the worker sees it: it passes changes on as signals, only real changes.
class TSignalBar : public TProgressBarPort {
public:
    TSignalBar(TRestoreRun& run, bool records) : run_(run), records_(records) {}
    void SetMax(int max) override;
    void SetPosition(int position) override;

private:
    TRestoreRun& run_;
    bool records_;
    int max_ = -1;
    int position_ = -1;
};

class TRestoreRun : public QObject, public TCatalogWindow {
    Q_OBJECT
public:
    // Start-up failure messages, shown as they stand.
    static inline const QString kNoSettingsFile = QStringLiteral("Не найден файл с имеенем ");
    static inline const QString kNoAlias = QStringLiteral("Не задано имя базы");
    static inline const QString kNoConnection = QStringLiteral("Нет связи с базой данных ");

    explicit TRestoreRun(QString settingsPath) : settingsPath_(std::move(settingsPath)) {}

    // The whole run; call it on the worker thread.
    void Run();
    // Asks the run to stop at the next safe point; callable from any thread.
    void RequestCancel() { cancel_ = true; }

    QSqlQuery& que() override { return *que_; }
    TProgressBarPort& PBCopy() override { return copyBar_; }
    TProgressBarPort& ProgressBar1() override { return recordsBar_; }
    bool CancelRequested() const override { return cancel_; }
    // The program's exit status once Run has returned (see ExitStatus); cancelled before that.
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
    std::optional<QSqlQuery> que_;
    std::atomic_bool cancel_ = false;
    std::atomic_int exitStatus_ = kExitCancelled;
    TSignalBar copyBar_{*this, false};
    TSignalBar recordsBar_{*this, true};
};
