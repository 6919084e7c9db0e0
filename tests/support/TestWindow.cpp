#include "TestWindow.h"

// The backend's query, noting the text it holds between Prepare and Clear.
class TTestWindow::TTracedQuery : public TQuery {
public:
    TTracedQuery(std::unique_ptr<TQuery> query, std::string& text) : query_(std::move(query)), text_(text) {}
    bool Prepare(const std::string& text) override
    {
        text_ = text;
        return query_->Prepare(text);
    }
    void BindText(int index, const std::string& value) override { query_->BindText(index, value); }
    void BindId(int index, RecordId value) override { query_->BindId(index, value); }
    bool Execute() override { return query_->Execute(); }
    Fetch Next() override { return query_->Next(); }
    std::optional<std::string> Field(int column) override { return query_->Field(column); }
    void Finish() override { query_->Finish(); }
    void Clear() override
    {
        text_.clear();
        query_->Clear();
    }

private:
    std::unique_ptr<TQuery> query_;
    std::string& text_;
};

bool TTestWindow::Logon(const std::string& alias)
{
    Logoff();
    database_ = ::Logon(alias);
    return database_ != nullptr;
}

void TTestWindow::Logoff()
{
    que_.reset();
    database_.reset();
}

TQuery& TTestWindow::que()
{
    if (!que_)
        que_ = std::make_unique<TTracedQuery>(database_->NewQuery(), queText_);
    return *que_;
}
