// Finds the catalogue by alias and logs on. An alias names a group of the alias file:
//   [ARCHIVE1]
//   driver=QSQLITE | QIBASE | QPSQL | QODBC
//   database=...   host=...   port=...   options=...
//   password_file=...   (readable by its owner only)
// The user name is always SYSDBA; the password comes from `password_file` or from the
// environment variable BACKHAUL_CATALOG_PASSWORD, and is never shown or logged.
#pragma once

#include <QString>

// Name of the one catalogue connection; the query `que` runs over it.
inline constexpr char kCatalogConnection[] = "CatalogDatabase";

// The alias file in use: $BACKHAUL_ALIASES when set, else backhaul/aliases.ini in Qt's
// standard configuration locations. Empty when none exists.
QString AliasFilePath();

// Sets up the catalogue connection for `alias` on the calling thread and logs on.
// False for an unknown alias, an unreadable password, a server that does not answer or a
// refused logon. Must be undone with Logoff on the same thread.
bool Logon(const QString& alias);

// Closes and forgets the catalogue connection.
void Logoff();
