// What the job uses of the window: the two bars and the Cancel request. Plain C++ so that the
// folder and restore code is tested without widgets.
#pragma once

#include <cstdint>

class TProgressBarPort {
public:
    virtual ~TProgressBarPort() = default;
    virtual void SetMax(int max) = 0;
    virtual void SetPosition(int position) = 0;
};

// A bar nobody sees: for work whose progress is not shown.
class THiddenBar : public TProgressBarPort {
public:
    void SetMax(int) override {}
    void SetPosition(int) override {}
};

// A front-end's bar as the run sees it: passes on only real changes (a front-end posts each one
// to its window thread, so the unchanged ones are worth saving).
class TChangedBar : public TProgressBarPort {
public:
    void SetMax(int max) final
    {
        if (max != max_)
            MaxChanged(max_ = max);
    }
    void SetPosition(int position) final
    {
        if (position != position_)
            PositionChanged(position_ = position);
    }

protected:
    virtual void MaxChanged(int max) = 0;
    virtual void PositionChanged(int position) = 0;

private:
    int max_ = -1;
    int position_ = -1;
};

class TJobWindow {
public:
    virtual ~TJobWindow() = default;
    virtual TProgressBarPort& PBCopy() = 0;       // the file being copied, in whole mebibytes
    virtual TProgressBarPort& ProgressBar1() = 0; // records handled
    virtual bool CancelRequested() const = 0;
    // Told the bytes each copy writes as it goes, from the copying threads: for a front-end
    // that shows the amount copied and the rate.
    virtual void Copied(std::int64_t /*bytes*/) {}
    // Told, in list order on the run's thread, when a record's copy is over (made and checked,
    // found in place, or refused): the records bar moves only once its batch is settled.
    virtual void RecordCopied() {}
};
