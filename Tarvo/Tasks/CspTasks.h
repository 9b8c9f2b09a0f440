#pragma once
// The CSP request/response exchanges: identity query, clock, commands,
// memory reads and writes in pieces, and the settings readers and writers.
// Frames are [id][second byte][length][data...] (the layer adds the XOR).

#include "Tarvo/Device/DizExtendedDeviceInfo.h"
#include "Tarvo/Tasks/CspTask.h"
#include "Tarvo/Tasks/SerialDiveMemoryTasks.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Task {
namespace CSP {

// One row of the model table of the identity query.
struct CspModel {
    uint8_t code;
    const char* name;      // stored as the identity's name
    const char* logLine;   // trace line when found
    uint8_t serialOffset;  // EEPROM offset of the four serial-number bytes
    uint32_t maxPacketSize;
};

// The row of a model code; nullptr for a code the library does not know.
const CspModel* findModel(uint8_t code);

// Fills `info` from an identity reply's data bytes; false (and `info`
// untouched) for fewer than 4 bytes or an unknown model code.
bool decodeIdentity(const uint8_t* data, unsigned length, DizExtendedDeviceInfo& info,
                    uint8_t& serialOffset);

class QueryDevice : public CspTask {
public:
    explicit QueryDevice(EndDevice* device);
    std::string getName() const override { return "CSP::QueryDevice"; }
    void preparePacket(Vuduzudad::CspPacket& packet) override;
    bool processResponsePacket(Vuduzudad::CspPacket& packet) override;

    const DizExtendedDeviceInfo& getDeviceInfo() const { return mInfo; }
    // EEPROM offset of the serial number (35 or 36) once the query succeeded.
    uint8_t getSerialOffset() const { return mSerialOffset; }

private:
    DizExtendedDeviceInfo mInfo;
    uint8_t mSerialOffset = 0;
};

// `date` and `timeOfDay` are the clock as the task is made; every send (a
// resend after a time-out included) carries them plus the device-clock time
// passed since, carried into the date past midnight.
class SetDateAndTime : public CspCommandTask {
public:
    SetDateAndTime(const boost::gregorian::date& date,
                   const boost::posix_time::time_duration& timeOfDay, EndDevice* device);
    std::string getName() const override { return "CSP::SetTime"; }
    void preparePacket(Vuduzudad::CspPacket& packet) override;

private:
    boost::gregorian::date mDate;
    boost::posix_time::time_duration mTimeOfDay;
    uint64_t mGivenAt;
};

class ClearHistMaxDep : public CspCommandTask {
public:
    explicit ClearHistMaxDep(EndDevice* device);
    std::string getName() const override { return "CSP::ClearHistMaxDep"; }
};

class WriteDiveMode : public CspCommandTask {
public:
    WriteDiveMode(uint8_t mode, EndDevice* device);
    std::string getName() const override { return "CSP::WriteDiveMode"; }
    void preparePacket(Vuduzudad::CspPacket& packet) override;

private:
    uint8_t mMode;
};

// Reads RAM or EEPROM in pieces of the device's maximum packet size. Each
// reply repeats address and count before the data; only the reply to the
// outstanding piece (its address, a count that fits what remains) is taken.
class ReadMemory : public SerialReadMemory<CspTask> {
public:
    static constexpr uint32_t kTimeoutMs = 2000;

    ReadMemory(Vuduzudad::CspMsgId id, uint32_t address, uint32_t length, EndDevice* device);
    TaskResult runTask() override;
    bool processResponsePacket(Vuduzudad::CspPacket& packet) override;
};

class ReadRam : public ReadMemory {
public:
    ReadRam(uint32_t address, uint32_t length, EndDevice* device)
        : ReadMemory(Vuduzudad::CSP_MSG_READ_RAM, address, length, device) {}
    std::string getName() const override { return "CSP::ReadRam"; }
};

class ReadEeprom : public ReadMemory {
public:
    ReadEeprom(uint32_t address, uint32_t length, EndDevice* device)
        : ReadMemory(Vuduzudad::CSP_MSG_READ_EEPROM, address, length, device) {}
    std::string getName() const override { return "CSP::ReadEeprom"; }
};

// Writes in pieces of the device's maximum packet size; a piece counts as
// written on the first [id][0][3] reply after it was sent that repeats the
// piece's address.
class WriteMemory : public SerialWriteMemory<CspTask> {
public:
    static constexpr uint32_t kTimeoutMs = 3000;

