#include "app/RestoreRun.h"

#include "app/PatchIni.h"
#include "catalog/DatabaseEngine.h"
#include "restore/RestoreJob.h"

#include <QSqlDatabase>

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

void TRestoreRun::Run()
{
    const std::optional<QString> alias = ReadPatchIni(settingsPath_);
    if (!alias) {
        emit startupFailed(kNoSettingsFile + settingsPath_);
        return;
    }
    if (alias->isEmpty()) {
        emit startupFailed(kNoAlias);
        return;
    }
    if (!Logon(*alias)) {
        emit startupFailed(kNoConnection + *alias);
        return;
    }
    if (!cancel_) {
        que_.emplace(QSqlDatabase::database(QString::fromLatin1(kCatalogConnection), false));
        RunRestoreJob(*this);
        que_.reset();
    }
    Logoff();
}
