#include "TestWindow.h"

#include "catalog/DatabaseEngine.h"

#include <QSqlDatabase>

QSqlQuery& TTestWindow::que()
{
    if (!query)
        query.emplace(QSqlDatabase::database(QString::fromLatin1(kCatalogConnection), false));
    return *query;
}
