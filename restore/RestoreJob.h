// The job stage: every record of the current archive back to the base disk.
#pragma once

#include "catalog/Catalog.h"
#include "catalog/CatalogTransaction.h"

#include <QString>
#include <QStringList>

struct DiskLocation {
    QString computer;
    QString path;
};

// Splits a record's location text at its first colon: computer upper-cased then trimmed, path
// as it stands. Without a colon the whole text serves as both.
DiskLocation SplitLocation(const QString& location);

void RunRestoreJob(TCatalogWindow& window);
void RestoreRecords(TCatalogWindow& window, const QStringList& list);

// The catalogue update of the program's variant for a restored record, within `transaction`,
// which the caller commits. False when any of its statements failed. Each program links one
// definition: RestoreOnly.cpp (fetchback) or RestoreAndDetach.cpp (swapback).
bool MarkRecordRestored(TCatalogTransaction& transaction, RecordId id, const QString& location);

// The program's version text ("" when it carries none).
extern const char kProgramVersion[];
