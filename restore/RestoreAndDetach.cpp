// swapback: as fetchback, and the record's archive link is cleared and the archive size reset.
#include "Version.h"
#include "catalog/CatalogTransaction.h"
#include "catalog/Statements.h"
#include "restore/RestoreJob.h"
#include "run/Program.h"

const char kProgramVersion[] = BACKHAUL_VERSION;

bool MarkRecordRestored(TCatalogTransaction& transaction, RecordId id, const std::string& location)
{
    return transaction.ExecStatement(statements::S7, id) &&
           transaction.ExecStatement(statements::S8RestoreAndDetach, id, RestoredLocationText(location)) &&
           transaction.ExecStatement(statements::S9);
}
