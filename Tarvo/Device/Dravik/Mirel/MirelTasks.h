#pragma once

// The application commands (message class 11, APP_CUSTOM) that only the
// third wrist generation knows: the serial number the device itself reports,
// the erase of its points of interest, and the two ways of closing a raw
// write of a binary data area with the area's new digest (one area per
// request, or a list of areas in one request). The raw write itself and the
// raw read are the family's (Tarvo/Tasks/DizPmemTasks.h).
//
// Each task is made on the stack for one device operation and run once.

#include "Tarvo/Tasks/DizPmemTasks.h"
#include "Tarvo/Tasks/DizTask.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Task {
namespace DIZ {

constexpr uint8_t kSubIdEraseWaypoints = 4;
constexpr uint8_t kSubIdReadDevSerialNumber = 30;
constexpr uint8_t kSubIdWritePmemRawFinalizeArray = 39;

// The serial query (11/30): a 17-byte request whose byte 8 is 1; the answer
// carries the serial as text in payload bytes 9 to 23.
class DizTaskReadDevSerialNumber : public DizCommandTask {
public:
    static constexpr std::size_t kRequestSize = 17;
    static constexpr std::size_t kSerialOffset = 9;
    static constexpr std::size_t kSerialLength = 15;
    // An answer must reach the end of the serial field.
    static constexpr std::size_t kMinAnswerSize = kSerialOffset + kSerialLength;

    explicit DizTaskReadDevSerialNumber(EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_APP_CUSTOM, DizMsgSubId(kSubIdReadDevSerialNumber), device) {}
    std::string getName() const override { return "DizTaskReadDevSerialNumber"; }
    void preparePacket(DizPacket& packet) override;
    // The text up to its first zero byte, at most 15 characters; empty
    // unless the task ended OK with an answer that held the whole field.
    std::string getSerial() const { return mSerial; }
    // False when the answer was too short to hold a serial.
    bool hasSerial() const { return mHasSerial; }

protected:
    TaskResult processAcknowledgement(const DizPacket& packet) override;

private:
    char mSerial16[16] = {};
    std::string mSerial;
    bool mHasSerial = false;
};

// Erases every point of interest (11/4); no data.
class DizTaskEraseWaypoints : public DizCommandTask {
public:
    explicit DizTaskEraseWaypoints(EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_APP_CUSTOM, DizMsgSubId(kSubIdEraseWaypoints), device) {}
    std::string getName() const override { return "DizTaskEraseWaypoints"; }
};

// Closes the raw write of one area (11/24) with its digest: the area
// address, four zero bytes and the digest text.
class DizTaskWritePmemRawFinalizeWithChecksum : public DizCommandTask {
public:
    static constexpr std::size_t kMaxDigestText = 1024;

    DizTaskWritePmemRawFinalizeWithChecksum(uint32_t address, const std::string& digest,
                                            EndDevice* device);
    std::string getName() const override { return "DizTaskWritePmemRawFinalizeWithChecksum"; }
    void preparePacket(DizPacket& packet) override;

private:
    uint32_t mAddress;
    std::string mDigest;
};

// Closes the raw writes of several areas in one request (11/39). Request and
// answer hold the same list: a u32 count and per item a u32 area address and
// the 32 bytes of the digest. In the answer the list names the areas the
// device could not finalize.
class DizTaskWritePmemRawFinalizeArray : public DizCommandTask {
public:
    static constexpr std::size_t kMaxItems = 28;
    static constexpr std::size_t kItemSize = 36;
    static constexpr std::size_t kDigestBytes = 32;
    static constexpr std::size_t kCountSize = 4;

    explicit DizTaskWritePmemRawFinalizeArray(EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_APP_CUSTOM, DizMsgSubId(kSubIdWritePmemRawFinalizeArray),
                         device) {}
    std::string getName() const override { return "DizTaskWritePmemRawFinalizeArray"; }
    void preparePacket(DizPacket& packet) override;

    // Appends an item; false when the list already holds kMaxItems. The
    // digest is the 64 hexadecimal digits of the text form.
    bool addItem(uint32_t address, const std::string& digest);
    std::size_t itemCount() const { return mItems.size() / kItemSize; }
    // The addresses the answer listed (after OK).
    const std::vector<uint32_t>& failedAddresses() const { return mFailed; }

    // Reads an answer list: the addresses it names, or false when the bytes
    // do not hold the count and every item it announces.
    static bool parseAnswer(const uint8_t* data, std::size_t size, std::vector<uint32_t>& addresses);

protected:
    TaskResult processAcknowledgement(const DizPacket& packet) override;

private:
    std::vector<uint8_t> mItems;
    std::vector<uint32_t> mFailed;
};

} // namespace DIZ
} // namespace Task
