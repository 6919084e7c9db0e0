// The program's only window: two bars, a Cancel button, and the timer that starts the run.
#pragma once

#include "frontends/qt/QtRun.h"
#include "run/PatchIni.h"

#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <functional>

// Qt platforms that show nothing to anyone (the tests run the window on "offscreen").
inline bool IsInvisiblePlatform(const QString& platform)
{
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

class TFormBackhaul : public QWidget {
    Q_OBJECT
public:
    // `settingsPath` is where the run looks for its settings: beside the executable in use.
    explicit TFormBackhaul(const QString& settingsPath = QString::fromLocal8Bit(PatchIniPath().c_str()),
                           QWidget* parent = nullptr);
    ~TFormBackhaul() override;

    // Test seam: when set, start-up messages go here instead of a modal message box.
    static inline std::function<void(const QString&)> errorBoxSeam;

    QProgressBar* ProgressBar1;
    QPushButton* BitBtnCancel;
    QProgressBar* PBCopy;
    QTimer* Timer1;

    // The program's exit status: the run's, or cancelled when it never started.
    int ExitStatus() const { return run_.ExitStatus(); }

public slots:
    void Timer1Timer();
    void BitBtnCancelClick();
    void ShowStartupError(const QString& text);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    TRestoreRun run_;
    QThread* worker_ = nullptr;
    bool runFinished_ = false;
};