    WriteMemory(Vuduzudad::CspMsgId id, uint32_t address, const uint8_t* bytes, uint32_t length,
                EndDevice* device);
    TaskResult runTask() override;
    bool processResponsePacket(Vuduzudad::CspPacket& packet) override;
};

class WriteEeprom : public WriteMemory {
public:
    WriteEeprom(uint32_t address, const uint8_t* bytes, uint32_t length, EndDevice* device)
        : WriteMemory(Vuduzudad::CSP_MSG_WRITE_EEPROM, address, bytes, length, device) {}
    std::string getName() const override { return "CSP::WriteEEPROM"; }
};

class ReadMixtures : public CspTask {
public:
    static constexpr uint32_t kTimeoutMs = 2000;

    ReadMixtures(Vuduzudad::CspMsgId id, uint32_t length, EndDevice* device);
    void preparePacket(Vuduzudad::CspPacket& packet) override;
    bool processResponsePacket(Vuduzudad::CspPacket& packet) override;
    uint32_t getData(uint8_t* destination, uint32_t size) const;

private:
    std::vector<uint8_t> mBuffer;
    uint32_t mRead = 0;
};

class ReadOcMixtures : public ReadMixtures {
public:
    ReadOcMixtures(uint32_t length, EndDevice* device)
        : ReadMixtures(Vuduzudad::CSP_MSG_READ_OC_MIXTURES, length, device) {}
    std::string getName() const override { return "CSP::ReadOcMixtures"; }
};

class ReadCcMixtures : public ReadMixtures {
public:
    ReadCcMixtures(uint32_t length, EndDevice* device)
        : ReadMixtures(Vuduzudad::CSP_MSG_READ_CC_MIXTURES, length, device) {}
    std::string getName() const override { return "CSP::ReadCcMixtures"; }
};

class WriteMixtures : public CspTask {
public:
    WriteMixtures(Vuduzudad::CspMsgId id, const uint8_t* bytes, uint32_t length,
                  EndDevice* device);
    // Sent again after this long without an accepted reply.
    static constexpr uint32_t kTimeoutMs = 1000;

    // Refuses (ERROR) more bytes than one request carries.
    TaskResult runTask() override;
    void preparePacket(Vuduzudad::CspPacket& packet) override;
    bool processResponsePacket(Vuduzudad::CspPacket& packet) override;

private:
    std::vector<uint8_t> mBytes;
};

class WriteOcMixtures : public WriteMixtures {
public:
    WriteOcMixtures(const uint8_t* bytes, uint32_t length, EndDevice* device)
        : WriteMixtures(Vuduzudad::CSP_MSG_WRITE_OC_MIXTURES, bytes, length, device) {}
    std::string getName() const override { return "CSP::WriteOcMixtures"; }
};

class WriteCcMixtures : public WriteMixtures {
public:
    WriteCcMixtures(const uint8_t* bytes, uint32_t length, EndDevice* device)
        : WriteMixtures(Vuduzudad::CSP_MSG_WRITE_CC_MIXTURES, bytes, length, device) {}
    std::string getName() const override { return "CSP::WriteCcMixtures"; }
};

// A reader of a fixed number of data bytes: [id][0][request bytes], the reply
// must carry exactly `replyLength` data bytes.
class FixedRead : public CspTask {
public:
    static constexpr uint32_t kTimeoutMs = 2000;

