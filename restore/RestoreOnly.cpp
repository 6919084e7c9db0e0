// fetchback: the record leaves the archive's list and names the base disk again.
#include "catalog/CatalogTransaction.h"
#include "catalog/Statements.h"
#include "restore/RestoreJob.h"
#include "run/Program.h"

const char kProgramVersion[] = "";

bool MarkRecordRestored(TCatalogTransaction& transaction, RecordId id, const std::string& location)
{
    return transaction.ExecStatement(statements::S7, id) &&
           transaction.ExecStatement(statements::S8RestoreOnly, id, RestoredLocationText(location));
}
