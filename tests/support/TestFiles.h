// Small file and text helpers the Qt tests share.
#pragma once

#include <QByteArray>
#include <QString>

#include <string>

// Writes `data` as the whole of the file `path` (made or truncated); false on any failure.
bool WriteFile(const QString& path, const QByteArray& data);
// The whole file; "(none)" when it cannot be read, which no test writes.
QByteArray ReadFile(const QString& path);

inline QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}
inline std::string S(const QString& text)
{
    return text.toStdString();
}
