#include "catalog/DatabaseEngine.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSqlDatabase>
#include <QStandardPaths>
#include <QStringList>
#include <optional>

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
std::optional<AliasSettings> ReadAlias(const QString& alias)
{
    QFile file(AliasFilePath());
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
// file of the current user that nobody else may read or write.
std::optional<QString> ReadPasswordFile(const QString& path)
{
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
#ifdef Q_OS_UNIX
    struct stat info {};
    if (fstat(file.handle(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return std::nullopt;
#endif // Windows keeps access in lists, not mode bits: there the folder the file lies in guards it.
    QByteArray line = file.readLine();
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}

std::optional<QString> ReadPassword(const AliasSettings& settings)
{
    const QString passwordFile = settings.value(QStringLiteral("password_file"));
    if (!passwordFile.isEmpty())
        return ReadPasswordFile(passwordFile);
    return qEnvironmentVariable("BACKHAUL_CATALOG_PASSWORD");
}

bool Open(QSqlDatabase& db, const AliasSettings& settings, const QString& password)
{
    if (!db.isValid()) // the driver's plugin is missing
        return false;
    db.setDatabaseName(settings.value(QStringLiteral("database")));
    db.setHostName(settings.value(QStringLiteral("host")));
    const QString port = settings.value(QStringLiteral("port"));
    if (!port.isEmpty()) {
        bool isNumber = false;
        db.setPort(port.toInt(&isNumber));
        if (!isNumber)
            return false;
    }
    db.setConnectOptions(settings.value(QStringLiteral("options")));
    // This overload hands the password to the driver without keeping it in the object.
    return db.open(QStringLiteral("SYSDBA"), password);
}

} // namespace

QString AliasFilePath()
{
    if (qEnvironmentVariableIsSet("BACKHAUL_ALIASES")) {
        const QString path = qEnvironmentVariable("BACKHAUL_ALIASES");
        return QFileInfo(path).isFile() ? path : QString();
    }
    return QStandardPaths::locate(QStandardPaths::GenericConfigLocation,
                                  QStringLiteral("backhaul/aliases.ini"));
}

bool Logon(const QString& alias)
{
    const std::optional<AliasSettings> settings = ReadAlias(alias);
    if (!settings)
        return false;
    const QString driver = settings->value(QStringLiteral("driver")).toUpper();
    if (!kDrivers.contains(driver))
        return false;
    // Qt would create an empty catalogue in place of a missing file.
    if (driver == u"QSQLITE" && !QFileInfo(settings->value(QStringLiteral("database"))).isFile())
        return false;
    const std::optional<QString> password = ReadPassword(*settings);
    if (!password)
        return false;

    bool opened = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(driver, QString::fromLatin1(kCatalogConnection));
        opened = Open(db, *settings, *password);
    }
    if (!opened)
        QSqlDatabase::removeDatabase(QString::fromLatin1(kCatalogConnection));
    return opened;
}

void Logoff()
{
    {
        QSqlDatabase db = QSqlDatabase::database(QString::fromLatin1(kCatalogConnection), false);
        db.close();
    }
    QSqlDatabase::removeDatabase(QString::fromLatin1(kCatalogConnection));
}
