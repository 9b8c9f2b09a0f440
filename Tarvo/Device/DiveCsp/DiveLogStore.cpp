#include "Tarvo/Device/DiveCsp/DiveLogStore.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/DiveCsp/DiveAbs.h"
#include "Tarvo/Storage/LogLibrary.h"

#include <boost/crc.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

namespace DiveLogStore {

namespace {

using Tree = EndDevice::Tree;

// The key of its own that a dive of a fallback start has, kept in the entry
// an older version made for it under the start alone.
constexpr const char* kOwnKey = "DiveKey";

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

std::string hex8(uint32_t value)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08x", unsigned(value));
    return text;
}

// The CRC-32 of what a log's file says of the dive itself (its header and
// samples, not the device block, which changes with the firmware).
uint32_t contentChecksum(const Tree& log)
{
    Tree content;
    if (const auto header = log.get_child_optional("header"))
        content.add_child("header", *header);
    if (const auto samples = log.get_child_optional("Samples"))
        content.add_child("Samples", *samples);
    const std::string text = logXml(content);
    boost::crc_32_type crc;
    crc.process_bytes(text.data(), text.size());
    return crc.checksum();
}

// The header and samples of a log, as a stored file gives them back: the
// same tree for a dive read now and the file an earlier sync wrote of it.
Tree diveContent(const Tree& log)
{
    Tree content;
    if (const auto header = log.get_child_optional("header"))
        content.add_child("header", *header);
    const auto samples = log.get_child_optional("Samples");
    if (samples && !samples->empty())
        content.add_child("Samples", *samples);
    std::istringstream in(logXml(content));
    Tree out;
    boost::property_tree::read_xml(in, out, boost::property_tree::xml_parser::trim_whitespace);
    return out;
}

// What an entry an older version made under the start alone says of a dive.
enum class Held { Yes, No, CannotTell };

// Whether the dive of start `start` and key `key` is the one an older
// version stored under the start alone (for a fallback start, the key every
// such dive then shared; only the first was stored). That entry is the
// user's: it keeps its key, file and upload marks. Its stored file tells
// whether it holds this dive (the same header and samples); if so the entry
// learns the dive's own key, and no later load reads the file for it. An
// entry whose file is gone, or that cannot learn the key, cannot tell.
Held entryHolds(Tarvo::LogLibrary& library, const std::string& serial, const std::string& start,
                const std::string& key, const Tree& log)
{
    const Tree entry = library.getDeviceLog(serial, start);
    if (entry.empty())
        return Held::No;
    if (const auto known = entry.get_optional<std::string>(kOwnKey))
        return *known == key ? Held::Yes : Held::No;
    const std::string file = entry.get_child_optional("ZmlFilename") ? entry.get<std::string>("ZmlFilename")
                                                                     : entry.get<std::string>("Filename", "");
    Tree stored;
    if (file.empty() || !library.loadLog(file, stored))
        return Held::CannotTell;
    try {
        if (diveContent(stored) != diveContent(log))
            return Held::No;
    } catch (const std::exception& e) {
        TLOG_ERROR("LogStore: %s cannot be compared with the dive %s: %s", file.c_str(), key.c_str(), e.what());
        return Held::CannotTell;
    }
    Tree set;
    set.put(kOwnKey, key);
    if (!library.updateDeviceLogInfo(serial, start, set, Tree(), false))
        return Held::CannotTell;
    TLOG_INFO("LogStore: the dive %s is the one stored as %s under %s; not stored again", key.c_str(), file.c_str(),
              start.c_str());
    return Held::Yes;
}

} // namespace

bool isFallbackStart(const std::string& dateTime) { return dateTime.compare(0, 11, "1980-01-01T") == 0; }

DeviceResult loadDevice(DiveAbs& device, const std::function<void()>& fill)
{
    device.resetLogsLeftOut();
    Tree& data = device.getTree();
    data.clear();
    const Tree identity = device.getDeviceInfoTree();
    data.put_child("device", identity);

    Tree logs;
    try {
        fill();
    } catch (const Tarvo::DeviceException& e) {
        TLOG_ERROR("loadExerciseLogs: failed with exception: %s", e.what());
        // A device gone in the middle of the read is a lost device, not a
        // failed one: the sync says so, and the manager finds it again.
        return e.code() == DEVICE_RESULT_DEVICE_LOST ? DEVICE_RESULT_DEVICE_LOST : DEVICE_RESULT_ERROR;
    }
    // The memory holds every dive: what follows has read the device. A dive
    // computer's save writes no settings back, so none are left unread.
    device.noteLoadPart(EndDevice::LOAD_PART_LOGS);
    device.noteLoadPart(EndDevice::LOAD_PART_SETTINGS);
    device.ParseLogs(logs);
    // A ring that cannot be walked hides an unknown number of dives: the
    // load failed, whatever it found.
    if (device.ringUnreadable())
        return DEVICE_RESULT_ERROR;
    const DeviceResult stored =
        storeLogs(device, logs, device.logChecksums(), device.logStartsMadeUp(), device.logsLeftOutOfWalk());
    // Every dive up to the newest was stored, but an index that miscounts
    // them cannot vouch for the ring: the load is not whole.
    return device.indexCountDamaged() ? DEVICE_RESULT_ERROR : stored;
}

