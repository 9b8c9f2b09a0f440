/*
 * Plays the Dravik-family device on a DizSimulator: the constructor installs responders for
 * app-custom sub-ids and the external-flash read, and they share one State with the setters
 * through a shared_ptr each responder captures, so State lives as long as the simulator holds
 * them. The slice commands move a cursor over the exercises, the record command streams the record
 * at the cursor in parts through sendPacket, and raw reads and writes work on the pmem image that
 * setExercises fills from a ring writer. Every State access takes its mutex, since responders run
 * on the simulator's thread while tests call setters from theirs.
 */
#include "support/DravikFamilyScript.h"

#include "Tarvo/Filesystem/Fat/Fat.h"
#include "support/PMemRingImage.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace TestSupport {

namespace {

// Little-endian, the order getU32 reads: putU16(out, 0x1234) stores 0x34 then 0x12.
void putU16(uint8_t* out, uint16_t value) {
    out[0] = uint8_t(value);
    out[1] = uint8_t(value >> 8);
}

void putU32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = uint8_t(value >> (8 * i));
}

uint32_t getU32(const uint8_t* in) {
    return uint32_t(in[0]) | (uint32_t(in[1]) << 8) | (uint32_t(in[2]) << 16) |
           (uint32_t(in[3]) << 24);
}

constexpr uint8_t kStatusFailed = 0x01;
// Caps each raw or external-flash read, so the 8-byte address and count header plus data stays
// within 8 + 1036 = 1044 bytes.
constexpr uint32_t kMaxMemoryPiece = 1036;

// The answer of a cursor or count command: status at byte 1, a count at 2-3.
DizSimulator::Reply statusReply(bool ok, uint16_t count = 0) {
    // Four bytes: byte 1 is 0 or kStatusFailed, bytes 2-3 the count; statusReply(true, 3) gives 00
    // 00 03 00.
    DizSimulator::Reply reply;
    reply.data.assign(4, 0);
    reply.data[1] = ok ? 0 : kStatusFailed;
    putU16(reply.data.data() + 2, count);
    return reply;
}

} // namespace

// slice is the selected exercise or -1, record the next record in it, and recordCursor whether
// command 10 opened those records; endless and lostRecordAnswers count down as answers use them.
struct DravikFamilyScript::State {
    mutable std::mutex lock;
    Bytes pmem = Bytes(kPMemSize, 0xFF);
    std::vector<Exercise> exercises;
    int slice = -1;
    std::size_t record = 0;
    bool recordCursor = false;
    uint32_t partSize = 1024;
    uint32_t neverEnding = 0;
    std::optional<uint32_t> announced;
    uint32_t endless = 0;
    uint32_t lostRecordAnswers = 0;
    Bytes extFlash;
    Bytes sgeeAge;
    Bytes glonassAge;
    std::vector<RawWrite> writes;
    std::vector<Bytes> finalizes;
    std::function<bool(uint32_t, uint32_t)> rawReadFault;
    std::function<bool(uint32_t, uint32_t)> rawWriteFault;
};

