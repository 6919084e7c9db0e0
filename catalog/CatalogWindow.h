// The window as the catalogue operations see it: the job window plus the one query `que`.
#pragma once

#include "folders/JobWindow.h"

#include <QSqlQuery>

class TCatalogWindow : public TJobWindow {
public:
    // The query every catalogue statement runs through; its text is empty between operations.
    virtual QSqlQuery& que() = 0;
};
