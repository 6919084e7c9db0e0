// The query interface every catalogue statement runs through, and the connection it runs on.
// Each backend (QtSql on Linux, ODBC on Windows) translates it; nothing else knows the driver.
// Texts are in the system's narrow encoding.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

using RecordId = std::int32_t;

enum class Fetch { Row, End, Failed };

class TQuery {
public:
    virtual ~TQuery() = default;
    // Sets the statement's text and prepares it; "?" marks each parameter.
    virtual bool Prepare(const std::string& text) = 0;
    // Binds parameter `index` (from 0) of the prepared statement.
    virtual void BindText(int index, const std::string& value) = 0;
    virtual void BindId(int index, RecordId value) = 0;
    // Runs the prepared statement with its bound values; a select then has rows for Next.
    virtual bool Execute() = 0;
    // The next row. Failed when the fetch broke: that is never the end of the rows.
    virtual Fetch Next() = 0;
    // A field of the current row as text: nullopt for NULL, numbers in decimal, a fixed-length
    // text without its padding blanks, a variable-length text exactly as stored.
    virtual std::optional<std::string> Field(int column) = 0;
    // Ends the run of the statement but keeps it prepared for the next values.
    virtual void Finish() = 0;
    // Forgets the statement. On a server this also ends the read a select holds open.
    virtual void Clear() = 0;
};

// The logged-on catalogue connection.
class TDatabase {
public:
    virtual ~TDatabase() = default;
    // A new query on this connection; never null.
    virtual std::unique_ptr<TQuery> NewQuery() = 0;
    virtual bool Begin() = 0;
    virtual bool Commit() = 0;
    virtual void Rollback() = 0;
};

// Logs on to the catalogue that `alias` names, as SYSDBA; nullptr for an unknown alias, a
// refused password file, a server that does not answer or a refused logon, with `reason` (when
// given) saying which: the file, driver or server answer, never the password. Each backend
// defines it; the front-end hands its backend's to the run.
std::unique_ptr<TDatabase> Logon(const std::string& alias, std::string* reason = nullptr);
using LogonFunction = std::unique_ptr<TDatabase> (*)(const std::string& alias, std::string* reason);
