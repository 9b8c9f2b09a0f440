/*
 * Keeps a Mirel log book of exercises: a PMEM ring image that the ring writer fills with slices,
 * and a list of entries that tells where each slice lies. Every change runs under the State's lock
 * and then goes to publish(), which copies the ring's area into the family's PMEM and puts a fresh
 * "zml.DeviceLogBook" tree into the markup content. Marks that arrive by path set reach the State
 * through a weak observer; they change the entries' flags and patch the served tree in place.
 * Entries whose slices the writer overwrites leave the list after each write.
 */
#include "support/MirelLogBook.h"

#include "support/PMemRecordPacker.h"
#include "support/PMemRingImage.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <stdexcept>

namespace TestSupport {

namespace {

// A path set must carry both the mark paths below, or the observer ignores it.
constexpr const char* kLogBookPath = "zml.DeviceLogBook";
constexpr const char* kMarkTime = "zml.DeviceLogBook.Summary.Entries.Entry.Time";
constexpr const char* kMarkSynced = "zml.DeviceLogBook.Summary.Entries.Entry.IsPvSynced";

// Bytes a slice of these records takes in the ring: header, each record's
// length and payload, the closing zero length.
uint32_t sliceLength(const std::vector<MirelLogBook::Record>& records)
{
    // The 2 is the closing zero length; each record adds its own 2-byte length, so records of 10
    // and 5 bytes give PMEM_HEADER_SIZE + 2 + 12 + 7.
    uint32_t length = PMEM_HEADER_SIZE + 2;
    for (const auto& r : records)
        length += uint32_t(2 + r.size());
    return length;
}

// time_from_string wants a space between date and clock, so "2016-03-01T08:00:00" becomes
// "2016-03-01 08:00:00".
boost::posix_time::ptime parseTime(const std::string& time)
{
    std::string text = time;
    std::replace(text.begin(), text.end(), 'T', ' ');
    return boost::posix_time::time_from_string(text);
}

} // namespace

// Shared by the book and the callbacks it installs; every field is guarded by `lock`, and
// `entries` and `slices` stay the same length, index for index.
struct MirelLogBook::State {
    mutable std::mutex lock;
    PMemTest::RingImage ring;
    uint32_t ratAddress;
    uint32_t areaSize;
    std::vector<Entry> entries;
    // Slice address of each entry that the ring writer wrote (-1 for entries
    // given as they are).
    std::vector<int64_t> slices;
    std::vector<Mark> marks;

    // The ring image spans the whole PMEM size, so ring byte offsets are PMEM addresses.
    State(uint32_t rat, uint32_t size)
        : ring(DravikFamilyScript::kPMemSize, rat, size), ratAddress(rat), areaSize(size)
    {
    }

    uint32_t ringBase() const { return ring.ringBase(); }
    uint32_t ringEnd() const { return ring.ringBase() + ring.ringSize(); }

    // An absent flag counts neither as synced nor as unsynced; the Count is every entry, written
    // or not.
    Tree tree() const
    {
        Tree book;
        uint32_t unsynced = 0;
        Tree list;
        for (const Entry& e : entries) {
            Tree node;
            node.put("Time", e.time);
            if (e.synced)
                node.put("IsPvSynced", *e.synced ? "true" : "false");
            const std::pair<const char*, int64_t> fields[] = {
                {"MemArea.StartAddress1", e.start1}, {"MemArea.EndAddress1", e.end1},
                {"MemArea.StartAddress2", e.start2}, {"MemArea.EndAddress2", e.end2}};
            // An address of -1 is left out unless unusedWritten, which writes it as "-1".
            for (const auto& [name, value] : fields)
                if (value >= 0 || e.unusedWritten)
                    node.put(name, value);
            unsynced += e.synced && !*e.synced;
            list.add_child("Entry", node);
        }
        book.put("Summary.Count", entries.size());
        book.put("Summary.UnsyncedPvLogCount", unsynced);
        book.put_child("Summary.Entries", list);
        return book;
    }

