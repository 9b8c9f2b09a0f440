#include "Tarvo/Device/Zaltor/ZaltorDevice.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Logging/BZML/ZmlParser.h"
#include "Tarvo/Storage/LogContentKey.h"
#include "Tarvo/Storage/LogLibrary.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <cctype>
#include <iterator>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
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
    // The name carries the time to the second: the extension that ".zml"
    // replaces is a fraction's.
    std::string time = logTime.substr(0, logTime.find('.'));
    std::replace(time.begin(), time.end(), ':', '_');
    // ".zml" is appended rather than put in place of an extension: a dot that
    // a device name ("A.B.LOG") leaves inside the name would otherwise cut it
    // short, and two files could share a name.
    const std::string name = logType + "-" + Util::makeSafeFileName(serial) + "-" +
                             Util::makeSafeFileName(deviceFileName.substr(0, dot)) + "-" + time + kStoredExtension;
    return Util::makeSafeFileName(name);
}

namespace {

// Whether a library entry is of the log type `logType`. An entry without a
// type was entered before the type was kept and may be of any.
bool ofType(const boost::property_tree::ptree& entry, const std::string& logType)
{
    const auto type = entry.get_optional<std::string>("LogType");
    return !type || logType.empty() || *type == logType;
}

} // namespace

namespace {

// Letter case aside, as the device's file system regards names.
std::string lowerName(const std::string& name)
{
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return lower;
}

// A stored log of one directory as its device file name finds it.
struct StoredFile {
    std::string logTime;
    std::string fileName;
    std::optional<uint32_t> size;
};

// The stored logs of `logType` by their device file name in lower case,
// from one copy of the device's logs for a whole directory: each listed
// file asks this, never the library's list.
std::unordered_multimap<std::string, StoredFile> storedFilesByName(const std::string& serial,
                                                                   const std::string& logType)
{
    std::unordered_multimap<std::string, StoredFile> byName;
    for (const auto& child : Tarvo::LogLibrary::appInstance().getDeviceLogs(serial)) {
        const auto name = child.second.get_optional<std::string>("DeviceFilename");
        // An entry without a device name (a log of another kind) says
        // nothing about a file. Each directory has its own names: a dive
        // named like an event log is another file.
        if (child.first != "Log" || !name || !ofType(child.second, logType))
            continue;
        StoredFile stored{child.second.get<std::string>("LogTime", ""), child.second.get<std::string>("Filename", ""),
                          std::nullopt};
        if (const auto size = child.second.get_optional<uint32_t>(ZaltorDevice::kDeviceFileSizeKey))
            stored.size = *size;
        byName.emplace(lowerName(*name), stored);
    }
    return byName;
}

// What the library knows of the stored logs of `logType`, from one copy of
// the device's logs for a whole directory.
struct StoredContent {
    // Their content keys.
    std::unordered_set<std::string> keys;
    // The marks of those with a key, by their device file name in lower
    // case: a listed file of that name that matches one holds that log.
    std::unordered_map<std::string, std::vector<std::string>> marksByName;
    // The entries with a key, by their device file name in lower case and
    // that key (nameAndKey): their LogTime and mark, so that a file read
    // whole teaches its entry the mark it lacks.
    struct Entry {
        std::string logTime;
        std::string mark;
    };
    std::unordered_multimap<std::string, Entry> byNameAndKey;
    static std::string nameAndKey(const std::string& lowerName, const std::string& key)
    {
        return lowerName + '\n' + key;
    }
};

StoredContent storedContent(const std::string& serial, const std::string& logType)
{
    StoredContent stored;
    for (const auto& child : Tarvo::LogLibrary::appInstance().getDeviceLogs(serial)) {
        if (child.first != "Log" || !ofType(child.second, logType))
            continue;
        const auto key = child.second.get_optional<std::string>(Tarvo::kContentKey);
        if (!key)
            continue;
        stored.keys.insert(*key);
        const std::string name = lowerName(child.second.get<std::string>("DeviceFilename", ""));
        const std::string mark = child.second.get<std::string>(ZaltorDevice::kDeviceFileMarkKey, "");
        if (!name.empty() && !mark.empty())
            stored.marksByName[name].push_back(mark);
        stored.byNameAndKey.emplace(StoredContent::nameAndKey(name, *key),
                                    StoredContent::Entry{child.second.get<std::string>("LogTime", ""), mark});
    }
    return stored;
}

} // namespace

