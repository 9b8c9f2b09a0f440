// The timeline sync of the web service facade: events of each known device go
// from the web service into the timeline store, and the events the store
// holds as pending go up. It runs on the calling thread; the log library takes
// its own lock, the timeline store must not be used by another thread
// meanwhile.
#include "Tarvo/REST/WebService.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/SQLservices/TimelineSQLService.h"
#include "Tarvo/Storage/LogLibrary.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/optional.hpp>

#include <cstring>
#include <exception>

namespace Ridodu {

namespace {

using boost::posix_time::ptime;
using ptree = boost::property_tree::ptree;
using TimelineSQLService::EventList;
using TimelineSQLService::TimelineEvent;
using TimelineSQLService::TimelineSqlService;

constexpr int kTimelineGroup = Tarvo::LogLibrary::SYNC_GROUP_TIMELINE;
constexpr const char* kFirstStartDate = "2015-01-01";
constexpr const char* kEndDate = "2032-01-01";
// A pending event that keeps failing is given up once it is older than this.
constexpr int64_t kGiveUpAfterMicroseconds = 31536000000000LL; // 365 days

bool isHttpError(const std::error_code& error, int status)
{
    return std::strcmp(error.category().name(), "HTTP") == 0 && error.value() == status;
}

bool isHttpCategory(const std::error_code& error)
{
    return std::strcmp(error.category().name(), "HTTP") == 0;
}

// The event's time: its own time point, else its text, which the store writes
// as "YYYY-MM-DDTHH:MM:SS+00:00" (UTC). None when neither can be read.
boost::optional<ptime> eventTime(const TimelineEvent& event)
{
    if (!event.timePoint().is_special())
        return event.timePoint();
    const std::string& text = event.timeText();
    constexpr std::size_t kDateTimeLength = 19; // "YYYY-MM-DDTHH:MM:SS"
    if (text.size() < kDateTimeLength)
        return boost::none;
    try {
        const ptime time = ::Util::StringToTime(text.substr(0, kDateTimeLength));
        if (time.is_special())
            return boost::none;
        return time;
    } catch (const std::exception&) {
        return boost::none;
    }
}

ptree sampleOf(const TimelineEvent& event, const std::string& librarySerial)
{
    ptree sample;
    sample.put("Serial", librarySerial);
    sample.put("Source", event.source());
    sample.put("TimeISO8601", event.timeText());
    sample.add_child("Events", event.toPtree());
    return sample;
}

// Marks the event as uploaded in its row. A store that cannot be opened
// again leaves it pending.
void markDone(TimelineEvent& event)
{
    event.setPendingUpload(false);
    std::error_code error;
    bool done = false;
    try {
        done = event.update(error);
    } catch (const SQLService::SqlServiceException& e) {
        TLOG_ERROR("WebService::postPendingTimeline: timeline store: %s", e.message().c_str());
    } catch (const std::exception& e) {
        TLOG_ERROR("WebService::postPendingTimeline: timeline store: %s", e.what());
    }
    if (!done)
        TLOG_ERROR("WebService::postPendingTimeline: failed to set isPendingUpload to false (%s)",
                   event.timeText().c_str());
}

} // namespace

boost::posix_time::ptime WebService::utcNow() const
{
    const ptime now = mUtcClock ? mUtcClock() : boost::posix_time::second_clock::universal_time();
    if (now.is_special())
        return now;
    // Whole seconds: the sync times are kept at that grain.
    return ptime(now.date(), boost::posix_time::seconds(now.time_of_day().total_seconds()));
}

int32_t WebService::syncTimeline(const std::string& serialFilter)
{
    Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
    const ptree devices = library.getDevicesTree();
    const ptime now = utcNow();

    if (getUserkey().empty()) {
        TLOG_ERROR("WebService::syncTimeline: missing userkey");
        return 2;
    }

    // No device synced is no failure: there was nothing to do.
    bool synced = false;
    int32_t downloadCode = 0;
    int32_t uploadCode = 0;
    for (const auto& entry : devices) {
        const std::string serial = entry.second.get<std::string>("Serial", "");
        const std::string realSerial = entry.second.get<std::string>("RealSerial", "");
        if (serial.empty() || realSerial.empty()) {
            TLOG_ERROR("WebService::postPendingTimeline: skipping device (%s %s)", serial.c_str(),
                       realSerial.c_str());
            continue;
        }
        if (!serialFilter.empty() && serialFilter != serial) {
            TLOG_DEBUG("WebService::postPendingTimeline: not syncing %s as only %s is asked", serial.c_str(),
                       serialFilter.c_str());
            continue;
        }
        std::string lastSync;
        library.getLastSyncStatus(serial, kTimelineGroup, true, lastSync);
        downloadCode = getPathovaTimeline(realSerial, lastSync);
        library.setLastSyncStatus(serial, kTimelineGroup, downloadCode == 0, ::Util::TimeToString(now, false));
        uploadCode = postPendingTimeline(realSerial, serial);
        synced = true;
    }
    if (!synced)
        return 0;
    return downloadCode != 0 ? downloadCode : uploadCode;
}

int32_t WebService::getPathovaTimeline(const std::string& deviceSerial, const std::string& startDate)
{
    ptree request;
    request.put("Source", deviceSerial);
    request.put("StartDate", startDate.empty() ? std::string(kFirstStartDate) : startDate);
    request.put("EndDate", kEndDate);

    std::error_code error(0, std::system_category());
    const int32_t code = getTimeline(request, error);
    TLOG_INFO("WebService::getPathovaTimeline: Service Code: %d, category: %s, code: %d (%s)", code,
              error.category().name(), error.value(), error.message().c_str());
    if (code != 0) {
        TLOG_ERROR("WebService::getPathovaTimeline: failed to get timeline");
        return code;
    }
    boost::optional<ptree&> samples = request.get_child_optional("Samples");
    if (!samples) {
        TLOG_ERROR("WebService::getPathovaTimeline: failed to get timeline");
        return code;
    }
    // A part the store did not take does not count as downloaded: the next
    // sync asks again from the same start.
    bool stored = false;
    try {
        stored = TimelineSqlService::appInstance().saveTimelinePart(*samples, std::string(), std::string(), false);
    } catch (const SQLService::SqlServiceException& e) {
        TLOG_ERROR("WebService::getPathovaTimeline: cannot store the timeline: %s", e.message().c_str());
    } catch (const std::exception& e) {
        TLOG_ERROR("WebService::getPathovaTimeline: cannot store the timeline: %s", e.what());
    }
    if (!stored) {
        TLOG_ERROR("WebService::getPathovaTimeline: the timeline was not stored");
        return kGeneralFailure;
    }
    return code;
}

int32_t WebService::postPendingTimeline(const std::string& deviceSerial, const std::string& librarySerial)
{
    EventList events;
    try {
        TimelineSqlService::appInstance().getPendingTimelineEvents(deviceSerial, &events);
    } catch (const SQLService::SqlServiceException& e) {
        TLOG_ERROR("WebService::postPendingTimeline: cannot read the timeline store: %s", e.message().c_str());
        return kGeneralFailure;
    } catch (const std::exception& e) {
        TLOG_ERROR("WebService::postPendingTimeline: cannot read the timeline store: %s", e.what());
        return kGeneralFailure;
    }
    if (events.empty()) {
        TLOG_INFO("WebService::postPendingTimeline: no pending events");
        return 0;
    }
    TLOG_INFO("WebService::postPendingTimeline: got %u pending events", static_cast<unsigned>(events.size()));

    ptree batch;
    ptree& samples = batch.put_child("Samples", ptree());
    for (const auto& event : events)
        samples.add_child("Sample", sampleOf(*event, librarySerial));

    std::error_code error(0, std::system_category());
    int32_t code = postTimeline(batch, error);
    TLOG_INFO("WebService::postPendingTimeline: ServiceCode: %d, category: %s, code: %d (%s)", code,
              error.category().name(), error.value(), error.message().c_str());
    if (code == 0) {
        for (const auto& event : events)
            markDone(*event);
        return 0;
    }
    // Unauthorized, no answer at all, or a request that could not be made
    // here: the events stay for the next sync.
    if (!isHttpCategory(error) || isHttpError(error, 401)) {
        TLOG_INFO("WebService::postPendingTimeline: the %u events stay pending", static_cast<unsigned>(events.size()));
        return code;
    }

    TLOG_INFO("WebService::postPendingTimeline: try posting events one at a time");
    const ptime now = utcNow();
    for (const auto& event : events) {
        ptree single;
        single.put_child("Samples", ptree()).add_child("Sample", sampleOf(*event, librarySerial));
        error = std::error_code(0, std::system_category());
        code = postTimeline(single, error);
        TLOG_INFO("WebService::postPendingTimeline: individual event, ServiceCode: %d, category: %s, code: %d (%s)",
                  code, error.category().name(), error.value(), error.message().c_str());
        // The service refusing the event as bad or as a duplicate will refuse
        // it again: it is done either way.
        if (code == 0 || isHttpError(error, 400) || isHttpError(error, 409)) {
            markDone(*event);
            continue;
        }
        // No answer (a transport failure, the application quitting) or an
        // unauthorized user says nothing about the event, however old: it and
        // every event after it stay for the next sync, as after such a batch.
        if (!isHttpCategory(error) || isHttpError(error, 401)) {
            TLOG_INFO("WebService::postPendingTimeline: the event %s went unanswered or unauthorized; it and "
                      "the events after it stay pending",
                      event->timeText().c_str());
            return code;
        }
        const boost::optional<ptime> time = eventTime(*event);
        if (!time || now.is_special())
            continue;
        const int64_t elapsed = (now - *time).total_microseconds();
        if (elapsed > kGiveUpAfterMicroseconds) {
            TLOG_INFO("WebService::postPendingTimeline: Give up on event %s, too much time elapsed (%u hours).",
                      event->timeText().c_str(), static_cast<unsigned>((now - *time).hours()));
            markDone(*event);
        }
    }
    return code;
}

} // namespace Ridodu