    // A mark changes the served log book where it stands, as a device
    // changes one entry: rebuilding the whole book for each mark would make
    // a sync's marks cost the square of its moves. False when the served
    // book does not list the entries one for one (it is then rebuilt).
    bool markServed(Tree& content, const std::string& time, bool value) const
    {
        // First check that each served Entry carries, in order, the Time of the entry at the same
        // index; only then can nodes be patched by position.
        auto book = content.get_child_optional(kLogBookPath);
        if (!book)
            return false;
        auto list = book->get_child_optional("Summary.Entries");
        if (!list || list->size() != entries.size())
            return false;
        std::size_t i = 0;
        for (const auto& [key, node] : *list) {
            const auto served = node.find("Time");
            if (key != "Entry" || served == node.not_found() || served->second.data() != entries[i].time)
                return false;
            ++i;
        }
        i = 0;
        uint32_t unsynced = 0;
        // Every node whose Time matches gets the flag, so duplicate Times all change. The unsynced
        // count reads `entries`, which the observer has already updated.
        for (auto& [key, node] : *list) {
            const Entry& e = entries[i++];
            unsynced += e.synced && !*e.synced;
            if (e.time != time)
                continue;
            const char* text = value ? "true" : "false";
            auto flag = node.find("IsPvSynced");
            if (flag != node.not_found()) {
                flag->second.data() = text;
                continue;
            }
            // Where the whole book would have it: right after the Time.
            auto at = node.to_iterator(node.find("Time"));
            node.insert(std::next(at), Tree::value_type("IsPvSynced", Tree(text)));
        }
        book->put("Summary.UnsyncedPvLogCount", unsynced);
        return true;
    }

    // Live slices of the ring, oldest first.
    std::vector<uint32_t> liveSlices() const
    {
        std::vector<uint32_t> out;
        // Walks sliceCount slices from the table's tail along each header's next link.
        uint32_t at = ring.table().tail;
        for (uint32_t i = 0; i < ring.table().sliceCount; ++i) {
            out.push_back(at);
            at = ring.header(at).next;
        }
        return out;
    }

    // Entries whose slices the writer dropped for room leave the log book,
    // as the device forgets overwritten moves.
    void forgetDropped()
    {
        const std::vector<uint32_t> live = liveSlices();
        // Counts down so an erase never shifts an index still to be visited; entries given by
        // addEntry (slice -1) are never dropped.
        for (std::size_t i = entries.size(); i-- > 0;) {
            if (slices[i] < 0 || std::find(live.begin(), live.end(), uint32_t(slices[i])) != live.end())
                continue;
            entries.erase(entries.begin() + std::ptrdiff_t(i));
            slices.erase(slices.begin() + std::ptrdiff_t(i));
        }
    }

    std::size_t write(const std::string& time, const std::vector<Record>& records, Layout layout,
                      std::optional<bool> synced)
    {
        const uint32_t length = sliceLength(records);
        // The limit keeps a two-area slice within the ring: with the writer placed length/2 before
        // the end, both halves fit.
        if (length > ring.ringSize() / 2)
            throw std::invalid_argument("MirelLogBook: an exercise must fit half the ring");
        PMemRat& rat = *ring.logger().rat;
        if (layout == Layout::TwoAreas) {
            // Half of the slice before the end of the ring, half after it:
            // the writer leaves the bytes in between unused.
            const uint32_t target = ringEnd() - length / 2;
            // Moving the writer back would put the slice over live data, so only a later position
            // is allowed; e.g. a 1,000-byte slice needs the writer at or before ringEnd - 500.
            if (rat.writePos > target)
                throw std::logic_error("MirelLogBook: the ring runs over its end once per lap");
            rat.writePos = target;
        }
        ring.addSlice(records);
        const uint32_t start = ring.table().head;
        const uint32_t end = ring.table().writePos;
        Entry e;
        e.time = time;
        e.synced = synced;
        e.start1 = start;
        // The end at or before the start means the slice went round: area 1 runs to ringEnd, and
        // area 2 exists only if bytes landed past ringBase.
        if (end > start) {
            e.end1 = end;
        } else {
            e.end1 = ringEnd();
            if (end > ringBase()) {
                e.start2 = ringBase();
                e.end2 = end;
            }
        }
        entries.push_back(e);
        slices.push_back(start);
        // Runs after the push, so the new slice, being live, stays, and the returned index is its
        // own; earlier indices may shift.
        forgetDropped();
        return entries.size() - 1;
    }
};

MirelLogBook::MirelLogBook(MirelFamilyScript& mirel, uint32_t ratAddress, uint32_t areaSize)
    : m_mirel(mirel), m_state(std::make_shared<State>(ratAddress, areaSize))
{
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        // An older move the log book no longer lists holds the ring's start;
        // the listed moves begin half-way, so that the first that runs over
        // the end of the ring has room at its start.
        m_state->ring.addSlice({PMemTest::Packer().u32(0, 0).record(2)});
        // With the writer at mid-ring, the first TwoAreas move has ring start space to run into.
        m_state->ring.logger().rat->writePos = m_state->ringBase() + m_state->ring.ringSize() / 2;
    }
    // A weak pointer lets the observer outlive this model and then do nothing.
    std::weak_ptr<State> weak = m_state;
    m_mirel.markup().addPathSetObserver([weak](const Tree& written, Tree& content) {
        auto state = weak.lock();
        if (!state)
            return;
        auto time = written.get_optional<std::string>(kMarkTime);
        auto synced = written.get_optional<std::string>(kMarkSynced);
        if (!time || !synced)
            return;
        std::lock_guard<std::mutex> guard(state->lock);
        // Any text but "true" or "1" marks the entry not synced.
        const bool value = *synced == "true" || *synced == "1";
        state->marks.push_back({*time, value});
        for (Entry& e : state->entries)
            if (e.time == *time)
                e.synced = value;
        // When the served book no longer matches the entries one for one, the whole log book is
        // put back from the model.
        if (!state->markServed(content, *time, value))
            content.put_child(kLogBookPath, state->tree());
    });
    publish();
}

