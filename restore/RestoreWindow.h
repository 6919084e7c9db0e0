// The window the restore works with: the catalogue's connection and query, and the job window's
// bars and Cancel request.
#pragma once

#include "catalog/CatalogWindow.h"
#include "folders/JobWindow.h"

class TRestoreWindow : public TCatalogWindow, public TJobWindow {};
