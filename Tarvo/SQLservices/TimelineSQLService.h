#pragma once

// The timeline store: timeline events in the SQLite database "timeline.db" in
// the log library's data directory, one table per event kind plus "Unknown"
// for samples of any other kind. Each row holds the event's time (Unix
// seconds, computed by SQLite from the ISO 8601 text), a pending-upload flag,
// the source, the value (typed tables only) and the sample's "Events" as JSON.
//
// One process-wide instance, created on first use and never destroyed (its
// connection stays open until a damaged file is set aside). No locks: the
// store and its events are used from one thread at a time; another process
// or connection holding the file's lock is waited for a bounded time.

#include "Tarvo/Common/Singleton.h"
#include "Tarvo/SQLservices/SQLService.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace TimelineSQLService {

class TimelineTable;
class TimelineEvent;

using EventList = std::list<std::shared_ptr<TimelineEvent>>;

constexpr const char* kDatabaseFileName = "timeline.db";

// The schema; every statement keeps existing tables and rows.
extern const char* const kSchemaScript;

class TimelineEvent : public SQLService::Event, public std::enable_shared_from_this<TimelineEvent> {
public:
    TimelineEvent(const boost::posix_time::ptime& time, const std::string& source, int32_t value,
                  const std::string& zml, bool pendingUpload);
    TimelineEvent(const std::string& time, const std::string& source, int32_t value,
                  const std::string& zml, bool pendingUpload);
    TimelineEvent(const std::string& time, const std::string& source, int32_t value,
                  const std::string& zml);
    TimelineEvent(const std::string& time, const std::string& source, const std::string& zml);
    ~TimelineEvent() override;

    // The table of this kind in the store's map.
    virtual std::shared_ptr<TimelineTable> getTable() const = 0;
    // The zml text as a data tree (empty text: empty tree).
    virtual boost::property_tree::ptree toPtree() const;
    // Store the row: insert keeps an existing row of the same second and
    // source, replace overwrites it. Both need the pending-upload flag.
    virtual bool insert(std::error_code& ec);
    virtual bool replace(std::error_code& ec);
    // Writes the value (and the flag when set) to the row of this time and
    // source; a missing row is no error.
    bool update(std::error_code& ec);
    // Leaves the row in place.
    bool del(std::error_code& ec);

    const std::string& timeText() const { return m_timeText; }
    const boost::posix_time::ptime& timePoint() const { return m_timePoint; }
    const boost::optional<bool>& pendingUpload() const { return m_pendingUpload; }
    void setPendingUpload(bool pending) { m_pendingUpload = pending; }
    const std::string& source() const { return m_source; }
    int32_t value() const { return m_value; }
    const std::string& zml() const { return m_zml; }

protected:
    std::shared_ptr<TimelineTable> tableNamed(const std::string& name) const;

private:
    std::string m_timeText;
    boost::posix_time::ptime m_timePoint;
    boost::optional<bool> m_pendingUpload;
    std::string m_source;
    int32_t m_value = 0;
    std::string m_zml;
};

class UnknownEvent : public TimelineEvent {
public:
    UnknownEvent(const std::string& time, const std::string& source, const std::string& zml)
        : TimelineEvent(time, source, zml) {}
    std::shared_ptr<TimelineTable> getTable() const override;
    bool insert(std::error_code& ec) override;
    bool replace(std::error_code& ec) override;
};

class ActivityPerformanceEstimatedEvent : public TimelineEvent {
public:
    ActivityPerformanceEstimatedEvent(const std::string& time, const std::string& source,
                                      int32_t value, const std::string& zml)
        : TimelineEvent(time, source, value, zml) {}
    std::shared_ptr<TimelineTable> getTable() const override;
    bool insert(std::error_code& ec) override;
    bool replace(std::error_code& ec) override;

    double realValue() const { return m_realValue; }
    void setRealValue(double value) { m_realValue = value; }

private:
    double m_realValue = 0.0;
};

#define TARVO_TIMELINE_KIND(Class, Table)                                                     \
    class Class : public TimelineEvent {                                                      \
    public:                                                                                   \
        using TimelineEvent::TimelineEvent;                                                   \
        std::shared_ptr<TimelineTable> getTable() const override { return tableNamed(Table); } \
    };
TARVO_TIMELINE_KIND(StateOfRecoveryEstimatedEvent, "StateOfRecoveryEstimated")
TARVO_TIMELINE_KIND(SleepQualityEstimatedEvent, "SleepQualityEstimated")
TARVO_TIMELINE_KIND(RecoveryTimeEvent, "RecoveryTime")
TARVO_TIMELINE_KIND(DailyActivityEvent, "DailyActivity")
#undef TARVO_TIMELINE_KIND

class DBInfoEvent : public SQLService::Event {
public:
    DBInfoEvent(int32_t majorVersion, int32_t minorVersion)
        : majorVersion(majorVersion), minorVersion(minorVersion) {}
    int32_t majorVersion;
    int32_t minorVersion;
};

class TimelineTable : public SQLService::SQLTable {
public:
    TimelineTable(sqlite3* db, const std::string& name, uint8_t columnCount);
    ~TimelineTable() override;

