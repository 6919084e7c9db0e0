// The program's only window on Windows: two bars, a Cancel button, and the timer that starts the
// run on a worker thread. The worker reaches the window only through posted (and, for a start-up
// message, sent) window messages.
#pragma once

#include "run/RestoreRun.h"

#include <atomic>
#include <string>
#include <thread>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

class TFormBackhaul;

// A text of the sources (UTF-8, CP_UTF8) or of the system's narrow encoding (CP_ACP), for the
// wide calls that show it whatever the system's code page.
std::wstring Wide(const std::string& text, UINT codePage);

// A bar as the worker sees it: changes posted to the window.
class TPostedBar : public TChangedBar {
public:
    TPostedBar(TFormBackhaul& form, int id) : form_(form), id_(id) {}

protected:
    void MaxChanged(int max) override;
    void PositionChanged(int position) override;

private:
    TFormBackhaul& form_;
    int id_;
};

class TFormBackhaul : public TRunWindow {
public:
    // `program` names the run report; `settingsPath` is patch.ini beside the executable.
    TFormBackhaul(std::string program, std::string settingsPath);
    ~TFormBackhaul() override;

    // Creates and shows the window; false when the system refused.
    bool Create(HINSTANCE instance, int show);
    // Serves the window until it is gone; answers the program's exit status.
    int Loop();

    TProgressBarPort& PBCopy() override { return copyBar_; }
    TProgressBarPort& ProgressBar1() override { return recordsBar_; }
    bool CancelRequested() const override { return cancel_; }
    void ShowStartupError(const std::string& text) override;

    // Control ids.
    static constexpr int kPBCopy = 101;
    static constexpr int kProgressBar1 = 102;
    static constexpr int kBitBtnCancel = IDCANCEL; // so that Esc presses it

private:
    friend class TPostedBar;
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM w, LPARAM l);
    LRESULT Handle(UINT message, WPARAM w, LPARAM l);
    void Layout(int dpi);
    void Timer1Timer();
    void Close();

    const std::string program_;
    const std::string settingsPath_;
    HWND window_ = nullptr;
    HWND pbCopy_ = nullptr;
    HWND progressBar1_ = nullptr;
    HWND bitBtnCancel_ = nullptr;
    HWND tooltip_ = nullptr;
    HFONT font_ = nullptr;
    HFONT buttonFont_ = nullptr;
    HICON glyph_ = nullptr;
    std::thread worker_;
    std::atomic_bool cancel_ = false;
    std::atomic_bool finished_ = false;
    std::atomic_int exitStatus_;
    TPostedBar copyBar_{*this, kPBCopy};
    TPostedBar recordsBar_{*this, kProgressBar1};
};
