/*
 * Stores timeline samples, taken from a property tree, in a SQLite file with one table per event
 * kind, and reads the pending ones back for a source. An event finds its table through the store
 * that TimelineSqlService::appInstance() returns and writes through the store's _insert, _replace
 * and _update, which run TimelineTable's statements and turn SQL exceptions into error codes.
 * TimelineTable keeps one statement per fixed slot and any other statement text in a map of its
 * own. The store opens the file in the log library's data directory and checks it. A damaged file
 * is moved aside, the devices' timeline sync is restarted and a new file is opened.
 * saveTimelinePart writes each part in one transaction that is rolled back unless committed.
 */
#include "Tarvo/SQLservices/TimelineSQLService.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/JsonTree.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Storage/LogLibrary.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>

#include <filesystem>
#include <stdexcept>

namespace TimelineSQLService {

using boost::property_tree::ptree;
using SQLService::SqlServiceException;
using SQLService::make_sql_error_code;

// Runs on every open; "if not exists" leaves an existing file's tables alone. Unknown has four
// columns, while each value table has a value column between source and zml, so inserts take four
// or five placeholders and the select callbacks find zml at a different column.
const char* const kSchemaScript =
    "create table if not exists DbVersion (majorVersion integer not null,minorVersion integer not null);"
    "create table if not exists Unknown (timestamp INTEGER not NULL, isPendingUpload INTEGER not null, "
    "source TEXT not null, zml TEXT not NULL, PRIMARY KEY(timestamp, source));"
    "create table if not exists ActivityPerformanceEstimated (timestamp INTEGER not NULL, isPendingUpload "
    "INTEGER not null, source TEXT not null, value FLOAT not null, zml TEXT not NULL, PRIMARY "
    "KEY(timestamp, source));"
    "create table if not exists StateOfRecoveryEstimated (timestamp INTEGER not NULL, isPendingUpload "
    "INTEGER not null, source TEXT not null, value INTEGER not null, zml TEXT not NULL, PRIMARY "
    "KEY(timestamp, source));"
    "create table if not exists SleepQualityEstimated (timestamp INTEGER not NULL, isPendingUpload "
    "INTEGER not null, source TEXT not null, value INTEGER not null, zml TEXT not NULL, PRIMARY "
    "KEY(timestamp, source));"
    "create table if not exists RecoveryTime (timestamp INTEGER not NULL, isPendingUpload INTEGER not "
    "null, source TEXT not null, value INTEGER not null, zml TEXT not NULL, PRIMARY KEY(timestamp, "
    "source));"
    "create table if not exists DailyActivity (timestamp INTEGER not NULL, isPendingUpload INTEGER not "
    "null, source TEXT not null, value INTEGER not null, zml TEXT not NULL, PRIMARY KEY(timestamp, "
    "source));";

namespace {

// Placeholders in column order. strftime('%s', ?) turns the bound time text into Unix seconds; a
// text strftime cannot read gives NULL, which the not-null timestamp column refuses.
const char* const kInsertValues5 = " values ((SELECT strftime('%s', ? )),?,?,?,?)";
const char* const kInsertValues4 = " values ((SELECT strftime('%s', ? )),?,?,?)";
// The time is matched after the same strftime conversion as on insert, so the text bound to
// :timestamp must be one that strftime reads.
const char* const kWhereTimeAndSource =
    " where timestamp = (SELECT strftime('%s',:timestamp)) and source=:source";

// Formats the event's time point. Events built from a time text hold not_a_date_time there, so
// this text is used for log lines and for the timestamp of sqlDelete.
std::string timePointText(const TimelineEvent& event)
{
    return Util::TimeToString(event.timePoint(), true);
}

// A non-timeline event becomes SQLITE_MISUSE, which saveTimelinePart counts as a failure of that
// sample only.
std::shared_ptr<TimelineEvent> asTimelineEvent(const std::shared_ptr<SQLService::Event>& event)
{
    auto timeline = std::dynamic_pointer_cast<TimelineEvent>(event);
    if (!timeline)
        throw SqlServiceException(make_sql_error_code(SQLITE_MISUSE), "not a timeline event");
    return timeline;
}

// A row needs its pending-upload flag; an event read back from the store has
// none until the uploader sets it.
bool requirePendingFlag(const TimelineEvent& event)
{
    if (!event.pendingUpload())
        throw SqlServiceException(make_sql_error_code(SQLITE_MISUSE),
                                  "the event's pending-upload flag is not set");
    // The flag's value is bound as 1 or 0 to isPendingUpload.
    return *event.pendingUpload();
}

// Runs one table statement; a failure is logged under `name` and left in `ec`.
template <typename Statement>
bool runStatement(const char* name, std::error_code& ec, Statement&& statement)
{
    // Only SqlServiceException is caught; others, such as std::out_of_range from an unknown table
    // name, reach the caller.
    try {
        statement();
    } catch (const SqlServiceException& e) {
        ec = e.code();
        TLOG_ERROR("%s: %s", name, ec.message().c_str());
        return false;
    }
    // ec is not cleared on success, so a caller must pass in a cleared code to read it afterwards.
    return true;
}

// The insert and replace of Unknown and ActivityPerformanceEstimated events:
// statements of their own, one per operation, kept by the event's table (a
// store opened anew after a damaged file was set aside prepares them anew).
bool runOwnStatement(TimelineEvent& event, const char* verb, const char* what, const char* logName,
                     bool activity, std::error_code& ec)
{
    return runStatement(logName, ec, [&] {
        const bool pending = requirePendingFlag(event);
        std::shared_ptr<TimelineTable> table = event.getTable();
        // For example, verb "insert or ignore" on Unknown gives "insert or ignore into Unknown
        // values ((SELECT strftime('%s', ? )),?,?,?)". The text is also the key of the cached
        // statement, so insert and replace get one each.
        const std::string sql = std::string(verb) + " into " + table->name() +
                                (activity ? kInsertValues5 : kInsertValues4);
        sqlite3_stmt* statement = table->ownStatement(sql);
        // Resets whatever the statement's last run left and drops the old bindings before new ones
        // are bound.
        table->unbind(statement);
        TLOG_DEBUG("%s %s %s", what, timePointText(event).c_str(), event.source().c_str());
        // The time text given at construction is bound, not the time point.
        table->bind(1, event.timeText(), statement);
        table->bind(2, int32_t(pending ? 1 : 0), statement);
        table->bind(3, event.source(), statement);
        if (activity) {
            // The cast holds only because activity is true solely in
            // ActivityPerformanceEstimatedEvent's methods. The value is bound as a double for the
            // FLOAT column.
            table->bind(4, static_cast<ActivityPerformanceEstimatedEvent&>(event).realValue(), statement);
            table->bind(5, event.zml(), statement);
        } else {
            table->bind(4, event.zml(), statement);
        }
        table->executeSqlStatement(statement);
    });
}

} // namespace

// ---- events ---------------------------------------------------------------------

TimelineEvent::TimelineEvent(const boost::posix_time::ptime& time, const std::string& source,
                             int32_t value, const std::string& zml, bool pendingUpload)
    : m_timePoint(time), m_pendingUpload(pendingUpload), m_source(source), m_value(value), m_zml(zml)
{
}

// The time is kept verbatim as text, and that text is what the insert and update statements bind.
TimelineEvent::TimelineEvent(const std::string& time, const std::string& source, int32_t value,
                             const std::string& zml, bool pendingUpload)
    : m_timeText(time), m_timePoint(boost::posix_time::not_a_date_time), m_pendingUpload(pendingUpload),
      m_source(source), m_value(value), m_zml(zml)
{
}

// Leaves the pending-upload flag empty, as the select callbacks do for events they read back.
TimelineEvent::TimelineEvent(const std::string& time, const std::string& source, int32_t value,
                             const std::string& zml)
    : m_timeText(time), m_timePoint(boost::posix_time::not_a_date_time), m_source(source),
      m_value(value), m_zml(zml)
{
}

TimelineEvent::TimelineEvent(const std::string& time, const std::string& source, const std::string& zml)
    : m_timeText(time), m_timePoint(boost::posix_time::not_a_date_time), m_source(source), m_zml(zml)
{
}

TimelineEvent::~TimelineEvent() = default;

// Goes through the store's table(), which opens a closed store (and may throw while doing so) and
// throws std::out_of_range for a name the store does not hold.
std::shared_ptr<TimelineTable> TimelineEvent::tableNamed(const std::string& name) const
{
    return TimelineSqlService::appInstance().table(name);
}

// Parses zml, the JSON text of the sample's Events tree.
ptree TimelineEvent::toPtree() const { return Util::jsonStringToTree(m_zml); }

// shared_from_this() needs the event to be owned by a shared_ptr.
bool TimelineEvent::insert(std::error_code& ec)
{
    TimelineSqlService& store = TimelineSqlService::appInstance();
    return store._insert(getTable(), shared_from_this(), ec);
}

bool TimelineEvent::replace(std::error_code& ec)
{
    TimelineSqlService& store = TimelineSqlService::appInstance();
    return store._replace(getTable(), shared_from_this(), ec);
}

bool TimelineEvent::update(std::error_code& ec)
{
    TimelineSqlService& store = TimelineSqlService::appInstance();
    return store._update(getTable(), shared_from_this(), ec);
}

bool TimelineEvent::del(std::error_code&) { return true; }

std::shared_ptr<TimelineTable> UnknownEvent::getTable() const { return tableNamed("Unknown"); }

bool UnknownEvent::insert(std::error_code& ec)
{
    // Unknown has no value column, so the five-placeholder statement of
    // TimelineTable::insertOrReplace does not fit it. With "insert or ignore" an existing row with
    // the same time and source stays and the new one is dropped.
    return runOwnStatement(*this, "insert or ignore", "insert", "UnknownEvent::insert", false, ec);
}

bool UnknownEvent::replace(std::error_code& ec)
{
    // "insert or replace" overwrites a row that has the same time and source.
    return runOwnStatement(*this, "insert or replace", "replace", "UnknownEvent::replace", false, ec);
}

std::shared_ptr<TimelineTable> ActivityPerformanceEstimatedEvent::getTable() const
{
    return tableNamed("ActivityPerformanceEstimated");
}

bool ActivityPerformanceEstimatedEvent::insert(std::error_code& ec)
{
    // The value here is a double, which the int32_t value() that insertOrReplace binds would not
    // carry.
    return runOwnStatement(*this, "insert or ignore", "insert", "ActivityPerformanceEstimatedEvent::insert",
                           true, ec);
}

bool ActivityPerformanceEstimatedEvent::replace(std::error_code& ec)
{
    return runOwnStatement(*this, "insert or replace", "replace", "ActivityPerformanceEstimatedEvent::replace",
                           true, ec);
}

// ---- tables ---------------------------------------------------------------------

TimelineTable::TimelineTable(sqlite3* db, const std::string& name, uint8_t columnCount)
    : SQLTable(db, name, columnCount)
{
}

// Only the statements kept by text are finalized here; the slot statements are finalized by
// ~SQLTable, which runs after this.
TimelineTable::~TimelineTable()
{
    for (auto& entry : m_otherStatements)
        sqlite3_finalize(entry.second);
}

sqlite3_stmt* TimelineTable::ownStatement(const std::string& sql)
{
    // operator[] adds an empty entry for a text seen for the first time, and prepareSqlStatement
    // fills it. A failed prepare leaves the entry empty, so the next call tries again. Map entries
    // never move, so the reference stays valid.
    sqlite3_stmt*& statement = m_otherStatements[sql];
    prepareSqlStatement(sql, &statement);
    return statement;
}

void TimelineTable::insertOrReplace(const std::shared_ptr<SQLService::Event>& event, Slot slot,
                                    const char* verb, const char* what)
{
    auto timeline = asTimelineEvent(event);
    const bool pending = requirePendingFlag(*timeline);
    // A slot keeps the statement of its first prepare. The INSERT and REPLACE slots always receive
    // the same verb, so the kept text stays right.
    prepareSqlStatement(std::string(verb) + " into " + name() + kInsertValues5, slot);
    sqlite3_stmt* stmt = statement(slot);
    unbind(stmt);
    TLOG_DEBUG("%s %s %s %d", what, timePointText(*timeline).c_str(), timeline->source().c_str(),
               timeline->value());
    bind(1, timeline->timeText(), stmt);
    bind(2, int32_t(pending ? 1 : 0), stmt);
    bind(3, timeline->source(), stmt);
    // The value is bound as int32_t; this path suits only the four integer-valued tables.
    bind(4, timeline->value(), stmt);
    bind(5, timeline->zml(), stmt);
    executeSqlStatement(stmt);
}

void TimelineTable::sqlInsert(std::shared_ptr<SQLService::Event> event)
{
    // INSERT and REPLACE are separate slots because each slot holds a single statement text.
    insertOrReplace(event, INSERT, "insert or ignore", "sqlInsert");
}

void TimelineTable::sqlReplace(std::shared_ptr<SQLService::Event> event)
{
    insertOrReplace(event, REPLACE, "insert or replace", "sqlReplace");
}

void TimelineTable::sqlUpdate(std::shared_ptr<SQLService::Event> event)
{
    auto timeline = asTimelineEvent(event);
    // For example, DailyActivity with the flag set gives "update DailyActivity set value=:value,
    // isPendingUpload=:pendingUpload where …". Without the flag the text is only "set
    // value=:value", so one table can need two texts.
    const bool unknown = name() == "Unknown";
    const auto& pending = timeline->pendingUpload();
    std::string set;
    if (unknown) {
        // The Unknown table has no value: the flag is all an update can write.
        if (!pending)
            throw SqlServiceException(make_sql_error_code(SQLITE_MISUSE),
                                      "an update of an Unknown event needs the pending-upload flag");
        set = " set isPendingUpload=:pendingUpload";
    } else {
        set = " set value=:value";
        if (pending)
            set += ", isPendingUpload=:pendingUpload";
    }
    const std::string sql = "update " + name() + set + kWhereTimeAndSource;

    // Each distinct text keeps its own statement: the slot holds the first.
    sqlite3_stmt* stmt = statement(UPDATE);
    // The first text prepared goes into the UPDATE slot. A later call with the other text gets a
    // statement from ownStatement, keyed by that text, and the slot is not prepared again.
    if (!stmt) {
        prepareSqlStatement(sql, UPDATE);
        stmt = statement(UPDATE);
    } else if (sqlite3_sql(stmt) != sql) {
        stmt = ownStatement(sql);
    }
    unbind(stmt);
    bind(std::string(":timestamp"), timeline->timeText(), stmt);
    bind(std::string(":source"), timeline->source(), stmt);
    if (!unknown) {
        // The position is looked up directly because the named bind overloads take only int32_t
        // and text, and the activity value is a double.
        const int index = sqlite3_bind_parameter_index(stmt, ":value");
        if (auto activity = std::dynamic_pointer_cast<ActivityPerformanceEstimatedEvent>(timeline))
            bind(index, activity->realValue(), stmt);
        else
            bind(std::string(":value"), timeline->value(), stmt);
    }
    // Bound only when the flag is present, matching the text built above.
    if (pending)
        bind(std::string(":pendingUpload"), int32_t(*pending ? 1 : 0), stmt);
    executeSqlStatement(stmt);
}

void TimelineTable::sqlDelete(std::shared_ptr<SQLService::Event> event)
{
    auto timeline = asTimelineEvent(event);
    prepareSqlStatement("delete from " + name() + kWhereTimeAndSource, DELETE);
    sqlite3_stmt* stmt = statement(DELETE);
    unbind(stmt);
    // The formatted time point is bound here, not the stored time text that the insert and update
    // statements use.
    bind(std::string(":timestamp"), timePointText(*timeline), stmt);
    bind(std::string(":source"), timeline->source(), stmt);
    executeSqlStatement(stmt);
}

void TimelineTable::sqlSelect(const boost::posix_time::ptime&, const boost::posix_time::ptime&)
{
    prepareSqlStatement("select * from " + name() +
                            " where timestamp between (SELECT strftime('%s',:begin)) and "
                            "(SELECT strftime('%s',:end))",
                        RANGE_SELECT);
}

void TimelineTable::sqlSelect(bool isPendingUpload, const std::string& source, EventList* out)
{
    // The UTC time formatted as text comes first, then the row's own columns. So source is column
    // 3, value column 4 and zml column 5; Unknown, which has no value column, has zml in column 4.
    prepareSqlStatement("select strftime('%Y-%m-%dT%H:%M:%S+00:00', timestamp, 'unixepoch'), * from " +
                            name() + " where isPendingUpload=:isPendingUpload and source=:source",
                        PENDING_SELECT);
    sqlite3_stmt* stmt = statement(PENDING_SELECT);
    unbind(stmt);
    bind(std::string(":isPendingUpload"), int32_t(isPendingUpload ? 1 : 0), stmt);
    bind(std::string(":source"), source, stmt);
    const SQLService::Callback callback = getSelectCallback(name());
    // With no callback nothing is stepped, so the statement holds no lock; its bindings stay until
    // the next unbind.
    if (!callback) {
        TLOG_ERROR("TimelineTable::sqlSelect no callback implemented for table %s", name().c_str());
        return;
    }
    // Rows are appended to out; entries it already held are kept.
    executeSqlSelectStatement(stmt, callback, out);
}

SQLService::Callback TimelineTable::getSelectCallback(const std::string& tableName)
{
    // Built once, on the first call. Keys are the table names held in m_tables; a name missing
    // here makes sqlSelect log an error and return without selecting.
    static const std::map<std::string, SQLService::Callback> callbacks = {
        {"DailyActivity", &dailyActivityCallback},
        {"RecoveryTime", &recoveryTimeCallback},
        {"ActivityPerformanceEstimated", &activityPerformanceEstimatedCallback},
        {"SleepQualityEstimated", &sleepQualityEstimatedCallback},
        {"StateOfRecoveryEstimated", &stateOfRecoveryEstimatedCallback},
        {"Unknown", &unknownCallback},
    };
    const auto it = callbacks.find(tableName);
    return it == callbacks.end() ? nullptr : it->second;
}

namespace {

const char* columnText(sqlite3_stmt* stmt, int column)
{
    // A NULL column gives nullptr. The pointer lasts only until the next step, so the event
    // constructors copy it into their strings.
    return reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
}

// Steps once; a row with its time, source and zml becomes an event.
template <typename Kind>
int typedCallback(sqlite3_stmt* stmt, void* userData)
{
    // Each callback steps the statement itself. The last call returns SQLITE_DONE or an error
    // code, and executeSqlSelectStatement checks that value.
    const int result = sqlite3_step(stmt);
    if (result != SQLITE_ROW)
        return result;
    const char* time = columnText(stmt, 0);
    const char* source = columnText(stmt, 3);
    const char* zml = columnText(stmt, 5);
    // A row missing any of the three texts is skipped, but SQLITE_ROW is still returned so the
    // select goes on.
    if (time && source && zml) {
        static_cast<EventList*>(userData)->push_back(
            std::make_shared<Kind>(time, source, int32_t(sqlite3_column_int(stmt, 4)), zml));
    }
    return SQLITE_ROW;
}

} // namespace

int TimelineTable::unknownCallback(sqlite3_stmt* stmt, void* userData)
{
    const int result = sqlite3_step(stmt);
    if (result != SQLITE_ROW)
        return result;
    const char* time = columnText(stmt, 0);
    const char* source = columnText(stmt, 3);
    const char* zml = columnText(stmt, 4);
    if (time && source && zml)
        static_cast<EventList*>(userData)->push_back(std::make_shared<UnknownEvent>(time, source, zml));
    return SQLITE_ROW;
}

int TimelineTable::activityPerformanceEstimatedCallback(sqlite3_stmt* stmt, void* userData)
{
    const int result = sqlite3_step(stmt);
    if (result != SQLITE_ROW)
        return result;
    const char* time = columnText(stmt, 0);
    const char* source = columnText(stmt, 3);
    const char* zml = columnText(stmt, 5);
    if (time && source && zml) {
        // -1 fills the integer value; the real value from column 4 is then set as a double.
        auto event = std::make_shared<ActivityPerformanceEstimatedEvent>(time, source, -1, zml);
        event->setRealValue(sqlite3_column_double(stmt, 4));
        static_cast<EventList*>(userData)->push_back(event);
    }
    return SQLITE_ROW;
}

int TimelineTable::stateOfRecoveryEstimatedCallback(sqlite3_stmt* stmt, void* userData)
{
    return typedCallback<StateOfRecoveryEstimatedEvent>(stmt, userData);
}

int TimelineTable::sleepQualityEstimatedCallback(sqlite3_stmt* stmt, void* userData)
{
    return typedCallback<SleepQualityEstimatedEvent>(stmt, userData);
}

int TimelineTable::recoveryTimeCallback(sqlite3_stmt* stmt, void* userData)
{
    return typedCallback<RecoveryTimeEvent>(stmt, userData);
}

int TimelineTable::dailyActivityCallback(sqlite3_stmt* stmt, void* userData)
{
    return typedCallback<DailyActivityEvent>(stmt, userData);
}

void DBInfoTable::sqlInsert(std::shared_ptr<SQLService::Event> event)
{
    // Prepared before the event type is checked. A plain insert into a table without a key adds
    // one more row on every call.
    prepareSqlStatement("insert into " + name() + " values(:majorVersion, :minorVersion)", INSERT);
    auto info = std::dynamic_pointer_cast<DBInfoEvent>(event);
    if (!info)
        throw SqlServiceException(make_sql_error_code(SQLITE_MISUSE), "not a version event");
    sqlite3_stmt* stmt = statement(INSERT);
    unbind(stmt);
    bind(std::string(":majorVersion"), info->majorVersion, stmt);
    bind(std::string(":minorVersion"), info->minorVersion, stmt);
    executeSqlStatement(stmt);
}

// ---- the store ------------------------------------------------------------------

namespace {

// The start of every timeline download; a device whose last successful
// timeline sync is this time downloads everything again.
constexpr const char* kFirstSyncTime = "2015-01-01T00:00:00";

// Keeps the primary result code, dropping any extended bits above it; for example,
// SQLITE_CORRUPT_VTAB reads as SQLITE_CORRUPT.
int primaryCode(const std::error_code& ec) { return ec.value() & 0xff; }

// Failures that belong to one sample (a constraint, a value SQLite refuses,
// an event the statements cannot take): the next sample may still be
// stored. Anything else is a failure of the store itself.
bool sampleFailure(const std::error_code& ec)
{
    if (ec.category() != SQLService::sql_error_category())
        return false;
    // Codes such as SQLITE_BUSY, SQLITE_FULL, SQLITE_IOERR or SQLITE_CORRUPT fall to the default
    // and end the whole part.
    switch (primaryCode(ec)) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
    case SQLITE_MISUSE:
        return true;
    default:
        return false;
    }
}

} // namespace

