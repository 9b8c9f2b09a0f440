// Moves of a Mirel device and their sync marks: the load chooses entries of
// the device's log book, reads each move's raw log memory (one or two areas),
// stores it as a binary log file beside the library index and enters it in
// the log library; the marks write the device's synced flag of a move after
// its upload, at once or, when that failed, at the device's next connection.
//
// Everything in the log book is device input: Times name files only after
// they parsed, values that are not numbers leave their entry out, and areas
// are checked against the log memory before anything is allocated or read.

#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Logging/BZML/BZmlBuilder.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/Tasks/DizPathTasks.h"
#include "Tarvo/Tasks/DizPmemTasks.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>

namespace {

using Tree = EndDevice::Tree;
namespace bpt = boost::posix_time;

constexpr const char* kEntry = "Entry";
constexpr const char* kLogBookCountPath = "zml.DeviceLogBook.Summary.Count";
constexpr const char* kLogBookUnsyncedPath = "zml.DeviceLogBook.Summary.UnsyncedPvLogCount";
// Suffixes tried for a file name that another move holds.
constexpr int kMaxNameSuffix = 1000;

std::optional<int64_t> integerText(const std::string& text)
{
    try {
        return boost::lexical_cast<int64_t>(text);
    } catch (const boost::bad_lexical_cast&) {
        return std::nullopt;
    }
}

// The integer at `path`: `fallback` when absent, nothing when the text is no
// integer.
std::optional<int64_t> readInteger(const Tree& node, const char* path, int64_t fallback)
{
    auto child = node.get_child_optional(path);
    if (!child)
        return fallback;
    return integerText(child->data());
}

// "true"/"false" (or "1"/"0"); nothing for any other text.
std::optional<bool> readFlag(const std::string& text)
{
    if (text == "true" || text == "1")
        return true;
    if (text == "false" || text == "0")
        return false;
    return std::nullopt;
}

std::optional<bpt::ptime> parseTime(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    try {
        const bpt::ptime time = Util::StringToTime(text);
        if (time.is_special())
            return std::nullopt;
        return time;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The entry's synced flag: absent, or its value; `valid` false when present
// but no flag.
std::optional<bool> syncedFlag(const Tree& entry, bool& valid)
{
    valid = true;
    auto node = entry.get_child_optional("IsPvSynced");
    if (!node)
        return std::nullopt;
    auto flag = readFlag(node->data());
    valid = flag.has_value();
    return flag;
}

// A name for the move's file that no other move holds: the plain name, or
// "-1", "-2", ... before ".bin" when a file of that name exists (the library
// does not hold this move, so that file is another's) or an earlier entry of
// this load took it.
std::string freeMoveFileName(const std::filesystem::path& directory, const std::string& name,
                             const std::set<std::string>& taken)
{
    const std::string stem = name.substr(0, name.size() - 4);
    for (int n = 0; n <= kMaxNameSuffix; ++n) {
        const std::string candidate = n == 0 ? name : stem + "-" + std::to_string(n) + ".bin";
        if (taken.count(candidate))
            continue;
        std::error_code ec;
        const bool exists = std::filesystem::exists(directory / candidate, ec);
        if (ec || exists)
            continue;
        return candidate;
    }
    return std::string();
}

// Kept with each stored move: with its start time, what tells it from
// another move of the same time.
constexpr const char* kMoveAreaKey = "MoveArea";

// A place in the log memory as "start1/end1/start2/end2/", with only the
// areas a load reads: area 2 counts only behind a valid area 1, and an
// unused area (absent, "-1" or empty) is written as nothing. A log book
// that lists an unused area as "-1" and one that leaves it out then name
// one move alike, and so do the entries an older version kept as the device
// wrote them.
std::string canonicalArea(const std::array<std::optional<int64_t>, 4>& fields)
{
    const auto valid = [](const std::optional<int64_t>& start, const std::optional<int64_t>& end) {
        return start && end && *start >= 0 && *end > *start;
    };
    const bool first = valid(fields[0], fields[1]);
    const bool second = first && valid(fields[2], fields[3]);
    std::string area;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i < 2 ? first : second)
            area += std::to_string(*fields[i]);
        area += "/";
    }
    return area;
}

// The log-book entry's place in the log memory; no blank in it, which the
// index could trim when read back.
// The log-book entry's start and end addresses of areas 1 and 2: -1 for an
// absent one, nothing for one that is no number.
std::array<std::optional<int64_t>, 4> memAreaOf(const Tree& entry)
{
    std::array<std::optional<int64_t>, 4> fields;
    const char* paths[] = {"MemArea.StartAddress1", "MemArea.EndAddress1", "MemArea.StartAddress2",
                           "MemArea.EndAddress2"};
    for (std::size_t i = 0; i < fields.size(); ++i)
        fields[i] = readInteger(entry, paths[i], -1);
    return fields;
}

std::string areaOf(const Tree& entry)
{
    return canonicalArea(memAreaOf(entry));
}

// Puts the areas a read takes into its item: area 1, and area 2 when valid
// (it counts only behind area 1, which the caller checked). Areas run from
// the start to the end address (exclusive). Returns their size.
uint64_t putReadAreas(Tree& item, int64_t start1, int64_t end1, int64_t start2, int64_t end2)
{
    uint64_t total = uint64_t(end1 - start1);
    item.put("StartAddress1", start1);
    item.put("Size1", end1 - start1);
    if (start2 >= 0 && end2 > start2) {
        item.put("StartAddress2", start2);
        item.put("Size2", end2 - start2);
        total += uint64_t(end2 - start2);
    }
    return total;
}

// A kept area in the form areaOf gives; empty stays empty (a move stored
// before its area was kept).
std::string canonicalStoredArea(const std::string& stored)
{
    if (stored.empty())
        return stored;
    std::array<std::optional<int64_t>, 4> fields;
    std::size_t from = 0;
    for (std::size_t i = 0; i < fields.size() && from <= stored.size(); ++i) {
        const std::size_t slash = stored.find('/', from);
        fields[i] = integerText(stored.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
        if (slash == std::string::npos)
            break;
        from = slash + 1;
    }
    return canonicalArea(fields);
}

// A second move of one time is stored as its time, "#" and a number; the
// device only knows the time.
std::string deviceTimeOf(const std::string& key)
{
    return key.substr(0, key.find('#'));
}

// The moves the library holds for one device, looked up by the device's
// time. A move stored before its area was kept stands for one entry of its
// time, as the load that stored it saw it: which one is settled over the
// whole log book, never by the entries one load happens to ask for first. A
// move of that time recorded since (the clock going back an hour repeats
// the times of that hour) would otherwise take the stored move's place at
// every load and never be stored itself. Of the entries whose area no
// stored move holds, it is the one whose recorded bytes are the stored
// move's content; it then keeps that entry's area, and no later load reads
// the entry again. When no such entry is listed, the stored move's entry
// has gone round on the device: it stands for none, whatever the synced
// flags say. Only a move whose content cannot be had (nothing of it kept,
// an entry that cannot be read) is settled by the flags: the first entry
// whose synced flag the upload marks of the moves of its time explain (one
// of them uploaded and marked on the device: the flag reached every entry
// of that time, or none), else the first of them.
class StoredMoves {
public:
    // Reads the recorded bytes of a log-book entry; false when they could not
    // be had.
    using Reader = std::function<bool(const Tree& entry, std::vector<uint8_t>& bytes)>;

    StoredMoves(Tarvo::LogLibrary& library, const std::string& serial, const Tree& book, Reader read)
        : m_library(library), m_serial(serial), m_book(book), m_read(std::move(read))
    {
    }

    // The library's log of this log-book entry: its key, or nothing.
    std::optional<std::string> find(const Tree& entry)
    {
        const std::string time = entry.get<std::string>("Time", "");
        const std::vector<Stored>& moves = ofTime(time);
        const std::string area = areaOf(entry);
        for (const Stored& move : moves)
            if (!move.area.empty() && move.area == area)
                return move.key;
        const std::map<std::string, std::string>& byArea = arealess(time);
        const auto settled = byArea.find(area);
        if (settled != byArea.end())
            return settled->second;
        return std::nullopt;
    }

    bool holds(const Tree& entry) { return find(entry).has_value(); }

    // Whether the library holds a log under `key`.
    bool known(const std::string& key)
    {
        for (const Stored& move : ofTime(deviceTimeOf(key)))
            if (move.key == key)
                return true;
        return false;
    }

private:
    struct Stored {
        std::string key;
        std::string area;
        // Uploaded, and the device told so.
        bool marked;
    };

    std::vector<Stored>& ofTime(const std::string& time)
    {
        auto known = m_moves.find(time);
        if (known != m_moves.end())
            return known->second;
        std::vector<Stored>& moves = m_moves[time];
        for (const auto& child : m_library.getDeviceLogsAt(m_serial, time))
            moves.push_back({child.second.get<std::string>("LogTime", ""),
                             canonicalStoredArea(child.second.get<std::string>(kMoveAreaKey, "")),
                             child.second.get_child_optional("PVSyncTime") &&
                                 !child.second.get_child_optional(MirelDevice::kMarkedToDeviceKey)});
        return moves;
    }

    // The log-book entries (by area) of `time` that the stored moves
    // without an area stand for.
    const std::map<std::string, std::string>& arealess(const std::string& time)
    {
        auto settled = m_arealess.find(time);
        if (settled != m_arealess.end())
            return settled->second;
        std::map<std::string, std::string>& out = m_arealess[time];
        std::vector<Stored>& moves = ofTime(time);
        std::set<std::string> kept;
        for (const Stored& move : moves)
            if (!move.area.empty())
                kept.insert(move.area);
        std::vector<Candidate> candidates;
        for (const auto& child : m_book) {
            if (child.first != kEntry || child.second.get<std::string>("Time", "") != time)
                continue;
            const std::string area = areaOf(child.second);
            if (kept.count(area))
                continue;
            bool valid = true;
            candidates.push_back({area, syncedFlag(child.second, valid).value_or(false) && valid, &child.second});
        }
        // The device flags moves by their time, and only once every entry of
        // that time is a stored move: once one move of the time is marked,
        // each entry flagged synced is one the library held then, whether or
        // not that move's own upload went through (a twin the web refused).
        const bool timeMarked =
            std::any_of(moves.begin(), moves.end(), [](const Stored& move) { return move.marked; });
        for (Stored& move : moves) {
            if (!move.area.empty())
                continue;
            std::set<std::string> differs;
            const Settled settled = byContent(move, candidates, differs, out);
            if (settled != Settled::Unknown)
                continue;
            const auto open = [&](const Candidate& c) { return !differs.count(c.area); };
            auto pick = std::find_if(candidates.begin(), candidates.end(),
                                     [&](const Candidate& c) { return open(c) && c.synced == timeMarked; });
            if (pick == candidates.end())
                pick = std::find_if(candidates.begin(), candidates.end(), open);
            if (pick == candidates.end())
                continue;
            out.emplace(pick->area, move.key);
            candidates.erase(pick);
        }
        return out;
    }

    struct Candidate {
        std::string area;
        bool synced;
        const Tree* entry;
    };
    enum class Settled { Claimed, Gone, Unknown };

    // Settles the stored move `move` by content: on the candidate whose bytes
    // it holds (which it keeps as its area from now on), on none when every
    // candidate holds other bytes (`differs` names them all the same), or
    // Unknown.
    Settled byContent(Stored& move, std::vector<Candidate>& candidates, std::set<std::string>& differs,
                      std::map<std::string, std::string>& out)
    {
        if (!m_read || candidates.empty() || !m_library.keepsComparableContent(m_serial, move.key))
            return Settled::Unknown;
        bool unknown = false;
        for (auto it = candidates.begin(); it != candidates.end(); ++it) {
            const std::vector<uint8_t>* bytes = recorded(*it);
            if (!bytes) {
                unknown = true;
                continue;
            }
            switch (m_library.matchStoredContent(m_serial, move.key, *bytes)) {
            case Tarvo::LogLibrary::ContentMatch::Same:
                keepArea(move, it->area);
                out.emplace(it->area, move.key);
                candidates.erase(it);
                return Settled::Claimed;
            case Tarvo::LogLibrary::ContentMatch::Different:
                differs.insert(it->area);
                break;
            case Tarvo::LogLibrary::ContentMatch::Unknown:
                unknown = true;
                break;
            }
        }
        if (unknown)
            return Settled::Unknown;
        TLOG_INFO("MirelDevice: the move %s of %s is no longer listed on the device (its entry has gone round)",
                  move.key.c_str(), m_serial.c_str());
        return Settled::Gone;
    }

    // The candidate's recorded bytes, read once; null when they could not be
    // read. A failed read ends the reads of this lookup: a device that
    // stopped answering would cost a time-out for each.
    const std::vector<uint8_t>* recorded(const Candidate& candidate)
    {
        auto known = m_recorded.find(candidate.area);
        if (known != m_recorded.end())
            return known->second ? &*known->second : nullptr;
        std::optional<std::vector<uint8_t>>& bytes = m_recorded[candidate.area];
        if (m_readFailed)
            return nullptr;
        std::vector<uint8_t> read;
        if (!m_read(*candidate.entry, read)) {
            m_readFailed = true;
            return nullptr;
        }
        bytes = std::move(read);
        return &*bytes;
    }

    void keepArea(Stored& move, const std::string& area)
    {
        move.area = area;
        Tree set;
        set.put(kMoveAreaKey, area);
        if (m_library.updateDeviceLogInfo(m_serial, move.key, set, Tree(), true))
            TLOG_INFO("MirelDevice: the move %s of %s is known by its area %s from now on", move.key.c_str(),
                      m_serial.c_str(), area.c_str());
        else
            TLOG_ERROR("MirelDevice: the move %s of %s could not keep its area; its content is compared again at "
                       "the next load",
                       move.key.c_str(), m_serial.c_str());
    }

    Tarvo::LogLibrary& m_library;
    const std::string m_serial;
    const Tree& m_book;
    std::map<std::string, std::vector<Stored>> m_moves;
    std::map<std::string, std::map<std::string, std::string>> m_arealess;
    const Reader m_read;
    std::map<std::string, std::optional<std::vector<uint8_t>>> m_recorded;
    bool m_readFailed = false;
};

// Whether the library entered the move of this area, under its time or,
// when another move held the time, the time with "#" and a number. The
// area and not the file tells: a converted move's file is no longer named.
bool entered(Tarvo::LogLibrary& library, const std::string& serial, const std::string& time,
             const std::string& area)
{
    for (const auto& child : library.getDeviceLogsAt(serial, time))
        if (canonicalStoredArea(child.second.get<std::string>(kMoveAreaKey, "")) == area)
            return true;
    return false;
}

// Whether the device's synced flag may be written for the move of `key`.
// The device flags moves by their time alone, so the flag reaches every
// entry of that time: each of them must be a move the library holds (which
// uploads what it holds), or a move of that time not yet stored would never
// be offered by the device again.
bool flagReachesOnlyStoredMoves(const Tree& entries, StoredMoves& stored, const std::string& key)
{
    const std::string time = deviceTimeOf(key);
    for (const auto& child : entries)
        if (child.first == kEntry && child.second.get<std::string>("Time", "") == time && !stored.holds(child.second))
            return false;
    return true;
}

// A move's log memory is a run of records, each after its 16-bit length
// (little-endian); a length of 0 ends the run. Memory that starts with the
// end holds no record: a blank read, not a move.
bool holdsRecord(const std::vector<uint8_t>& bytes)
{
    return bytes.size() >= 2 && (bytes[0] | bytes[1]) != 0;
}

// The device closes a move's slice with the zero length that ends its
// records, and the log book's end address lies just behind it. Memory that
// ends in erased bytes (0xFF) is a move the device never finished writing or
// has begun to reuse: taken, the library would hold the move cut short.
bool endsInErasedMemory(const std::vector<uint8_t>& bytes)
{
    return !bytes.empty() && bytes.back() == 0xFF;
}

void removePartialFile(const std::string& path)
{
    std::error_code ec;
    if (std::filesystem::exists(path, ec))
        std::filesystem::remove(path, ec);
    if (ec)
        TLOG_ERROR("MirelDevice::loadMoves: could not remove %s: %s", path.c_str(), ec.message().c_str());
}

} // namespace

// ---- Load -------------------------------------------------------------------------------------

DeviceResult MirelDevice::loadDevice()
{
    return loadDevice(MOVE_LOAD_NEW);
}

DeviceResult MirelDevice::loadDevice(MoveLoadFilter filter)
{
    ExchangeLock exchange = lockExchange();
    Tree& tree = getTree();
    tree.clear();
    tree.put_child("device", getDeviceInfoTree());
    resetLogsLeftOut();
    resetSettingsUnread();
    bool settingsUnread = false;
    const DeviceResult result = loadSettingsParts(tree, &settingsUnread);
    if (settingsUnread)
        markSettingsUnread();
    if (result != DEVICE_RESULT_OK)
        return result;
    return loadMoves(tree, filter);
}

DeviceResult MirelDevice::loadMoves(Tree& tree)
{
    return loadMoves(tree, MOVE_LOAD_ALL);
}

DeviceResult MirelDevice::loadNewMoves(Tree& tree)
{
    return loadMoves(tree, MOVE_LOAD_NEW);
}

DeviceResult MirelDevice::loadLatestUnsyncedMove(Tree& tree)
{
    return loadMoves(tree, MOVE_LOAD_LATEST_UNSYNCED);
}

DeviceResult MirelDevice::loadMoves(Tree& tree, MoveLoadFilter filter)
{
    ExchangeLock exchange = lockExchange();
    if (!tree.get_child_optional(kLogBookEntriesPath)) {
        DeviceResult result = loadDescriptor(false);
        if (result != DEVICE_RESULT_OK)
            return result;
        if ((result = loadZmlLogBookInfo(tree)) != DEVICE_RESULT_OK)
            return result;
        if (!tree.get_child_optional(kLogBookEntriesPath))
            return DEVICE_RESULT_OK;
    }
    // Only logged: a count the device garbled is shown as 0.
    const int64_t count = readInteger(tree, kLogBookCountPath, 0).value_or(0);
    const int64_t unsynced = readInteger(tree, kLogBookUnsyncedPath, 0).value_or(0);
    TLOG_DEBUG("MirelDevice::loadMoves: Log count = %lld, unsynced = %lld", static_cast<long long>(count),
               static_cast<long long>(unsynced));

    const Tree list = getLogsToLoad(tree.get_child(kLogBookEntriesPath), filter);
    const int64_t totalCount = list.get<int64_t>("TotalCount", 0);
    const uint64_t totalSize = list.get<uint64_t>("TotalSize", 0);
    // Entries the list could not take are moves this load leaves out.
    if (const uint32_t skipped = list.get<uint32_t>("LeftOut", 0))
        addLogsLeftOut(skipped);
    if (totalCount <= 0 || totalSize == 0)
        return DEVICE_RESULT_OK;

    armProgress(uint32_t(std::min<uint64_t>(totalSize, std::numeric_limits<uint32_t>::max())));
    Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
    const std::string serial = getSerialNumber();
    const Tree identity = getDeviceInfoTree();
    bool added = false;
    // Moves that could not be read or stored: left for the next load, which
    // finds them still unsynced on the device and not in the library.
    uint32_t leftOut = 0;
    DeviceResult lost = DEVICE_RESULT_OK;
    uint32_t remaining = 0;
    for (const auto& child : list)
        remaining += child.first == kEntry;
    for (const auto& child : list) {
        if (child.first != kEntry)
            continue;
        --remaining;
        const Tree& item = child.second;
        const std::string time = item.get<std::string>("Time", "");
        std::vector<uint8_t> buffer;
        const DeviceResult read = readLogMemory(item, buffer);
        if (read == DEVICE_RESULT_DEVICE_LOST) {
            // Nothing more can be read from a device that is gone.
            TLOG_ERROR("MirelDevice::loadMoves: the device was lost while reading the log (Time=%s)", time.c_str());
            lost = read;
            break;
        }
        if (read == DEVICE_RESULT_ERROR_TIMEOUT) {
            // A device that stopped answering would cost a time-out for each
            // move still to read: they all wait for the next sync.
            TLOG_ERROR("MirelDevice::loadMoves: the device did not answer for the log (Time=%s); it and %u more "
                       "left out, tried again at the next sync",
                       time.c_str(), remaining);
            leftOut += 1 + remaining;
            break;
        }
        if (read != DEVICE_RESULT_OK) {
            // One move the device cannot give must not hold back the others.
            TLOG_ERROR("MirelDevice::loadMoves: the log (Time=%s) could not be read (%s); left out, tried again at "
                       "the next sync",
                       time.c_str(), getResultStr(read));
            ++leftOut;
            continue;
        }
        if (buffer.empty())
            continue;
        if (!holdsRecord(buffer)) {
            // Stored, it would hold the move's place in the library with a
            // log of nothing, and no later load would read the move again.
            TLOG_ERROR("MirelDevice::loadMoves: the log (Time=%s) read as memory without a record; left out, "
                       "tried again at the next sync",
                       time.c_str());
            ++leftOut;
            continue;
        }
        if (endsInErasedMemory(buffer)) {
            TLOG_ERROR("MirelDevice::loadMoves: the log (Time=%s) ends in erased memory; left out, tried again at "
                       "the next sync",
                       time.c_str());
            ++leftOut;
            continue;
        }
        const std::string path = item.get<std::string>("FileName", "");
        Tree info;
        info.put("LogTime", time);
        info.put("SyncedTime", Util::TimeToString(bpt::second_clock::local_time(), false));
        info.put("Filename", std::filesystem::path(path).filename().string());
        info.put(kMarkedToDeviceKey, "false");
        info.put(kMoveAreaKey, item.get<std::string>("Area", ""));
        // Through the library, which notes the entry, area included, before
        // the file is written: a kill before the entry leaves a file the
        // next start enters as this move, also when another move of its
        // time is stored already.
        if (path.empty() ||
            !library.writeLogFile(identity, info, std::string(buffer.begin(), buffer.end()))) {
            TLOG_ERROR("MirelDevice::loadMoves: Failed to save log (Time=%s)", time.c_str());
            ++leftOut;
            if (!path.empty())
                removePartialFile(path);
            continue;
        }
        TLOG_DEBUG("MirelDevice::loadMoves: Saved log (Time=%s) to %s", time.c_str(), path.c_str());
        try {
            library.addDeviceLog(identity, info);
        } catch (const std::exception& e) {
            TLOG_ERROR("MirelDevice::loadMoves: exception catched when storing log (Time=%s): %s", time.c_str(),
                       e.what());
        }
        // A file the index does not name is no stored move.
        if (!entered(library, serial, time, info.get<std::string>(kMoveAreaKey))) {
            TLOG_ERROR("MirelDevice::loadMoves: log (Time=%s) not entered in the library", time.c_str());
            ++leftOut;
            removePartialFile(path);
            continue;
        }
        added = true;
    }
    m_progressHandler.clear();
    if (added)
        library.save();
    if (lost != DEVICE_RESULT_OK)
        return lost;
    if (leftOut > 0) {
        TLOG_DEBUG("MirelDevice::loadMoves: Failure(s) occured while loading");
        addLogsLeftOut(leftOut);
    }
    return DEVICE_RESULT_OK;
}

std::string MirelDevice::moveFileName(const std::string& serial, const std::string& time)
{
    const std::optional<bpt::ptime> parsed = parseTime(time);
    if (!parsed)
        return std::string();
    std::string stamp = Util::TimeToString(*parsed, false);
    std::replace(stamp.begin(), stamp.end(), ':', '_');
    return Util::makeSafeFileName(std::string(kMoveFilePrefix) + serial + "-" + stamp + ".bin");
}

Tree MirelDevice::getLogsToLoad(Tree& entries, MoveLoadFilter filter)
{
    Tree list;
    list.put("TotalCount", 0);
    list.put("TotalSize", 0);
    if (filter != MOVE_LOAD_ALL && filter != MOVE_LOAD_NEW && filter != MOVE_LOAD_LATEST_UNSYNCED) {
        TLOG_ERROR("MirelDevice::getLogsToLoad: unknown filter %d", int(filter));
        return list;
    }
    std::string latest;
    if (filter == MOVE_LOAD_LATEST_UNSYNCED) {
        latest = getLatestUnsyncedLogTime(entries);
        if (latest.empty())
            return list;
    }

    Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
    const std::string serial = getSerialNumber();
    const std::filesystem::path directory = library.getDataDirectory();
    StoredMoves stored(library, serial, entries, entryReader());
    std::set<std::string> taken;
    int64_t count = 0;
    uint64_t total = 0;
    uint32_t leftOut = 0;
    for (auto& child : entries) {
        if (child.first != kEntry)
            continue;
        Tree& entry = child.second;
        const std::string time = entry.get<std::string>("Time", "");
        if (filter == MOVE_LOAD_LATEST_UNSYNCED && time != latest)
            continue;
        if (filter == MOVE_LOAD_NEW) {
            bool valid = true;
            const std::optional<bool> synced = syncedFlag(entry, valid);
            if (!valid) {
                TLOG_ERROR("MirelDevice::getLogsToLoad: entry (Time=%s) has a synced flag that is no boolean; "
                           "skipped",
                           time.c_str());
                ++leftOut;
                continue;
            }
            if (!synced || *synced)
                continue;
        }
        if (stored.holds(entry))
            continue;

        const auto [start1, end1, start2, end2] = memAreaOf(entry);
        if (!start1 || !end1 || !start2 || !end2) {
            TLOG_ERROR("MirelDevice::getLogsToLoad: entry (Time=%s) holds an address that is not a number; "
                       "skipped",
                       time.c_str());
            ++leftOut;
            continue;
        }
        // An area outside the log memory would fail this move at every load,
        // and with it every load and the sync behind it; the entry is left
        // out and the other moves are loaded.
        if (!areasInLogMemory(*start1, *end1, *start2, *end2)) {
            TLOG_ERROR("MirelDevice::getLogsToLoad: entry (Time=%s) has an area outside the log memory "
                       "(%lld-%lld, %lld-%lld); skipped",
                       time.c_str(), static_cast<long long>(*start1), static_cast<long long>(*end1),
                       static_cast<long long>(*start2), static_cast<long long>(*end2));
            ++leftOut;
            continue;
        }
        // Nothing of it can be read: a move this load does not store, so the
        // load is not complete, whether or not other moves are read beside it.
        if (*start1 < 0 || *end1 <= *start1) {
            TLOG_ERROR("MirelDevice::getLogsToLoad: entry (Time=%s) names no area of the log memory; left out",
                       time.c_str());
            ++leftOut;
            continue;
        }
        const std::string plainName = moveFileName(serial, time);
        if (plainName.empty()) {
            TLOG_ERROR("MirelDevice::getLogsToLoad: entry Time \"%s\" is no time; skipped", time.c_str());
            ++leftOut;
            continue;
        }
        const std::string name = freeMoveFileName(directory, plainName, taken);
        if (name.empty()) {
            TLOG_ERROR("MirelDevice::getLogsToLoad: no free file name for the log (Time=%s); skipped",
                       time.c_str());
            ++leftOut;
            continue;
        }
        taken.insert(name);

        Tree item;
        item.put("Time", time);
        item.put("Area", areaOf(entry));
        total += putReadAreas(item, *start1, *end1, *start2, *end2);
        const std::string path = (directory / name).string();
        item.put("FileName", path);
        entry.put("FileName", path);
        list.add_child(kEntry, item);
        ++count;
    }
    list.put("TotalCount", count);
    list.put("TotalSize", total);
    list.put("LeftOut", leftOut);
    return list;
}

bool MirelDevice::areasInLogMemory(int64_t start1, int64_t end1, int64_t start2, int64_t end2) const
{
    const int64_t memoryStart = getLogAreaOffset();
    const int64_t memoryEnd = memoryStart + int64_t(getLogAreaSize());
    int64_t size = 0;
    // The areas that the load list takes: area 1 when valid, area 2 only
    // behind a valid area 1.
    const int64_t areas[2][2] = {{start1, end1}, {start2, end2}};
    for (const auto& area : areas) {
        if (area[0] < 0 || area[1] <= area[0])
            break;
        const int64_t length = area[1] - area[0];
        if (area[0] < memoryStart || length > memoryEnd - memoryStart || area[0] > memoryEnd - length ||
            size + length > memoryEnd - memoryStart)
            return false;
        size += length;
    }
    return true;
}

std::string MirelDevice::getLatestUnsyncedLogTime(const Tree& entries)
{
    Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
    StoredMoves stored(library, getSerialNumber(), entries, entryReader());
    bpt::ptime best = Util::StringToTime(kEarliestMoveTime);
    std::string result;
    for (const auto& child : entries) {
        if (child.first != kEntry)
            continue;
        const Tree& entry = child.second;
        const std::string time = entry.get<std::string>("Time", "");
        bool valid = true;
        const std::optional<bool> synced = syncedFlag(entry, valid);
        if (!valid) {
            TLOG_ERROR("MirelDevice::getLatestUnsyncedLogTime: entry (Time=%s) has a synced flag that is no "
                       "boolean; skipped",
                       time.c_str());
            continue;
        }
        if (!synced || *synced || time.empty() || stored.holds(entry))
            continue;
        const std::optional<bpt::ptime> parsed = parseTime(time);
        if (!parsed) {
            TLOG_ERROR("MirelDevice::getLatestUnsyncedLogTime: entry Time \"%s\" is no time; skipped", time.c_str());
            continue;
        }
        if (*parsed > best) {
            best = *parsed;
            result = time;
        }
    }
    return result;
}

std::function<bool(const Tree&, std::vector<uint8_t>&)> MirelDevice::entryReader()
{
    return [this](const Tree& entry, std::vector<uint8_t>& bytes) {
        const auto [start1, end1, start2, end2] = memAreaOf(entry);
        if (!start1 || !end1 || !start2 || !end2 || *start1 < 0 || *end1 <= *start1 ||
            !areasInLogMemory(*start1, *end1, *start2, *end2))
            return false;
        Tree item;
        putReadAreas(item, *start1, *end1, *start2, *end2);
        return readLogMemory(item, bytes, false) == DEVICE_RESULT_OK && !bytes.empty();
    };
}

DeviceResult MirelDevice::readLogMemory(const Tree& listEntry, std::vector<uint8_t>& buffer, bool withProgress)
{
    buffer.clear();
    struct Area {
        int64_t start;
        int64_t length;
    };
    const Area areas[] = {
        {readInteger(listEntry, "StartAddress1", -1).value_or(-1), readInteger(listEntry, "Size1", -1).value_or(-1)},
        {readInteger(listEntry, "StartAddress2", -1).value_or(-1), readInteger(listEntry, "Size2", -1).value_or(-1)},
    };
    // The log memory runs from its offset for the log area's size; a move
    // is never larger than that, and no area may reach outside it.
    const int64_t memoryStart = getLogAreaOffset();
    const int64_t memoryEnd = memoryStart + int64_t(getLogAreaSize());
    int64_t size = 0;
    for (const Area& area : areas) {
        if (area.start < 0 || area.length <= 0)
            continue;
        if (area.start < memoryStart || area.length > memoryEnd - memoryStart ||
            area.start > memoryEnd - area.length || size + area.length > memoryEnd - memoryStart) {
            TLOG_ERROR("MirelDevice::loadMoves: area outside the log memory (from:%lld size:%lld)",
                       static_cast<long long>(area.start), static_cast<long long>(area.length));
            return DEVICE_RESULT_ERROR;
        }
        size += area.length;
    }

    ExchangeLock exchange = lockExchange();
    DeviceResult result = DEVICE_RESULT_ERROR;
    buffer.reserve(std::size_t(size));
    for (const Area& area : areas) {
        if (area.start < 0 || area.length <= 0)
            continue;
        if (withProgress)
            m_progressHandler.setNewPhase(uint32_t(area.length));
        // A move lies in the log memory, whose records open with their
        // length: a piece of nothing but zero bytes is an answer emptied on
        // its way, and one of nothing but 0xFF is erased memory, no move;
        // taken, either would store the move cut short or a move of nothing.
        Task::DIZ::DizTaskReadPmemRaw task(uint32_t(area.start), uint32_t(area.length), this, true);
        // The move ends with the last area read: area 2 when it has one.
        const bool secondRead = areas[1].start >= 0 && areas[1].length > 0;
        task.setMoveOnly(&area == &areas[1] || !secondRead);
        if (withProgress)
            attachHandlerProgress(task);
        const Task::TaskResult read = task.runTask();
        if (read != Task::TASK_RESULT_OK) {
            TLOG_ERROR("MirelDevice::loadMoves: Failed to read memory (from:%lld size:%lld)",
                       static_cast<long long>(area.start), static_cast<long long>(area.length));
            buffer.clear();
            buffer.shrink_to_fit();
            return taskResultToDeviceResult(read);
        }
        const std::size_t offset = buffer.size();
        buffer.resize(offset + std::size_t(area.length));
        const uint32_t copied = task.getData(buffer.data() + offset, uint32_t(area.length));
        if (copied != uint32_t(area.length)) {
            TLOG_ERROR("MirelDevice::loadMoves: Failed to read memory (from:%lld size:%lld)",
                       static_cast<long long>(area.start), static_cast<long long>(area.length));
            buffer.clear();
            buffer.shrink_to_fit();
            return DEVICE_RESULT_ERROR;
        }
        result = DEVICE_RESULT_OK;
    }
    return result;
}

// ---- Marks ------------------------------------------------------------------------------------

DeviceResult MirelDevice::markLogSyncState(const std::string& time, bool synced)
{
    ExchangeLock exchange = lockExchange();
    Tree record;
    record.put(kMarkTimePath, deviceTimeOf(time));
    record.put(kMarkSyncedPath, synced ? "true" : "false");
    uint32_t size = 0;
    try {
        size = zmlParser().encode(record, std::string(), chunkLimit());
    } catch (const std::exception& e) {
        TLOG_DEBUG("MirelDevice::markLogSyncState: %s", e.what());
        size = 0;
    }
    if (size <= BZML::kMessageHeaderSize) {
        TLOG_ERROR("MirelDevice::markLogSyncState: could not encode syncInfo");
        return DEVICE_RESULT_ERROR;
    }
    if (zmlParser().reportLeftOut("MirelDevice::markLogSyncState"))
        return DEVICE_RESULT_ERROR;
    const std::vector<uint8_t> message = zmlParser().encodedData();
    if (synced) {
        Tree& tree = getTree();
        if (!tree.get_child_optional(kLogBookEntriesPath))
            loadLogBookInfo(tree);
        const auto entries = tree.get_child_optional(kLogBookEntriesPath);
        const Tree noBook;
        StoredMoves stored(Tarvo::LogLibrary::appInstance(), getSerialNumber(), entries ? *entries : noBook,
                           entryReader());
        if (!entries || !flagReachesOnlyStoredMoves(*entries, stored, time)) {
            TLOG_INFO("MirelDevice::markLogSyncState: move %s is not flagged synced while another move of its time "
                      "is not stored (or the log book is unread); the flag waits",
                      time.c_str());
            return DEVICE_RESULT_ERROR;
        }
    }
    Task::DIZ::PathSet task(message.data(), message.size(), this);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult MirelDevice::markTransferredLogsSynced(Tree& tree)
{
    if (!tree.get_child_optional(kLogBookPath))
        return DEVICE_RESULT_OK;
    auto entries = tree.get_child_optional(kLogBookEntriesPath);
    if (!entries)
        return DEVICE_RESULT_OK;
    DeviceResult result = DEVICE_RESULT_OK;
    for (auto& child : *entries) {
        if (child.first != kEntry)
            continue;
        Tree& entry = child.second;
        bool valid = true;
        const std::optional<bool> synced = syncedFlag(entry, valid);
        if (!synced || !*synced || entry.get<std::string>("FileName", "").empty())
            continue;
        const DeviceResult marked = markLogSyncState(entry.get<std::string>("Time", ""), true);
        if (marked != DEVICE_RESULT_OK) {
            entry.put(kMarkedToDeviceKey, "false");
            if (result == DEVICE_RESULT_OK)
                result = marked;
        }
    }
    return result;
}

void MirelDevice::writePendingMoveStatus()
{
    try {
        ExchangeLock exchange = lockExchange();
        Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
        const std::string serial = getSerialNumber();
        const Tree logs = library.getDeviceLogs(serial);
        bool bookRead = false;
        for (const auto& child : logs) {
            if (child.first != "Log")
                continue;
            const Tree& log = child.second;
            if (!log.get_child_optional("PVSyncTime"))
                continue;
            auto marked = log.get_optional<std::string>(kMarkedToDeviceKey);
            if (!marked || readFlag(*marked) != std::optional<bool>(false))
                continue;
            const std::string time = log.get<std::string>("LogTime", "");
            // Only a log book that was read can tell that a move is gone; a
            // failed read must not cost the pending marks.
            if (!bookRead) {
                Tree& tree = getTree();
                bookRead = tree.get_child_optional(kLogBookEntriesPath) ||
                           (loadLogBookInfo(tree) == DEVICE_RESULT_OK && tree.get_child_optional(kLogBookPath));
                if (!bookRead) {
                    TLOG_ERROR("MirelDevice::writePendingMoveStatus: the log book could not be read; the pending "
                               "marks wait for the next connection");
                    return;
                }
            }
            if (logExists(time)) {
                const DeviceResult result = markLogSyncState(time, true);
                if (result != DEVICE_RESULT_OK) {
                    TLOG_ERROR("MirelDevice::writePendingMoveStatus: move %s not marked (%s); tried again at the "
                               "next connection",
                               time.c_str(), getResultStr(result));
                    continue;
                }
            } else {
                TLOG_DEBUG("MirelDevice::writePendingMoveStatus: the device no longer lists move %s", time.c_str());
            }
            Tree remove;
            remove.put(kMarkedToDeviceKey, "");
            library.updateDeviceLogInfo(serial, time, Tree(), remove, true);
        }
    } catch (const std::exception& e) {
        TLOG_ERROR("MirelDevice::writePendingMoveStatus: exception catched: %s", e.what());
    }
}

bool MirelDevice::logExists(const std::string& time)
{
    ExchangeLock exchange = lockExchange();
    Tree& tree = getTree();
    if (!tree.get_child_optional(kLogBookEntriesPath))
        loadLogBookInfo(tree);
    auto entries = tree.get_child_optional(kLogBookEntriesPath);
    if (!entries)
        return false;
    // The move of this key, not merely one of its time: a stored move
    // whose area is kept is listed only where it lay.
    StoredMoves stored(Tarvo::LogLibrary::appInstance(), getSerialNumber(), *entries, entryReader());
    const std::string deviceTime = deviceTimeOf(time);
    bool timeListed = false;
    for (const auto& child : *entries) {
        if (child.first != kEntry || child.second.get<std::string>("Time", "") != deviceTime)
            continue;
        timeListed = true;
        if (stored.find(child.second) == time)
            return true;
    }
    // A key the library does not hold is known by its time alone.
    return timeListed && !stored.known(time);
}

DeviceResult MirelDevice::loadLogBookInfo(Tree& tree)
{
    ExchangeLock exchange = lockExchange();
    const DeviceResult result = loadDescriptor(false);
    if (result != DEVICE_RESULT_OK)
        return result;
    return loadZmlLogBookInfo(tree);
}

// ---- Save -------------------------------------------------------------------------------------

DeviceResult MirelDevice::saveDevice()
{
    ExchangeLock exchange = lockExchange();
    if (settingsUnread()) {
        // The data tree holds no settings of the device's own; what the web
        // merged into it would replace settings nobody has seen.
        TLOG_ERROR("MirelDevice::saveDevice: the device's settings could not be read; nothing is written");
        return DEVICE_RESULT_ERROR;
    }
    const Tree copy = getTree();
    return saveSettings(copy);
}
