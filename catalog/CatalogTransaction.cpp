#include "catalog/CatalogTransaction.h"

#include "catalog/DatabaseEngine.h"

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

QString TCatalogTransaction::SelectText(const char* statement, RecordId id)
{
    QString result;
    try {
        if (QSqlQuery* query = Prepared(statement, true)) {
            query->bindValue(0, id);
            if (query->exec() && query->next() && !query->isNull(0))
                result = query->value(0).toString();
            query->finish();
        }
    } catch (...) {
    }
    return result;
}

bool TCatalogTransaction::Exec(const char* statement, RecordId id, const std::optional<QString>& parameter)
{
    bool done = false;
    try {
        if (QSqlQuery* query = Prepared(statement, true)) {
            int position = 0;
            if (parameter)
                query->bindValue(position++, *parameter);
            query->bindValue(position, id);
            done = query->exec();
            query->finish();
        }
    } catch (...) {
    }
    return done;
}

bool TCatalogTransaction::Exec(const char* statement)
{
    bool done = false;
    try {
        if (QSqlQuery* query = Prepared(statement, false)) {
            done = query->exec();
            query->finish();
        }
    } catch (...) {
    }
    return done;
}
