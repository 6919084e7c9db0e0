// Texts cross into the Qt-free layers in the system's 8-bit encoding, as the host calls take them.
#pragma once

#include <QString>
#include <string>

inline std::string ToNative(const QString& text)
{
    return text.toLocal8Bit().toStdString();
}

inline QString FromNative(const std::string& text)
{
    return QString::fromLocal8Bit(text.data(), qsizetype(text.size()));
}
