// The four catalogue operations. Each runs one statement on the window's `que`, catches every
// failure and answers with a default, and leaves the query clear for the next one.
#pragma once

#include "catalog/CatalogWindow.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

using RecordId = std::int32_t;

// atol-like: leading white space, optional sign, digits; no digits gives 0. A value outside the
// 32-bit range gives 0 too, so it can never name another record.
RecordId ParseId(const QString& text);

// A field as text: NULL is empty, numbers arrive as their decimal text.
QString FieldText(const QSqlQuery& que, int column);
// Text of the first field of the next row, or empty when there is no row.
QString FirstFieldText(QSqlQuery& que);

// The statement with `id` appended in decimal.
QString WithId(const char* statement, RecordId id);

// First field of the first row, or empty text.
QString SelectText(TCatalogWindow& window, const QString& statement);

// ParseId of the first field of the first row, or 0. `parameter` is bound to the one "?".
RecordId SelectInteger(TCatalogWindow& window, const QString& statement, const QString& parameter);

// Appends the trimmed first field of every row of S3 for `archiveId` to `list`; answers how
// many rows the query reported (rows read before a failure count).
int LoadArchiveRecordIds(TCatalogWindow& window, RecordId archiveId, QStringList& list);

// Executes a changing statement, binding `parameter` to its "?" when given. False on failure.
bool ExecStatement(TCatalogWindow& window, const QString& statement,
                   const std::optional<QString>& parameter = std::nullopt);
