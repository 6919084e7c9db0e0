/*
 * Gives a test an empty catalogue on a chosen database, plus an alias file describing how to reach
 * the same one. Open picks the branch by driver name, connects, brings the tables to an empty
 * state and only then writes the alias file and points BACKHAUL_ALIASES at it. SQLite and ODBC use
 * a file in the fixture's temporary folder, while the Firebird and PostgreSQL databases are shared
 * between programs and therefore locked first. Statements and queries go through exec and rows on
 * the connection Open made, so Open has to succeed before them. Failures leave their text in
 * `error`.
 */
#include "CatalogFixture.h"
#include "TestWindow.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTest>
#include <QThread>
#include <QVariant>

#include <sys/file.h>

namespace {

// The tables EnsureEmptyTables checks, drops and empties, in this order. A table added to
// schema.sql but not here would keep its rows between runs on a server.
const QStringList kTables = {QStringLiteral("COMP"), QStringLiteral("ARCHIV"), QStringLiteral("BMPARCH"),
                             QStringLiteral("BMP"), QStringLiteral("PARSYSTEM")};

// Empty when the variable is unset, which Open and FixedLengthDrivers take to mean that there is
// no Firebird server to test on.
QString FirebirdDatabase()
{
    return qEnvironmentVariable("BACKHAUL_TEST_FIREBIRD_DB");
}
// The path of the file, not the password: the alias file passes the path on, and Open reads the
// password from it with FirstLine.
QString FirebirdPasswordFile()
{
    return qEnvironmentVariable("BACKHAUL_TEST_FIREBIRD_PASSWORD_FILE");
}
QString PostgresDatabase()
{
    return qEnvironmentVariable("BACKHAUL_TEST_POSTGRES_DB");
}
QString PostgresPasswordFile()
{
    return qEnvironmentVariable("BACKHAUL_TEST_POSTGRES_PASSWORD_FILE");
}
QString PostgresPort()
{
    return qEnvironmentVariable("BACKHAUL_TEST_POSTGRES_PORT");
}
// The unixODBC name of the SQLite ODBC driver (libsqliteodbc registers "SQLite3").
QString OdbcDriver()
{
    return qEnvironmentVariable("BACKHAUL_TEST_ODBC_DRIVER");
}

// Trimming removes the line end, which would otherwise become part of the password. A file that
// cannot be read gives an empty string and no message here; the login is then tried with an empty
// password.
QString FirstLine(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readLine()).trimmed();
}