// init() throws when there is no data directory or the file cannot be opened or replaced, and then
// the store is not constructed.
TimelineSqlService::TimelineSqlService() { init(); }

TimelineSqlService::~TimelineSqlService() { close(); }

void TimelineSqlService::setBusyTimeoutMs(int ms)
{
    m_busyTimeoutMs = ms;
    // Kept so that later opens use it, and also applied to a connection that is already open.
    if (m_db)
        sqlite3_busy_timeout(m_db, ms);
}

bool TimelineSqlService::isDamage(const std::error_code& ec)
{
    if (ec.category() != SQLService::sql_error_category())
        return false;
    // Only these two codes lead to the file being set aside; busy, I/O and full-disk failures keep
    // the file.
    return primaryCode(ec) == SQLITE_CORRUPT || primaryCode(ec) == SQLITE_NOTADB;
}

void TimelineSqlService::init()
{
    // The data directory is the one start-up gave the log library; without it
    // the store stays closed rather than create a database wherever the
    // process happens to run.
    const std::string directory = Tarvo::LogLibrary::appInstance().getDataDirectory();
    if (directory.empty())
        throw SqlServiceException(make_sql_error_code(SQLITE_CANTOPEN),
                                  "no data directory for timeline.db");
    // The path is computed again on every call, even when a connection is already open, so m_path
    // follows the current data directory.
    m_path = (std::filesystem::path(directory) / kDatabaseFileName).string();
    if (m_db)
        return;
    try {
        open();
    } catch (const SqlServiceException& e) {
        // A failure other than damage is passed on with m_db empty, since both SqlService::init
        // and open() clear it on failure.
        if (!isDamage(e.code()))
            throw;
        setDamagedStoreAside(e.message());
        // setDamagedStoreAside may have opened a new file. If it could not, the store is still
        // closed and the first error is passed on.
        if (!m_db)
            throw;
    }
}

