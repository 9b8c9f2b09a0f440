// The SQL table layer on a real database file.
#include "TimelineTestSupport.h"

#include "Device/LogCapture.h"
#include "Tarvo/SQLservices/SQLService.h"

#include <atomic>

namespace tests_Timeline_test_sql_service {
using namespace TimelineTest;
using DeviceTest::LogCapture;
using SQLService::SqlServiceException;

namespace {

// The three event hooks do nothing, so these tests reach only the statement slots, binding and
// execution that SQLTable itself provides.
class TestTable : public SQLService::SQLTable {
public:
    using SQLTable::SQLTable;
    void sqlInsert(std::shared_ptr<SQLService::Event>) override {}
    void sqlUpdate(std::shared_ptr<SQLService::Event>) override {}
    void sqlDelete(std::shared_ptr<SQLService::Event>) override {}
};

class SqlServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counter gives each test its own file (layer0.db, layer1.db, ...), so a file left by
        // one test never meets the next.
        static std::atomic<int> counter{0};
        path = (fs::path(dataDirectory()) / ("layer" + std::to_string(counter++) + ".db")).string();
        // init opens the file, runs the schema script on it and hands back the open connection
        // through &db.
        SQLService::SqlService::init(path.c_str(), "create table t (a integer, b text);", &db);
        ASSERT_NE(db, nullptr);
    }
    void TearDown() override
    {
        // The fixture owns the connection: the tables only borrow it, and the first test checks
        // that they leave it open.
        sqlite3_close(db);
        fs::remove(path);
    }

    // Expects `f` to throw SqlServiceException with `value`; gives its message.
    template <typename F>
    std::string expectError(int value, F&& f)
    {
        // If `f` returns normally, a failure is recorded and an empty string comes back, so a
        // caller comparing the message fails as well.
        try {
            f();
        } catch (const SqlServiceException& e) {
            EXPECT_EQ(e.code().value(), value);
            // The category is compared by address, so a code with the same number from another
            // category does not pass.
            EXPECT_EQ(&e.code().category(), &SQLService::sql_error_category());
            return e.message();
        }
        ADD_FAILURE() << "no SqlServiceException";
        return std::string();
    }

    std::string path;
    sqlite3* db = nullptr;
};

TEST_F(SqlServiceTest, ASlotIsPreparedOnce)
{
    {
        TestTable table(db, "t", 2);
        table.prepareSqlStatement("insert into t values(?, ?)", TestTable::INSERT);
        sqlite3_stmt* first = table.statement(TestTable::INSERT);
        ASSERT_NE(first, nullptr);
        // Preparing into a slot that already holds a statement changes nothing: the pointer and
        // its SQL stay those of the first text.
        table.prepareSqlStatement("select * from t", TestTable::INSERT);
        EXPECT_EQ(table.statement(TestTable::INSERT), first);
        EXPECT_STREQ(sqlite3_sql(first), "insert into t values(?, ?)");

        // Bind, run, and run again after unbind; a temporary text is copied.
        for (int i = 0; i < 2; ++i) {
            // The same prepared statement runs twice, giving rows (40, "text 0") and (41, "text
            // 1"); the first unbind meets a statement that was never bound.
            table.unbind(first);
            table.bind(1, int32_t(40 + i), first);
            table.bind(2, std::string("text ") + std::to_string(i), first);
            table.executeSqlStatement(first);
        }
        // Peek reads through a second connection, so only rows that reached the file are seen.
        Peek peek(path);
        EXPECT_EQ(peek.query("select a, b from t order by a"),
                  (Rows{{"40", "text 0"}, {"41", "text 1"}}));

        // A text that does not compile leaves the slot empty.
        LogCapture log;
        // A text that does not compile is reported as SQLITE_ERROR, the 1 that the log line shows.
        expectError(SQLITE_ERROR, [&] { table.prepareSqlStatement("selec nothing", TestTable::UPDATE); });
        EXPECT_EQ(table.statement(TestTable::UPDATE), nullptr);
        EXPECT_TRUE(log.contains("prepareSqlStatement Failed to prepare selec nothing error(1)"));
    }
    // The table finalized its statements and left the connection open.
    EXPECT_EQ(sqlite3_next_stmt(db, nullptr), nullptr);
    EXPECT_EQ(sqlite3_exec(db, "select 1", nullptr, nullptr, nullptr), SQLITE_OK);
    {
        // A table destroyed with every slot still empty must leave the connection usable as well.
        TestTable neverPrepared(db, "t", 2);
    }
    EXPECT_EQ(sqlite3_exec(db, "select 1", nullptr, nullptr, nullptr), SQLITE_OK);
}

TEST_F(SqlServiceTest, UnknownParameterNamesAreNotInRange)
{
    TestTable table(db, "t", 2);
    table.prepareSqlStatement("insert into t values(:a, :b)", TestTable::INSERT);
    sqlite3_stmt* stmt = table.statement(TestTable::INSERT);
    {
        LogCapture log;
        // An unknown name fails with value 1 and a fixed message; the int and text overloads each
        // log their own text, matched here as written.
        EXPECT_EQ(expectError(1, [&] { table.bind(std::string(":zz"), int32_t(1), stmt); }),
                  "Parameter not in range");
        EXPECT_TRUE(log.contains("bind Failed to locateparameter ':zz from 2 available"));
    }
    {
        LogCapture log;
        EXPECT_EQ(expectError(1, [&] { table.bind(std::string(":yy"), std::string("x"), stmt); }),
                  "Parameter not in range");
        EXPECT_TRUE(log.contains("bind text Failed to locate parameter ':yy from 2 available"));
    }
    // Known names bind; a position out of range fails without a message.
    table.unbind(stmt);
    table.bind(std::string(":a"), int32_t(7), stmt);
    table.bind(std::string(":b"), std::string("seven"), stmt);
    table.executeSqlStatement(stmt);
    table.unbind(stmt);
    // Position 9 of a statement with 2 parameters fails with SQLite's own SQLITE_RANGE and no
    // message text; nothing runs, so the table keeps only the row bound by name.
    EXPECT_EQ(expectError(SQLITE_RANGE, [&] { table.bind(9, 1.5, stmt); }), "");
    EXPECT_EQ(Peek(path).query("select a, b from t"), (Rows{{"7", "seven"}}));
}

