#pragma once
// The RUZ request/response exchanges: write enable, memory reads and writes
// in pieces of at most 27 bytes, and dive profiles read block by block.
// Reply records as the layer delivers them: [command][byte 1][byte 2][count]
// [count data bytes]; memory replies repeat the address in bytes 1 and 2.

#include "Tarvo/Tasks/RuzTask.h"
#include "Tarvo/Tasks/SerialDiveMemoryTasks.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Task {
namespace RUZ {

// The largest piece one memory request asks for or writes.
constexpr uint32_t kMemoryPiece = 27;

class WriteEnable : public RuzTask {
public:
    explicit WriteEnable(EndDevice* device);
    std::string getName() const override { return "RUZ::WriteEnable"; }
    void preparePacket(Vuduzudad::RuzPacket& packet) override;
    // Any reply to the command means the device took it.
    bool processResponsePacket(Vuduzudad::RuzPacket& packet) override;
};

// Reads in pieces of at most 27 bytes, one transmission per piece (2 tries:
// every piece that arrives restores them). Only the reply to the outstanding
// piece counts: its address, and a count from 1 to what remains.
class ReadMemory : public SerialReadMemory<RuzTask> {
public:
    static constexpr int32_t kTries = 2;

    ReadMemory(Vuduzudad::RuzMsgId id, uint32_t address, uint32_t length, EndDevice* device);
    TaskResult runTask() override;
    bool processResponsePacket(Vuduzudad::RuzPacket& packet) override;
};

class ReadRam : public ReadMemory {
public:
    ReadRam(uint32_t address, uint32_t length, EndDevice* device)
        : ReadMemory(Vuduzudad::RUZ_MSG_READ_RAM, address, length, device) {}
    std::string getName() const override { return "RUZ::ReadRam"; }
};

class ReadEeprom : public ReadMemory {
public:
    ReadEeprom(uint32_t address, uint32_t length, EndDevice* device)
        : ReadMemory(Vuduzudad::RUZ_MSG_READ_EEPROM, address, length, device) {}
    std::string getName() const override { return "RUZ::ReadEeprom"; }
};

// Writes in pieces of at most 27 bytes; a piece counts as written on the
// first reply after it was sent with a count other than 0 and the piece's
// address.
class WriteMemory : public SerialWriteMemory<RuzTask> {
public:
    WriteMemory(Vuduzudad::RuzMsgId id, uint32_t address, const uint8_t* bytes, uint32_t length,
                EndDevice* device);
    TaskResult runTask() override;
    bool processResponsePacket(Vuduzudad::RuzPacket& packet) override;
};

class WriteEeprom : public WriteMemory {
public:
    WriteEeprom(uint32_t address, const uint8_t* bytes, uint32_t length, EndDevice* device)
        : WriteMemory(Vuduzudad::RUZ_MSG_WRITE_EEPROM, address, bytes, length, device) {}
    std::string getName() const override { return "RUZ::WriteEEPROM"; }
};

// One dive profile: the device answers the request with 32-byte blocks back
// to back and ends with a shorter one (an empty one when the last full block
// ended the profile). Blocks may arrive over several polls; the profile is
// complete only with its short block, never with the end record of a poll.
// Silence after the first block ends the task with ERROR_TIMEOUT without
// asking again: a repeated "next" request would skip to the following
// profile. An empty answer before any block means there is no profile.
class ReadProfile : public RuzTask {
public:
    static constexpr uint32_t kBufferSize = 8192;
    static constexpr uint32_t kBlockSize = 32;
    // The host's device time-out while a profile streams, so the watchdog
    // does not drop the device, and the usual one restored afterwards.
    static constexpr uint32_t kStreamingDeviceTimeoutMs = 90000;
    static constexpr uint32_t kDeviceTimeoutMs = 4000;

    // `length` is not used; the profile's size is known only from its end.
    ReadProfile(Vuduzudad::RuzMsgId id, uint32_t& length, EndDevice* device);
    TaskResult runTask() override;
    bool processResponsePacket(Vuduzudad::RuzPacket& packet) override;
    // Copies the profile bytes; returns their number.
    uint32_t getData(uint8_t* destination, uint32_t size) const;
    uint32_t getSize() const { return mSize; }

private:
    // Bytes of an answer came since the task began, though no block did.
    bool answerBegan() const;

    std::vector<uint8_t> mBuffer;
    uint32_t mSize = 0;
    bool mDataBegan = false;
    bool mSent = false;
    uint64_t mLostAtStart = 0;
};

class ReadFirstProfile : public ReadProfile {
public:
    ReadFirstProfile(uint32_t& length, EndDevice* device)
        : ReadProfile(Vuduzudad::RUZ_MSG_READ_FIRST_PROFILE, length, device) {}
    std::string getName() const override { return "RUZ::ReadFirstProfile"; }
};

class ReadNextProfile : public ReadProfile {
public:
    ReadNextProfile(uint32_t& length, EndDevice* device)
        : ReadProfile(Vuduzudad::RUZ_MSG_READ_NEXT_PROFILE, length, device) {}
    std::string getName() const override { return "RUZ::ReadNextProfile"; }
};

} // namespace RUZ
} // namespace Task
