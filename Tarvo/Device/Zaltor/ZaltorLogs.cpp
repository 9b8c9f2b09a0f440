#include "Tarvo/Device/Zaltor/ZaltorDevice.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Logging/BZML/ZmlParser.h"
#include "Tarvo/Storage/LogLibrary.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <sstream>

namespace bpt = boost::posix_time;
namespace fs = std::filesystem;

namespace {

// Another file of the same stored name gets a number before ".zml"; past
// this many the log is not stored.
constexpr int kMaxNameSuffix = 1000;
constexpr const char* kStoredExtension = ".zml";

} // namespace

std::string ZaltorDevice::rootElementOf(const std::string& logType)
{
    if (logType == "event")
        return "DeviceDebugLog";
    if (logType == "rnd")
        return "RnDLog";
    if (logType == "dive")
        return "DeviceLog";
    return std::string();
}

std::string ZaltorDevice::storedLogName(const std::string& logType, const std::string& serial,
                                        const std::string& deviceFileName, const std::string& logTime)
{
    const std::size_t dot = deviceFileName.rfind('.');
    if (dot == std::string::npos)
        return std::string();
    std::string time = logTime;
    std::replace(time.begin(), time.end(), ':', '_');
    // ".zml" is appended rather than put in place of an extension: a dot that
    // a device name ("A.B.LOG") or a time with milliseconds leaves inside the
    // name would otherwise cut it short, and two files could share a name.
    const std::string name = logType + "-" + Util::makeSafeFileName(serial) + "-" +
                             Util::makeSafeFileName(deviceFileName.substr(0, dot)) + "-" + time + kStoredExtension;
    return Util::makeSafeFileName(name);
}

bool ZaltorDevice::isLogRead(const std::string& deviceFileName)
{
    try {
        const Tree logs = Tarvo::LogLibrary::appInstance().getDeviceLogs(getSerialNumber());
        for (const auto& child : logs) {
            if (child.first != "Log")
                continue;
            // An entry without a device name (a log of another kind) says
            // nothing about this file: the search goes on.
            const auto stored = child.second.get_optional<std::string>("DeviceFilename");
            if (stored && boost::algorithm::iequals(*stored, deviceFileName))
                return true;
        }
    } catch (const std::exception& e) {
        TLOG_ERROR("Zaltor: cannot look up %s in the log library (%s)", deviceFileName.c_str(), e.what());
    }
    return false;
}

void ZaltorDevice::reportProgress(float fraction)
{
    if (Task::ProgressCallback callback = getProgressCallback())
        callback(getProgressUser(), nullptr, fraction);
}

