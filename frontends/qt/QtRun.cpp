#include "frontends/qt/QtRun.h"

#include <QCoreApplication>

void TSignalBar::SetMax(int max)
{
    if (max == max_)
        return;
    max_ = max;
    records_ ? emit run_.recordsMaxChanged(max) : emit run_.copyMaxChanged(max);
}

void TSignalBar::SetPosition(int position)
{
    if (position == position_)
        return;
    position_ = position;
    records_ ? emit run_.recordsPositionChanged(position) : emit run_.copyPositionChanged(position);
}

void TRestoreRun::ShowStartupError(const std::string& text)
{
    emit startupFailed(QString::fromLocal8Bit(text.data(), qsizetype(text.size())));
}

void TRestoreRun::Run()
{
    exitStatus_ = RunRestore(*this, QCoreApplication::applicationName().toLocal8Bit().toStdString(),
                             settingsPath_.toLocal8Bit().toStdString(), Logon);
}