DravikFamilyScript::DravikFamilyScript(DizSimulator& simulator)
    : m_simulator(simulator), m_state(std::make_shared<State>()) {
    auto state = m_state;
    DizSimulator* sim = &m_simulator;
    const uint8_t app = DIZ_MSG_ID_APP_CUSTOM;

    // Sub-id 6: the exercise count, always with OK status.
    sim->setResponder(app, 6, [state](const DizPacket&) {
        std::lock_guard<std::mutex> guard(state->lock);
        return std::optional<DizSimulator::Reply>(statusReply(true, uint16_t(state->exercises.size())));
    });
    // Sub-id 7 selects the oldest exercise, failing with slice -1 when there are none; it closes
    // the record cursor, so command 10 must follow before records are read.
    sim->setResponder(app, 7, [state](const DizPacket&) {
        std::lock_guard<std::mutex> guard(state->lock);
        state->recordCursor = false;
        state->slice = state->exercises.empty() ? -1 : 0;
        return std::optional<DizSimulator::Reply>(statusReply(state->slice == 0));
    });
    // Sub-id 8 moves to the next exercise; at the last one it fails and the slice stays where it
    // is.
    sim->setResponder(app, 8, [state](const DizPacket&) {
        std::lock_guard<std::mutex> guard(state->lock);
        state->recordCursor = false;
        // With 3 exercises at slice 2 and endless 1, the answer is OK with slice 0 and endless 0.
        // slice >= 0 implies exercises is non-empty, so the modulo is never by zero.
        if (state->slice >= 0 && state->endless > 0) {
            --state->endless;
            state->slice = int((std::size_t(state->slice) + 1) % state->exercises.size());
            return std::optional<DizSimulator::Reply>(statusReply(true));
        }
        if (state->slice < 0 || std::size_t(state->slice) + 1 >= state->exercises.size())
            return std::optional<DizSimulator::Reply>(statusReply(false));
        ++state->slice;
        return std::optional<DizSimulator::Reply>(statusReply(true));
    });
    // Sub-id 9: record count of the selected slice, or FAILED with count 0 when none is selected.
    sim->setResponder(app, 9, [state](const DizPacket&) {
        std::lock_guard<std::mutex> guard(state->lock);
        const bool ok = state->slice >= 0;
        return std::optional<DizSimulator::Reply>(
            statusReply(ok, ok ? uint16_t(state->exercises[state->slice].size()) : 0));
    });
    sim->setResponder(app, 10, [state](const DizPacket&) {
        std::lock_guard<std::mutex> guard(state->lock);
        state->recordCursor = state->slice >= 0;
        state->record = 0;
        return std::optional<DizSimulator::Reply>(statusReply(state->recordCursor));
    });
    // Sub-id 11 sends its own packets and returns nullopt, so the simulator adds no reply of its
    // own.
    sim->setResponder(app, 11, [state, sim](const DizPacket& request) -> std::optional<DizSimulator::Reply> {
        Bytes record;
        uint32_t partSize = 0;
        uint32_t neverEnding = 0;
        std::optional<uint32_t> announced;
        {
            std::lock_guard<std::mutex> guard(state->lock);
            partSize = state->partSize;
            neverEnding = state->neverEnding;
            announced = state->announced;
            // Past the last record, or without an open cursor, the answer is an 8-byte reply with
            // FAILED at byte 1.
            if (neverEnding == 0) {
                const bool have = state->recordCursor &&
                                  state->record < state->exercises[state->slice].size();
                if (!have) {
                    DizSimulator::Reply failed;
                    failed.data.assign(8, 0);
                    failed.data[1] = kStatusFailed;
                    return failed;
                }
                record = state->exercises[state->slice][state->record++];
                // A lost answer has already advanced the cursor, so the host's retry gets the
                // following record.
                if (state->lostRecordAnswers > 0) {
                    --state->lostRecordAnswers;
                    return std::nullopt;
                }
            }
        }
        // Bytes 0-3 zero, bytes 4-7 the announced length or else this part's real length, then the
        // record bytes from at.
        auto part = [&](std::size_t at, std::size_t length) {
            Bytes data(8 + length, 0);
            putU32(data.data() + 4, uint32_t(announced.value_or(uint32_t(length))));
            std::copy(record.begin() + at, record.begin() + at + length, data.begin() + 8);
            return data;
        };
        // Ignores the cursors: sends neverEnding full parts of 0x5A, all with DATA_CONTINUE, and
        // no last part.
        if (neverEnding > 0) {
            record.assign(partSize, 0x5A);
            for (uint32_t i = 0; i < neverEnding; ++i) {
                DizPacket packet;
                packet.header.id = request.header.id;
                packet.header.subId = request.header.subId;
                packet.header.flags = DIZ_FLAG_DEVICE | DIZ_FLAG_ACK | DIZ_FLAG_DATA_CONTINUE;
                packet.header.packetNumber = request.header.packetNumber;
                packet.header.connectionId = request.header.connectionId;
                packet.setData(part(0, partSize));
                sim->sendPacket(packet);
            }
            return std::nullopt;
        }
        std::size_t at = 0;
        // With partSize 1024, a 2500-byte record goes as 1024 and 1024 with DATA_CONTINUE and then
        // 452 without; a record of exactly 1024 bytes, or an empty one, goes as a single last
        // part.
        while (record.size() - at > partSize) {
            DizPacket packet;
            packet.header.id = request.header.id;
            packet.header.subId = request.header.subId;
            packet.header.flags = DIZ_FLAG_DEVICE | DIZ_FLAG_ACK | DIZ_FLAG_DATA_CONTINUE;
            packet.header.packetNumber = request.header.packetNumber;
            packet.header.connectionId = request.header.connectionId;
            packet.setData(part(at, partSize));
            sim->sendPacket(packet);
            at += partSize;
        }
        // The last part goes the same way as the others, so that it cannot
        // overtake them on the link.
        DizPacket packet;
        packet.header.id = request.header.id;
        packet.header.subId = request.header.subId;
        // The missing DATA_CONTINUE flag marks this part as the record's last.
        packet.header.flags = DIZ_FLAG_DEVICE | DIZ_FLAG_ACK;
        packet.header.packetNumber = request.header.packetNumber;
        packet.header.connectionId = request.header.connectionId;
        packet.setData(part(at, record.size() - at));
        sim->sendPacket(packet);
        return std::nullopt;
    });

    // Sub-id 23: address in request bytes 0-3, count in 4-7; fewer than 8 bytes gets an empty
    // acknowledgement. A read of 5000 at 3,749,990 answers count 1036 with 10 memory bytes and
    // 1026 of 0xFF.
    sim->setResponder(app, 23, [state](const DizPacket& request) {
        DizSimulator::Reply reply;
        if (request.header.dataSize < 8)
            return std::optional<DizSimulator::Reply>(reply);
        const uint32_t address = getU32(request.data.data());
        const uint32_t count = std::min(getU32(request.data.data() + 4), kMaxMemoryPiece);
        reply.data.assign(8 + count, 0xFF);
        putU32(reply.data.data(), address);
        putU32(reply.data.data() + 4, count);
        std::lock_guard<std::mutex> guard(state->lock);
        // The fault sees the clamped count; a hit answers FAILED with no data.
        if (state->rawReadFault && state->rawReadFault(address, count)) {
            DizSimulator::Reply failed;
            failed.errorFlags = DIZ_ERROR_FLAG_FAILED;
            return std::optional<DizSimulator::Reply>(failed);
        }
        for (uint32_t i = 0; i < count && uint64_t(address) + i < state->pmem.size(); ++i)
            reply.data[8 + i] = state->pmem[address + i];
        return std::optional<DizSimulator::Reply>(reply);
    });
    // Sub-id 22: same header, then the data. The write is logged with its requested count before
    // copying, and the copy stops at that count, at the data actually sent or at the end of pmem;
    // short or faulted requests are not logged.
    sim->setResponder(app, 22, [state](const DizPacket& request) {
        std::lock_guard<std::mutex> guard(state->lock);
        if (request.header.dataSize >= 8) {
            const uint32_t address = getU32(request.data.data());
            const uint32_t count = getU32(request.data.data() + 4);
            if (state->rawWriteFault && state->rawWriteFault(address, count)) {
                DizSimulator::Reply failed;
                failed.errorFlags = DIZ_ERROR_FLAG_FAILED;
                return std::optional<DizSimulator::Reply>(failed);
            }
            state->writes.push_back({address, count});
            for (uint32_t i = 0; i < count && 8 + i < request.header.dataSize &&
                                 uint64_t(address) + i < state->pmem.size();
                 ++i)
                state->pmem[address + i] = request.data[8 + i];
        }
        return std::optional<DizSimulator::Reply>(DizSimulator::Reply());
    });
    // Sub-id 24 keeps the request's data bytes and acknowledges.
    sim->setResponder(app, 24, [state](const DizPacket& request) {
        std::lock_guard<std::mutex> guard(state->lock);
        state->finalizes.emplace_back(request.data.begin(), request.data.begin() + request.header.dataSize);
        return std::optional<DizSimulator::Reply>(DizSimulator::Reply());
    });
    // Sub-ids 21 and 41 return the SGEE or GLONASS age record as set; the data is empty until set.
    for (uint8_t sub : {uint8_t(21), uint8_t(41)}) {
        sim->setResponder(app, sub, [state, sub](const DizPacket&) {
            DizSimulator::Reply reply;
            std::lock_guard<std::mutex> guard(state->lock);
            reply.data = sub == 21 ? state->sgeeAge : state->glonassAge;
            return std::optional<DizSimulator::Reply>(reply);
        });
    }
    // Works as the raw read, but on extFlash and without a fault hook; an empty image reads as all
    // 0xFF.
    sim->setResponder(DIZ_MSG_ID_EXT_FLASH, DIZ_MSG_SUBID_READ, [state](const DizPacket& request) {
        DizSimulator::Reply reply;
        if (request.header.dataSize < 8)
            return std::optional<DizSimulator::Reply>(reply);
        const uint32_t address = getU32(request.data.data());
        const uint32_t count = std::min(getU32(request.data.data() + 4), kMaxMemoryPiece);
        reply.data.assign(8 + count, 0xFF);
        putU32(reply.data.data(), address);
        putU32(reply.data.data() + 4, count);
        std::lock_guard<std::mutex> guard(state->lock);
        for (uint32_t i = 0; i < count && uint64_t(address) + i < state->extFlash.size(); ++i)
            reply.data[8 + i] = state->extFlash[address + i];
        return std::optional<DizSimulator::Reply>(reply);
    });
}

