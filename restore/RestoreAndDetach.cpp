// swapback: as fetchback, and the record's archive link is cleared and the archive size reset.
#include "catalog/Statements.h"
#include "restore/RestoreJob.h"

const char kProgramVersion[] = "2.0.0.0";

bool MarkRecordRestored(TCatalogWindow& window, RecordId id, const QString& location)
{
    return ExecStatement(window, WithId(statements::S7, id)) &&
           ExecStatement(window, WithId(statements::S8RestoreAndDetach, id), location + u' ') &&
           ExecStatement(window, QString::fromLatin1(statements::S9));
}
