#include "backends/qtsql/DatabaseEngine.h"

#include "catalog/Query.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QStringList>
#include <QVariant>
#include <map>
#include <optional>
#include <vector>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using AliasSettings = QHash<QString, QString>; // key (lower case) -> value

const QStringList kDrivers = {QStringLiteral("QSQLITE"), QStringLiteral("QIBASE"), QStringLiteral("QPSQL"),
                              QStringLiteral("QODBC")};

// The group of `alias` (compared without case) in the alias file. Read by hand rather than
// with QSettings, which would split values at "," and ";" and unescape backslashes in paths.
// Lines starting with "#" or ";" are comments.
std::optional<AliasSettings> ReadAlias(const QString& path, const QString& alias)
{
    QFile file(path);
    if (file.fileName().isEmpty() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;

    std::optional<AliasSettings> settings;
    bool inGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u';'))
            continue;
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            inGroup = line.mid(1, line.size() - 2).trimmed().compare(alias, Qt::CaseInsensitive) == 0;
            if (inGroup && !settings)
                settings.emplace();
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (inGroup && equals > 0)
            settings->insert(line.left(equals).trimmed().toLower(), line.mid(equals + 1).trimmed());
    }
    return settings;
}

// The first line of a password file, refused (as ssh and libpq do) unless it is a regular
// file of the current user that nobody else may read or write; `reason` says why.
std::optional<QString> ReadPasswordFile(const QString& path, QString& reason)
{
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) {
        reason = QStringLiteral("password file %1 cannot be read").arg(path);
        return std::nullopt;
    }