    FixedRead(Vuduzudad::CspMsgId id, std::vector<uint8_t> request, uint8_t replyLength,
              uint32_t resultLength, EndDevice* device);
    void preparePacket(Vuduzudad::CspPacket& packet) override;
    bool processResponsePacket(Vuduzudad::CspPacket& packet) override;
    // Copies up to the result length given at construction; returns it.
    uint32_t getData(uint8_t* destination, uint32_t size) const;

private:
    std::vector<uint8_t> mRequest;
    uint8_t mReplyLength;
    std::vector<uint8_t> mBuffer;
};

class ReadAlarms : public FixedRead {
public:
    ReadAlarms(uint8_t index, uint32_t resultLength, EndDevice* device)
        : FixedRead(Vuduzudad::CSP_MSG_READ_ALARMS, {index}, 4, resultLength, device) {}
    std::string getName() const override { return "CSP::ReadAlarms"; }
};

class ReadTissueCalcSetting : public FixedRead {
public:
    ReadTissueCalcSetting(uint8_t index, uint32_t resultLength, EndDevice* device)
        : FixedRead(Vuduzudad::CSP_MSG_READ_TISSUE_CALC_SETTING, {index}, 3, resultLength,
                    device) {}
    std::string getName() const override { return "CSP::ReadTissueCalcSetting"; }
};

class ReadSetPoint : public FixedRead {
public:
    ReadSetPoint(uint32_t resultLength, EndDevice* device)
        : FixedRead(Vuduzudad::CSP_MSG_READ_SET_POINT, {}, 8, resultLength, device) {}
    std::string getName() const override { return "CSP::ReadSetPoint"; }
};

// A writer of a fixed number of data bytes. The request always carries
// `requestLength` bytes: the caller's, then zeros when the caller gave fewer.
class FixedWrite : public CspTask {
public:
    FixedWrite(Vuduzudad::CspMsgId id, const uint8_t* bytes, uint32_t length,
               uint8_t requestLength, EndDevice* device);
    void preparePacket(Vuduzudad::CspPacket& packet) override;
    bool processResponsePacket(Vuduzudad::CspPacket& packet) override;

protected:
    virtual bool accepts(const Vuduzudad::CspPacket& packet) const = 0;

private:
    std::vector<uint8_t> mBytes;
};

class WriteAlarms : public FixedWrite {
public:
    WriteAlarms(uint8_t /*index*/, const uint8_t* bytes, uint32_t length, EndDevice* device)
        : FixedWrite(Vuduzudad::CSP_MSG_WRITE_ALARMS, bytes, length, 4, device) {}
    std::string getName() const override { return "CSP::WriteAlarms"; }

protected:
    bool accepts(const Vuduzudad::CspPacket& packet) const override;
};

class WriteTissueCalcSetting : public FixedWrite {
public:
    WriteTissueCalcSetting(uint8_t /*index*/, const uint8_t* bytes, uint32_t length,
                           EndDevice* device)
        : FixedWrite(Vuduzudad::CSP_MSG_WRITE_TISSUE_CALC_SETTING, bytes, length, 3, device) {}
    std::string getName() const override { return "CSP::WriteTissueCalcSetting"; }

protected:
    bool accepts(const Vuduzudad::CspPacket& packet) const override;
};

class WriteSetPoint : public FixedWrite {
public:
    WriteSetPoint(const uint8_t* bytes, uint32_t length, EndDevice* device)
        : FixedWrite(Vuduzudad::CSP_MSG_WRITE_SET_POINT, bytes, length, 8, device) {}
    std::string getName() const override { return "CSP::WriteSetPoint"; }

protected:
    bool accepts(const Vuduzudad::CspPacket& packet) const override;
};

// [64][0][data length][first byte][0][0][0], of which the length decides how
// many data bytes go out.
class ClearHistFreeDive : public CspTask {
public:
    static constexpr uint32_t kTimeoutMs = 2000;

    ClearHistFreeDive(uint8_t firstByte, uint8_t dataLength, EndDevice* device);
    std::string getName() const override { return "CSP::ClearHistFreeDive"; }
    void preparePacket(Vuduzudad::CspPacket& packet) override;
    bool processResponsePacket(Vuduzudad::CspPacket& packet) override;

private:
    uint8_t mFirstByte;
    uint8_t mDataLength;
};

} // namespace CSP
} // namespace Task
