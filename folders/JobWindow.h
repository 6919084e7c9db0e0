// What the job uses of the window: the two bars and the Cancel request. Plain C++ so that the
// folder and restore code is tested without widgets.
#pragma once

class TProgressBarPort {
public:
    virtual ~TProgressBarPort() = default;
    virtual void SetMax(int max) = 0;
    virtual void SetPosition(int position) = 0;
};

class TJobWindow {
public:
    virtual ~TJobWindow() = default;
    virtual TProgressBarPort& PBCopy() = 0;       // the file being copied, in whole mebibytes
    virtual TProgressBarPort& ProgressBar1() = 0; // records handled
    virtual bool CancelRequested() const = 0;
};
