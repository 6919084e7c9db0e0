/*
 * Run does the work on the calling thread; progress and start-up errors leave it as Qt signals,
 * and each bar's records_ flag picks the pair of signals it emits.
 */
#include "frontends/qt/QtRun.h"

#include <QCoreApplication>

void TSignalBar::MaxChanged(int max)
{
    records_ ? emit run_.recordsMaxChanged(max) : emit run_.copyMaxChanged(max);
}

void TSignalBar::PositionChanged(int position)
{
    records_ ? emit run_.recordsPositionChanged(position) : emit run_.copyPositionChanged(position);
}

void TRestoreRun::ShowStartupError(const std::string& text)
{
    // The explicit size keeps the text whole even past a zero byte.
    emit startupFailed(QString::fromLocal8Bit(text.data(), qsizetype(text.size())));
}

void TRestoreRun::Run()
{
    exitStatus_ = RunRestore(*this, QCoreApplication::applicationName().toLocal8Bit().toStdString(),
                             settingsPath_.toLocal8Bit().toStdString(), Logon);
}
