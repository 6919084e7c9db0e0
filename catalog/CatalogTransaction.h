// One transaction on the catalogue connection, and the statements run within it that take a
// record id: each is prepared once, with the id as a bound parameter in place of the appended
// decimal, and then run for record after record. A batch of records so costs the server one
// parse per statement instead of one per record.
#pragma once

#include "catalog/Catalog.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TCatalogTransaction {
public:
    // Begins the transaction; should it not begin, every statement and the commit fail.
    explicit TCatalogTransaction(TDatabase& database);
    // Rolls back what was not committed.
    ~TCatalogTransaction();
    TCatalogTransaction(const TCatalogTransaction&) = delete;
    TCatalogTransaction& operator=(const TCatalogTransaction&) = delete;

    // False when the transaction was not open or the commit failed (it is then rolled back).
    bool Commit();

    // First field of the first row of `statement` + `id`, or empty text; as SelectText.
    std::string SelectText(const char* statement, RecordId id);
    // The same read for decisions: false when it failed, which is no answer at all; otherwise
    // `first` is the first field of the first row, nullopt when there is no row.
    bool Select(const char* statement, RecordId id, std::optional<std::string>& first);
    // The first field of every row, in `firsts`; false when the read failed or broke off.
    bool SelectAll(const char* statement, RecordId id, std::vector<std::string>& firsts);
    // Executes `statement` + `id` with `text` bound to its "?" first.
    bool ExecStatement(const char* statement, RecordId id, const std::string& text);
    bool ExecStatement(const char* statement, RecordId id);
    // Executes a statement that takes no id.
    bool ExecStatement(const char* statement);

private:
    // The statement prepared in this transaction: a server driver may tie a prepared statement
    // to the transaction it was prepared in, so none may outlive it.
    TQuery* Prepared(const char* statement, bool takesId);
    void Close();

    TDatabase& database_;
    bool open_ = false;
    std::map<const char*, std::unique_ptr<TQuery>> prepared_;
};
