// The catalogue over ODBC, the Windows programs' backend. The alias is the name of an ODBC data
// source; the user is SYSDBA; the password comes from %LOCALAPPDATA%\backhaul\<alias>.password
// (its first line; refused unless only its owner, SYSTEM and the administrators may reach it)
// or, without that file, from the environment variable BACKHAUL_CATALOG_PASSWORD. Statements are
// prepared and their values bound, never pasted in. The ODBC calls are the unsuffixed, narrow
// ones: some driver managers (Wine's among them) leave the "...A" names unimplemented. The
// driver manager is System32's odbc32.dll, looked up when first used (platform/SystemDll.h).
#include "backends/odbc/OdbcDatabase.h"
#include "platform/SystemDll.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

bool Succeeded(SQLRETURN result)
{
    return result == SQL_SUCCESS || result == SQL_SUCCESS_WITH_INFO;
}

// Limits on waiting, in seconds: a server that accepts the connection and never answers must not
// hold a nightly run for ever. A statement's limit is generous: it may wait behind another
// computer's transaction on the same rows.
constexpr SQLULEN kLoginTimeout = 10;
constexpr SQLULEN kQueryTimeout = 120;

// The driver manager's calls this backend makes, each as declared in sql.h, from System32's
// odbc32.dll: the programs do not import it, so an odbc32.dll beside them is never loaded.
class OdbcCalls {
    int missing_ = 0; // first: counted as the calls below are looked up

    template <typename Function> Function* Find(const char* name)
    {
        Function* found = platform::SystemFunction<Function>(L"odbc32.dll", name);
        missing_ += found == nullptr;
        return found;
    }

public:
    // Every call, or nullptr when the driver manager or one of them cannot be had.
    static const OdbcCalls* Get()
    {
        static const OdbcCalls calls;
        return calls.missing_ == 0 ? &calls : nullptr;
    }

#define BACKHAUL_ODBC_CALL(name) decltype(&::name) name = Find<decltype(::name)>(#name)
    BACKHAUL_ODBC_CALL(SQLAllocHandle);
    BACKHAUL_ODBC_CALL(SQLBindParameter);
    BACKHAUL_ODBC_CALL(SQLConnect);
    BACKHAUL_ODBC_CALL(SQLDescribeCol);
    BACKHAUL_ODBC_CALL(SQLDisconnect);
    BACKHAUL_ODBC_CALL(SQLEndTran);
    BACKHAUL_ODBC_CALL(SQLExecute);
    BACKHAUL_ODBC_CALL(SQLFetch);
    BACKHAUL_ODBC_CALL(SQLFreeHandle);
    BACKHAUL_ODBC_CALL(SQLFreeStmt);
    BACKHAUL_ODBC_CALL(SQLGetData);
    BACKHAUL_ODBC_CALL(SQLGetDiagRec);
    BACKHAUL_ODBC_CALL(SQLNumResultCols);
    BACKHAUL_ODBC_CALL(SQLPrepare);
    BACKHAUL_ODBC_CALL(SQLSetConnectAttr);
    BACKHAUL_ODBC_CALL(SQLSetEnvAttr);
    BACKHAUL_ODBC_CALL(SQLSetStmtAttr);
#undef BACKHAUL_ODBC_CALL
};

