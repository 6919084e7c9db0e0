// Text rules of the catalogue and the settings files.
#pragma once

#include <QString>

// Removes characters with codes 0 to 32 from both ends.
QString Trim(const QString& text);

// Upper-casing of the system locale.
QString AnsiUpperCase(const QString& text);
