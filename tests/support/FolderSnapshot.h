// Everything below a folder as it stands, to compare before and after a run: nothing a run was
// not meant to touch may change, down to a file's mode, time and bytes.
#pragma once

#include <QMap>
#include <QString>

// Every entry below `folder`, links not followed: relative path -> mode, size, modification
// time to the nanosecond and, for a file, a hash of its bytes ("folder" for a folder, whose
// time moves whenever an entry goes).
QMap<QString, QString> FolderSnapshot(const QString& folder);
