// The window as the catalogue operations see it: the job window, the one query `que` and the
// connection it belongs to.
#pragma once

#include "catalog/Query.h"
#include "folders/JobWindow.h"

class TCatalogWindow : public TJobWindow {
public:
    // The query the four catalogue operations run on; its text is empty between operations.
    virtual TQuery& que() = 0;
    // The connection, for the transactions of the record updates.
    virtual TDatabase& database() = 0;
};
