#include "catalog/Text.h"

namespace {
bool IsControlOrBlank(QChar c)
{
    return c.unicode() <= 32;
}
} // namespace

QString Trim(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && IsControlOrBlank(text[begin]))
        ++begin;
    while (end > begin && IsControlOrBlank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

QString AnsiUpperCase(const QString& text)
{
    return text.toUpper();
}
