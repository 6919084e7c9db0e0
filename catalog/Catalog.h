// The three catalogue reads (SelectText, SelectInteger, LoadArchiveRecordIds), and the one runner
// every statement goes through. Each read catches every failure, answers with a default and
// leaves the query clear.
#pragma once

#include "catalog/CatalogWindow.h"

#include <functional>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

// atol-like: leading white space, optional sign, digits; no digits gives 0. A value outside the
// 32-bit range gives 0 too, so it can never name another record.
RecordId ParseId(const std::string& text);

using Parameter = std::variant<std::string, RecordId>;
// Told each row; false stops the reading.
using RowReader = std::function<bool(TQuery& query)>;

// Binds `parameters` in order to the prepared `query`, executes it, hands each row to `read` and
// finishes it. False when any step failed, a broken fetch included, or anything threw.
bool RunPrepared(TQuery& query, std::initializer_list<Parameter> parameters, const RowReader& read = nullptr);
// Prepares `text` on `query`, then as RunPrepared, and clears the query whatever happened.
bool RunStatement(TQuery& query, const std::string& text, std::initializer_list<Parameter> parameters = {},
                  const RowReader& read = nullptr);

// The reads below answer with a default when they fail; `read`, when given, tells the caller
// whether the read went through, so that no failure is ever taken for "no row".

// First field of the first row, or empty text.
std::string SelectText(TCatalogWindow& window, const std::string& statement, bool* read = nullptr);

// ParseId of the first field of the first row, or 0. `parameter` is bound to the one "?".
RecordId SelectInteger(TCatalogWindow& window, const std::string& statement, const std::string& parameter,
                       bool* read = nullptr);

// Appends the trimmed first field of every row of S3 for `archiveId` to `list`; answers how many
// rows were read (rows read before a failure count). `read` is false when the list broke off.
int LoadArchiveRecordIds(TCatalogWindow& window, RecordId archiveId, std::vector<std::string>& list,
                         bool* read = nullptr);