std::string ZaltorDevice::storeLogFile(const std::string& name, const Tree& log)
{
    Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
    std::ostringstream text;
    try {
        boost::property_tree::write_xml(text, log,
                                        boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
    } catch (const std::exception& e) {
        TLOG_ERROR("Zaltor: cannot write log %s as XML (%s)", name.c_str(), e.what());
        return std::string();
    }
    const std::string stem = name.substr(0, name.size() - std::string(kStoredExtension).size());
    // A file that is already there belongs to another log: never replaced.
    for (int n = 0; n <= kMaxNameSuffix; ++n) {
        const std::string candidate = n == 0 ? name : stem + "-" + std::to_string(n) + kStoredExtension;
        const std::string path = library.buildLogFilename(candidate);
        std::error_code error;
        if (fs::exists(path, error) || error)
            continue;
        TLOG_DEBUG("LogStore: saving log to %s", path.c_str());
        const std::string content = text.str();
        if (!Util::writeFileAtomically(path, content)) {
            TLOG_ERROR("Zaltor: cannot write log file %s", path.c_str());
            return std::string();
        }
        return path;
    }
    TLOG_ERROR("Zaltor: no free file name for log %s", name.c_str());
    return std::string();
}

DeviceResult ZaltorDevice::processLogDirectory(const std::string& path, const std::string& logType)
{
    const std::string root = rootElementOf(logType);
    if (root.empty())
        return DEVICE_RESULT_ERROR;
    const Tree identity = getDeviceInfoTree();
    getTree().clear();
    getTree().put_child("device", identity);

    std::vector<DirEntry> entries;
    const DeviceResult listed = getDirectoryEntries(path, entries);
    if (listed != DEVICE_RESULT_OK)
        return listed;

    Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
    const std::string serial = getSerialNumber();
    const std::string headerPath = "zml." + root + ".Header";
    const std::size_t count = entries.size();
    for (std::size_t i = 0; i < count; ++i) {
        const DirEntry& entry = entries[i];
        if (entry.name == kFileCountName || (entry.type & kSkipTypeBit) != 0)
            continue;
        const std::string fullName = path + "/" + entry.name;
        TLOG_DEBUG("Zaltor: reading log file %s", fullName.c_str());
        if (isLogRead(entry.name))
            continue;
        std::vector<uint8_t> bytes;
        if (loadFile(fullName, bytes) != DEVICE_RESULT_OK) {
            TLOG_ERROR("Zaltor: reading of log %s failed", entry.name.c_str());
            continue;
        }
        if (bytes.empty())
            continue;

        TLOG_DEBUG("Zaltor: parsing log %s", entry.name.c_str());
        Tree log;
        try {
            BZML::ZmlParser parser;
            log = parser.decode(bytes.data(), bytes.size());
        } catch (const std::exception& e) {
            TLOG_ERROR("Zaltor: Failed to parse log %s (%s)", entry.name.c_str(), e.what());
            continue;
        }
        bytes.clear();
        bytes.shrink_to_fit();
        if (!log.get_child_optional(headerPath)) {
            TLOG_ERROR("Zaltor: Log is missing header, skipping it");
            continue;
        }
        // A log lacking what names it, or with a time that does not read,
        // is skipped alone; the rest of the walk and the index save go on.
        const auto dateTime = log.get_optional<std::string>(headerPath + ".DateTime");
        const auto logSerial = log.get_optional<std::string>("zml." + root + ".Device.SerialNumber");
        if (!dateTime || !logSerial) {
            TLOG_ERROR("Zaltor: log %s lacks %s, skipping it", entry.name.c_str(),
                       !dateTime ? "its DateTime" : "its SerialNumber");
            continue;
        }
        std::string logTime;
        try {
            logTime = Util::TimeToString(Util::StringToTime(*dateTime), true);
        } catch (const std::exception& e) {
            TLOG_ERROR("Zaltor: log %s has a time that does not read (%s), skipping it", entry.name.c_str(),
                       e.what());
            continue;
        }
        if (library.hasLog(serial, *dateTime) || library.hasLog(serial, logTime)) {
            TLOG_DEBUG("LogStore: log already in store, skipping");
        } else {
            const std::string name = storedLogName(logType, *logSerial, entry.name, logTime);
            if (name.empty()) {
                TLOG_ERROR("Zaltor: Unexcpected log filename -> skiping file");
                continue;
            }
            const std::string stored = storeLogFile(name, log);
            if (stored.empty())
                continue;
            Tree info;
            info.put("LogTime", logTime);
            info.put("SyncedTime", Util::TimeToString(bpt::second_clock::local_time(), false));
            info.put("Filename", fs::path(stored).filename().string());
            info.put("DeviceFilename", entry.name);
            info.put("LogType", logType);
            try {
                library.addDeviceLog(identity, info);
            } catch (const std::exception& e) {
                TLOG_ERROR("Zaltor: log %s not entered in the library (%s)", entry.name.c_str(), e.what());
                std::error_code ignored;
                fs::remove(stored, ignored);
                continue;
            }
        }
        reportProgress(float(i + 1) / float(count));
    }
    reportProgress(1.0f);
    if (count > 0)
        library.save();
    return DEVICE_RESULT_OK;
}

DeviceResult ZaltorDevice::loadEventLogs()
{
    return processLogDirectory(kEventLogDirectory, "event");
}

DeviceResult ZaltorDevice::loadRndLogs()
{
    return processLogDirectory(kRndLogDirectory, "rnd");
}

DeviceResult ZaltorDevice::loadDiveLogs()
{
    return processLogDirectory(kDiveLogDirectory, "dive");
}

DeviceResult ZaltorDevice::loadDevice()
{
    const DeviceResult events = loadEventLogs();
    const DeviceResult rnd = loadRndLogs();
    const DeviceResult dives = loadDiveLogs();
    if (events != DEVICE_RESULT_OK && rnd != DEVICE_RESULT_OK && dives != DEVICE_RESULT_OK)
        return DEVICE_RESULT_ERROR;
    return DEVICE_RESULT_OK;
}
