// Logon by alias: where the alias file is found, which settings it takes, where the password
// comes from, and that every refusal leaves no connection behind and shows no password.
#include "backends/qtsql/DatabaseEngine.h"
#include "catalog/Query.h"
#include "support/CatalogFixture.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Logs on to real catalogue databases through Logon() and checks what is left behind. Each row of
// logon_data() describes one situation with placeholders. logon() fills them in once the fixture
// is open, writes the alias and password files, sets the environment, and then compares the
// returned object with Qt's list of named connections. The rows share one connection name, the
// process environment and the message list, so each run has to give these back or reset them
// before the next. The two smaller tests cover a password file with a foreign owner and the
// statement time limit on PostgreSQL.
const char kSqlitePassword[] = "Backhaul-unused-secret";

// Global because a Qt message handler is a plain function pointer and cannot carry a capture.
QStringList messages;
void Collect(QtMsgType, const QMessageLogContext&, const QString& text)
{
    messages.append(text);
}

bool WriteFile(const QString& path, const QString& text, int mode)
{
    // The chain stops at the first failure. The flush brings out write errors that buffering would
    // hide, and the explicit chmod makes the mode exact: a umask of 077 would otherwise turn a
    // requested 0640 into 0600.
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(text.toUtf8()) == text.toUtf8().size() && file.flush() &&
           ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

QString Environment(const char* name)
{
    // Null stands for "not set", which is what SetEnvironment() expects when the old value is put
    // back.
    return qEnvironmentVariableIsSet(name) ? qEnvironmentVariable(name) : QString();
}

// A null value unsets the variable.
void SetEnvironment(const char* name, const QString& value)
{
    if (value.isNull())
        qunsetenv(name);
    else
        qputenv(name, value.toUtf8());
}

} // namespace

class TestDatabaseEngine : public QObject {
    Q_OBJECT
private slots:
    void logon_data();
    void logon();
    // The test fetches a driver and nothing else, so the fixture's rows are all the data it needs.
    void passwordFileOfAnotherUser_data() { CatalogFixture::AddDriverRows(); }
    void passwordFileOfAnotherUser();
    void statementLimit_data();
    void statementLimit();
};

