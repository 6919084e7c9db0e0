// The job window for in-process tests: the catalogue connection and its query `que`, two bars
// that record what they are told, a Cancel request the test sets, and a catalogue that can be
// made to fail part-way as a dropped connection does.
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

    // From now on a statement whose text starts with `prefix`, run on `que` or in a transaction,
    // fails: at its execution when `rows` < 0, otherwise its fetch breaks after `rows` rows.
    void BreakStatement(const std::string& prefix, int rows)
    {
        broken_.prefix = prefix;
        broken_.rows = rows;
    }
    // From now on a transaction cannot begin, as on a connection the server dropped.
    void BreakBegin() { broken_.begin = true; }

    TQuery& que() override;
    TDatabase& database() override { return *faulty_; }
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
    class TFaultyDatabase;
    struct Breakage {
        std::string prefix; // empty: nothing breaks
        int rows = -1;
        bool begin = false; // Begin fails
    };
    Breakage broken_;
    std::unique_ptr<TDatabase> database_;
    std::unique_ptr<TDatabase> faulty_;
    std::unique_ptr<TQuery> que_;
    std::string queText_;
};