MirelLogBook::~MirelLogBook() = default;

// The state lock is let go before editContent, which takes it again inside: the markup lock must
// come first, as the observer takes them.
void MirelLogBook::publish()
{
    Bytes memory;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        const Bytes& bytes = m_state->ring.bytes();
        // Only the rat table and ring area are copied into PMEM, [ratAddress, ratAddress +
        // areaSize).
        memory.assign(bytes.begin() + m_state->ratAddress,
                      bytes.begin() + m_state->ratAddress + m_state->areaSize);
    }
    m_mirel.family().writePmem(m_state->ratAddress, memory);
    auto state = m_state;
    m_mirel.markup().editContent([state](Tree& content) {
        std::lock_guard<std::mutex> guard(state->lock);
        content.put_child(kLogBookPath, state->tree());
    });
}

std::size_t MirelLogBook::addExercise(const std::string& time, const std::vector<Record>& records, Layout layout,
                                      std::optional<bool> synced)
{
    std::size_t index = 0;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        index = m_state->write(time, records, layout, synced);
    }
    publish();
    return index;
}

std::vector<std::string> MirelLogBook::addExercises(std::size_t count, const std::string& firstTime,
                                                    uint32_t samples, std::size_t twoAreasEvery)
{
    std::vector<std::string> times;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        for (std::size_t i = 0; i < count; ++i) {
            const std::string time = timeAfter(firstTime, int(i));
            // With twoAreasEvery 3, i = 2, 5, 8 wrap: the 3rd, 6th and 9th exercises.
            const bool wrap = twoAreasEvery != 0 && (i + 1) % twoAreasEvery == 0;
            // All are written under one lock, and publish runs once for the batch.
            m_state->write(time, exercise(time, samples), wrap ? Layout::TwoAreas : Layout::OneArea, false);
            times.push_back(time);
        }
    }
    publish();
    return times;
}

std::size_t MirelLogBook::addEntry(const Entry& entry)
{
    std::size_t index = 0;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        m_state->entries.push_back(entry);
        // Slice -1 keeps this entry out of forgetDropped.
        m_state->slices.push_back(-1);
        index = m_state->entries.size() - 1;
    }
    publish();
    return index;
}

void MirelLogBook::setEntry(std::size_t index, const Entry& entry)
{
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        // at() throws on a bad index; the entry's slice stays as it was.
        m_state->entries.at(index) = entry;
    }
    publish();
}

void MirelLogBook::removeEntry(const std::string& time)
{
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        // Removes every entry of that Time, counting down so erases do not skip one.
        for (std::size_t i = m_state->entries.size(); i-- > 0;) {
            if (m_state->entries[i].time != time)
                continue;
            m_state->entries.erase(m_state->entries.begin() + std::ptrdiff_t(i));
            m_state->slices.erase(m_state->slices.begin() + std::ptrdiff_t(i));
        }
    }
    publish();
}

