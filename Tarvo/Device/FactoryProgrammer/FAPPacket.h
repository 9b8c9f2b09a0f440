#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Vuduzudad {

// The programming adapter's link: [0x11][command][length lo][length hi][data],
// no checksum.
constexpr uint8_t kFapStartByte = 0x11;
constexpr unsigned kFapHeaderSize = 4;
constexpr unsigned kFapMaxData = 1024;
// A slave-data packet from the computer carries one USB report of 64 bytes:
// 0x3F, the length and at most 62 bytes.
constexpr unsigned kFapMaxReportData = 62;
constexpr uint8_t kFapReportId = 0x3F;
// Text fields of the slave-found packet.
constexpr unsigned kFapStringSize = 32;
constexpr unsigned kFapSlaveFoundSize = 101;

enum FapCommand : uint8_t {
    FAP_CMD_QUERY = 0,
    FAP_CMD_SLAVE_FOUND = 1,
    FAP_CMD_SLAVE_LOST = 2,
    FAP_CMD_SLAVE_DATA = 3,
    FAP_CMD_IGNORED = 5,
};

struct FapPacket {
    uint8_t command = 0;
    uint16_t length = 0;
    uint8_t data[kFapMaxData] = {};
};

// The wire form of one packet; `length` is capped at kFapMaxData.
std::vector<uint8_t> encodeFapPacket(uint8_t command, const uint8_t* data, unsigned length);

// The data of the slave-data packets (command 3) that carry `length` bytes
// written to the slave: one per USB report of at most kFapMaxReportData
// bytes, each [0][0][k + 2][0x3F][k][k bytes].
std::vector<std::vector<uint8_t>> slaveDataReports(const uint8_t* data, unsigned length);

// Reassembles adapter packets from the bytes of one adapter port. Each
// adapter has its own parser, so two adapters never mix their packets.
class FapPacketParser {
public:
    // Feed one byte; true when a packet is complete and waiting in `take`.
    // Bytes fed while a packet waits are ignored.
    bool addByte(uint8_t byte);
    bool isComplete() const { return m_state == COMPLETE; }
    // Move the completed packet out and return to idle; false when none.
    bool take(FapPacket& packet);
    void reset();

private:
    enum State { IDLE, HEADER, DATA, SKIP, COMPLETE };
    State m_state = IDLE;
    uint8_t m_header[kFapHeaderSize] = {};
    unsigned m_headerCount = 0;
    unsigned m_length = 0;
    unsigned m_dataCount = 0;
    FapPacket m_packet;
};

// What a slave-found packet says about the slave. Texts are cut at their
// 32-byte field and at the packet's end.
struct FapSlaveInfo {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string product;
    std::string manufacturer;
    std::string serial;
};
FapSlaveInfo parseSlaveFound(const FapPacket& packet);

// The slave bytes of a command-3 packet: the count at data offset 2, clamped
// to what the packet holds. Returns the number of bytes at `*bytes`.
unsigned slaveDataBytes(const FapPacket& packet, const uint8_t** bytes);

} // namespace Vuduzudad
