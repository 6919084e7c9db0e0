// The catalogue over QtSql. An alias names a group of the alias file:
//   [ARCHIVE1]
//   driver=QSQLITE | QIBASE | QPSQL | QODBC
//   database=...   host=...   port=...   options=...
//   password_file=...   (readable by its owner only)
// The user name is always SYSDBA; the password comes from `password_file` or from the
// environment variable BACKHAUL_CATALOG_PASSWORD, and is never shown or logged. Logon (declared
// in catalog/Query.h) opens one named connection on the calling thread; the database object it
// answers must be destroyed on that thread, after every query made from it.
#pragma once

#include <QString>

// Name of the one catalogue connection.
inline constexpr char kCatalogConnection[] = "CatalogDatabase";

// The alias file in use: $BACKHAUL_ALIASES when set, else backhaul/aliases.ini in Qt's
// standard configuration locations. Empty when none exists.
QString AliasFilePath();
