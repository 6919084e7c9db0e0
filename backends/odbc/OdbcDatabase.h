// The catalogue over ODBC (Windows): Logon of catalog/Query.h with an ODBC data source as alias.
#pragma once

#include "catalog/Query.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// Whether `descriptor` makes a file private to `user`: owned by the user, and with an access list
// that lets in no one but the user, SYSTEM and the administrators (a password file's counterpart
// of mode 0600). Inherited grants count as any other; a grant on a condition (a callback entry)
// or of any kind but the plain one makes the file not private.
bool IsPrivateTo(PSECURITY_DESCRIPTOR descriptor, PSID user);