TEST_F(SqlServiceTest, SelectsRunThroughTheCallback)
{
    TestTable table(db, "t", 2);
    table.prepareSqlStatement("select a from t", TestTable::RANGE_SELECT);
    sqlite3_stmt* select = table.statement(TestTable::RANGE_SELECT);
    struct Seen {
        int calls = 0;
        int rows = 0;
    };
    // The executor keeps calling the callback while it returns SQLITE_ROW: an empty table gives
    // one call (DONE), two rows give three calls (ROW, ROW, DONE).
    const auto stepping = [](sqlite3_stmt* s, void* data) {
        auto* seen = static_cast<Seen*>(data);
        ++seen->calls;
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW)
            ++seen->rows;
        return rc;
    };
    Seen empty;
    table.executeSqlSelectStatement(select, stepping, &empty);
    EXPECT_EQ(empty.calls, 1);
    EXPECT_EQ(empty.rows, 0);

    // The rows go in through the raw connection; the select prepared earlier still sees them.
    ASSERT_EQ(sqlite3_exec(db, "insert into t values(1,'x'),(2,'y')", nullptr, nullptr, nullptr), SQLITE_OK);
    table.unbind(select);
    Seen two;
    table.executeSqlSelectStatement(select, stepping, &two);
    EXPECT_EQ(two.calls, 3);
    EXPECT_EQ(two.rows, 2);

    table.unbind(select);
    // Any result other than a row or the end, here SQLITE_BUSY from the callback, is thrown with
    // that value.
    expectError(SQLITE_BUSY, [&] {
        table.executeSqlSelectStatement(select, [](sqlite3_stmt*, void*) { return SQLITE_BUSY; }, nullptr);
    });
    // A select that fails after its first row keeps no read open.
    table.unbind(select);
    // The first call steps onto a row and then answers SQLITE_BUSY, so the failure comes while the
    // statement is in the middle of a read.
    expectError(SQLITE_BUSY, [&] {
        table.executeSqlSelectStatement(
            select, [](sqlite3_stmt* s, void*) { return sqlite3_step(s) == SQLITE_ROW ? SQLITE_BUSY : SQLITE_ROW; },
            nullptr);
    });
    // The executor reset the statement when it failed, so it holds no read open.
    EXPECT_FALSE(sqlite3_stmt_busy(select));
    // A statement that yields a row is no statement without rows.
    table.unbind(select);
    // executeSqlStatement expects SQLITE_DONE, so a statement that yields a row fails with
    // SQLITE_ROW (100).
    expectError(SQLITE_ROW, [&] { table.executeSqlStatement(select); });
    EXPECT_FALSE(sqlite3_stmt_busy(select)) << "a failed statement keeps no read open";
}

TEST_F(SqlServiceTest, InitFailuresLeaveNoConnection)
{
    sqlite3* other = nullptr;
    const std::string bad = (fs::path(dataDirectory()) / "bad.db").string();
    const std::string message = expectError(SQLITE_ERROR, [&] {
        // The misspelled "tabel" fails the script after the file has been opened; `other` stays
        // null, so no connection is handed out.
        SQLService::SqlService::init(bad.c_str(), "create tabel x (a);", &other);
    });
    EXPECT_EQ(other, nullptr);
    // The message carries SQLite's own error text.
    EXPECT_NE(message.find("syntax error"), std::string::npos) << message;
    fs::remove(bad);

    const std::string nowhere = (fs::path(dataDirectory()) / "no" / "such" / "x.db").string();
    // A path whose parent directories do not exist cannot be opened: SQLITE_CANTOPEN, and again no
    // connection.
    expectError(SQLITE_CANTOPEN, [&] { SQLService::SqlService::init(nowhere.c_str(), "", &other); });
    EXPECT_EQ(other, nullptr);
}

TEST(SqlErrorCategory, MessagesAreSqlitesTexts)
{
    // Each message is SQLite's text for the number, even for the codes that are not errors (OK,
    // ROW, DONE).
    for (int value : {SQLITE_OK, SQLITE_ERROR, SQLITE_BUSY, SQLITE_MISUSE, SQLITE_ROW, SQLITE_DONE}) {
        const std::error_code code = SQLService::make_sql_error_code(value);
        EXPECT_EQ(code.value(), value);
        EXPECT_EQ(code.message(), sqlite3_errstr(value));
    }
    // As a std::error_code, 0 tests false and any other value tests true, so SQLITE_OK reads as no
    // error.
    EXPECT_FALSE(SQLService::make_sql_error_code(0));
    EXPECT_TRUE(SQLService::make_sql_error_code(1));
}

} // namespace
} // namespace tests_Timeline_test_sql_service
