// One transaction on the catalogue connection, and the statements run within it that take a
// record id: each is prepared once, with the id as a bound parameter in place of the appended
// decimal, and then run for record after record. A batch of records so costs the server one
// parse per statement instead of one per record.
#pragma once

#include "catalog/Catalog.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariantList>
#include <functional>
#include <map>
#include <optional>

class TCatalogTransaction {
public:
    // Begins the transaction; see IsOpen.
    TCatalogTransaction();
    // Rolls back what was not committed.
    ~TCatalogTransaction();
    TCatalogTransaction(const TCatalogTransaction&) = delete;
    TCatalogTransaction& operator=(const TCatalogTransaction&) = delete;

    bool IsOpen() const { return open_; }
    // False when the transaction was not open or the commit failed (it is then rolled back).
    bool Commit();

    // First field of the first row of `statement` + `id`, or empty text; as SelectText.
    QString SelectText(const char* statement, RecordId id);
    // The same read for decisions: false when it failed, which is no answer at all; otherwise
    // `first` is the first field of the first row, nullopt when there is no row.
    bool Select(const char* statement, RecordId id, std::optional<QString>& first);
    // Executes `statement` + `id`, binding `parameter` to its "?" when given; as ExecStatement.
    bool Exec(const char* statement, RecordId id, const std::optional<QString>& parameter = std::nullopt);
    // Executes a statement that takes no id.
    bool Exec(const char* statement);

private:
    // The statement prepared in this transaction: the Firebird driver ties a prepared statement
    // to the transaction it was prepared in, so none may outlive it.
    QSqlQuery* Prepared(const char* statement, bool takesId);
    // Runs `statement` prepared, with `values` bound in order (the id last; no values: a
    // statement that takes no id), hands a successful query to `read`, and leaves it finished.
    // False when any step failed.
    bool Run(const char* statement, const QVariantList& values,
             const std::function<void(QSqlQuery&)>& read = nullptr);
    void Close();

    QSqlDatabase db_;
    bool open_ = false;
    std::map<const char*, QSqlQuery> prepared_;
};
