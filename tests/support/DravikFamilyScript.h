#pragma once

// The Dravik-family side of a scripted wrist computer, installed as
// responders on a DizSimulator beside DizDeviceScript (make it after the
// DizDeviceScript: it takes over the external-flash reads):
// - a PMEM memory of 3,750,000 bytes whose exercise-log ring (table at
//   1,000,000, 2,750,000 bytes) the ring writer fills with the exercises a
//   test gives, served through the slice and record commands (11/6 to 11/11,
//   records cut into DATA_CONTINUE packets of a settable size), the raw read
//   11/23, the raw write 11/22 and the finalize 11/24 (addresses recorded);
// - an external flash (class 7 reads), e.g. a FAT volume holding the log
//   file "CVPMEM.DAT" (fatImage);
// - the satellite-file age records 11/21 and 11/41; application status and
//   the run-time flag come from DizDeviceScript, mark-synced 11/27 gets the
//   simulator's plain acknowledgement.
// Fault knobs: a record answer that never clears DATA_CONTINUE, an announced
// part length that differs from the bytes sent, a ring without an end, lost
// record answers.

#include "support/DizSimulator.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

class DravikFamilyScript {
public:
    using Bytes = std::vector<uint8_t>;
    // One exercise: its records (kind byte first) as the ring stores them.
    using Exercise = std::vector<Bytes>;

    static constexpr uint32_t kPMemSize = 3750000;
    static constexpr uint32_t kLogAreaStart = 1000000;
    static constexpr uint32_t kLogAreaLength = 2750000;

    struct RawWrite {
        uint32_t address;
        uint32_t length;
    };

    explicit DravikFamilyScript(DizSimulator& simulator);

    // Writes the exercises, oldest first, into a fresh ring of the PMEM
    // memory and serves them on the slice commands in that order.
    void setExercises(const std::vector<Exercise>& exercises);
    // A copy of the whole PMEM memory.
    Bytes pmem() const;
    // The first `length` bytes of the PMEM memory: what a log file holding
    // the memory carries.
    Bytes pmemPrefix(uint32_t length) const;
    // The `length` bytes of the PMEM memory from `offset` (fewer where the
    // memory ends).
    Bytes pmemRange(uint32_t offset, uint32_t length) const;

    // Record bytes per DATA_CONTINUE packet (1 to 1024; 1024 by default).
    void setDataPartSize(uint32_t size);
    // Every record answer carries parts of this size with DATA_CONTINUE and
    // never a last packet (0 turns it off).
    void setNeverEndingData(uint32_t packets);
    // Record answers announce this part length whatever they carry.
    void setAnnouncedPartLength(std::optional<uint32_t> length);
    // "Next log" does not report the end of the ring for this many more
    // answers: after the newest log it starts again at the oldest (0, the
    // default, turns it off). A test's bound, so that a walk without one of
    // its own still ends.
    void setEndlessRing(uint32_t answers);
    // The next `answers` record answers are lost on the way: the device has
    // moved its record cursor, the host hears nothing. (The record answers
    // do not go through the simulator's faults.)
    void setLostRecordAnswers(uint32_t answers);

    // The external flash that class 7 reads serve (0xFF beyond it).
    void setExtFlash(Bytes image);
    // A formatted FAT volume of `volumeSize` bytes holding one file.
    static Bytes fatImage(uint32_t volumeSize, const std::string& name, const Bytes& content);

    void setSgeeAge(Bytes record);
    void setGlonassAge(Bytes record);

    // Raw writes as the device took them, one entry per piece.
    std::vector<RawWrite> rawWrites() const;
    // The data bytes of each finalize request.
    std::vector<Bytes> finalizeRequests() const;

    // Puts `bytes` into the PMEM memory at `address` (what lies beyond the
    // memory is dropped); the Mirel log book keeps its ring there.
    void writePmem(uint32_t address, const Bytes& bytes);
    // Raw reads (11/23) of a piece for which `fails` (address, length) is
    // true are answered with the FAILED error flag; none by default.
    void setRawReadFault(std::function<bool(uint32_t, uint32_t)> fails);
    // Raw writes (11/22) of a piece for which `fails` (address, length) is
    // true are answered with the FAILED error flag and not taken; it runs on
    // the simulator's thread. None by default.
    void setRawWriteFault(std::function<bool(uint32_t, uint32_t)> fails);

private:
    struct State;
    DizSimulator& m_simulator;
    std::shared_ptr<State> m_state;
};

} // namespace TestSupport
