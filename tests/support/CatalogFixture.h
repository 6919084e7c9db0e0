// A fresh catalogue for one test, on SQLite, on the Firebird or PostgreSQL test server, or on
// SQLite through ODBC: the tables of
// catalog/schema.sql, empty; an alias file naming it "CATALOG" (BACKHAUL_ALIASES points at it,
// so Logon("CATALOG") reaches it); and a connection of the fixture's own to put rows in and
// read them back. Every statement of that connection is committed at once, so it never holds
// a transaction that blocks the code under test. Test programs that run side by side share
// each server's one test database, so a server's fixture holds it alone for its lifetime.
//
//     CatalogFixture catalog;              // first, so that it outlives the window
//     TTestWindow window;
//     QVERIFY2(catalog.OpenAndLogon(driver, window, {"INSERT ..."}), qPrintable(catalog.lastError()));
#pragma once

#include "catalog/Query.h"

#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantList>
#include <string>

class TTestWindow;

class CatalogFixture {
public:
    // How rows() shows NULL.
    static inline const QString kNull = QStringLiteral("<NULL>");

    // The catalogues the tests can reach: "sqlite" always, "firebird" when
    // BACKHAUL_TEST_FIREBIRD_DB names the test server (scripts/firebird-test-server.sh env),
    // "postgres" when BACKHAUL_TEST_POSTGRES_DB does (scripts/postgres-test-server.sh env),
    // "odbc" when BACKHAUL_TEST_ODBC_DRIVER names unixODBC's SQLite driver.
    static QStringList Drivers();
    // Catalogues whose every text column is a fixed-length CHAR(n), which the server pads with
    // blanks, as older deployments have them: "firebird-char" on the Firebird test server.
    static QStringList FixedLengthDrivers();
    // SQLite and the first server of Drivers(), for the slow tests that need one of each kind.
    static QStringList SqliteAndOneServer();
    // For a _data() function: the column "driver" and one row per catalogue, named after it.
    static void AddDriverRows(const QStringList& drivers = Drivers());

    CatalogFixture();
    // Logs off the catalogue connection if a test left it open, closes the fixture's own.
    ~CatalogFixture();
    CatalogFixture(const CatalogFixture&) = delete;
    CatalogFixture& operator=(const CatalogFixture&) = delete;

    // Sets up the empty catalogue for `driver` (one of Drivers() or FixedLengthDrivers()); once
    // per fixture.
    bool Open(const QString& driver);
    // Open, then the statements `rows` (exec), then `window` logged on to the catalogue.
    bool OpenAndLogon(const QString& driver, TTestWindow& window, const QStringList& rows = {});
    // Opens the fixture's own connection again, after the server was stopped and started.
    bool Reconnect();
    QString lastError() const { return error; }

    // Runs one statement with `values` bound to its "?" in order, and commits it.
    bool exec(const QString& sql, const QVariantList& values = {});
    // All rows of a select, every field as text (numbers in decimal, NULL as kNull; on a
    // fixed-length catalogue without the padding blanks).
    QList<QStringList> rows(const QString& sql);
    // The first field of the first row; empty when there is no row.
    QString field(const QString& sql);
    // How rows() shows a text stored in this catalogue (without trailing blanks on a fixed-length
    // one).
    QString readBack(QString text) const
    {
        while (fixedLength && text.endsWith(u' '))
            text.chop(1);
        return text;
    }

    // The alias file's group for this catalogue under `alias`, for tests that write variants.
    QString aliasGroup(const QString& alias = QStringLiteral("CATALOG")) const;
    void writeAliases(const QString& text);
    QString aliasFile() const;
    // The logon password of this catalogue (empty on SQLite).
    QString password() const { return catalogPassword; }
    // A folder removed with the fixture.
    QString tempPath() const { return dir.path(); }

private:
    bool Fail(const QString& text);
    bool ApplySchema();
    bool EnsureEmptyTables();
    bool HasFixedLengthTexts();
    bool LockServer(const QString& server);

    QFile serverLock; // the server's test database, held until the fixture is gone
    QTemporaryDir dir;
    QString connection;
    QString aliasLines;
    QString catalogPassword;
    QString error;
    bool fixedLength = false;
    QByteArray previousAliases;
    bool hadAliases = false;
};

// `statement` with `id` appended in decimal, as the catalogue reads run a record statement.
inline std::string WithId(const char* statement, RecordId id)
{
    return statement + std::to_string(id);
}