bool ZaltorDevice::isLogRead(const std::string& deviceFileName)
{
    return isLogRead(deviceFileName, std::string());
}

bool ZaltorDevice::isLogRead(const std::string& deviceFileName, const std::string& logType)
{
    try {
        return storedFilesByName(getSerialNumber(), logType).count(lowerName(deviceFileName)) > 0;
    } catch (const std::exception& e) {
        TLOG_ERROR("Zaltor: cannot look up %s in the log library (%s)", deviceFileName.c_str(), e.what());
    }
    return false;
}

bool ZaltorDevice::hasLogFile(const std::string& logTime, const std::string& fileName)
{
    for (const auto& child : Tarvo::LogLibrary::appInstance().getDeviceLogsAt(getSerialNumber(), logTime))
        if (child.second.get<std::string>("Filename", "") == fileName)
            return true;
    return false;
}

std::string ZaltorDevice::storedLogAt(const std::string& logType, const std::string& dateTime,
                                      const std::string& logTime, const std::string& text,
                                      const std::string& deviceFileName)
{
    Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
    const std::string serial = getSerialNumber();
    std::vector<std::string> times{dateTime};
    if (logTime != dateTime)
        times.push_back(logTime);
    for (const std::string& time : times) {
        if (time.empty())
            continue;
        for (const auto& child : library.getDeviceLogsAt(serial, time)) {
            // An entry that names its content is another log: this one's
            // key was not among the stored ones.
            if (!ofType(child.second, logType) || child.second.get_child_optional(Tarvo::kContentKey))
                continue;
            const std::string key = child.second.get<std::string>("LogTime", "");
            const auto name = child.second.get_optional<std::string>("DeviceFilename");
            if (!name)
                return key;
            // Two files of a directory may start in the same second: the
            // stored file tells which one the entry holds. One whose file is
            // gone is taken for the file of its name.
            std::vector<uint8_t> stored;
            const std::string path = library.buildLogFilename(child.second.get<std::string>("Filename", ""));
            if (Util::readFileToBuffer(path, stored)) {
                if (std::string(stored.begin(), stored.end()) == text)
                    return key;
            } else if (lowerName(*name) == lowerName(deviceFileName)) {
                return key;
            }
        }
    }
    return std::string();
}

std::string ZaltorDevice::contentKeyOf(const std::vector<uint8_t>& bytes)
{
    return Tarvo::logContentKey(bytes.data(), bytes.size());
}

void ZaltorDevice::reportProgress(float fraction)
{
    if (Task::ProgressCallback callback = getProgressCallback())
        callback(getProgressUser(), nullptr, fraction);
}

