/*
 * Wraps the catalogue's connection and queries so that a test can see the statement text and make
 * chosen operations fail. Logon opens the real connection and puts the faulty one over it; `que`
 * and the queries made through database() both pass through the traced query, which forwards to
 * the backend. All wrappers refer to the window's one broken_, so a breakage set later reaches
 * queries that already exist.
 */
#include "TestWindow.h"

// The backend's query, noting the text it holds between Prepare and Clear (when given a place
// for it), and failing as the window's breakage says.
class TTestWindow::TTracedQuery : public TQuery {
public:
    TTracedQuery(std::unique_ptr<TQuery> query, std::string* text, const Breakage& broken)
        : query_(std::move(query)), text_(text), broken_(broken)
    {
    }
    bool Prepare(const std::string& text) override
    {
        if (text_)
            *text_ = text;
        // Decided here, so a prefix set after Prepare takes effect at the next one, while `rows`
        // is read afresh at each step.
        breaks_ = !broken_.prefix.empty() && text.starts_with(broken_.prefix);
        return query_->Prepare(text);
    }
    void BindText(int index, const std::string& value) override { query_->BindText(index, value); }
    void BindId(int index, RecordId value) override { query_->BindId(index, value); }
    bool Execute() override
    {
        rows_ = 0;
        // The backend executes the statement first, so one made to fail here has still had its
        // effect there.
        return query_->Execute() && !(breaks_ && broken_.rows < 0);
    }
    Fetch Next() override
    {
        // With rows = 2, two fetches deliver rows and the third fails without asking the backend;
        // with 0 the first fails.
        if (breaks_ && rows_ >= broken_.rows)
            return Fetch::Failed;
        const Fetch fetch = query_->Next();
        rows_ += fetch == Fetch::Row ? 1 : 0;
        return fetch;
    }
    std::optional<std::string> Field(int column) override { return query_->Field(column); }
    void Finish() override { query_->Finish(); }
    void Clear() override
    {
        if (text_)
            text_->clear();
        breaks_ = false;
        query_->Clear();
    }

private:
    std::unique_ptr<TQuery> query_;
    std::string* text_;
    const Breakage& broken_;
    bool breaks_ = false;
    int rows_ = 0;
};

// The backend's connection, its queries failing as the window's breakage says.
class TTestWindow::TFaultyDatabase : public TDatabase {
public:
    TFaultyDatabase(TDatabase& database, const Breakage& broken) : database_(database), broken_(broken) {}
    std::unique_ptr<TQuery> NewQuery() override
    {
        // No place for the text: queText() follows `que` alone.
        return std::make_unique<TTracedQuery>(database_.NewQuery(), nullptr, broken_);
    }
    bool Begin() override { return !broken_.begin && database_.Begin(); }
    bool Commit() override { return database_.Commit(); }
    void Rollback() override { database_.Rollback(); }

private:
    TDatabase& database_;
    const Breakage& broken_;
};

bool TTestWindow::Logon(const std::string& alias)
{
    Logoff();
    database_ = ::Logon(alias);
    if (database_)
        faulty_ = std::make_unique<TFaultyDatabase>(*database_, broken_);
    return database_ != nullptr;
}

void TTestWindow::Logoff()
{
    // The query and the faulty wrapper both depend on the connection, so it goes last.
    que_.reset();
    faulty_.reset();
    database_.reset();
}

TQuery& TTestWindow::que()
{
    // Made on first use, which needs a successful Logon before it. It wraps the real connection's
    // query, as one from faulty_ would be wrapped twice.
    if (!que_)
        que_ = std::make_unique<TTracedQuery>(database_->NewQuery(), &queText_, broken_);
    return *que_;
}