void TimelineSqlService::open()
{
    SQLService::SqlService::init(m_path.c_str(), kSchemaScript, &m_db, m_busyTimeoutMs);
    // A file cut short or with overwritten pages opens without complaint and
    // fails only where a statement meets the damage, perhaps after parts
    // were written into it: the whole file is checked once, on opening.
    std::string verdict;
    // quick_check(1) reports at most one problem; its single row is "ok" for a sound file, and the
    // callback keeps that row's text.
    const int checked = sqlite3_exec(
        m_db, "pragma quick_check(1)",
        [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) = values[0] ? values[0] : "";
            return 0;
        },
        &verdict, nullptr);
    if (checked != SQLITE_OK || verdict != "ok") {
        // A check that runs but does not find the file sound is reported as SQLITE_CORRUPT, so
        // isDamage sets the file aside. A check that cannot run keeps its own code.
        const int code = checked != SQLITE_OK ? checked : SQLITE_CORRUPT;
        const std::string message = checked != SQLITE_OK ? sqlite3_errmsg(m_db) : verdict;
        sqlite3_close(m_db);
        m_db = nullptr;
        throw SqlServiceException(make_sql_error_code(code), message);
    }
    // Column counts follow the schema: 2 for DbVersion, 4 for Unknown and 5 for each value table.
    // The keys are the names that tableNamed and getSelectCallback use.
    m_versionTable = std::make_shared<DBInfoTable>(m_db, "DbVersion", 2);
    m_tables["Unknown"] = std::make_shared<TimelineTable>(m_db, "Unknown", 4);
    for (const char* name : {"ActivityPerformanceEstimated", "StateOfRecoveryEstimated",
                             "SleepQualityEstimated", "RecoveryTime", "DailyActivity"})
        m_tables[name] = std::make_shared<TimelineTable>(m_db, name, 5);
}