// Rows that hold for all drivers come first. The sqlite and odbc branches then leave the loop
// early, so the rows about wrong or absent passwords and about servers run just for the drivers
// that log on to a server.
void TestDatabaseEngine::logon_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("aliasFile");           // "given" (BACKHAUL_ALIASES), "missing" or "standard"
    QTest::addColumn<QString>("alias");               // as passed to Logon
    QTest::addColumn<QString>("extraLines");          // appended to the catalogue's group: later lines win
    QTest::addColumn<QString>("passwordFile");        // content of a password file the group names; null: none
    QTest::addColumn<int>("mode");                    // of that password file
    QTest::addColumn<QString>("environmentPassword"); // BACKHAUL_CATALOG_PASSWORD; null: unset
    QTest::addColumn<bool>("loggedOn");

    // %PASSWORD% is the catalogue's password, %TMP% a temporary folder, %FBPATH% the Firebird
    // database's path on the server. SQLite, through ODBC too, takes no password.
    const QString none;
    // A placeholder, because the real password is not known until logon() has opened its fixture,
    // long after these rows are built.
    const QString own = QStringLiteral("%PASSWORD%");
    // clang-format off
    for (const QString& driver : CatalogFixture::Drivers()) {
        const auto row = [&](const char* name) -> QTestData& {
            // The driver is streamed here as the first column, so the values in each row below
            // start with the alias file.
            return QTest::addRow("%s: %s", qPrintable(driver), name) << driver;
        };
        //                                        alias file  alias      extra lines                      password file     mode  environment  logged on
        row("logon")                            << "given"    << "CATALOG" << none                          << none           << 0600 << none << true;
        row("alias in lower case")              << "given"    << "catalog" << none                          << none           << 0600 << none << true;
        row("alias in mixed case")              << "given"    << "Catalog" << none                          << none           << 0600 << none << true;
        row("alias file in standard location")  << "standard" << "CATALOG" << none                          << none           << 0600 << none << true;
        row("unknown alias")                    << "given"    << "NOSUCH"  << none                          << none           << 0600 << none << false;
        row("alias file missing")               << "missing"  << "CATALOG" << none                          << none           << 0600 << none << false;
        row("unknown driver")                   << "given"    << "CATALOG" << "driver=QMYSQL"               << none           << 0600 << none << false;
        row("port not a number")                << "given"    << "CATALOG" << "port=x"                      << none           << 0600 << none << false;
        // This row and the next three have the same content and differ in the mode alone, so the
        // mode must explain the different results.
        row("owner-only password file")         << "given"    << "CATALOG" << none                          << own            << 0600 << none << true;
        row("password file readable by group")  << "given"    << "CATALOG" << none                          << own            << 0640 << none << false;
        row("password file readable by others") << "given"    << "CATALOG" << none                          << own            << 0604 << none << false;
        row("password file writable by group")  << "given"    << "CATALOG" << none                          << own            << 0620 << none << false;
        // The path is given as an extra line and the password file column stays null. Otherwise
        // logon() would append a password_file line of its own, and that later line would win.
        row("password file missing")            << "given"    << "CATALOG" << "password_file=%TMP%/nosuch"  << none           << 0600 << none << false;
        row("password file is a folder")        << "given"    << "CATALOG" << "password_file=%TMP%"         << none           << 0600 << none << false;
        if (driver == u"sqlite") {
            row("database file missing")        << "given"    << "CATALOG" << "database=%TMP%/missing.db"   << none           << 0600 << none << false;
            continue;
        }
        if (driver == u"odbc") { // the driver creates a missing file unless told not to
            // The database value is a whole ODBC connection string, so it contains further = and ;
            // signs after the one that ends the key.
            const QString missing = "database=DRIVER=" + qEnvironmentVariable("BACKHAUL_TEST_ODBC_DRIVER") +
                                    ";Database=%TMP%/missing.db;NoCreat=1";
            row("database file missing")        << "given"    << "CATALOG" << missing                       << none           << 0600 << none << false;
            continue;
        }
        const bool postgres = driver == u"postgres";
        const QString port = postgres ? qEnvironmentVariable("BACKHAUL_TEST_POSTGRES_PORT") : QStringLiteral("3050");
        const QString database = postgres ? qEnvironmentVariable("BACKHAUL_TEST_POSTGRES_DB") : QStringLiteral("%FBPATH%");
        // Repeats host, port and database after the group's own lines and so replaces them. Both
        // arguments go into one arg() call, which does not search the inserted text for further
        // place markers.
        const QString server = QStringLiteral("host=127.0.0.1\nport=%1\ndatabase=%2");
        row("wrong password")                   << "given"    << "CATALOG" << none                          << "wrong-password" << 0600 << none << false;
        row("server not answering")             << "given"    << "CATALOG" << server.arg("1", database)     << none           << 0600 << none << false;
        if (postgres) // the logon gives up by itself (Firebird's client waits its own 180 s)
        row("server that accepts and never answers") << "given" << "CATALOG" << server.arg("%SILENT%", database) << none << 0600 << none << false;
        row("server named by host and port")    << "given"    << "CATALOG" << server.arg(port, database)    << none           << 0600 << none << true;
        // The empty value cancels a password file named earlier in the group, so the environment
        // variable decides the result of this row and the next two.
        row("password from environment")        << "given"    << "CATALOG" << "password_file="              << none           << 0600 << own  << true;
        row("wrong password from environment")  << "given"    << "CATALOG" << "password_file="              << none           << 0600 << "wrong-password" << false;
        row("no password anywhere")             << "given"    << "CATALOG" << "password_file="              << none           << 0600 << none << false;
    }
    // clang-format on
}

