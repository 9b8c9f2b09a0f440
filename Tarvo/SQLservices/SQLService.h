#pragma once

// A thin layer over SQLite 3 for table classes: opening a database with its
// schema script, prepared statements kept per table slot, binding by position
// or name, statements without rows and selects with a per-row callback.
// Every SQLite failure becomes an SqlServiceException carrying the SQLite
// result code in the SQL error category.
//
// No locks and no threads: a table, its statements and its connection are
// used by one thread at a time.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

namespace SQLService {

// The error category of SQLite result codes; its message for a value is
// SQLite's own text for that code. One instance for the whole process, never
// destroyed.
const std::error_category& sql_error_category();

std::error_code make_sql_error_code(int value);

// Value of the error raised for a parameter name the statement lacks.
constexpr int kParameterNotInRange = 1;

// Thrown by value, caught by reference; derives from no other exception.
class SqlServiceException {
public:
    SqlServiceException(std::error_code code, std::string message)
        : m_code(code), m_message(std::move(message)) {}

    const std::error_code& code() const { return m_code; }
    const std::string& message() const { return m_message; }

private:
    std::error_code m_code;
    std::string m_message;
};

class SqlService {
public:
    // Opens (creating when missing) the database at `path` into `*handle` and
    // runs the whole `script` on it. On failure the connection is closed,
    // `*handle` emptied, and SqlServiceException thrown. A positive
    // `busyTimeoutMs` lets every statement of the connection, the script's
    // included, wait that long for a lock another connection holds before it
    // fails with SQLITE_BUSY; 0 fails at once.
    static void init(const char* path, const char* script, sqlite3** handle, int busyTimeoutMs = 0);
};

// Base of every row object a table writes.
class Event {
public:
    virtual ~Event();
};

using Callback = int (*)(sqlite3_stmt* statement, void* userData);

// One database table with a fixed set of statement slots, each prepared on
// first use and reused afterwards.
class SQLTable {
public:
    enum Slot { INSERT = 0, REPLACE, UPDATE, DELETE, RANGE_SELECT, PENDING_SELECT, SLOT_COUNT };

    // `db` is not owned and not closed by the table.
    SQLTable(sqlite3* db, const std::string& name, uint8_t columnCount);
    virtual ~SQLTable();

    SQLTable(const SQLTable&) = delete;
    SQLTable& operator=(const SQLTable&) = delete;

    virtual void sqlInsert(std::shared_ptr<Event> event) = 0;
    virtual void sqlUpdate(std::shared_ptr<Event> event) = 0;
    virtual void sqlDelete(std::shared_ptr<Event> event) = 0;

    const std::string& name() const { return m_name; }
    uint8_t columnCount() const { return m_columnCount; }
    sqlite3* db() const { return m_db; }
    sqlite3_stmt* statement(Slot slot) const { return m_statements[slot]; }

    // Resets the statement and clears its bindings.
    void unbind(sqlite3_stmt* statement);
    // Texts are bound with SQLite's copying option, so a temporary text may
    // be bound safely.
    void bind(int index, int32_t value, sqlite3_stmt* statement);
    void bind(int index, double value, sqlite3_stmt* statement);
    void bind(int index, const std::string& value, sqlite3_stmt* statement);
    // `name` as written in the SQL, with its colon (":source").
    void bind(const std::string& name, int32_t value, sqlite3_stmt* statement);
    void bind(const std::string& name, const std::string& value, sqlite3_stmt* statement);

    // Compiles `sql` into `*slot` unless the slot already holds a statement.
    void prepareSqlStatement(const std::string& sql, sqlite3_stmt** slot);
    void prepareSqlStatement(const std::string& sql, Slot slot)
    {
        prepareSqlStatement(sql, &m_statements[slot]);
    }
    // Runs a statement that returns no rows (SQLITE_DONE), else resets it and
    // throws.
    void executeSqlStatement(sqlite3_stmt* statement);
    // Calls `callback` while it returns SQLITE_ROW; SQLITE_DONE ends the
    // select, any other value resets the statement and throws.
    void executeSqlSelectStatement(sqlite3_stmt* statement, Callback callback, void* userData);

protected:
    [[noreturn]] void throwError(int result) const;
    // Resets `statement`, then throws as throwError.
    [[noreturn]] void failStatement(sqlite3_stmt* statement, int result) const;

private:
    int parameterIndex(const std::string& name, sqlite3_stmt* statement, const char* what);

    std::string m_name;
    uint8_t m_columnCount;
    sqlite3* m_db;
    sqlite3_stmt* m_statements[SLOT_COUNT] = {};
};

} // namespace SQLService