void TimelineSqlService::close()
{
    // Works on a closed store as well, since SQLite treats finalizing or closing a null handle as
    // doing nothing.
    sqlite3_finalize(m_timeCheck);
    m_timeCheck = nullptr;
    m_tables.clear();
    m_versionTable.reset();
    // A table that an event still holds keeps its statements until it goes;
    // the connection ends with the last of them.
    sqlite3_close_v2(m_db);
    m_db = nullptr;
}

void TimelineSqlService::ensureOpen()
{
    // After a failed reopen, each later use tries init() again, which can throw.
    if (!m_db)
        init();
}

std::shared_ptr<TimelineTable> TimelineSqlService::table(const std::string& name)
{
    ensureOpen();
    // at() throws std::out_of_range for a name not in the map, DbVersion included.
    return m_tables.at(name);
}

void TimelineSqlService::setDamagedStoreAside(const std::string& reason)
{
    // Closed first so that the tables and the connection refer to no file while it is renamed.
    close();
    namespace fs = std::filesystem;
    TLOG_ERROR("TimelineSqlService: %s is damaged (%s)", m_path.c_str(), reason.c_str());

    // The downloaded timeline goes with the file: every known device starts
    // its next download from the first day. This comes first, so that a
    // failure after it costs a download and never leaves a gap.
    Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
    for (const auto& device : library.getDevicesTree()) {
        const std::string serial = device.second.get<std::string>("Serial", "");
        if (!serial.empty())
            library.setLastSyncStatus(serial, Tarvo::LogLibrary::SYNC_GROUP_TIMELINE, true, kFirstSyncTime);
    }

    std::string stamp;
    // Dashes and colons are dropped from the time text so the stamp can be part of a file name;
    // its form is otherwise up to Util::TimeToString.
    for (char c : Util::TimeToString(boost::posix_time::second_clock::universal_time(), false))
        if (c != '-' && c != ':')
            stamp += c;
    std::string target = m_path + ".damaged-" + stamp;
    // Up to 999 numbered names are tried; when they all exist, the last one tried is used anyway.
    for (int n = 1; fs::exists(target) && n < 1000; ++n)
        target = m_path + ".damaged-" + stamp + "-" + std::to_string(n);
    std::error_code error;
    fs::rename(m_path, target, error);
    if (error) {
        TLOG_ERROR("TimelineSqlService: cannot move damaged %s aside: %s", m_path.c_str(),
                   error.message().c_str());
        // The store stays closed. The next ensureOpen() opens the same file again, finds it
        // damaged and tries to move it again.
        return;
    }
    // A journal left beside it belongs to the damaged file, not to the new one.
    const std::string journal = m_path + "-journal";
    // If the existence check itself fails, the journal is left where it is.
    if (fs::exists(journal, error))
        fs::rename(journal, target + "-journal", error);
    TLOG_ERROR("TimelineSqlService: damaged %s kept as %s", m_path.c_str(), target.c_str());
    try {
        open();
    } catch (const SqlServiceException& e) {
        TLOG_ERROR("TimelineSqlService: cannot start a new %s: %s", m_path.c_str(), e.message().c_str());
        // A new file that cannot be opened leaves the store closed; init() then passes on its
        // first error.
        close();
    }
}

