#pragma once

// The log book of the Mirel model: moves (exercises) that the PMEM ring
// writer puts into the device's PMEM memory, each listed as an "Entry" of
// "zml.DeviceLogBook" with its Time, its synced flag and where its bytes lie
// in the log memory (one area, or two when the slice runs over the end of
// the ring). The log book is what path get queries answer; mark records that
// arrive by path set ("zml.DeviceLogBook.Summary.Entries.Entry.Time" and
// ".IsPvSynced") change the flag of the entry with that Time.
//
// Make it after the MirelFamilyScript whose simulator it serves; it must not
// outlive that script. Thread-safe: marks arrive on the simulator's thread.
// Lock order: the markup script's lock, then this model's.

#include "support/MirelFamilyScript.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

class MirelLogBook {
public:
    using Bytes = std::vector<uint8_t>;
    using Record = std::vector<uint8_t>;
    using Tree = boost::property_tree::ptree;

    // The ring lies where the family's exercise ring lies: table at 1,000,000,
    // 2,750,000 bytes (inside the Mirel log memory 0x40000 .. end of flash).
    static constexpr uint32_t kRatAddress = 1000000;
    static constexpr uint32_t kAreaSize = 2750000;

    // An entry of the log book; an address below 0 is left out of the entry
    // (unless unusedWritten), an absent flag leaves "IsPvSynced" out.
    struct Entry {
        std::string time;
        std::optional<bool> synced = false;
        int64_t start1 = -1;
        int64_t end1 = -1;
        int64_t start2 = -1;
        int64_t end2 = -1;
        // Lists an address below 0 as it is ("-1"), as some log books
        // write an unused area, instead of leaving it out.
        bool unusedWritten = false;
    };

    // A mark record as the device took it.
    struct Mark {
        std::string time;
        bool synced = false;
    };

    enum class Layout {
        OneArea,  // the slice lies in one piece
        TwoAreas, // the slice runs over the end of the ring: area 1 to the
                  // end, area 2 from the ring's start
    };

    explicit MirelLogBook(MirelFamilyScript& mirel, uint32_t ratAddress = kRatAddress,
                          uint32_t areaSize = kAreaSize);
    ~MirelLogBook();
    MirelLogBook(const MirelLogBook&) = delete;
    MirelLogBook& operator=(const MirelLogBook&) = delete;

    // Writes one exercise as a slice of the ring and lists it; returns its
    // entry's index.
    std::size_t addExercise(const std::string& time, const std::vector<Record>& records,
                            Layout layout = Layout::OneArea, std::optional<bool> synced = false);
    // `count` exercises of `samples` samples each, a minute apart from
    // `firstTime` ("YYYY-MM-DDTHH:MM:SS"), every `twoAreasEvery`-th (counted
    // from 1; 0 never) over the end of the ring; all flagged not synced.
    // Returns their Times.
    std::vector<std::string> addExercises(std::size_t count, const std::string& firstTime = "2016-03-01T08:00:00",
                                          uint32_t samples = 20, std::size_t twoAreasEvery = 0);
    // Lists an entry as it is given (no exercise written): for bad entries.
    std::size_t addEntry(const Entry& entry);
    // Replaces the entry at `index`.
    void setEntry(std::size_t index, const Entry& entry);
    // The device forgot the move with this Time.
    void removeEntry(const std::string& time);
    // The memory went round: its oldest entry goes, and only that one
    // (another of the same Time stays).
    void removeOldest();
    void clear();
    // Raw reads that touch the areas of the move with this Time fail (the
    // FAILED error flag); an empty Time makes every move readable again.
    void setUnreadable(const std::string& time);

    std::vector<Entry> entries() const;
    // The entry with this Time (the first), if any.
    std::optional<Entry> entry(const std::string& time) const;
    // The bytes of the entry's areas, area 1 then area 2, as the memory holds
    // them: what the device's load must store for it.
    Bytes moveBytes(std::size_t index) const;
    // The mark records received, in order.
    std::vector<Mark> marks() const;
    // "zml.DeviceLogBook" as served.
    Tree tree() const;

    // An exercise as the device logs it: descriptors of time and heart rate,
    // a header with the start time of `time` and the sample count, and
    // `samples` periodic records a second apart.
    static std::vector<Record> exercise(const std::string& time, uint32_t samples = 20);
    // "YYYY-MM-DDTHH:MM:SS" of `time` plus `minutes`.
    static std::string timeAfter(const std::string& time, int minutes);

private:
    struct State;
    void publish();
    MirelFamilyScript& m_mirel;
    std::shared_ptr<State> m_state;
};

} // namespace TestSupport