class TOdbcQuery : public TQuery {
public:
    TOdbcQuery(const OdbcCalls& odbc, SQLHDBC connection) : odbc_(odbc)
    {
        if (!Succeeded(odbc_.SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement_)))
            statement_ = SQL_NULL_HSTMT;
        else // a driver without the limit goes on without it
            odbc_.SQLSetStmtAttr(statement_, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(kQueryTimeout), 0);
    }
    ~TOdbcQuery() override
    {
        if (statement_ != SQL_NULL_HSTMT)
            odbc_.SQLFreeHandle(SQL_HANDLE_STMT, statement_);
    }

    bool Prepare(const std::string& text) override
    {
        Clear();
        if (statement_ == SQL_NULL_HSTMT)
            return false;
        prepared_ = Succeeded(odbc_.SQLPrepare(statement_, (SQLCHAR*)text.c_str(), SQLINTEGER(text.size())));
        return prepared_;
    }
    void BindText(int index, const std::string& value) override { Value(index) = {value, 0, true}; }
    void BindId(int index, RecordId value) override { Value(index) = {{}, value, false}; }
    bool Execute() override
    {
        if (!prepared_)
            return false;
        odbc_.SQLFreeStmt(statement_, SQL_CLOSE);
        odbc_.SQLFreeStmt(statement_, SQL_RESET_PARAMS);
        for (std::size_t i = 0; i < values_.size(); ++i) {
            Bound& value = values_[i];
            SQLRETURN bound;
            if (value.isText) {
                value.length = SQLLEN(value.text.size());
                bound = odbc_.SQLBindParameter(statement_, SQLUSMALLINT(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                                               SQL_VARCHAR, SQLULEN(std::max<std::size_t>(value.text.size(), 1)), 0,
                                               (SQLPOINTER)value.text.data(), value.length, &value.length);
            } else {
                value.length = 0;
                bound = odbc_.SQLBindParameter(statement_, SQLUSMALLINT(i + 1), SQL_PARAM_INPUT, SQL_C_SLONG,
                                               SQL_INTEGER, 0, 0, &value.id, 0, nullptr);
            }
            if (!Succeeded(bound))
                return false;
        }
        fixedLength_.clear();
        const SQLRETURN result = odbc_.SQLExecute(statement_);
        return Succeeded(result) || result == SQL_NO_DATA; // a change of no rows
    }
    Fetch Next() override
    {
        const SQLRETURN result = odbc_.SQLFetch(statement_);
        if (result == SQL_NO_DATA)
            return Fetch::End;
        return Succeeded(result) ? Fetch::Row : Fetch::Failed;
    }
    std::optional<std::string> Field(int column) override;
    void Finish() override { odbc_.SQLFreeStmt(statement_, SQL_CLOSE); }
    void Clear() override
    {
        if (statement_ != SQL_NULL_HSTMT) {
            odbc_.SQLFreeStmt(statement_, SQL_CLOSE);
            odbc_.SQLFreeStmt(statement_, SQL_RESET_PARAMS);
        }
        values_.clear();
        prepared_ = false;
    }

private:
    struct Bound {
        std::string text;
        SQLINTEGER id = 0;
        bool isText = false;
        SQLLEN length = 0;
    };
    Bound& Value(int index)
    {
        if (values_.size() <= std::size_t(index))
            values_.resize(std::size_t(index) + 1);
        return values_[std::size_t(index)];
    }
    bool FixedLength(int column);

    const OdbcCalls& odbc_;
    SQLHSTMT statement_ = SQL_NULL_HSTMT;
    bool prepared_ = false;
    std::vector<Bound> values_;
    std::vector<bool> fixedLength_; // per column of the current result; empty until asked
};

bool TOdbcQuery::FixedLength(int column)
{
    if (fixedLength_.empty()) {
        SQLSMALLINT columns = 0;
        if (!Succeeded(odbc_.SQLNumResultCols(statement_, &columns)))
            return false;
        for (SQLSMALLINT i = 1; i <= columns; ++i) {
            SQLSMALLINT type = 0;
            const bool described = Succeeded(odbc_.SQLDescribeCol(statement_, SQLUSMALLINT(i), nullptr, 0, nullptr,
                                                                  &type, nullptr, nullptr, nullptr));
            fixedLength_.push_back(described && (type == SQL_CHAR || type == SQL_WCHAR));
        }
    }
    return column >= 0 && std::size_t(column) < fixedLength_.size() && fixedLength_[std::size_t(column)];
}

std::optional<std::string> TOdbcQuery::Field(int column)
{
    // Long texts arrive in pieces, each ending in a NUL the driver adds.
    std::string text;
    char buffer[1024];
    for (;;) {
        SQLLEN length = 0;
        const SQLRETURN result =
            odbc_.SQLGetData(statement_, SQLUSMALLINT(column + 1), SQL_C_CHAR, buffer, sizeof buffer, &length);
        if (result == SQL_NO_DATA)
            break;
        if (!Succeeded(result))
            throw std::runtime_error("field cannot be read"); // the runner takes it as a failed read
        if (length == SQL_NULL_DATA)
            return std::nullopt;
        const bool more = length == SQL_NO_TOTAL || length >= SQLLEN(sizeof buffer);
        text.append(buffer, more ? sizeof buffer - 1 : std::size_t(length));
        if (!more)
            break;
    }
    if (FixedLength(column))
        text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

class TOdbcDatabase : public TDatabase {
public:
    TOdbcDatabase(const OdbcCalls& odbc, SQLHENV environment, SQLHDBC connection)
        : odbc_(odbc), environment_(environment), connection_(connection)
    {
    }
    ~TOdbcDatabase() override
    {
        odbc_.SQLDisconnect(connection_);
        odbc_.SQLFreeHandle(SQL_HANDLE_DBC, connection_);
        odbc_.SQLFreeHandle(SQL_HANDLE_ENV, environment_);
    }

    std::unique_ptr<TQuery> NewQuery() override { return std::make_unique<TOdbcQuery>(odbc_, connection_); }
    bool Begin() override { return AutoCommit(false); }
    bool Commit() override { return End(SQL_COMMIT); }
    void Rollback() override { End(SQL_ROLLBACK); }

private:
    bool AutoCommit(bool on)
    {
        return Succeeded(odbc_.SQLSetConnectAttr(
            connection_, SQL_ATTR_AUTOCOMMIT,
            reinterpret_cast<SQLPOINTER>(std::uintptr_t(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF)), 0));
    }
    bool End(SQLSMALLINT how)
    {
        const bool ended = Succeeded(odbc_.SQLEndTran(SQL_HANDLE_DBC, connection_, how));
        return AutoCommit(true) && ended;
    }

    const OdbcCalls& odbc_;
    SQLHENV environment_;
    SQLHDBC connection_;
};

bool OnlyOwnerMayRead(HANDLE file)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    bool only = false;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        char user[256];
        DWORD size = 0;
        if (GetTokenInformation(token, TokenUser, user, sizeof user, &size))
            only = IsPrivateTo(descriptor, reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
        CloseHandle(token);
    }
    LocalFree(descriptor);
    return only;
}