bool TimelineSqlService::execute(const char* sql, std::error_code& ec)
{
    char* message = nullptr;
    // On SQLITE_OK ec is left as it was. On failure SQLite's message is logged and freed.
    const int result = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
    if (result == SQLITE_OK)
        return true;
    ec = make_sql_error_code(result);
    TLOG_ERROR("TimelineSqlService: %s failed: %s", sql, message ? message : sqlite3_errstr(result));
    sqlite3_free(message);
    return false;
}

// Uses the same strftime('%s', ?) as the inserts, so "unreadable" means exactly that an insert
// would store NULL. The statement is prepared once, kept in m_timeCheck and finalized by close().
bool TimelineSqlService::unreadableTime(const std::string& time)
{
    if (!m_timeCheck &&
        sqlite3_prepare_v2(m_db, "select strftime('%s', ?) is null", -1, &m_timeCheck, nullptr) != SQLITE_OK) {
        sqlite3_finalize(m_timeCheck);
        m_timeCheck = nullptr;
        // If the check cannot be prepared, the time counts as readable and nothing is logged.
        return false;
    }
    // Reset before and after the step, so no read transaction outlasts the call.
    sqlite3_reset(m_timeCheck);
    sqlite3_bind_text(m_timeCheck, 1, time.data(), int(time.size()), SQLITE_TRANSIENT);
    const bool unreadable = sqlite3_step(m_timeCheck) == SQLITE_ROW && sqlite3_column_int(m_timeCheck, 0) != 0;
    sqlite3_reset(m_timeCheck);
    return unreadable;
}