void MirelLogBook::removeOldest()
{
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        // Nothing to remove means nothing is published either.
        if (m_state->entries.empty())
            return;
        m_state->entries.erase(m_state->entries.begin());
        m_state->slices.erase(m_state->slices.begin());
    }
    publish();
}

void MirelLogBook::clear()
{
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        m_state->entries.clear();
        m_state->slices.clear();
    }
    publish();
}

void MirelLogBook::setUnreadable(const std::string& time)
{
    // The nullptr fault lifts every read fault.
    if (time.empty()) {
        m_mirel.family().setRawReadFault(nullptr);
        return;
    }
    std::weak_ptr<State> weak = m_state;
    // The fault looks the Time up at each read, so later changes to the entries apply; the
    // predicate answers true when a read overlaps an area.
    m_mirel.family().setRawReadFault([weak, time](uint32_t address, uint32_t length) {
        auto state = weak.lock();
        if (!state)
            return false;
        std::lock_guard<std::mutex> guard(state->lock);
        const int64_t from = address;
        // In 64 bits the end of the read cannot wrap round.
        const int64_t to = int64_t(address) + length;
        for (const Entry& e : state->entries) {
            if (e.time != time)
                continue;
            if ((e.start1 >= 0 && from < e.end1 && to > e.start1) || (e.start2 >= 0 && from < e.end2 && to > e.start2))
                return true;
        }
        return false;
    });
}

std::vector<MirelLogBook::Entry> MirelLogBook::entries() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->entries;
}

std::optional<MirelLogBook::Entry> MirelLogBook::entry(const std::string& time) const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    for (const Entry& e : m_state->entries)
        if (e.time == time)
            return e;
    return std::nullopt;
}

MirelLogBook::Bytes MirelLogBook::moveBytes(std::size_t index) const
{
    // PMEM is read before the state lock is taken; the entry gives the ranges within it.
    const Bytes memory = m_mirel.family().pmem();
    std::lock_guard<std::mutex> guard(m_state->lock);
    const Entry& e = m_state->entries.at(index);
    Bytes out;
    auto append = [&](int64_t start, int64_t end) {
        // An area that is absent, empty or past the memory's end adds nothing, and area 2 is read
        // only when area 1 was.
        if (start < 0 || end <= start || uint64_t(end) > memory.size())
            return false;
        out.insert(out.end(), memory.begin() + start, memory.begin() + end);
        return true;
    };
    if (append(e.start1, e.end1))
        append(e.start2, e.end2);
    return out;
}

std::vector<MirelLogBook::Mark> MirelLogBook::marks() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->marks;
}

MirelLogBook::Tree MirelLogBook::tree() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->tree();
}

std::vector<MirelLogBook::Record> MirelLogBook::exercise(const std::string& time, uint32_t samples)
{
    using namespace PMemTest;
    const boost::posix_time::ptime start = parseTime(time);
    const auto date = start.date();
    const auto clock = start.time_of_day();
    std::vector<Record> records;
    records.push_back(descriptorRecord({{6, 0, 4}, {5, 4, 1}}));
    Packer header = headerPayload(kHeaderCurrent, uint16_t(date.year()), uint8_t(date.month()),
                                  uint8_t(date.day()), uint8_t(clock.hours()), uint8_t(clock.minutes()),
                                  uint8_t(clock.seconds()));
    // The sample count is also the item count, and the duration is ten times it.
    header.u32(kHeaderCurrent.logItemCount, samples).u32(kHeaderCurrent.duration, samples * 10);
    records.push_back(header.record(1));
    for (uint32_t i = 0; i < samples; ++i)
        records.push_back(Packer().u32(0, 1000 * (i + 1)).u8(4, uint8_t(100 + i % 80)).record(2));
    return records;
}

std::string MirelLogBook::timeAfter(const std::string& time, int minutes)
{
    const boost::posix_time::ptime at = parseTime(time) + boost::posix_time::minutes(minutes);
    // The extended ISO form puts the 'T' back, so "2016-03-01T08:00:00" plus 61 gives
    // "2016-03-01T09:01:00".
    std::string text = boost::posix_time::to_iso_extended_string(at);
    return text;
}

} // namespace TestSupport
