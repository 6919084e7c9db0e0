#include "catalog/Catalog.h"

#include "catalog/Statements.h"
#include "catalog/Text.h"

#include <QVariant>
#include <limits>

namespace {

// The white space atol skips.
bool IsCSpace(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

// Runs `work` on the window's query, drops any exception, and clears the query whatever
// happened: the next statement then starts clean, and on Firebird clearing is what ends the
// transaction a select leaves open (a reused select would keep reading its old snapshot).
template <typename Work> void OnQuery(TCatalogWindow& window, Work work)
{
    QSqlQuery& que = window.que();
    try {
        que.setForwardOnly(true);
        work(que);
    } catch (...) {
    }
    que.clear();
}


// Executes `statement`, with `parameter` bound to its one "?" when given.
bool Run(QSqlQuery& que, const QString& statement, const std::optional<QString>& parameter)
{
    if (!que.prepare(statement))
        return false;
    if (parameter)
        que.addBindValue(*parameter);
    return que.exec();
}

} // namespace

QString FieldText(const QSqlQuery& que, int column)
{
    return que.isNull(column) ? QString() : que.value(column).toString();
}

QString FirstFieldText(QSqlQuery& que)
{
    return que.next() ? FieldText(que, 0) : QString();
}

RecordId ParseId(const QString& text)
{
    qsizetype i = 0;
    while (i < text.size() && IsCSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';

    constexpr std::int64_t kLimit = std::int64_t(std::numeric_limits<RecordId>::max()) + 1;
    std::int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        magnitude = magnitude * 10 + (text[i].unicode() - u'0');
        if (magnitude > kLimit)
            return 0;
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<RecordId>::max())
        return 0;
    return RecordId(value);
}

QString WithId(const char* statement, RecordId id)
{
    return QString::fromLatin1(statement) + QString::number(id);
}

QString SelectText(TCatalogWindow& window, const QString& statement)
{
    QString result;
    OnQuery(window, [&](QSqlQuery& que) {
        if (Run(que, statement, std::nullopt))
            result = FirstFieldText(que);
    });
    return result;
}

RecordId SelectInteger(TCatalogWindow& window, const QString& statement, const QString& parameter)
{
    RecordId result = 0;
    OnQuery(window, [&](QSqlQuery& que) {
        if (Run(que, statement, parameter))
            result = ParseId(FirstFieldText(que));
    });
    return result;
}

int LoadArchiveRecordIds(TCatalogWindow& window, RecordId archiveId, QStringList& list)
{
    int count = 0;
    OnQuery(window, [&](QSqlQuery& que) {
        if (!Run(que, WithId(statements::S3, archiveId), std::nullopt))
            return;
        while (que.next()) {
            list.append(Trim(FieldText(que, 0)));
            ++count;
        }
    });
    return count;
}

bool ExecStatement(TCatalogWindow& window, const QString& statement, const std::optional<QString>& parameter)
{
    bool done = false;
    OnQuery(window, [&](QSqlQuery& que) { done = Run(que, statement, parameter); });
    return done;
}
