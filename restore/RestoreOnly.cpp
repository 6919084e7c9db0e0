// fetchback: the record leaves the archive's list and names the base disk again.
#include "catalog/Statements.h"
#include "restore/RestoreJob.h"

const char kProgramVersion[] = "";

bool MarkRecordRestored(TCatalogWindow& window, RecordId id, const QString& location)
{
    return ExecStatement(window, WithId(statements::S7, id)) &&
           ExecStatement(window, WithId(statements::S8RestoreOnly, id), location + u' ');
}