// The password: the first line of the alias's password file when there is one, else the
// environment's. nullopt when the file is there but cannot be used, with `reason`.
std::optional<std::string> Password(const std::string& alias, std::string& reason)
{
    char folder[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("LOCALAPPDATA", folder, sizeof folder);
    if (length > 0 && length < sizeof folder) {
        const std::string path = std::string(folder, length) + "\\backhaul\\" + alias + ".password";
        HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            std::string line;
            bool usable = OnlyOwnerMayRead(file);
            char buffer[1024];
            DWORD read = 0;
            usable = usable && ReadFile(file, buffer, sizeof buffer, &read, nullptr);
            CloseHandle(file);
            if (!usable) {
                reason = "password file " + path +
                         " cannot be used: others than its owner, SYSTEM and the "
                         "administrators may reach it, or it cannot be read";
                return std::nullopt;
            }
            line.assign(buffer, read);
            line = line.substr(0, line.find_first_of("\r\n"));
            return line;
        }
        if (GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND) {
            reason = "password file " + path + " cannot be opened (error " + std::to_string(GetLastError()) + ")";
            return std::nullopt;
        }
    }
    const char* environment = std::getenv("BACKHAUL_CATALOG_PASSWORD");
    return std::string(environment ? environment : "");
}

} // namespace

bool IsPrivateTo(PSECURITY_DESCRIPTOR descriptor, PSID user)
{
    PSID owner = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || !owner || !EqualSid(owner, user) ||
        !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || !dacl)
        return false; // no access list at all lets everyone in
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry))
            return false;
        switch (static_cast<ACE_HEADER*>(entry)->AceType) {
        case ACCESS_DENIED_ACE_TYPE:
        case ACCESS_DENIED_OBJECT_ACE_TYPE:
        case ACCESS_DENIED_CALLBACK_ACE_TYPE:
        case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
            continue; // a denial lets no one in, on whatever condition
        case ACCESS_ALLOWED_ACE_TYPE:
            break;
        default:
            return false; // a grant on a condition, or of a kind not looked into: whom it lets in is not told
        }
        // Inherited from the folder or not, and whatever its inheritance flags, a grant is a grant.
        const PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
        if (!EqualSid(sid, user) && !IsWellKnownSid(sid, WinLocalSystemSid) &&
            !IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
            return false;
    }
    return true;
}

std::unique_ptr<TDatabase> Logon(const std::string& alias, std::string* reason)
{
    std::string why;
    auto refuse = [&](const std::string& text) -> std::unique_ptr<TDatabase> {
        if (reason)
            *reason = text;
        return nullptr;
    };
    if (alias.empty() || alias.find_first_of("\\/:*?\"<>|") != std::string::npos)
        return refuse("the alias " + alias + " cannot name an ODBC data source"); // nor a file beside it
    const OdbcCalls* odbc = OdbcCalls::Get();
    if (!odbc)
        return refuse("no ODBC driver manager (odbc32.dll)");
    std::optional<std::string> password = Password(alias, why);
    if (!password)
        return refuse(why);
    SQLHENV environment = SQL_NULL_HENV;
    SQLHDBC connection = SQL_NULL_HDBC;
    if (!Succeeded(odbc->SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment)))
        return refuse("the ODBC driver manager cannot start");
    why = "the ODBC driver manager cannot start";
    if (Succeeded(odbc->SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0)) &&
        Succeeded(odbc->SQLAllocHandle(SQL_HANDLE_DBC, environment, &connection))) {
        odbc->SQLSetConnectAttr(connection, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(kLoginTimeout), 0);
        const SQLRETURN connected = odbc->SQLConnect(connection, (SQLCHAR*)alias.c_str(), SQL_NTS, (SQLCHAR*)"SYSDBA",
                                                     SQL_NTS, (SQLCHAR*)password->c_str(), SQL_NTS);
        SecureZeroMemory(password->data(), password->size());
        if (Succeeded(connected))
            return std::make_unique<TOdbcDatabase>(*odbc, environment, connection);
        SQLCHAR state[6] = {};
        SQLCHAR message[512] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        why = "data source " + alias + ": ";
        if (Succeeded(odbc->SQLGetDiagRec(SQL_HANDLE_DBC, connection, 1, state, &native, message,
                                          SQLSMALLINT(sizeof message), &length)))
            why += std::string(reinterpret_cast<char*>(state)) + " " + reinterpret_cast<char*>(message);
        else
            why += "the logon failed";
        odbc->SQLFreeHandle(SQL_HANDLE_DBC, connection);
    }
    odbc->SQLFreeHandle(SQL_HANDLE_ENV, environment);
    return refuse(why);
}