// The ring is built outside the lock; pmem and exercises then change together and the cursors
// reset, so a walk starts again at command 7.
void DravikFamilyScript::setExercises(const std::vector<Exercise>& exercises) {
    PMemTest::RingImage ring(kPMemSize, kLogAreaStart, kLogAreaLength);
    for (const Exercise& exercise : exercises)
        ring.addSlice(exercise);
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->pmem = ring.bytes();
    m_state->exercises = exercises;
    m_state->slice = -1;
    m_state->recordCursor = false;
}

DravikFamilyScript::Bytes DravikFamilyScript::pmem() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->pmem;
}

// Bytes past the end of pmem are dropped; the image never grows.
void DravikFamilyScript::writePmem(uint32_t address, const Bytes& bytes) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    for (std::size_t i = 0; i < bytes.size() && uint64_t(address) + i < m_state->pmem.size(); ++i)
        m_state->pmem[address + i] = bytes[i];
}

void DravikFamilyScript::setRawWriteFault(std::function<bool(uint32_t, uint32_t)> fails) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->rawWriteFault = std::move(fails);
}

void DravikFamilyScript::setRawReadFault(std::function<bool(uint32_t, uint32_t)> fails) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->rawReadFault = std::move(fails);
}

DravikFamilyScript::Bytes DravikFamilyScript::pmemPrefix(uint32_t length) const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return Bytes(m_state->pmem.begin(), m_state->pmem.begin() + std::min<std::size_t>(length, m_state->pmem.size()));
}