DeviceResult storeLogs(EndDevice& device, const Tree& logs, const std::vector<uint32_t>& checksums,
                       const std::vector<bool>& madeUpStarts, uint32_t leftOut)
{
    const Tree& data = device.getTree();
    const Tree identity = data.get_child("device", Tree());
    auto& library = Tarvo::LogLibrary::appInstance();
    const std::string serialText = device.getSerialNumber();
    const std::string fileSerial = data.get("device.serial", serialText);
    const std::filesystem::path directory = library.getDataDirectory();
    // The dives of this load by their start: a start that more than one
    // dive gives hides none of them (a dive the ring holds twice, the same
    // bytes, is one dive).
    std::vector<uint32_t> sums;
    std::map<std::string, std::set<uint32_t>> starts;
    for (const auto& child : logs) {
        if (child.first != "log")
            continue;
        const std::size_t at = sums.size();
        sums.push_back(at < checksums.size() ? checksums[at] : contentChecksum(child.second));
        if (const auto dateTime = child.second.get_optional<std::string>("header.DateTime"))
            starts[*dateTime].insert(sums.back());
    }
    bool writeFailed = false;
    int n = 0;
    std::size_t index = 0;
    for (const auto& child : logs) {
        if (child.first != "log")
            continue;
        const std::size_t logIndex = index++;
        const Tree& log = child.second;
        const auto dateTime = log.get_optional<std::string>("header.DateTime");
        if (!dateTime) {
            TLOG_ERROR("LogStore: log without header.DateTime, skipping");
            ++leftOut;
            continue;
        }
        const boost::posix_time::ptime start = startTime(*dateTime);
        if (start.is_not_a_date_time()) {
            TLOG_ERROR("LogStore: log start '%s' does not parse, skipping", dateTime->c_str());
            ++leftOut;
            continue;
        }
        std::string startText = Util::TimeToString(start, true);
        const std::string plainStart = startText;
        // A start the decoder made up, or one another dive of this load
        // shares, does not tell the dive from others: its own bytes do.
        const std::string suffix = "-" + hex8(sums[logIndex]);
        const bool madeUp = (logIndex < madeUpStarts.size() && madeUpStarts[logIndex]) || isFallbackStart(*dateTime);
        const bool ownKey = madeUp || starts[*dateTime].size() > 1;
        std::string key = *dateTime;
        if (ownKey) {
            key += suffix;
            startText += suffix;
        }
        // A dive keyed by its start alone may have been stored under its own
        // key by a load that met it beside another dive of that start; and
        // an entry of its start that names another dive is not this one.
        bool stored = library.hasLog(serialText, key);
        if (!ownKey && !stored && library.hasLog(serialText, key + suffix))
            stored = true;
        else if (!ownKey && stored) {
            // An entry an older version made under the start alone names no
            // dive: its file tells, and the entry learns the key. One that
            // cannot tell (its file gone) is taken for the dive.
            if (entryHolds(library, serialText, key, key + suffix, log) == Held::No) {
                stored = library.hasLog(serialText, key + suffix);
                key += suffix;
                startText += suffix;
            }
        }
        if (stored || (ownKey && entryHolds(library, serialText, plainStart, key, log) == Held::Yes)) {
            TLOG_DEBUG("LogStore: log already in store, skipping");
            continue;
        }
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
        Tree entry;
        entry.put("LogTime", startText);
        entry.put("SyncedTime", Util::TimeToString(now, true));
        entry.put("Filename", name);
        entry.put("LogType", "dive");
        // Under its start alone the entry names its dive, so that another
        // dive of that start, met by a later sync, is not taken for it.
        if (key == *dateTime)
            entry.put(kOwnKey, key + suffix);
        entry.put_child("device", identity);
        // The library notes the entry before the file is written: a kill
        // before the entry is made leaves a file the next start enters.
        if (!library.writeLogFile(identity, entry, logXml(log))) {
            TLOG_ERROR("LogStore: failed to write %s", path.c_str());
            writeFailed = true;
            continue;
        }
        library.addDeviceLog(identity, entry);
        ++n;
    }
    // A dive stored by this load or an earlier one whose log document could
    // not be written (a full disk) is not stored whole until it is.
    if (const std::size_t unconverted = library.completeStoredLogs(identity)) {
        TLOG_ERROR("LogStore: %u dive%s kept without %s log document; %s tried again at the next sync",
                   unsigned(unconverted), unconverted == 1 ? " is" : "s are", unconverted == 1 ? "its" : "their",
                   unconverted == 1 ? "it is" : "they are");
        writeFailed = true;
    }
    library.save();
    if (leftOut > 0) {
        device.addLogsLeftOut(leftOut);
        TLOG_ERROR("LogStore: %u dive%s could not be read and %s left out; %s tried again at the next sync",
                   unsigned(leftOut), leftOut == 1 ? "" : "s", leftOut == 1 ? "was" : "were",
                   leftOut == 1 ? "it is" : "they are");
    }
    return writeFailed ? DEVICE_RESULT_ERROR : DEVICE_RESULT_OK;
}

} // namespace DiveLogStore