namespace {

struct Kind {
    const char* path;
    const char* logName;
};
// Order matters: the first path found in a sample's Events decides its kind, and makeEvent picks
// the event type by index. For example, a sample with both SleepQualityEstimated.Percentage and
// DailyActivity.Sum becomes a SleepQualityEstimated event; either way the whole Events tree is its
// zml.
constexpr Kind kKinds[] = {
    {"ActivityPerformanceEstimated.PerformanceLevel", "ActivityPerformanceEstimated"},
    {"StateOfRecoveryEstimated.Percentage", "StateOfRecoveryEstimated"},
    {"SleepQualityEstimated.Percentage", "SleepQualityEstimated"},
    {"RecoveryTime.RecoveryTime", "RecoveryTime"},
    {"DailyActivity.Sum", "DailyActivity"},
};

std::shared_ptr<TimelineEvent> makeEvent(const ptree& events, const std::string& time,
                                         const std::string& source, const std::string& zml)
{
    for (std::size_t k = 0; k < sizeof kKinds / sizeof kKinds[0]; ++k) {
        if (!events.get_child_optional(kKinds[k].path))
            continue;
        TLOG_DEBUG("Saving %s event %s", kKinds[k].logName, time.c_str());
        if (k == 0) {
            auto event = std::make_shared<ActivityPerformanceEstimatedEvent>(time, source, -1, zml);
            // get_optional gives nothing for a text that cannot be read as a number; the
            // runtime_error then skips this sample in saveTimelinePart.
            const auto real = events.get_optional<double>(kKinds[k].path);
            if (!real)
                throw std::runtime_error(std::string(kKinds[k].path) + " is not a number");
            event->setRealValue(*real);
            return event;
        }
        const auto number = events.get_optional<uint32_t>(kKinds[k].path);
        if (!number)
            throw std::runtime_error(std::string(kKinds[k].path) + " is not a number");
        // Read as unsigned and stored as int32_t, the type the value columns are bound with.
        const int32_t value = int32_t(*number);
        switch (k) {
        case 1: return std::make_shared<StateOfRecoveryEstimatedEvent>(time, source, value, zml);
        case 2: return std::make_shared<SleepQualityEstimatedEvent>(time, source, value, zml);
        case 3: return std::make_shared<RecoveryTimeEvent>(time, source, value, zml);
        // The default case is index 4, DailyActivity.
        default: return std::make_shared<DailyActivityEvent>(time, source, value, zml);
        }
    }
    TLOG_DEBUG("Saving UnknownEvent %s", time.c_str());
    // Events with none of the known paths are kept whole as an Unknown event.
    return std::make_shared<UnknownEvent>(time, source, zml);
}

} // namespace

