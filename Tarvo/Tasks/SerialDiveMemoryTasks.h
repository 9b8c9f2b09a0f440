#pragma once

#include "Tarvo/Tasks/DeviceTask.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace Task {

// The state of a memory read of either serial dive-computer family
// (FamilyTask is CspTask or RuzTask): the range, the bytes read so far and
// their buffer. The family's ReadMemory runs the exchange.
template <class FamilyTask>
class SerialReadMemory : public FamilyTask {
public:
    SerialReadMemory(typename FamilyTask::MsgId id, uint32_t address, uint32_t length,
                     EndDevice* device)
        : FamilyTask(id, device), mAddress(address), mLength(length), mBuffer(length)
    {
    }

    // Copies the bytes read so far; returns their number.
    uint32_t getData(uint8_t* destination, uint32_t size) const
    {
        const uint32_t count = std::min(size, mRead);
        if (count)
            std::memcpy(destination, mBuffer.data(), count);
        return count;
    }

protected:
    uint32_t mAddress;
    uint32_t mLength;
    uint32_t mRead = 0;
    std::vector<uint8_t> mBuffer;
};

// The state of a memory write of either family: the address, the bytes, how
// many are written and the piece that is outstanding. The family's
// WriteMemory runs the exchange.
template <class FamilyTask>
class SerialWriteMemory : public FamilyTask {
public:
    SerialWriteMemory(typename FamilyTask::MsgId id, uint32_t address, const uint8_t* bytes,
                      uint32_t length, EndDevice* device)
        : FamilyTask(id, device), mAddress(address), mBytes(bytes, bytes + (bytes ? length : 0))
    {
    }

    void setEncryption(bool on) { mEncryption = on; }

protected:
    uint32_t mAddress;
    std::vector<uint8_t> mBytes;
    uint32_t mOffset = 0;
    uint32_t mPieceCount = 0; // bytes of the outstanding piece
    bool mPieceOutstanding = false;
    bool mEncryption = false;
};

} // namespace Task
