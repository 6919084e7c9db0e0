// The catalogue over ODBC (Windows): Logon of catalog/Query.h with an ODBC data source as alias.
#pragma once

#include "catalog/Query.h"
