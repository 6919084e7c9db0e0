/*
 * Keeps one database transaction and the queries prepared in it. Select, SelectAll and
 * ExecStatement get their query from Prepared and hand it to RunPrepared, which finishes it
 * without clearing, so the next id needs only new bindings. `open_` gates them all: once Commit
 * has run, successful or not, later calls fail and further work needs a new object.
 */
#include "catalog/CatalogTransaction.h"

TCatalogTransaction::TCatalogTransaction(TDatabase& database) : database_(database)
{
    try {
        open_ = database_.Begin();
    } catch (...) {
        open_ = false;
    }
}

TCatalogTransaction::~TCatalogTransaction()
{
    if (open_) {
        Close();
        try {
            database_.Rollback();
        } catch (...) {
        }
    }
}

void TCatalogTransaction::Close()
{
    // Both callers close before they commit or roll back, so the queries are destroyed while their
    // transaction still exists.
    prepared_.clear();
    open_ = false;
}

bool TCatalogTransaction::Commit()
{
    if (!open_)
        return false;
    // With `open_` false from here on, the destructor does not roll back a second time.
    Close();
    try {
        if (database_.Commit())
            return true;
        database_.Rollback();
    } catch (...) {
    }
    return false;
}

TQuery* TCatalogTransaction::Prepared(const char* statement, bool takesId)
{
    if (!open_)
        return nullptr;
    // The map compares pointers, not characters: pass the same constant each time to reuse its
    // query, never a buffer whose text changes.
    auto known = prepared_.find(statement);
    if (known == prepared_.end()) {
        try {
            std::unique_ptr<TQuery> query = database_.NewQuery();
            if (!query || !query->Prepare(std::string(statement) + (takesId ? "?" : "")))
                return nullptr; // prepared again on the next call: a failure must not stick
            known = prepared_.emplace(statement, std::move(query)).first;
        } catch (...) {
            return nullptr;
        }
    }
    return known->second.get();
}

std::string TCatalogTransaction::SelectText(const char* statement, RecordId id)
{
    std::optional<std::string> first;
    Select(statement, id, first);
    return first.value_or(std::string());
}

bool TCatalogTransaction::Select(const char* statement, RecordId id, std::optional<std::string>& first)
{
    first.reset();
    TQuery* query = Prepared(statement, true);
    return query && RunPrepared(*query, {id}, [&](TQuery& row) {
               // A NULL field becomes empty text, which keeps it apart from the nullopt of no row.
               first = row.Field(0).value_or(std::string());
               return false;
           });
}

bool TCatalogTransaction::SelectAll(const char* statement, RecordId id, std::vector<std::string>& firsts)
{
    firsts.clear();
    TQuery* query = Prepared(statement, true);
    return query && RunPrepared(*query, {id}, [&](TQuery& row) {
               firsts.push_back(row.Field(0).value_or(std::string()));
               return true;
           });
}

bool TCatalogTransaction::ExecStatement(const char* statement, RecordId id, const std::string& text)
{
    TQuery* query = Prepared(statement, true);
    // `text` takes index 0 and `id` index 1, because Prepared appends the id's "?" at the end.
    return query && RunPrepared(*query, {text, id});
}

bool TCatalogTransaction::ExecStatement(const char* statement, RecordId id)
{
    TQuery* query = Prepared(statement, true);
    return query && RunPrepared(*query, {id});
}

bool TCatalogTransaction::ExecStatement(const char* statement)
{
    TQuery* query = Prepared(statement, false);
    return query && RunPrepared(*query, {});
}