bool TimelineSqlService::saveTimelinePart(const ptree& samples, const std::string&,
                                          const std::string& source, bool pending)
{
    try {
        ensureOpen();
    } catch (const SqlServiceException& e) {
        TLOG_ERROR("TimelineSqlService::saveTimelinePart: the store cannot be opened: %s", e.message().c_str());
        return false;
    }
    // One transaction for the part: one write to the disk instead of one per
    // sample, and a part that the store cannot take leaves nothing behind.
    // The write lock is taken up front, waiting for another holder.
    std::error_code storeError;
    // "begin immediate" takes the write lock now, waiting up to the busy timeout. When it fails
    // nothing is written and false is returned; the file is set aside only for damage.
    if (!execute("begin immediate", storeError)) {
        TLOG_ERROR("TimelineSqlService::saveTimelinePart: the store is not writable now (error %d: %s)",
                   storeError.value(), storeError.message().c_str());
        if (isDamage(storeError))
            setDamagedStoreAside(storeError.message());
        return false;
    }
    struct Rollback {
        TimelineSqlService& store;
        bool done = false;
        ~Rollback()
        {
            // sqlite3_get_autocommit is nonzero when no transaction is open, as after a failure
            // that made SQLite end it itself; a rollback is tried only when one is still open.
            if (!done && store.m_db && !sqlite3_get_autocommit(store.m_db)) {
                std::error_code ignored;
                store.execute("rollback", ignored);
            }
        }
    } rollback{*this};

    for (const auto& child : samples) {
        const ptree& sample = child.second;
        const std::string time = sample.get<std::string>("TimeISO8601", "");
        // A non-empty source for the part overrides each sample's own Source.
        const std::string eventSource = source.empty() ? sample.get<std::string>("Source", "") : source;
        if (time.empty() || eventSource.empty()) {
            TLOG_INFO("TimelineSqlService::saveTimelinePart: Skipping sample, missing mandatory data");
            continue;
        }
        const auto events = sample.get_child_optional("Events");
        if (!events) {
            TLOG_INFO("TimelineSqlService::saveTimelinePart: Skipping sample, missing events");
            continue;
        }
        // One bad sample (a value that is no number, events that JSON cannot
        // hold) fails that sample only; the rest of the part is still stored.
        std::error_code ec;
        try {
            const std::string zml = Util::toJsonString(*events);
            std::shared_ptr<TimelineEvent> event = makeEvent(*events, time, eventSource, zml);
            // Set before writing, as the statements refuse an event without the flag. Pending
            // samples use insert or ignore and keep an existing row; others use insert or replace.
            event->setPendingUpload(pending);
            if (pending)
                event->insert(ec);
            else
                event->replace(ec);
        } catch (const SqlServiceException& e) {
            ec = e.code();
        } catch (const std::exception& e) {
            TLOG_ERROR("TimelineSqlService::saveTimelinePart: Failed to save event (%s)", e.what());
            continue;
        }
        // A failure of the store leaves the loop. The commit is skipped and the guard rolls back
        // every sample of the part.
        if (ec && !sampleFailure(ec)) {
            storeError = ec;
            break;
        }
        if (ec) {
            TLOG_ERROR("TimelineSqlService::saveTimelinePart: Failed to save event (error %d: %s)",
                       ec.value(), ec.message().c_str());
        } else if (pending && sqlite3_changes(m_db) == 0 && unreadableTime(time)) {
            // "insert or ignore" drops a row without a time without a word.
            TLOG_ERROR("TimelineSqlService::saveTimelinePart: Failed to save event, unreadable time \"%s\"",
                       time.c_str());
        }
    }
    if (!storeError && execute("commit", storeError)) {
        rollback.done = true;
        // Returns true even when single samples failed; only store failures make it false.
        return true;
    }
    TLOG_ERROR("TimelineSqlService::saveTimelinePart: the part is not stored (error %d: %s)", storeError.value(),
               storeError.message().c_str());
    if (isDamage(storeError)) {
        // The guard is switched off because setting the store aside closes the connection it would
        // roll back.
        rollback.done = true;
        setDamagedStoreAside(storeError.message());
    }
    return false;
}

