// The window as the catalogue operations see it: the one query `que` and the connection it
// belongs to.
#pragma once

#include "catalog/Query.h"

class TCatalogWindow {
public:
    virtual ~TCatalogWindow() = default;
    // The query the catalogue reads and RunStatement run on; its text is empty between them.
    virtual TQuery& que() = 0;
    // The connection, for the transactions of the record updates.
    virtual TDatabase& database() = 0;
};