std::string ZaltorDevice::logText(const std::string& name, const Tree& log)
{
    std::ostringstream text;
    try {
        boost::property_tree::write_xml(text, log,
                                        boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
    } catch (const std::exception& e) {
        TLOG_ERROR("Zaltor: cannot write log %s as XML (%s)", name.c_str(), e.what());
        return std::string();
    }
    return text.str();
}

std::string ZaltorDevice::storeLogFile(const std::string& name, const std::string& text, const Tree& identity,
                                       Tree& entry)
{
    Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
    const std::string stem = name.substr(0, name.size() - std::string(kStoredExtension).size());
    // A file that is already there belongs to another log: never replaced.
    for (int n = 0; n <= kMaxNameSuffix; ++n) {
        const std::string candidate = n == 0 ? name : stem + "-" + std::to_string(n) + kStoredExtension;
        const std::string path = library.buildLogFilename(candidate);
        std::error_code error;
        if (fs::exists(path, error) || error)
            continue;
        TLOG_DEBUG("LogStore: saving log to %s", path.c_str());
        entry.put("Filename", candidate);
        if (!library.writeLogFile(identity, entry, text)) {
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
    const std::string serial = getSerialNumber();
    const auto storedByName = storedFilesByName(serial, logType);
    if (listed != DEVICE_RESULT_OK) {
        // Only the logs the listing named before it failed are known to be
        // left out; with none named the directory still counts as one, so
        // that the load is reported incomplete.
        std::set<std::string> named;
        for (const DirEntry& entry : entries)
            if (entry.name != kFileCountName && (entry.type & kSkipTypeBit) == 0 &&
                storedByName.count(lowerName(entry.name)) == 0)
                named.insert(entry.name);
        TLOG_ERROR("Zaltor: the log directory %s could not be listed (%s); %zu logs it named are not stored, "
                   "counted as %zu left out%s; they are tried again at the next sync",
                   path.c_str(), getResultStr(listed), named.size(), std::max<std::size_t>(named.size(), 1),
                   named.empty() ? " since how many it holds is not known" : "");
        addLogsLeftOut(uint32_t(std::max<std::size_t>(named.size(), 1)));
        return listed;
    }

    noteLoadPart(LOAD_PART_LOGS);
    Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
    // A device may give a stored log's name, and even its size, to a new
    // log: a file is known by its content alone. A file read whole before
    // under its name is known again by its mark, without reading it whole.
    // Keys and marks come from one copy of the device's logs for the whole
    // directory.
    const StoredContent stored = storedContent(serial, logType);
    std::unordered_set<std::string> known = stored.keys;
    static const std::vector<std::string> kNoMarks;
    const std::string headerPath = "zml." + root + ".Header";
    const std::size_t count = entries.size();
    // A file with content that is not in the library after this walk: it is
    // read again at the next load.
    uint32_t leftOut = 0;
    bool lost = false;
    for (std::size_t i = 0; i < count; ++i) {
        // Nothing more can be read from a device that is gone: what was
        // stored stays, the rest waits for the device to come back.
        if (lost)
            break;
        const DirEntry& entry = entries[i];
        if (entry.name == kFileCountName || (entry.type & kSkipTypeBit) != 0)
            continue;
        const std::string fullName = path + "/" + entry.name;
        TLOG_DEBUG("Zaltor: reading log file %s", fullName.c_str());
        ++leftOut;
        std::vector<uint8_t> bytes;
        std::optional<std::size_t> matched;
        const auto marks = stored.marksByName.find(lowerName(entry.name));
        const DeviceResult read = loadFileUnlessMarked(
            fullName, marks != stored.marksByName.end() ? marks->second : kNoMarks, bytes, matched);
        if (matched) {
            if (read == DEVICE_RESULT_DEVICE_LOST) {
                lost = true;
                TLOG_ERROR("Zaltor: the device was lost at the close of log %s, which is stored",
                           entry.name.c_str());
            }
            TLOG_DEBUG("LogStore: log already in store, skipping");
            --leftOut;
            reportProgress(float(i + 1) / float(count));
            continue;
        }
        if (read == DEVICE_RESULT_DEVICE_LOST) {
            lost = true;
            // Lost at its close, the file came whole and is stored; the walk
            // ends behind it.
            if (bytes.empty()) {
                TLOG_ERROR("Zaltor: the device was lost while reading log %s", entry.name.c_str());
                continue;
            }
            TLOG_ERROR("Zaltor: the device was lost at the close of log %s, which was read whole",
                       entry.name.c_str());
        } else if (read != DEVICE_RESULT_OK) {
            TLOG_ERROR("Zaltor: reading of log %s failed", entry.name.c_str());
            continue;
        }
        // A size of 0 is also what a blank answer to the size request
        // reads as: taken as a file with no log, that log would be missing
        // from a load that looks whole. It is tried again at the next sync.
        if (bytes.empty()) {
            TLOG_ERROR("Zaltor: log %s reads as empty; left out", entry.name.c_str());
            continue;
        }
        const uint32_t deviceSize = uint32_t(bytes.size());
        const std::string contentKey = contentKeyOf(bytes);
        const std::string mark = fileMarkOf(bytes);
        if (known.count(contentKey) != 0) {
            TLOG_DEBUG("LogStore: log already in store, skipping");
            // Its entry, when it came from a file of this name, learns the
            // file's mark: the next walk knows the file without reading it
            // whole.
            const auto entries =
                stored.byNameAndKey.equal_range(StoredContent::nameAndKey(lowerName(entry.name), contentKey));
            for (auto it = entries.first; it != entries.second && !mark.empty(); ++it)
                if (it->second.mark != mark) {
                    Tree learnt;
                    learnt.put(kDeviceFileMarkKey, mark);
                    learnt.put(kDeviceFileSizeKey, deviceSize);
                    library.updateDeviceLogInfo(serial, it->second.logTime, learnt, Tree(), false);
                }
            --leftOut;
            reportProgress(float(i + 1) / float(count));
            continue;
        }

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
        const std::string text = logText(entry.name, log);
        if (text.empty())
            continue;
        // An entry an earlier version made kept no key: its stored file
        // tells, once, whether it holds this log, and the entry learns the
        // key. A log of another type may start at the same time.
        const std::string storedAt = storedLogAt(logType, *dateTime, logTime, text, entry.name);
        if (!storedAt.empty()) {
            TLOG_DEBUG("LogStore: log already in store, skipping");
            Tree learnt;
            learnt.put(Tarvo::kContentKey, contentKey);
            library.updateDeviceLogInfo(serial, storedAt, learnt, Tree(), false);
        } else {
            const std::string name = storedLogName(logType, *logSerial, entry.name, logTime);
            if (name.empty()) {
                TLOG_ERROR("Zaltor: Unexcpected log filename -> skiping file");
                continue;
            }
            Tree info;
            info.put("LogTime", logTime);
            info.put("SyncedTime", Util::TimeToString(bpt::second_clock::local_time(), false));
            info.put("Filename", name);
            info.put("DeviceFilename", entry.name);
            info.put(kDeviceFileSizeKey, deviceSize);
            info.put("LogType", logType);
            info.put(Tarvo::kContentKey, contentKey);
            if (!mark.empty())
                info.put(kDeviceFileMarkKey, mark);
            const std::string storedPath = storeLogFile(name, text, identity, info);
            if (storedPath.empty())
                continue;
            std::string refused;
            try {
                library.addDeviceLog(identity, info);
                // The library enters a second log of a start under the start
                // with "#" and a number; one it refused names no entry.
                if (!hasLogFile(logTime, info.get<std::string>("Filename")))
                    refused = "the library holds another log of this device starting at " + logTime;
            } catch (const std::exception& e) {
                refused = e.what();
            }
            if (!refused.empty()) {
                TLOG_ERROR("Zaltor: log %s not entered in the library (%s)", entry.name.c_str(), refused.c_str());
                std::error_code ignored;
                fs::remove(storedPath, ignored);
                continue;
            }
        }
        known.insert(contentKey);
        --leftOut;
        reportProgress(float(i + 1) / float(count));
    }
    reportProgress(1.0f);
    if (count > 0)
        library.save();
    if (leftOut > 0) {
        TLOG_ERROR("Zaltor: %u logs of %s could not be read or stored; they are tried again at the next sync",
                   unsigned(leftOut), path.c_str());
        addLogsLeftOut(leftOut);
    }
    return lost ? DEVICE_RESULT_DEVICE_LOST : DEVICE_RESULT_OK;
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
    resetLogsLeftOut();
    struct Directory {
        const char* path;
        DeviceResult (ZaltorDevice::*load)();
    };
    static const Directory kDirectories[] = {{kEventLogDirectory, &ZaltorDevice::loadEventLogs},
                                             {kRndLogDirectory, &ZaltorDevice::loadRndLogs},
                                             {kDiveLogDirectory, &ZaltorDevice::loadDiveLogs}};
    int failed = 0;
    for (const Directory& directory : kDirectories) {
        const DeviceResult result = (this->*directory.load)();
        if (result == DEVICE_RESULT_OK)
            continue;
        // A device that is gone answers no other directory either; the sync
        // ends and the device is found again when it comes back.
        if (result == DEVICE_RESULT_DEVICE_LOST)
            return result;
        // The directory's walk counted what it left out.
        ++failed;
    }
    if (failed == int(std::size(kDirectories)))
        return DEVICE_RESULT_ERROR;
    return DEVICE_RESULT_OK;
}
