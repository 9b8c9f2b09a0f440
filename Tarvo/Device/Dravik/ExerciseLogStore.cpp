/*
 * Stores the exercise logs of a parsed log tree in the log library and decides which of them the
 * library already holds. KnownLogs reads the device's library entries once and indexes them by
 * start (the LogTime before any "#"), by content key, and, for entries without a content key, as
 * keyless entries that a log with the same start and a matching header can claim. store walks each
 * "log": it derives the start text and a content key, skips the logs KnownLogs holds, finds a free
 * file name, and writes the file and its entry through the library. Logs without a start, without
 * a free name or whose write fails count as left out and are reported to the device.
 */
#include "Tarvo/Device/Dravik/ExerciseLogStore.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Logging/PMEM/PMemExerciseParser.h"
#include "Tarvo/Storage/LogContentKey.h"
#include "Tarvo/Storage/LogLibrary.h"

#include <boost/crc.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>

namespace ExerciseLogStore {

namespace {

namespace bpt = boost::posix_time;

// Suffixes tried for a log file name that another file holds.
constexpr int kMaxNameSuffix = 1000;

// Throws when `text` is no start time.
bpt::ptime startTimeOf(const std::string& text, bool dateAloneIsMidnight)
{
    // Only when the rules ask for it does a text without 'T' get midnight appended; otherwise it
    // is parsed as it stands.
    const bool dateAlone = dateAloneIsMidnight && text.find('T') == std::string::npos;
    const bpt::ptime start = Util::StringToTime(dateAlone ? text + "T00:00:00" : text);
    // A special time such as not-a-date-time counts as no start, so that store's catch leaves this
    // log out.
    if (start.is_special())
        throw std::out_of_range("no time");
    return start;
}

// A name for `plain` that neither this call nor a log of the library holds;
// empty when there is none. A file of that name that a log entry names
// belongs to that log and is never replaced. One that no entry names is what
// a crash left of this very log (the name carries the serial and the start,
// and the library's load took over every log it had entered): the fresh
// copy takes its place instead of storing the log a second time.
std::string freeName(Tarvo::LogLibrary& library, const std::filesystem::path& directory, const std::string& plain,
                     const std::set<std::string>& taken)
{
    // Suffix 0 tries `plain` itself; suffixes 1 to kMaxNameSuffix replace its last four
    // characters, so "A.xml" becomes "A-1.xml", then "A-2.xml", for at most 1001 names in all.
    for (int suffix = 0; suffix <= kMaxNameSuffix; ++suffix) {
        const std::string candidate =
            suffix == 0 ? plain : plain.substr(0, plain.size() - 4) + "-" + std::to_string(suffix) + ".xml";
        // `taken` holds the names this store call has already written.
        if (taken.count(candidate))
            continue;
        std::error_code ec;
        // symlink_status does not follow a link, so a link of this name exists but is no regular
        // file and is passed over; a status error other than "no such file" also passes the name
        // over.
        const std::filesystem::file_status status = std::filesystem::symlink_status(directory / candidate, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            continue;
        if (std::filesystem::exists(status)) {
            if (!std::filesystem::is_regular_file(status) || library.namesFile(candidate))
                continue;
            TLOG_INFO("LogStore: %s was left by an earlier run and is named by no log; replaced",
                      candidate.c_str());
        }
        return candidate;
    }
    return std::string();
}

// Kept with each stored log: its header key.
constexpr const char* kHeaderKey = "HeaderKey";

} // namespace

std::string headerKey(const Tree& header)
{
    // The header is written as XML and the CRC-32 of that text is printed as eight lowercase hex
    // digits with leading zeros (checksum 0x1A2B gives "00001a2b"), so any change in the header's
    // XML text changes the key.
    std::ostringstream text;
    boost::property_tree::write_xml(text, header);
    const std::string written = text.str();
    boost::crc_32_type crc;
    crc.process_bytes(written.data(), written.size());
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", unsigned(crc.checksum()));
    return hex;
}

std::string contentKey(const Tree& log)
{
    // Used when no record stream is given for the log; the key then comes from the whole log's XML
    // rather than from the device bytes.
    std::ostringstream text;
    boost::property_tree::write_xml(text, log);
    return Tarvo::logContentKey(text.str());
}

KnownLogs::KnownLogs(Tarvo::LogLibrary& library, std::string serial, std::string model, const Tree* schema)
    : m_library(library), m_serial(std::move(serial)), m_model(std::move(model)), m_schema(schema)
{
}

void KnownLogs::load()
{
    // The entries are read once per object; later changes reach the maps only through holds and
    // add.
    if (m_loaded)
        return;
    m_loaded = true;
    for (const auto& child : m_library.getDeviceLogs(m_serial)) {
        if (child.first != "Log")
            continue;
        const Tree& log = child.second;
        const std::string logTime = log.get<std::string>("LogTime", "");
        // A second log of a start is entered under it with "#" and a number.
        const std::string start = logTime.substr(0, logTime.find('#'));
        // An empty header key is treated by mayHold, keepsHeaderKeys and moreThanStored as
        // matching any header.
        const Stored stored{logTime, log.get<std::string>(kHeaderKey, "")};
        m_byStart[start].push_back(stored);
        // An entry with a content key is found by that key alone (emplace keeps the first entry of
        // a key). The others wait in m_keyless until holds claims them.
        if (const auto key = log.get_optional<std::string>(Tarvo::kContentKey)) {
            m_keys.emplace(*key, stored);
            continue;
        }
        Keyless keyless;
        keyless.logTime = logTime;
        keyless.headerKey = log.get<std::string>(kHeaderKey, "");
        // The model and software version pick the entry's own log definition in settles.
        keyless.model = log.get<std::string>("device.model", m_model);
        keyless.swVersion = log.get<std::string>("SwVersion", log.get<std::string>("device.version.software", ""));
        m_keyless[start].push_back(std::move(keyless));
    }
}

bool KnownLogs::mayHold(const std::string& startText, const std::string& key)
{
    load();
    // A start the library does not hold at all means the device log may be new.
    const auto logs = m_byStart.find(startText);
    if (logs == m_byStart.end())
        return false;
    for (const Stored& log : logs->second)
        if (log.headerKey.empty() || log.headerKey == key)
            return true;
    return false;
}

bool KnownLogs::keepsHeaderKeys(const std::string& startText)
{
    load();
    const auto logs = m_byStart.find(startText);
    // A start with no stored log lacks no header key.
    if (logs == m_byStart.end())
        return true;
    for (const Stored& log : logs->second)
        if (log.headerKey.empty())
            return false;
    return true;
}

bool KnownLogs::moreThanStored(const Tally& tally)
{
    load();
    std::map<std::string, uint32_t> byStart;
    for (const auto& [log, met] : tally) {
        // Per-start totals are built alongside the per-header checks for the second loop.
        byStart[log.first] += met;
        uint32_t stored = 0;
        const auto logs = m_byStart.find(log.first);
        if (logs != m_byStart.end())
            for (const Stored& entry : logs->second)
                stored += entry.headerKey.empty() || entry.headerKey == log.second;
        // For example, two device logs of start S with key K against one stored S entry with key K
        // give 2 > 1.
        if (met > stored)
            return true;
    }
    for (const auto& [start, met] : byStart) {
        const auto logs = m_byStart.find(start);
        // This catches logs that each match the same entry: S once with K1 and once with K2
        // against a single keyless S entry passes the first loop (1 stored each) but 2 > 1 here.
        if (logs == m_byStart.end() || met > logs->second.size())
            return true;
    }
    return false;
}

std::string KnownLogs::headerKeyOf(const std::string& records, const Tree& definition)
{
    Logging::PMemExerciseParser parser(definition, "");
    std::size_t at = 0;
    // Each record has a two-byte little-endian length before it (bytes 0x05 0x01 give 261). The
    // loop ends at the header, at fewer than two bytes left, or at a length running past the end.
    while (!parser.hasHeader() && records.size() - at >= 2) {
        const uint32_t length = uint32_t(uint8_t(records[at])) | (uint32_t(uint8_t(records[at + 1])) << 8);
        at += 2;
        if (length > records.size() - at)
            break;
        parser.processDataBuffer(reinterpret_cast<const uint8_t*>(records.data() + at), length);
        at += length;
    }
    // Empty without a header, so it never equals a stored non-empty key.
    return parser.hasHeader() ? headerKey(parser.getHeaderBlock()) : std::string();
}

bool KnownLogs::settles(Keyless& entry, const std::string* records, const Tree& header)
{
    if (entry.headerKey.empty())
        return true;
    if (!records)
        return headerKey(header) == entry.headerKey;
    // The header as the entry's firmware read it: another firmware's
    // definition may read the same bytes as another header.
    Tree definition;
    const Tree* with = m_schema;
    // The entry's own firmware definition is taken when the library has one. Otherwise m_schema is
    // used, and without either the header read now is compared.
    if (!entry.swVersion.empty() && m_library.readLogOptions(entry.model, entry.swVersion, definition))
        with = &definition;
    if (!with)
        return headerKey(header) == entry.headerKey;
    try {
        return headerKeyOf(*records, *with) == entry.headerKey;
    } catch (const std::exception& e) {
        TLOG_ERROR("LogStore: the log of %s starting at %s cannot be read with its definition: %s",
                   m_serial.c_str(), entry.logTime.c_str(), e.what());
        return false;
    }
}

bool KnownLogs::holds(const std::string& startText, const std::string& key, const std::string* records,
                      const Tree& header)
{
    load();
    if (const auto stored = m_keys.find(key); stored != m_keys.end()) {
        // Read with another firmware's definition, the header gives
        // another key: the walk of the next load asks for the one read now.
        const std::string now = headerKey(header);
        // The stored key is updated in memory only after the library accepts it, so both stay in
        // step.
        if (stored->second.headerKey != now) {
            Tree set;
            set.put(kHeaderKey, now);
            if (m_library.updateDeviceLogInfo(m_serial, stored->second.logTime, set, Tree(), false))
                stored->second.headerKey = now;
        }
        return true;
    }
    const auto keyless = m_keyless.find(startText);
    if (keyless == m_keyless.end())
        return false;
    for (Keyless& entry : keyless->second) {
        // A claimed entry is never matched again, so two equal device logs cannot both settle
        // against one stored log.
        if (entry.claimed || !settles(entry, records, header))
            continue;
        entry.claimed = true;
        Tree learnt;
        learnt.put(Tarvo::kContentKey, key);
        learnt.put(kHeaderKey, headerKey(header));
        if (!m_library.updateDeviceLogInfo(m_serial, entry.logTime, learnt, Tree(), false))
            TLOG_ERROR("LogStore: the log of %s stored as %s could not keep its content key", m_serial.c_str(),
                       entry.logTime.c_str());
        else
            TLOG_INFO("LogStore: the log of %s stored as %s is known by its content from now on", m_serial.c_str(),
                      entry.logTime.c_str());
        // Later logs with this content in the same call are then held by key.
        m_keys.emplace(key, Stored{entry.logTime, headerKey(header)});
        return true;
    }
    return false;
}

void KnownLogs::add(const std::string& key, const std::string& headerKey)
{
    load();
    // Its empty LogTime marks a log stored during this call, so a repeat of the same content
    // counts as held.
    m_keys.emplace(key, Stored{std::string(), headerKey});
}

Result store(EndDevice& device, const Tree& logs, const Rules& rules, const std::vector<std::string>* records,
             const Tree* schema)
{
    Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
    const Tree identity = device.getDeviceInfoTree();
    const std::string serial = device.getTree().get<std::string>("device.serial", device.getSerialNumber());
    const std::filesystem::path directory = library.getDataDirectory();
    std::set<std::string> taken;
    KnownLogs known(library, identity.get<std::string>("serial", ""), identity.get<std::string>("model", ""), schema);
    // Streams pair with logs by position, so they are used only when there is one per "log";
    // otherwise keys come from the XML.
    if (records && records->size() != logs.count("log"))
        records = nullptr;
    std::size_t index = 0;
    const Tree noHeader;
    Result result;
    for (const auto& child : logs) {
        if (child.first != "log")
            continue;
        const std::string* stream = records ? &(*records)[index] : nullptr;
        // The index advances for every "log", including skipped ones, to keep streams aligned.
        ++index;
        const std::string dateTime = child.second.get<std::string>("header.DateTime", "");
        bpt::ptime start;
        try {
            start = startTimeOf(dateTime, rules.dateAloneIsMidnight);
        } catch (const std::exception&) {
            // One log without a start must not keep the others from the
            // library.
            rules.reportNoStart(result.stored, dateTime);
            result.complete = false;
            ++result.leftOut;
            continue;
        }
        // This normalized text is both the entry's LogTime and the lookup key in KnownLogs.
        const std::string startText = Util::TimeToString(start, true);
        const Tree& header = child.second.get_child("header", noHeader);
        const std::string key = stream ? Tarvo::logContentKey(*stream) : contentKey(child.second);
        if (known.holds(startText, key, stream, header)) {
            TLOG_DEBUG("LogStore: log already in store, skipping");
            continue;
        }
        const std::string name = freeName(library, directory, rules.fileName(serial, startText, result.stored), taken);
        if (name.empty()) {
            TLOG_ERROR("LogStore: no free file name for the log starting %s; skipped", startText.c_str());
            result.complete = false;
            ++result.leftOut;
            continue;
        }
        const std::string path = (directory / name).string();
        TLOG_DEBUG("LogStore: saving log to %s", path.c_str());
        const Tree* log = &child.second;
        Tree trimmed;
        // Keys are dropped only from a copy; the header key stored at 593 comes from the untrimmed
        // header that a later walk reads from the device.
        if (!rules.droppedHeaderKeys.empty()) {
            trimmed = child.second;
            if (auto header = trimmed.get_child_optional("header"))
                for (const std::string& key : rules.droppedHeaderKeys)
                    header->erase(key);
            log = &trimmed;
        }
        std::ostringstream text;
        boost::property_tree::write_xml(text, *log,
                                        boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
        Tree entry;
        entry.put("LogTime", startText);
        entry.put("SyncedTime", Util::TimeToString(bpt::second_clock::local_time(), true));
        entry.put("Filename", name);
        entry.put(Tarvo::kContentKey, key);
        entry.put(kHeaderKey, headerKey(header));
        entry.put_child("device", identity);
        // Through the library, which notes the entry before the file is
        // written: a kill before the entry leaves a file the next start
        // enters, not one that nothing names.
        if (!library.writeLogFile(identity, entry, text.str())) {
            TLOG_ERROR("LogStore: could not write %s; the log starting %s is skipped", path.c_str(),
                       startText.c_str());
            result.complete = false;
            ++result.leftOut;
            continue;
        }
        // These run only after a successful write: the name is reserved, the entry listed and the
        // key made known for later logs of this call.
        taken.insert(name);
        library.addDeviceLog(identity, entry);
        known.add(key, entry.get<std::string>(kHeaderKey));
        ++result.stored;
    }
    if (result.leftOut > 0) {
        TLOG_ERROR("LogStore: %u logs could not be stored; they are tried again at the next sync",
                   unsigned(result.leftOut));
        // The device keeps the count of logs that could not be stored.
        device.addLogsLeftOut(result.leftOut);
    }
    return result;
}

} // namespace ExerciseLogStore
