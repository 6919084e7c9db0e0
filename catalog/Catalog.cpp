/*
 * Runs single statements on the window's shared query and turns the first column into text, a
 * number or a list. Each read hands RunStatement a lambda; RunStatement prepares and clears,
 * RunPrepared in between binds, executes and fetches, and the lambda's answer decides whether
 * fetching goes on. Exceptions from the query stop in these two runners, so callers learn of a
 * failure from the bool alone. As the query is shared, a row reader must not start another
 * statement on it.
 */
#include "catalog/Catalog.h"

#include "catalog/Statements.h"
#include "catalog/Text.h"

#include <limits>

namespace {

std::string FirstField(TQuery& query)
{
    return query.Field(0).value_or(std::string());
}

// The statement with `id` appended in decimal.
std::string WithId(const char* statement, RecordId id)
{
    return statement + std::to_string(id);
}

} // namespace

RecordId ParseId(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && IsCSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';

    // 2147483648, one more than the largest id, so that the magnitude of the smallest id,
    // -2147483648, still passes.
    constexpr std::int64_t kLimit = std::int64_t(std::numeric_limits<RecordId>::max()) + 1;
    std::int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        // Tested after each digit, so the 64-bit magnitude cannot overflow however long the run of
        // digits is.
        if (magnitude > kLimit)
            return 0;
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    // "2147483648" passes the loop and becomes 0 here, while "-2147483648" is kept.
    if (value > std::numeric_limits<RecordId>::max())
        return 0;
    return RecordId(value);
}

bool RunPrepared(TQuery& query, std::initializer_list<Parameter> parameters, const RowReader& read)
{
    bool done = false;
    try {
        int index = 0;
        for (const Parameter& parameter : parameters) {
            if (const auto* text = std::get_if<std::string>(&parameter))
                query.BindText(index++, *text);
            else
                query.BindId(index++, std::get<RecordId>(parameter));
        }
        done = query.Execute();
        if (done && read) {
            for (;;) {
                const Fetch fetch = query.Next();
                // A reader that stops early leaves `done` true; a broken fetch does not.
                if (fetch == Fetch::Failed)
                    done = false;
                if (fetch != Fetch::Row || !read(query))
                    break;
            }
        }
    } catch (...) {
        done = false;
    }
    // Finish has its own try and runs after a failure too, so a throw here cannot change the
    // outcome already found.
    try {
        query.Finish();
    } catch (...) {
    }
    return done;
}

bool RunStatement(TQuery& query, const std::string& text, std::initializer_list<Parameter> parameters,
                  const RowReader& read)
{
    bool done = false;
    try {
        done = query.Prepare(text) && RunPrepared(query, parameters, read);
    } catch (...) {
        done = false;
    }
    // The next statement starts clean; on Firebird clearing is what ends the transaction a
    // select leaves open (a reused select would keep reading its old snapshot).
    try {
        query.Clear();
    } catch (...) {
    }
    return done;
}

std::string SelectText(TCatalogWindow& window, const std::string& statement, bool* read)
{
    std::string result;
    const bool done = RunStatement(window.que(), statement, {}, [&](TQuery& query) {
        result = FirstField(query);
        return false;
    });
    if (read)
        *read = done;
    return result;
}

RecordId SelectInteger(TCatalogWindow& window, const std::string& statement, const std::string& parameter, bool* read)
{
    RecordId result = 0;
    const bool done = RunStatement(window.que(), statement, {parameter}, [&](TQuery& query) {
        result = ParseId(FirstField(query));
        return false;
    });
    if (read)
        *read = done;
    return result;
}

int LoadArchiveRecordIds(TCatalogWindow& window, RecordId archiveId, std::vector<std::string>& list, bool* read)
{
    // `list` is not cleared: earlier entries stay, and the count covers this call's rows alone.
    int count = 0;
    const bool done = RunStatement(window.que(), WithId(statements::S3, archiveId), {}, [&](TQuery& query) {
        list.push_back(Trim(FirstField(query)));
        ++count;
        return true;
    });
    if (read)
        *read = done;
    return count;
}