// The statements of schema.sql: comment lines dropped, split at ";"; with `fixedLength` every
// text column is CHAR(n) instead of VARCHAR(n).
QStringList SchemaStatements(bool fixedLength)
{
    QFile file(QStringLiteral(BACKHAUL_SOURCE_DIR "/catalog/schema.sql"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList code;
    // Comment lines go before the split, so a ";" inside one cannot cut a statement in two. Only
    // whole lines are recognised: a ";" in a comment behind code, or in a quoted text, would still
    // split.
    for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n'))
        if (!line.trimmed().startsWith(QStringLiteral("--")))
            code.append(line);
    QStringList statements;
    // The piece after the last ";" is blank and is skipped. For fixed length, VARCHAR(20) becomes
    // CHAR(20); the replacement is case-sensitive, so the schema has to write VARCHAR in capitals
    // with the bracket directly behind it.
    for (const QString& statement : code.join(u'\n').split(u';'))
        if (!statement.trimmed().isEmpty())
            statements.append(fixedLength
                                  ? statement.trimmed().replace(QStringLiteral("VARCHAR("), QStringLiteral("CHAR("))
                                  : statement.trimmed());
    return statements;
}

} // namespace

QStringList CatalogFixture::Drivers()
{
    // The variables each server's script prints, or test.sh for ODBC.
    static const struct {
        const char* name;
        const char* variable;
        const char* setBy;
    } kOptional[] = {
        {"firebird", "BACKHAUL_TEST_FIREBIRD_DB", "eval \"$(scripts/firebird-test-server.sh start)\""},
        {"postgres", "BACKHAUL_TEST_POSTGRES_DB", "eval \"$(scripts/postgres-test-server.sh start)\""},
        {"odbc", "BACKHAUL_TEST_ODBC_DRIVER", "BACKHAUL_TEST_ODBC_DRIVER=SQLite3"},
    };
    // Drivers may be called many times in one program, also by SqliteAndOneServer, so the left-out
    // servers are reported on the first call only.
    static bool told = false;
    QStringList drivers = {QStringLiteral("sqlite")};
    for (const auto& optional : kOptional) {
        if (!qEnvironmentVariableIsEmpty(optional.variable))
            drivers.append(QString::fromLatin1(optional.name));
        else if (!told)
            qWarning("%s is not set: the %s cases are left out (%s sets it)", optional.variable, optional.name,
                     optional.setBy);
    }
    told = true;
    return drivers;
}

// Firebird comes before PostgreSQL: with both set up the result is sqlite and firebird, with
// neither it is sqlite alone.
QStringList CatalogFixture::SqliteAndOneServer()
{
    QStringList drivers{QStringLiteral("sqlite")};
    for (const QString& server : {QStringLiteral("firebird"), QStringLiteral("postgres")}) {
        if (Drivers().contains(server))
            return drivers << server;
    }
    return drivers;
}

// Kept apart from Drivers, so the CHAR(n) variant runs only in tests that ask for it.
QStringList CatalogFixture::FixedLengthDrivers()
{
    return FirebirdDatabase().isEmpty() ? QStringList() : QStringList{QStringLiteral("firebird-char")};
}

// Meant for a test's _data function; the test itself fetches the "driver" column, and each row
// carries the driver's name.
void CatalogFixture::AddDriverRows(const QStringList& drivers)
{
    QTest::addColumn<QString>("driver");
    for (const QString& driver : drivers)
        QTest::newRow(qPrintable(driver)) << driver;
}

CatalogFixture::CatalogFixture()
{
    static int fixtures = 0;
    // Qt keeps connections by name for the whole process, and adding one under a used name
    // replaces the old one. The counter gives each fixture its own.
    connection = QStringLiteral("CatalogFixture%1").arg(++fixtures);
    // Whether the variable was set is kept apart from its value, so the destructor can tell an
    // empty variable from a missing one and restore either.
    hadAliases = qEnvironmentVariableIsSet("BACKHAUL_ALIASES");
    previousAliases = qgetenv("BACKHAUL_ALIASES");
}

CatalogFixture::~CatalogFixture()
{
    // Open may have failed before it added a connection. The `false` keeps database() from opening
    // a closed connection just to close it, and no QSqlDatabase copy is left here when
    // removeDatabase runs.
    if (QSqlDatabase::contains(connection)) {
        QSqlDatabase::database(connection, false).close();
        QSqlDatabase::removeDatabase(connection);
    }
    if (hadAliases)
        qputenv("BACKHAUL_ALIASES", previousAliases);
    else
        qunsetenv("BACKHAUL_ALIASES");
}

// Returns false so that a caller can record the reason and leave in one expression.
bool CatalogFixture::Fail(const QString& text)
{
    error = text;
    return false;
}

// Each entry of `rows` is a whole SQL statement, run and committed before the window logs on. The
// first failure stops the sequence.
bool CatalogFixture::OpenAndLogon(const QString& driver, TTestWindow& window, const QStringList& rows)
{
    if (!Open(driver))
        return false;
    for (const QString& row : rows)
        if (!exec(row))
            return false;
    return window.Logon() || Fail(QStringLiteral("the window could not log on"));
}

bool CatalogFixture::Open(const QString& driver)
{
    if (!dir.isValid())
        return Fail(QStringLiteral("no temporary folder"));
    if (driver == u"sqlite") {
        const QString path = dir.filePath(QStringLiteral("catalogue.db"));
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(path);
        if (!db.open())
            return Fail(db.lastError().text());
        // Holds the settings without a group header; aliasGroup puts the name in front.
        aliasLines = QStringLiteral("driver=QSQLITE\ndatabase=%1\n").arg(path);
        if (!ApplySchema())
            return false;
    } else if (driver == u"firebird" || driver == u"firebird-char") {
        // Has to be set before EnsureEmptyTables, which compares it with the columns found and
        // passes it on through ApplySchema.
        fixedLength = driver == u"firebird-char";
        if (FirebirdDatabase().isEmpty())
            return Fail(QStringLiteral("BACKHAUL_TEST_FIREBIRD_DB is not set"));
        // Taken before connecting, so that no other test program is using the tables when they are
        // dropped or emptied.
        if (!LockServer(QStringLiteral("firebird"))) // one database for both kinds
            return Fail(QStringLiteral("cannot lock ") + serverLock.fileName());
        // Kept in the fixture because Reconnect logs in with it again.
        catalogPassword = FirstLine(FirebirdPasswordFile());
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QIBASE"), connection);
        db.setDatabaseName(FirebirdDatabase());
        if (!db.open(QStringLiteral("SYSDBA"), catalogPassword))
            return Fail(db.lastError().text());
        aliasLines = QStringLiteral("driver=QIBASE\ndatabase=%1\npassword_file=%2\n")
                         .arg(FirebirdDatabase(), FirebirdPasswordFile());
        if (!EnsureEmptyTables())
            return false;
    } else if (driver == u"postgres") {
        if (PostgresDatabase().isEmpty())
            return Fail(QStringLiteral("BACKHAUL_TEST_POSTGRES_DB is not set"));
        if (!LockServer(driver))
            return Fail(QStringLiteral("cannot lock ") + serverLock.fileName());
        catalogPassword = FirstLine(PostgresPasswordFile());
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(PostgresPort().toInt());
        db.setDatabaseName(PostgresDatabase());
        if (!db.open(QStringLiteral("SYSDBA"), catalogPassword))
            return Fail(db.lastError().text());
        aliasLines = QStringLiteral("driver=QPSQL\nhost=127.0.0.1\nport=%1\ndatabase=%2\npassword_file=%3\n")
                         .arg(PostgresPort(), PostgresDatabase(), PostgresPasswordFile());
        if (!EnsureEmptyTables())
            return false;
    } else if (driver == u"odbc") {
        // An SQLite file through unixODBC. The alias refuses a missing file (NoCreat=1) as the
        // program's own SQLite check does; the fixture's connection creates it.
        if (OdbcDriver().isEmpty())
            return Fail(QStringLiteral("BACKHAUL_TEST_ODBC_DRIVER is not set"));
        const QString source =
            QStringLiteral("DRIVER=%1;Database=%2").arg(OdbcDriver(), dir.filePath(QStringLiteral("catalogue.db")));
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), connection);
        db.setDatabaseName(source);
        if (!db.open())
            return Fail(db.lastError().text());
        aliasLines = QStringLiteral("driver=QODBC\ndatabase=%1;NoCreat=1\n").arg(source);
        if (!ApplySchema())
            return false;
    } else {
        return Fail(QStringLiteral("unknown driver ") + driver);
    }
    // Reached only when the branch above succeeded, so a failed Open leaves BACKHAUL_ALIASES as it
    // was.
    writeAliases(aliasGroup());
    qputenv("BACKHAUL_ALIASES", aliasFile().toLocal8Bit());
    return true;
}

