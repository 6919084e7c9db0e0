#include "catalog/CatalogTransaction.h"

#include "catalog/DatabaseEngine.h"

#include <QSqlError>
#include <QVariant>

TCatalogTransaction::TCatalogTransaction()
    : db_(QSqlDatabase::database(QString::fromLatin1(kCatalogConnection), false))
{
    open_ = db_.isOpen() && db_.transaction();
}

TCatalogTransaction::~TCatalogTransaction()
{
    if (open_) {
        Close();
        db_.rollback();
    }
}

void TCatalogTransaction::Close()
{
    prepared_.clear();
    open_ = false;
}

bool TCatalogTransaction::Commit()
{
    if (!open_)
        return false;
    Close();
    if (db_.commit())
        return true;
    db_.rollback();
    return false;
}

QSqlQuery* TCatalogTransaction::Prepared(const char* statement, bool takesId)
{
    if (!open_)
        return nullptr;
    auto known = prepared_.find(statement);
    if (known == prepared_.end()) {
        QSqlQuery query(db_);
        query.setForwardOnly(true);
        const QString text = QString::fromLatin1(statement) + (takesId ? QStringLiteral("?") : QString());
        if (!query.prepare(text))
            return nullptr; // prepared again on the next call: a failure must not stick
        known = prepared_.emplace(statement, std::move(query)).first;
    }
    return &known->second;
}

bool TCatalogTransaction::Run(const char* statement, const QVariantList& values,
                              const std::function<void(QSqlQuery&)>& read)
{
    bool done = false;
    try {
        if (QSqlQuery* query = Prepared(statement, !values.isEmpty())) {
            for (qsizetype i = 0; i < values.size(); ++i)
                query->bindValue(int(i), values[i]);
            done = query->exec();
            if (done && read)
                read(*query);
            query->finish();
        }
    } catch (...) {
    }
    return done;
}

QString TCatalogTransaction::SelectText(const char* statement, RecordId id)
{
    std::optional<QString> first;
    Select(statement, id, first);
    return first.value_or(QString());
}

bool TCatalogTransaction::Select(const char* statement, RecordId id, std::optional<QString>& first)
{
    first.reset();
    bool read = false;
    Run(statement, {id}, [&](QSqlQuery& query) {
        if (query.next())
            first = FieldText(query, 0);
        read = first || !query.lastError().isValid(); // the end of the rows, not a broken fetch
    });
    return read;
}

bool TCatalogTransaction::Exec(const char* statement, RecordId id, const std::optional<QString>& parameter)
{
    return Run(statement, parameter ? QVariantList{*parameter, id} : QVariantList{id});
}

bool TCatalogTransaction::Exec(const char* statement)
{
    return Run(statement, {});
}