#ifdef Q_OS_UNIX
    struct stat info {};
    if (fstat(file.handle(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        reason = QStringLiteral("password file %1 is refused: others may read or write it, or it is not the user's "
                                "own (it must be, with mode 0600)")
                     .arg(path);
        return std::nullopt;
    }
#endif // Windows keeps access in lists, not mode bits: there the folder the file lies in guards it.
    QByteArray line = file.readLine(4096); // a password is a line, not a file of any size
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}

std::optional<QString> ReadPassword(const AliasSettings& settings, QString& reason)
{
    const QString passwordFile = settings.value(QStringLiteral("password_file"));
    if (!passwordFile.isEmpty())
        return ReadPasswordFile(passwordFile, reason);
    return qEnvironmentVariable("BACKHAUL_CATALOG_PASSWORD");
}

// The alias's driver options, with limits on waiting added where the alias sets none: a server
// that accepts the connection and never answers must not hold a nightly run for ever.
//  - PostgreSQL: the logon gives up after 10 s, a statement after 120 s (it may wait behind
//    another computer's transaction on the same rows), and a connection whose server stops
//    answering mid-run after 60 s (libpq's connect_timeout, the server's statement_timeout,
//    tcp_user_timeout and keepalives);
//  - ODBC: the logon after 10 s, any other request after 120 s.
// Firebird's client has its own (ConnectTimeout in firebird.conf, 180 s by default), which the
// Qt driver cannot set per connection.
QString WithTimeouts(const QString& driver, QString options)
{
    auto add = [&options](const QString& option) {
        if (!options.contains(option.section(u'=', 0, 0), Qt::CaseInsensitive))
            options += (options.trimmed().isEmpty() ? QString() : QStringLiteral(";")) + option;
    };
    if (driver == u"QPSQL") {
        add(QStringLiteral("connect_timeout=10"));
        add(QStringLiteral("tcp_user_timeout=60000"));
        add(QStringLiteral("keepalives_idle=30"));
        add(QStringLiteral("options='-c statement_timeout=120s'"));
    } else if (driver == u"QODBC") {
        add(QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=10"));
        add(QStringLiteral("SQL_ATTR_CONNECTION_TIMEOUT=120"));
    }
    return options;
}

bool Open(QSqlDatabase& db, const AliasSettings& settings, const QString& password, QString& reason)
{
    if (!db.isValid()) { // the driver's plugin is missing
        reason = QStringLiteral("the Qt plugin of driver %1 is not installed").arg(db.driverName());
        return false;
    }
    db.setDatabaseName(settings.value(QStringLiteral("database")));
    db.setHostName(settings.value(QStringLiteral("host")));
    const QString port = settings.value(QStringLiteral("port"));
    if (!port.isEmpty()) {
        bool isNumber = false;
        db.setPort(port.toInt(&isNumber));
        if (!isNumber) {
            reason = QStringLiteral("port %1 is not a number").arg(port);
            return false;
        }
    }
    db.setConnectOptions(WithTimeouts(db.driverName(), settings.value(QStringLiteral("options"))));
    // This overload hands the password to the driver without keeping it in the object.
    if (db.open(QStringLiteral("SYSDBA"), password))
        return true;
    const QSqlError error = db.lastError();
    reason = db.driverName() + QStringLiteral(": ") +
             (error.databaseText().isEmpty() ? error.text() : error.databaseText()).simplified();
    return false;
}

QString FromNative(const std::string& text)
{
    return QString::fromLocal8Bit(text.data(), qsizetype(text.size()));
}

class TQtSqlDatabase;

class TQtSqlQuery : public TQuery {
public:
    TQtSqlQuery(TQtSqlDatabase& database, const QSqlDatabase& db) : database_(database), query_(db) {}

    bool Prepare(const std::string& text) override
    {
        query_.setForwardOnly(true);
        return query_.prepare(FromNative(text));
    }
    void BindText(int index, const std::string& value) override { query_.bindValue(index, FromNative(value)); }
    void BindId(int index, RecordId value) override { query_.bindValue(index, value); }
    bool Execute() override
    {
        fixedLength_.clear();
        return query_.exec();
    }
    Fetch Next() override
    {
        if (query_.next())
            return Fetch::Row;
        return query_.lastError().isValid() ? Fetch::Failed : Fetch::End;
    }
    std::optional<std::string> Field(int column) override;
    void Finish() override { query_.finish(); }
    void Clear() override { query_.clear(); }

private:
    bool FixedLength(int column);

    TQtSqlDatabase& database_;
    QSqlQuery query_;
    std::vector<bool> fixedLength_; // per column of the current statement; empty until asked
};

class TQtSqlDatabase : public TDatabase {
public:
    explicit TQtSqlDatabase(const QString& driver) : driver_(driver) {}
    ~TQtSqlDatabase() override
    {
        {
            QSqlDatabase db = Db();
            db.close();
        }
        QSqlDatabase::removeDatabase(QString::fromLatin1(kCatalogConnection));
    }

    std::unique_ptr<TQuery> NewQuery() override { return std::make_unique<TQtSqlQuery>(*this, Db()); }
    bool Begin() override { return Db().transaction(); }
    bool Commit() override { return Db().commit(); }
    void Rollback() override { Db().rollback(); }

    // Whether `field` of a result is a fixed-length text, whose value the server pads with blanks.
    bool IsFixedLength(const QSqlField& field);

private:
    static QSqlDatabase Db() { return QSqlDatabase::database(QString::fromLatin1(kCatalogConnection), false); }

    const QString driver_;
    std::map<std::pair<QString, QString>, bool> firebirdColumns_; // (table, column) -> CHAR
};

bool TQtSqlDatabase::IsFixedLength(const QSqlField& field)
{
    if (field.metaType().id() != QMetaType::QString)
        return false;
    if (driver_ == u"QPSQL")
        return field.typeID() == 1042; // bpchar
    if (driver_ == u"QODBC")
        return field.typeID() == 1 || field.typeID() == -8; // SQL_CHAR, SQL_WCHAR
    if (driver_ != u"QIBASE")
        return false;
    // The Firebird driver does not pass the column's type on (CHAR and VARCHAR both arrive as
    // text), so the system tables tell it, once per column and connection.
    const std::pair key{field.tableName().trimmed().toUpper(), field.name().trimmed().toUpper()};
    if (key.first.isEmpty())
        return false;
    auto known = firebirdColumns_.find(key);
    if (known == firebirdColumns_.end()) {
        QSqlQuery lookup(Db());
        lookup.setForwardOnly(true);
        bool fixed = false;
        if (lookup.prepare(QStringLiteral("SELECT f.RDB$FIELD_TYPE FROM RDB$RELATION_FIELDS r "
                                          "JOIN RDB$FIELDS f ON f.RDB$FIELD_NAME = r.RDB$FIELD_SOURCE "
                                          "WHERE TRIM(r.RDB$RELATION_NAME) = ? AND TRIM(r.RDB$FIELD_NAME) = ?"))) {
            lookup.addBindValue(key.first);
            lookup.addBindValue(key.second);
            fixed = lookup.exec() && lookup.next() && lookup.value(0).toInt() == 14; // blr_text: CHAR(n)
        }
        known = firebirdColumns_.emplace(key, fixed).first;
    }
    return known->second;
}

bool TQtSqlQuery::FixedLength(int column)
{
    if (fixedLength_.empty()) {
        const QSqlRecord record = query_.record();
        for (int i = 0; i < record.count(); ++i)
            fixedLength_.push_back(database_.IsFixedLength(record.field(i)));
    }
    return column >= 0 && std::size_t(column) < fixedLength_.size() && fixedLength_[std::size_t(column)];
}

std::optional<std::string> TQtSqlQuery::Field(int column)
{
    if (query_.isNull(column))
        return std::nullopt;
    QString text = query_.value(column).toString();
    if (FixedLength(column)) {
        qsizetype end = text.size();
        while (end > 0 && text[end - 1] == u' ')
            --end;
        text.truncate(end);
    }
    return text.toLocal8Bit().toStdString();
}

// Logs on as Logon does; `reason` says why not.
std::unique_ptr<TDatabase> LogonWithReason(const QString& alias, QString& reason)
{
    const QString aliasFile = AliasFilePath();
    if (aliasFile.isEmpty()) {
        reason =
            qEnvironmentVariableIsSet("BACKHAUL_ALIASES")
                ? QStringLiteral("no alias file %1 (BACKHAUL_ALIASES)").arg(qEnvironmentVariable("BACKHAUL_ALIASES"))
                : QStringLiteral("no alias file backhaul/aliases.ini in %1")
                      .arg(QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation).join(u':'));
        return nullptr;
    }
    if (!QFileInfo(aliasFile).isReadable()) {
        reason = QStringLiteral("alias file %1 cannot be read").arg(aliasFile);
        return nullptr;
    }
    const std::optional<AliasSettings> settings = ReadAlias(aliasFile, alias);
    if (!settings) {
        reason = QStringLiteral("alias file %1 has no group [%2]").arg(aliasFile, alias);
        return nullptr;
    }
    const QString driver = settings->value(QStringLiteral("driver")).toUpper();
    if (!kDrivers.contains(driver)) {
        reason = QStringLiteral("alias [%1] in %2 names driver '%3', not one of %4")
                     .arg(alias, aliasFile, settings->value(QStringLiteral("driver")), kDrivers.join(u", "));
        return nullptr;
    }
    // Qt would create an empty catalogue in place of a missing file.
    const QString database = settings->value(QStringLiteral("database"));
    if (driver == u"QSQLITE" && !QFileInfo(database).isFile()) {
        reason = QStringLiteral("SQLite catalogue %1 (alias [%2] in %3) is not a file").arg(database, alias, aliasFile);
        return nullptr;
    }
    const std::optional<QString> password = ReadPassword(*settings, reason);
    if (!password)
        return nullptr;

    bool opened = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(driver, QString::fromLatin1(kCatalogConnection));
        opened = Open(db, *settings, *password, reason);
    }
    if (!opened) {
        QSqlDatabase::removeDatabase(QString::fromLatin1(kCatalogConnection));
        return nullptr;
    }
    return std::make_unique<TQtSqlDatabase>(driver);
}

} // namespace

QString AliasFilePath()
{
    if (qEnvironmentVariableIsSet("BACKHAUL_ALIASES")) {
        const QString path = qEnvironmentVariable("BACKHAUL_ALIASES");
        return QFileInfo(path).isFile() ? path : QString();
    }
    return QStandardPaths::locate(QStandardPaths::GenericConfigLocation, QStringLiteral("backhaul/aliases.ini"));
}

std::unique_ptr<TDatabase> Logon(const std::string& aliasText, std::string* reasonText)
{
    QString reason;
    std::unique_ptr<TDatabase> database = LogonWithReason(FromNative(aliasText), reason);
    if (reasonText)
        *reasonText = reason.toLocal8Bit().toStdString();
    return database;
}