void TimelineSqlService::getPendingTimelineEvents(const std::string& source, EventList* out)
{
    if (source.empty()) {
        TLOG_ERROR("TimelineSqlService::getPendingTimelineEvents: no source given; nothing selected");
        return;
    }
    ensureOpen();
    const boost::optional<bool> isPending = true;
    const boost::optional<std::string> sourceFilter = source;
    // Iterates a copy because setDamagedStoreAside clears m_tables, which would end the loop over
    // the map itself. Other failures are logged, and the next table is still read.
    for (const auto& entry : std::map<std::string, std::shared_ptr<TimelineTable>>(m_tables)) {
        std::error_code ec;
        if (!_select(entry.second, isPending, sourceFilter, out, ec) && isDamage(ec)) {
            setDamagedStoreAside(ec.message());
            return;
        }
    }
}

bool TimelineSqlService::_select(const std::shared_ptr<TimelineTable>& table,
                                 const boost::optional<bool>& isPendingUpload,
                                 const boost::optional<std::string>& source, EventList* out,
                                 std::error_code& ec)
{
    return runStatement("TimelineSqlService::_select", ec, [&] {
        // Both filters are required; a missing one is reported as SQLITE_MISUSE.
        if (!isPendingUpload || !source)
            throw SqlServiceException(make_sql_error_code(SQLITE_MISUSE), "select needs both filters");
        table->sqlSelect(*isPendingUpload, *source, out);
    });
}

bool TimelineSqlService::_insert(const std::shared_ptr<TimelineTable>& table,
                                 const std::shared_ptr<TimelineEvent>& event, std::error_code& ec)
{
    // Damage found here is only reported through ec; unlike _update, the file is not set aside.
    return runStatement("TimelineSqlService::_insert", ec, [&] { table->sqlInsert(event); });
}

bool TimelineSqlService::_replace(const std::shared_ptr<TimelineTable>& table,
                                  const std::shared_ptr<TimelineEvent>& event, std::error_code& ec)
{
    return runStatement("TimelineSqlService::_replace", ec, [&] { table->sqlReplace(event); });
}

bool TimelineSqlService::_update(const std::shared_ptr<TimelineTable>& table,
                                 const std::shared_ptr<TimelineEvent>& event, std::error_code& ec)
{
    if (runStatement("TimelineSqlService::_update", ec, [&] { table->sqlUpdate(event); }))
        return true;
    // Damage found by an update sets the file aside at once; other failures are only returned.
    if (isDamage(ec))
        setDamagedStoreAside(ec.message());
    return false;
}

} // namespace TimelineSQLService