void TestDatabaseEngine::logon()
{
    QFETCH(QString, driver);
    QFETCH(QString, aliasFile);
    QFETCH(QString, alias);
    QFETCH(QString, extraLines);
    QFETCH(QString, passwordFile);
    QFETCH(int, mode);
    QFETCH(QString, environmentPassword);
    QFETCH(bool, loggedOn);

    CatalogFixture catalog;
    QVERIFY2(catalog.Open(driver), qPrintable(catalog.lastError()));
    // The fallback must not be empty: every string contains the empty string, so the check of the
    // messages below would fail on the first message of any kind.
    const QString password = catalog.password().isEmpty() ? QString::fromLatin1(kSqlitePassword) : catalog.password();
    // A server that takes connections and never says a word: the kernel accepts them into the
    // backlog of a socket nobody serves.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto closeSilent = qScopeGuard([silent] { ::close(silent); });
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the zeroed address is 0, which makes the kernel pick a free one; getsockname()
    // then writes the chosen port back into the address.
    QVERIFY(silent >= 0 && ::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(silent, 8) == 0 && ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    // The port is stored in network byte order. Without ntohs(), port 3050 (0x0BEA) would read as
    // 59915 (0xEA0B) on a little-endian machine.
    const QString silentPort = QString::number(ntohs(address.sin_port));
    // The Firebird variable has the form server:path. Everything after the first colon is kept, so
    // "localhost:/data/test.fdb" gives "/data/test.fdb".
    const auto expand = [&](QString text) {
        return text.replace(QStringLiteral("%SILENT%"), silentPort)
            .replace(QStringLiteral("%PASSWORD%"), password)
            .replace(QStringLiteral("%TMP%"), catalog.tempPath())
            .replace(QStringLiteral("%FBPATH%"), qEnvironmentVariable("BACKHAUL_TEST_FIREBIRD_DB").section(u':', 1));
    };

    // The extra lines follow the group's own so that they win. The newline ends the last of them,
    // or a password_file line added below would run on from it.
    QString group = catalog.aliasGroup() + expand(extraLines) + u'\n';
    if (!passwordFile.isNull()) {
        const QString path = catalog.tempPath() + QStringLiteral("/password");
        QVERIFY(WriteFile(path, expand(passwordFile) + u'\n', mode));
        group += QStringLiteral("password_file=%1\n").arg(path);
    }
    const QString oldConfigHome = Environment("XDG_CONFIG_HOME");
    const auto restore = qScopeGuard([&] {
        SetEnvironment("XDG_CONFIG_HOME", oldConfigHome);
        qunsetenv("BACKHAUL_CATALOG_PASSWORD");
    });
    // This group stands first in the file. If Logon took the first group instead of the named one,
    // SQLite would create other.db, which is checked for at the end.
    const QString unrelated = QStringLiteral("[OTHER]\ndriver=QSQLITE\ndatabase=%1/other.db\n").arg(catalog.tempPath());
    if (aliasFile == u"given") {
        catalog.writeAliases(unrelated + group);
    } else if (aliasFile == u"missing") {
        QFile::remove(catalog.aliasFile());
    } else {
        // The file goes where the standard lookup expects it, below XDG_CONFIG_HOME.
        // BACKHAUL_ALIASES has to be unset as well, since it names an alias file directly.
        const QString configHome = catalog.tempPath() + QStringLiteral("/config");
        QVERIFY(WriteFile(configHome + QStringLiteral("/backhaul/aliases.ini"), unrelated + group, 0600));
        SetEnvironment("XDG_CONFIG_HOME", configHome);
        qunsetenv("BACKHAUL_ALIASES");
    }
    // Done for every row: a null column unsets the variable, so a value inherited from the calling
    // shell cannot supply a password.
    SetEnvironment("BACKHAUL_CATALOG_PASSWORD", expand(environmentPassword));

    messages.clear();
    // The handler is installed around Logon alone, so messages from the fixture and from Qt Test
    // are not collected.
    const QtMessageHandler previous = qInstallMessageHandler(Collect);
    // Declared after the guards and the fixture, so if a check below returns early the connection
    // closes before the environment is restored and the fixture is destroyed.
    std::unique_ptr<TDatabase> database = Logon(alias.toStdString());
    qInstallMessageHandler(previous);

    QCOMPARE(database != nullptr, loggedOn);
    // Checked apart from the pointer, because a refused logon could return null and still leave
    // its named connection registered.
    QCOMPARE(QSqlDatabase::contains(QString::fromLatin1(kCatalogConnection)), loggedOn);
    // The false argument stops database() from opening the connection itself, which would hide one
    // that Logon left closed.
    if (loggedOn)
        QVERIFY(QSqlDatabase::database(QString::fromLatin1(kCatalogConnection), false).isOpen());
    // Successful logons are checked too. The failure text is fixed, so a failing test does not
    // print the password in its own log.
    for (const QString& message : std::as_const(messages))
        QVERIFY2(!message.contains(password), "a message shows the password");
    // SQLite normally creates a database file that is missing, so a refused logon must also be
    // shown to have left no file.
    QVERIFY(!QFile::exists(catalog.tempPath() + QStringLiteral("/missing.db")));
    QVERIFY(!QFile::exists(catalog.tempPath() + QStringLiteral("/other.db")));

    // Destroying the object must also remove the named connection, because the next row logs on
    // under the same name.
    database.reset();
    QVERIFY(!QSqlDatabase::contains(QString::fromLatin1(kCatalogConnection)));
}

// Needs root, to give the file away.
void TestDatabaseEngine::passwordFileOfAnotherUser()
{
    QFETCH(QString, driver);
    if (geteuid() != 0)
        QSKIP("only root can give a file to another user");
    CatalogFixture catalog;
    QVERIFY2(catalog.Open(driver), qPrintable(catalog.lastError()));
    const QString path = catalog.tempPath() + QStringLiteral("/password");
    // The mode is the one logon() sees accepted, which leaves the owner as the reason for a
    // refusal.
    QVERIFY(WriteFile(path, catalog.password() + u'\n', 0600));
    // Root can still read the file after this, so the refusal cannot come from a failed open.
    QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    catalog.writeAliases(catalog.aliasGroup() + QStringLiteral("password_file=%1\n").arg(path));

    QVERIFY(!Logon("CATALOG"));
    QVERIFY(!QSqlDatabase::contains(QString::fromLatin1(kCatalogConnection)));
}

void TestDatabaseEngine::statementLimit_data()
{
    QTest::addColumn<QString>("extraLines"); // appended to the catalogue's group
    QTest::addColumn<QString>("limit");      // as the server shows it
    // PostgreSQL shows a time in the largest unit that divides it evenly, so a limit of 120
    // seconds reads "2min", not "120s".
    QTest::newRow("the default") << QString() << "2min";
    // The first = ends the alias key; the rest is a connection option that passes a setting to the
    // server. A limit given this way must replace the default.
    QTest::newRow("the alias's own") << "options=options='-c statement_timeout=5s'"
                                     << "5s";
    // An option that does not concern the limit must leave the default in force.
    QTest::newRow("the alias's other options") << "options=connect_timeout=5"
                                               << "2min";
}

// A statement that the server keeps waiting (behind a lock another computer holds, or on a server
// that stopped working) ends at the limit, and the run with it.
void TestDatabaseEngine::statementLimit()
{
    QFETCH(QString, extraLines);
    QFETCH(QString, limit);
    if (qEnvironmentVariableIsEmpty("BACKHAUL_TEST_POSTGRES_DB"))
        QSKIP("no PostgreSQL test server");
    CatalogFixture catalog;
    QVERIFY2(catalog.Open(QStringLiteral("postgres")), qPrintable(catalog.lastError()));
    catalog.writeAliases(catalog.aliasGroup() + extraLines + u'\n');
    std::unique_ptr<TDatabase> database = Logon("CATALOG");
    QVERIFY(database);
    // The limit is read back from the session that Logon opened, so the test need not wait for a
    // statement to time out. The query is declared after the database and is therefore destroyed
    // before it.
    std::unique_ptr<TQuery> query = database->NewQuery();
    QVERIFY(query->Prepare("SELECT current_setting('statement_timeout')") && query->Execute() && query->Next() == Fetch::Row);
    // A null field becomes an empty string, which matches no row's limit and so fails the
    // comparison.
    QCOMPARE(QString::fromStdString(query->Field(0).value_or("")), limit);
}

// Creates a QCoreApplication, which Qt's SQL driver plugins need, but requires no display.
QTEST_GUILESS_MAIN(TestDatabaseEngine)
#include "tst_databaseengine.moc"
