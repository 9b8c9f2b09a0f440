#include "Tarvo/Device/DiveCsp/DiveLogStore.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/DiveCsp/DiveAbs.h"
#include "Tarvo/Storage/LogLibrary.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace DiveLogStore {

namespace {

using Tree = EndDevice::Tree;

// The start time of "YYYY-MM-DDTHH:MM:SS"; not_a_date_time when it does not
// read as one.
boost::posix_time::ptime startTime(const std::string& text)
{
    const auto t = text.find('T');
    const std::string date = text.substr(0, t);
    const std::string day = t == std::string::npos ? std::string() : text.substr(t + 1);
    try {
        const boost::gregorian::date d = boost::gregorian::from_simple_string(date);
        if (d.is_special())
            return {};
        if (day.empty())
            return boost::posix_time::ptime(d);
        const boost::posix_time::time_duration td = boost::posix_time::duration_from_string(day);
        if (td.is_special() || td.is_negative() || td.hours() > 23)
            return {};
        return boost::posix_time::ptime(d, td);
    } catch (const std::exception&) {
        return {};
    }
}

std::string logXml(const Tree& log)
{
    std::ostringstream out;
    boost::property_tree::write_xml(out, log,
                                    boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
    return out.str();
}

} // namespace

DeviceResult loadDevice(DiveAbs& device, const std::function<void()>& fill)
{
    Tree& data = device.getTree();
    data.clear();
    const Tree identity = device.getDeviceInfoTree();
    data.put_child("device", identity);

    Tree logs;
    try {
        fill();
    } catch (const Tarvo::DeviceException& e) {
        TLOG_ERROR("loadExerciseLogs: failed with exception: %s", e.what());
        return DEVICE_RESULT_ERROR;
    }
    device.ParseLogs(logs);
    return storeLogs(device, logs);
}

DeviceResult storeLogs(EndDevice& device, const Tree& logs)
{
    const Tree& data = device.getTree();
    const Tree identity = data.get_child("device", Tree());
    auto& library = Tarvo::LogLibrary::appInstance();
    const std::string serialText = device.getSerialNumber();
    const std::string fileSerial = data.get("device.serial", serialText);
    const std::filesystem::path directory = library.getDataDirectory();
    bool writeFailed = false;
    int n = 0;
    for (const auto& child : logs) {
        if (child.first != "log")
            continue;
        const Tree& log = child.second;
        const auto dateTime = log.get_optional<std::string>("header.DateTime");
        if (!dateTime) {
            TLOG_ERROR("LogStore: log without header.DateTime, skipping");
            continue;
        }
        const boost::posix_time::ptime start = startTime(*dateTime);
        if (start.is_not_a_date_time()) {
            TLOG_ERROR("LogStore: log start '%s' does not parse, skipping", dateTime->c_str());
            continue;
        }
        // A date the device did not keep falls back to this day, so such
        // dives share one key and only the first is stored. Entries already
        // stored rely on the key, so it stays; the line tells the user why a
        // dive may be missing.
        if (dateTime->compare(0, 11, "1980-01-01T") == 0)
            TLOG_INFO("LogStore: WARNING: log start %s is the fallback date; logs without a valid date share this "
                      "key", dateTime->c_str());
        if (library.hasLog(serialText, *dateTime)) {
            TLOG_DEBUG("LogStore: log already in store, skipping");
            continue;
        }
        const std::string startText = Util::TimeToString(start, true);
        const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
        std::string stamp = startText;
        std::replace(stamp.begin(), stamp.end(), ':', '_');
        const std::string name = "log-" + fileSerial + "-" + stamp + "-" + std::to_string(n) + ".xml";
        if (!Util::isSafeFileName(name)) {
            TLOG_ERROR("LogStore: refused file name '%s'", name.c_str());
            writeFailed = true;
            continue;
        }
        const std::string path = (directory / name).string();
        TLOG_DEBUG("LogStore: saving log to %s", path.c_str());
        if (!Util::writeFileAtomically(path, logXml(log))) {
            TLOG_ERROR("LogStore: failed to write %s", path.c_str());
            writeFailed = true;
            continue;
        }
        Tree entry;
        entry.put("LogTime", startText);
        entry.put("SyncedTime", Util::TimeToString(now, true));
        entry.put("Filename", name);
        entry.put("LogType", "dive");
        entry.put_child("device", identity);
        library.addDeviceLog(identity, entry);
        ++n;
    }
    library.save();
    return writeFailed ? DEVICE_RESULT_ERROR : DEVICE_RESULT_OK;
}

} // namespace DiveLogStore