// Offset 3,749,990 with length 100 gives 10 bytes; an offset past the end gives none.
DravikFamilyScript::Bytes DravikFamilyScript::pmemRange(uint32_t offset, uint32_t length) const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    const std::size_t begin = std::min<std::size_t>(offset, m_state->pmem.size());
    const std::size_t end = std::min<std::size_t>(std::size_t(begin) + length, m_state->pmem.size());
    return Bytes(m_state->pmem.begin() + begin, m_state->pmem.begin() + end);
}

// Each wrap that command 8 makes uses one.
void DravikFamilyScript::setEndlessRing(uint32_t answers) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->endless = answers;
}

void DravikFamilyScript::setLostRecordAnswers(uint32_t answers) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->lostRecordAnswers = answers;
}

// 0 becomes 1, 5000 becomes 1024.
void DravikFamilyScript::setDataPartSize(uint32_t size) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->partSize = std::max<uint32_t>(1, std::min<uint32_t>(size, 1024));
}

void DravikFamilyScript::setNeverEndingData(uint32_t packets) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->neverEnding = packets;
}

void DravikFamilyScript::setAnnouncedPartLength(std::optional<uint32_t> length) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->announced = length;
}

void DravikFamilyScript::setExtFlash(Bytes image) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->extFlash = std::move(image);
}

// Writes in pieces of at most 65,536 bytes; a short write throws with how much fit.
DravikFamilyScript::Bytes DravikFamilyScript::fatImage(uint32_t volumeSize, const std::string& name,
                                                       const Bytes& content) {
    Bytes image(volumeSize, 0);
    {
        Tarvo::FatFS volume(image.data(), image.size());
        if (!volume.format())
            throw std::runtime_error("FAT image: format failed");
        auto file = volume.create(name);
        if (!file)
            throw std::runtime_error("FAT image: cannot create " + name);
        std::size_t written = 0;
        while (written < content.size()) {
            const uint32_t piece = uint32_t(std::min<std::size_t>(content.size() - written, 65536));
            const uint32_t done = file->write(content.data() + written, piece);
            written += done;
            if (done != piece)
                throw std::runtime_error("FAT image: " + name + " does not fit, " + std::to_string(written) +
                                         " of " + std::to_string(content.size()) + " bytes written");
        }
        file->close();
    }
    return image;
}

void DravikFamilyScript::setSgeeAge(Bytes record) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->sgeeAge = std::move(record);
}

void DravikFamilyScript::setGlonassAge(Bytes record) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->glonassAge = std::move(record);
}

std::vector<DravikFamilyScript::RawWrite> DravikFamilyScript::rawWrites() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->writes;
}

std::vector<DravikFamilyScript::Bytes> DravikFamilyScript::finalizeRequests() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->finalizes;
}

} // namespace TestSupport