    void sqlInsert(std::shared_ptr<SQLService::Event> event) override;
    void sqlUpdate(std::shared_ptr<SQLService::Event> event) override;
    void sqlDelete(std::shared_ptr<SQLService::Event> event) override;
    virtual void sqlReplace(std::shared_ptr<SQLService::Event> event);
    // Prepares the range statement; nothing is bound or run.
    virtual void sqlSelect(const boost::posix_time::ptime& begin, const boost::posix_time::ptime& end);
    // Appends this table's rows with that flag and source to `out`.
    virtual void sqlSelect(bool isPendingUpload, const std::string& source, EventList* out);

    static SQLService::Callback getSelectCallback(const std::string& tableName);

    static int unknownCallback(sqlite3_stmt* statement, void* userData);
    static int activityPerformanceEstimatedCallback(sqlite3_stmt* statement, void* userData);
    static int stateOfRecoveryEstimatedCallback(sqlite3_stmt* statement, void* userData);
    static int sleepQualityEstimatedCallback(sqlite3_stmt* statement, void* userData);
    static int recoveryTimeCallback(sqlite3_stmt* statement, void* userData);
    static int dailyActivityCallback(sqlite3_stmt* statement, void* userData);

    // A statement of this table outside the slots, prepared on first use of
    // its text and kept with the table.
    sqlite3_stmt* ownStatement(const std::string& sql);

private:
    void insertOrReplace(const std::shared_ptr<SQLService::Event>& event, Slot slot, const char* verb,
                         const char* what);

    // By text: the Unknown and ActivityPerformanceEstimated events' own
    // insert and replace, and update statements other than the first one
    // prepared (the update slot).
    std::map<std::string, sqlite3_stmt*> m_otherStatements;
};

class DBInfoTable : public SQLService::SQLTable {
public:
    using SQLService::SQLTable::SQLTable;
    void sqlInsert(std::shared_ptr<SQLService::Event> event) override;
    void sqlUpdate(std::shared_ptr<SQLService::Event>) override {}
    void sqlDelete(std::shared_ptr<SQLService::Event>) override {}
};

class TimelineSqlService : public Util::Singleton<TimelineSqlService> {
public:
    // How long a statement waits for a lock that another connection to the
    // file holds before the store gives up on it.
    static constexpr int kDefaultBusyTimeoutMs = 5000;

    // The store, opened on first use in the log library's data directory.
    // Throws SQLService::SqlServiceException when it cannot be opened (no
    // data directory, a database that cannot be opened, a failing schema);
    // the next call tries again. A file that is no database, or a damaged
    // one, is set aside (see setDamagedStoreAside) and a new store started.
    static TimelineSqlService& appInstance() { return instance(); }

    // The lock wait, for the open connection and those opened later.
    void setBusyTimeoutMs(int ms);

    virtual ~TimelineSqlService();

    // Stores each child of `samples` as one event of `source` (or, when that
    // is empty, the sample's own "Source"). `pending` true: insert, keeping an
    // existing row; false: replace it, marked as uploaded. The part is one
    // transaction. A sample that cannot be stored for what it holds is logged
    // and the next one goes on; when the store itself fails (locked past the
    // wait, read-only, full, damaged, cannot be opened) nothing of the part
    // is kept and the answer is false.
    bool saveTimelinePart(const boost::property_tree::ptree& samples, const std::string& unused,
                          const std::string& source, bool pending);
    // Appends the events of `source` that wait for upload, table by table in
    // name order. An empty source selects nothing. Throws
    // SQLService::SqlServiceException when a closed store cannot be opened.
    void getPendingTimelineEvents(const std::string& source, EventList* out);

    bool _select(const std::shared_ptr<TimelineTable>& table, const boost::optional<bool>& isPendingUpload,
                 const boost::optional<std::string>& source, EventList* out, std::error_code& ec);
    bool _insert(const std::shared_ptr<TimelineTable>& table,
                 const std::shared_ptr<TimelineEvent>& event, std::error_code& ec);
    bool _replace(const std::shared_ptr<TimelineTable>& table,
                  const std::shared_ptr<TimelineEvent>& event, std::error_code& ec);
    // A damaged file found here is set aside.
    bool _update(const std::shared_ptr<TimelineTable>& table,
                 const std::shared_ptr<TimelineEvent>& event, std::error_code& ec);

    // The event table of that name; a store closed after a failure is opened
    // again first (SQLService::SqlServiceException when it cannot be).
    std::shared_ptr<TimelineTable> table(const std::string& name);
    const std::map<std::string, std::shared_ptr<TimelineTable>>& tables() const { return m_tables; }
    std::shared_ptr<DBInfoTable> versionTable() const { return m_versionTable; }

    // True for an SQLite result that says the file is no database or is
    // damaged.
    static bool isDamage(const std::error_code& ec);

private:
    friend class Util::Singleton<TimelineSqlService>;
    TimelineSqlService();
    void init();
    void open();
    void close();
    void ensureOpen();
    // Closes the store, moves the file aside (ERROR line), makes every known
    // device download its timeline again from the first day, and opens a new
    // empty store. Whatever fails is logged; the store may stay closed.
    void setDamagedStoreAside(const std::string& reason);
    bool execute(const char* sql, std::error_code& ec);
    // True when SQLite cannot read `time` as a time (the row would get no
    // timestamp).
    bool unreadableTime(const std::string& time);

    std::string m_path;
    sqlite3* m_db = nullptr;
    std::map<std::string, std::shared_ptr<TimelineTable>> m_tables;
    std::shared_ptr<DBInfoTable> m_versionTable;
    sqlite3_stmt* m_timeCheck = nullptr;
    int m_busyTimeoutMs = kDefaultBusyTimeoutMs;
};

} // namespace TimelineSQLService