// Reopens the connection under its old name and settings, for instance after the server was
// stopped and started again. The tables and the alias file are left alone.
bool CatalogFixture::Reconnect()
{
    QSqlDatabase db = QSqlDatabase::database(connection, false);
    db.close();
    return db.open(QStringLiteral("SYSDBA"), catalogPassword) || Fail(db.lastError().text());
}

// Also keeps a test that stops the server from pulling it away from another program's test.
// The kernel drops the lock when the process ends, however it ends.
bool CatalogFixture::LockServer(const QString& server)
{
    // One file per server name, so Firebird and PostgreSQL tests do not wait for each other.
    // Without LOCK_NB the call waits for as long as another holder needs. The lock belongs to this
    // opening of the file, so a second opening in the same process would wait too.
    serverLock.setFileName(QDir::tempPath() + QStringLiteral("/backhaul-%1-test.lock").arg(server));
    return serverLock.open(QIODevice::ReadWrite) && ::flock(serverLock.handle(), LOCK_EX) == 0;
}

// Each statement is committed on its own. If one fails, the tables before it stay; on a server the
// next EnsureEmptyTables finds the others missing and rebuilds them all.
bool CatalogFixture::ApplySchema()
{
    const QStringList statements = SchemaStatements(fixedLength);
    if (statements.isEmpty())
        return Fail(QStringLiteral("schema.sql is missing or empty"));
    for (const QString& statement : statements)
        if (!exec(statement))
            return false;
    return true;
}

// Only the Firebird test database is kept in either kind.
bool CatalogFixture::HasFixedLengthTexts()
{
    if (QSqlDatabase::database(connection, false).driverName() != u"QIBASE")
        return false;
    // One column stands for all, as SchemaStatements converts every VARCHAR alike. 14 is
    // Firebird's type code for CHAR. The names are trimmed because the system tables pad them with
    // blanks, and without a matching row the result is false.
    return field(QStringLiteral("SELECT f.RDB$FIELD_TYPE FROM RDB$RELATION_FIELDS r JOIN RDB$FIELDS f "
                                "ON f.RDB$FIELD_NAME = r.RDB$FIELD_SOURCE "
                                "WHERE TRIM(r.RDB$RELATION_NAME) = 'BMP' AND TRIM(r.RDB$FIELD_NAME) = 'DRIVBASA'")) ==
           u"14";
}

