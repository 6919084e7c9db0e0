// The job window for in-process tests: the catalogue connection and its query `que`, two bars
// that record what they are told, and a Cancel request the test sets.
#pragma once

#include "restore/RestoreWindow.h"

#include <QList>
#include <atomic>
#include <memory>
#include <string>

class TRecordingBar : public TProgressBarPort {
public:
    void SetMax(int value) override { max = value; }
    void SetPosition(int value) override
    {
        position = value;
        positions.append(value);
    }

    int max = 100;
    int position = 0;
    QList<int> positions; // every position set, in order
};

class TTestWindow : public TRestoreWindow {
public:
    ~TTestWindow() override { Logoff(); }

    // Logs on to the alias as the program does (the fixture's catalogue is "CATALOG").
    bool Logon(const std::string& alias = "CATALOG");
    // Drops the query, then the connection.
    void Logoff();

    TQuery& que() override;
    TDatabase& database() override { return *database_; }
    // The statement text `que` holds now: empty when the last operation left it clear.
    const std::string& queText() const { return queText_; }

    TProgressBarPort& PBCopy() override { return copyBar; }
    TProgressBarPort& ProgressBar1() override { return recordBar; }
    bool CancelRequested() const override { return cancel; }

    TRecordingBar copyBar;
    TRecordingBar recordBar;
    std::atomic<bool> cancel = false;

private:
    class TTracedQuery;
    std::unique_ptr<TDatabase> database_;
    std::unique_ptr<TQuery> que_;
    std::string queText_;
};
