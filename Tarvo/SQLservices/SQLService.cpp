#include "Tarvo/SQLservices/SQLService.h"

#include "Tarvo/Common/Logging.h"

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SQLService {

namespace {

class SqlErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "sqlite"; }
    std::string message(int value) const override { return sqlite3_errstr(value); }
};

} // namespace

const std::error_category& sql_error_category()
{
    // Never destroyed: error codes kept by callers may outlive static teardown.
    static const SqlErrorCategory* category = new SqlErrorCategory();
    return *category;
}

std::error_code make_sql_error_code(int value) { return std::error_code(value, sql_error_category()); }

namespace {

// A database holds the user's own data: its file, made here before SQLite
// makes it with the process's default mode, is the owner's alone, also when
// an older version made it wider. SQLite gives its journal files the
// database file's mode. Names SQLite reads in its own way (":memory:", "",
// "file:" addresses) are left to it.
void makePrivateDatabaseFile(const char* path)
{
    if (!path || !*path || std::strcmp(path, ":memory:") == 0 || std::strncmp(path, "file:", 5) == 0)
        return;
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
        ::fchmod(fd, st.st_mode & 0700);
    ::close(fd);
}

} // namespace

void SqlService::init(const char* path, const char* script, sqlite3** handle, int busyTimeoutMs)
{
    makePrivateDatabaseFile(path);
    int result = sqlite3_open(path, handle);
    if (result == SQLITE_OK && busyTimeoutMs > 0)
        result = sqlite3_busy_timeout(*handle, busyTimeoutMs);
    if (result != SQLITE_OK) {
        const std::string message = *handle ? sqlite3_errmsg(*handle) : sqlite3_errstr(result);
        sqlite3_close(*handle);
        *handle = nullptr;
        throw SqlServiceException(make_sql_error_code(result), message);
    }
    char* error = nullptr;
    result = sqlite3_exec(*handle, script, nullptr, nullptr, &error);
    if (result != SQLITE_OK) {
        const std::string message = error ? error : sqlite3_errstr(result);
        sqlite3_free(error);
        sqlite3_close(*handle);
        *handle = nullptr;
        throw SqlServiceException(make_sql_error_code(result), message);
    }
}

Event::~Event() = default;

SQLTable::SQLTable(sqlite3* db, const std::string& name, uint8_t columnCount)
    : m_name(name), m_columnCount(columnCount), m_db(db)
{
}

SQLTable::~SQLTable()
{
    for (sqlite3_stmt*& statement : m_statements) {
        sqlite3_finalize(statement);  // a no-op for an empty slot
        statement = nullptr;
    }
}

void SQLTable::throwError(int result) const
{
    throw SqlServiceException(make_sql_error_code(result), sqlite3_errmsg(m_db));
}

void SQLTable::unbind(sqlite3_stmt* statement)
{
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
}

void SQLTable::bind(int index, int32_t value, sqlite3_stmt* statement)
{
    const int result = sqlite3_bind_int(statement, index, value);
    if (result != SQLITE_OK)
        throw SqlServiceException(make_sql_error_code(result), std::string());
}

void SQLTable::bind(int index, double value, sqlite3_stmt* statement)
{
    const int result = sqlite3_bind_double(statement, index, value);
    if (result != SQLITE_OK)
        throw SqlServiceException(make_sql_error_code(result), std::string());
}

void SQLTable::bind(int index, const std::string& value, sqlite3_stmt* statement)
{
    // SQLITE_TRANSIENT: SQLite takes its own copy, so the caller's text (often
    // a temporary formatted for this call) need not outlive the statement.
    const int result =
        sqlite3_bind_text(statement, index, value.data(), int(value.size()), SQLITE_TRANSIENT);
    if (result != SQLITE_OK)
        throw SqlServiceException(make_sql_error_code(result), std::string());
}

int SQLTable::parameterIndex(const std::string& name, sqlite3_stmt* statement, const char* what)
{
    const int index = sqlite3_bind_parameter_index(statement, name.c_str());
    if (index == 0) {
        TLOG_ERROR("%s%s Failed to locate%sparameter '%s from %d available", "bind", what,
                   *what ? " " : "", name.c_str(), sqlite3_bind_parameter_count(statement));
        throw SqlServiceException(make_sql_error_code(kParameterNotInRange), "Parameter not in range");
    }
    return index;
}

void SQLTable::bind(const std::string& name, int32_t value, sqlite3_stmt* statement)
{
    bind(parameterIndex(name, statement, ""), value, statement);
}

void SQLTable::bind(const std::string& name, const std::string& value, sqlite3_stmt* statement)
{
    bind(parameterIndex(name, statement, " text"), value, statement);
}

void SQLTable::prepareSqlStatement(const std::string& sql, sqlite3_stmt** slot)
{
    if (*slot)
        return;
    TLOG_DEBUG("%s %s", "prepareSqlStatement", sql.c_str());
    const int result = sqlite3_prepare_v2(m_db, sql.c_str(), -1, slot, nullptr);
    if (result != SQLITE_OK) {
        const std::string message = sqlite3_errmsg(m_db);
        sqlite3_finalize(*slot);
        *slot = nullptr;
        TLOG_ERROR("%s Failed to prepare %s error(%d)", "prepareSqlStatement", sql.c_str(), result);
        throw SqlServiceException(make_sql_error_code(result), message);
    }
}

// A statement left mid-run (after SQLITE_BUSY, or a select whose rows were
// not all read) keeps its read transaction, and with it a lock that stops
// every other connection from writing the file: it is reset at once.
void SQLTable::failStatement(sqlite3_stmt* statement, int result) const
{
    const std::string message = sqlite3_errmsg(m_db);
    sqlite3_reset(statement);
    throw SqlServiceException(make_sql_error_code(result), message);
}

void SQLTable::executeSqlStatement(sqlite3_stmt* statement)
{
    const int result = sqlite3_step(statement);
    if (result != SQLITE_DONE)
        failStatement(statement, result);
}

void SQLTable::executeSqlSelectStatement(sqlite3_stmt* statement, Callback callback, void* userData)
{
    int result;
    while ((result = callback(statement, userData)) == SQLITE_ROW) {
    }
    if (result != SQLITE_DONE)
        failStatement(statement, result);
}

} // namespace SQLService