// A server's test database lives on between runs: empty its tables, and recreate them all
// when any is missing or, on Firebird, their text columns are of the other kind.
bool CatalogFixture::EnsureEmptyTables()
{
    const QStringList present = QSqlDatabase::database(connection, false).tables();
    QStringList missing;
    // Case is ignored because PostgreSQL folds unquoted names to lower case and Firebird to upper
    // case.
    for (const QString& table : kTables)
        if (!present.contains(table, Qt::CaseInsensitive))
            missing.append(table);
    if (!missing.isEmpty() || HasFixedLengthTexts() != fixedLength) {
        // Tables that are not there are skipped, since dropping them would fail and end the
        // rebuild.
        for (const QString& table : kTables)
            if (present.contains(table, Qt::CaseInsensitive) && !exec(QStringLiteral("DROP TABLE ") + table))
                return false;
        return ApplySchema();
    }
    // A program killed by the previous test may still hold a transaction until the server
    // notices the dropped connection: give it a moment rather than fail on an update conflict.
    for (const QString& table : kTables) {
        bool emptied = false;
        // Ten attempts with 300 ms after each failure make about three seconds of waiting per
        // table. Every failed attempt also prints exec's warning, so warnings followed by a
        // passing test are possible here.
        for (int attempt = 0; attempt < 10 && !emptied; ++attempt) {
            emptied = exec(QStringLiteral("DELETE FROM ") + table);
            if (!emptied)
                QThread::msleep(300);
        }
        if (!emptied)
            return false;
    }
    return true;
}

// Runs one statement in a transaction of its own; `values` fill its placeholders in order. A
// commit that fails counts as a failure as well.
bool CatalogFixture::exec(const QString& sql, const QVariantList& values)
{
    QSqlDatabase db = QSqlDatabase::database(connection, false);
    if (!db.transaction())
        return Fail(db.lastError().text());
    bool done = false;
    {
        // The query lives only in this block, so its statement is finished before the commit or
        // rollback. Its error text has to be taken inside for the same reason.
        QSqlQuery query(db);
        if (values.isEmpty()) { // PostgreSQL's driver prepares through PREPARE, which takes no DDL
            done = query.exec(sql);
        } else {
            done = query.prepare(sql);
            for (const QVariant& value : values)
                query.addBindValue(value);
            done = done && query.exec();
        }
        if (!done)
            error = sql + QStringLiteral(": ") + query.lastError().text();
    }
    if (!done) {
        db.rollback();
        qWarning("%s", qPrintable(error));
        return false;
    }
    return db.commit() || Fail(db.lastError().text());
}

// A failed query returns the same empty list as one that finds nothing; only the warning and
// `error` tell them apart.
QList<QStringList> CatalogFixture::rows(const QString& sql)
{
    QSqlDatabase db = QSqlDatabase::database(connection, false);
    QList<QStringList> result;
    db.transaction();
    {
        QSqlQuery query(db);
        query.setForwardOnly(true);
        if (!query.exec(sql)) {
            error = sql + QStringLiteral(": ") + query.lastError().text();
            qWarning("%s", qPrintable(error));
        }
        while (query.next()) {
            QStringList row;
            // NULL is tested first, because toString would turn it into an empty string and the
            // two could not be told apart.
            for (int column = 0; column < query.record().count(); ++column)
                row.append(query.isNull(column) ? kNull : readBack(query.value(column).toString()));
            result.append(row);
        }
    }
    // Ends the read transaction even after an error; left open, it could hold up a later DROP
    // TABLE from another connection.
    db.commit();
    return result;
}

// The first column of the first row. No row and a failed query both give an empty string, while a
// NULL gives kNull.
QString CatalogFixture::field(const QString& sql)
{
    const QList<QStringList> all = rows(sql);
    return all.isEmpty() || all.first().isEmpty() ? QString() : all.first().first();
}

// Useful only after Open, which fills aliasLines. Several groups under different names can be
// joined into one text for writeAliases.
QString CatalogFixture::aliasGroup(const QString& alias) const
{
    return QStringLiteral("[%1]\n").arg(alias) + aliasLines;
}

// Replaces the whole file, so the text must contain every group that is still wanted. A failure is
// only a warning, and the test goes on.
void CatalogFixture::writeAliases(const QString& text)
{
    QFile file(aliasFile());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.toUtf8()) < 0)
        qWarning("cannot write %s", qPrintable(aliasFile()));
}

// The path stays the same for the fixture's life, so BACKHAUL_ALIASES remains right when a test
// rewrites the file.
QString CatalogFixture::aliasFile() const
{
    return dir.filePath(QStringLiteral("aliases.ini"));
}
