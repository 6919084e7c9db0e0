// The job window for in-process tests: a query on the catalogue connection, two bars that
// record what they are told, and a Cancel request the test sets.
#pragma once

#include "catalog/CatalogWindow.h"

#include <QList>
#include <atomic>
#include <optional>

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

class TTestWindow : public TCatalogWindow {
public:
    // The query is made on first use, so construct the window after Logon, and destroy it (or
    // call CloseQuery) before Logoff.
    QSqlQuery& que() override;
    void CloseQuery() { query.reset(); }

    TProgressBarPort& PBCopy() override { return copyBar; }
    TProgressBarPort& ProgressBar1() override { return recordBar; }
    bool CancelRequested() const override { return cancel; }

    TRecordingBar copyBar;
    TRecordingBar recordBar;
    std::atomic<bool> cancel = false;

private:
    std::optional<QSqlQuery> query;
};
