/*
 * Scripts a simulated DIZ device by installing responders on a DizSimulator: identity query, alive
 * check, clock, battery, custom status words, and read, write and erase for four memory classes.
 * All responders share one State through a shared_ptr captured by each lambda, so State lives as
 * long as any responder still holds it, and the setters below change what later replies carry.
 * Every State access takes State::lock; a read hook is called after the lock is released. Most
 * responders return a Reply for the simulator to send; the identity and alive responders send
 * their packet themselves and return nothing.
 */
#include "support/DizDeviceScript.h"

#include <algorithm>
#include <cstring>

namespace TestSupport {

namespace {

// Little-endian: 0x01020304 is stored as 04 03 02 01; getU32 reads it back the same way.
void putU32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = uint8_t(value >> (8 * i));
}

uint32_t getU32(const uint8_t* in) {
    return uint32_t(in[0]) | (uint32_t(in[1]) << 8) | (uint32_t(in[2]) << 16) |
           (uint32_t(in[3]) << 24);
}

const uint8_t kMemoryClasses[] = {DIZ_MSG_ID_FLASH, DIZ_MSG_ID_RAM, DIZ_MSG_ID_EEPROM,
                                  DIZ_MSG_ID_EXT_FLASH};

} // namespace

struct DizDeviceScript::State {
    mutable std::mutex lock;
    Identity identity;
    uint8_t clock[8] = {};
    uint32_t battery = 0;
    uint32_t appStatus[2] = {0, 0};
    uint32_t runTimeFlag = 0;
    ReadHook readHook;
    uint32_t readIndex = 0;
    std::map<uint8_t, std::vector<uint8_t>> memories;
};

DizDeviceScript::DizDeviceScript(DizSimulator& simulator)
    : DizDeviceScript(simulator, Identity()) {}

DizDeviceScript::DizDeviceScript(DizSimulator& simulator, const Identity& identity)
    : m_simulator(simulator), m_state(std::make_shared<State>()) {
    // Each memory class starts with a pattern that depends on the byte's index and the class id,
    // so a read from the wrong class or address gives visibly different bytes: byte 3 holds 21
    // plus the id.
    for (uint8_t id : kMemoryClasses) {
        std::vector<uint8_t> bytes(kMemorySize);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t((i * 7 + id) & 0xFF);
        m_state->memories[id] = std::move(bytes);
    }
    setIdentity(identity);
    auto state = m_state;
    DizSimulator* sim = &m_simulator;

    // The identity reply has its own sub-id, which a plain reply cannot
    // carry: it is sent whole, answering the request's packet number.
    sim->setResponder(DIZ_MSG_ID_QUERY, DIZ_MSG_SUBID_QUERY,
                      [state, sim](const DizPacket& request) -> std::optional<DizSimulator::Reply> {
                          // The identity is copied under the lock and the packet built and sent
                          // after releasing it.
                          Identity id;
                          {
                              std::lock_guard<std::mutex> guard(state->lock);
                              id = state->identity;
                          }
                          DizPacket answer;
                          answer.header.id = DIZ_MSG_ID_QUERY;
                          answer.header.subId = id.extended ? DIZ_MSG_SUBID_EXTENDED_QUERY_RESPONSE
                                                            : DIZ_MSG_SUBID_QUERY_RESPONSE;
                          answer.header.flags = DIZ_FLAG_DEVICE | DIZ_FLAG_ACK;
                          answer.header.packetNumber = request.header.packetNumber;
                          answer.header.connectionId = id.connectionId;
                          // Name and serial take 16 bytes each, cut or zero-padded; software,
                          // hardware and bootloader take 4 each at 32, 36 and 40, and
                          // maxPacketSize is little-endian at 44. The non-extended answer sends
                          // only the first 40 bytes, dropping bootloader and packet size.
                          uint8_t data[48] = {};
                          std::memcpy(data, id.name.data(), std::min<std::size_t>(16, id.name.size()));
                          std::memcpy(data + 16, id.serial.data(),
                                      std::min<std::size_t>(16, id.serial.size()));
                          std::memcpy(data + 32, id.software, 4);
                          std::memcpy(data + 36, id.hardware, 4);
                          std::memcpy(data + 40, id.bootloader, 4);
                          putU32(data + 44, id.maxPacketSize);
                          answer.setData(data, id.extended ? 48 : 40);
                          sim->sendPacket(answer);
                          return std::nullopt;
                      });
    sim->setResponder(DIZ_MSG_ID_LOGIN, DIZ_MSG_SUBID_IS_ALIVE,
                      [sim](const DizPacket& request) -> std::optional<DizSimulator::Reply> {
                          DizPacket answer;
                          answer.header.id = DIZ_MSG_ID_LOGIN;
                          answer.header.subId = DIZ_MSG_SUBID_ALIVE;
                          answer.header.flags = DIZ_FLAG_DEVICE | DIZ_FLAG_ACK;
                          answer.header.packetNumber = request.header.packetNumber;
                          answer.header.connectionId = request.header.connectionId;
                          sim->sendPacket(answer);
                          return std::nullopt;
                      });

    // State::clock holds the date in bytes 0 to 3 and the time in 4 to 7. A time set takes bytes 4
    // to 7 of its 8-byte data and a date set bytes 0 to 3; a set too short is ignored but still
    // answered. Gets return four bytes, sets an empty reply.
    auto clockReply = [state](const DizPacket& request) {
        DizSimulator::Reply reply;
        std::lock_guard<std::mutex> guard(state->lock);
        if (request.header.subId == DIZ_MSG_SUBID_SET_TIME && request.header.dataSize >= 8)
            std::memcpy(state->clock + 4, request.data.data() + 4, 4);
        else if (request.header.subId == DIZ_MSG_SUBID_SET_DATE && request.header.dataSize >= 4)
            std::memcpy(state->clock, request.data.data(), 4);
        else if (request.header.subId == DIZ_MSG_SUBID_GET_TIME)
            reply.data.assign(state->clock + 4, state->clock + 8);
        else if (request.header.subId == DIZ_MSG_SUBID_GET_DATE)
            reply.data.assign(state->clock, state->clock + 4);
        return std::optional<DizSimulator::Reply>(reply);
    };
    for (uint8_t sub : {DIZ_MSG_SUBID_SET_TIME, DIZ_MSG_SUBID_GET_TIME, DIZ_MSG_SUBID_SET_DATE,
                        DIZ_MSG_SUBID_GET_DATE})
        sim->setResponder(DIZ_MSG_ID_SET, sub, clockReply);
    // The battery word goes out as four little-endian bytes.
    sim->setResponder(DIZ_MSG_ID_SET, DIZ_MSG_SUBID_GET_BATTERY_STATUS, [state](const DizPacket&) {
        DizSimulator::Reply reply;
        reply.data.resize(4);
        std::lock_guard<std::mutex> guard(state->lock);
        putU32(reply.data.data(), state->battery);
        return std::optional<DizSimulator::Reply>(reply);
    });
    // Sub-id 25 reads runTimeFlag and 26 writes it from the first four data bytes, so a test can
    // check through runTimeFlag() what the library stored.
    sim->setResponder(DIZ_MSG_ID_APP_CUSTOM, 25, [state](const DizPacket&) {
        DizSimulator::Reply reply;
        reply.data.resize(4);
        std::lock_guard<std::mutex> guard(state->lock);
        putU32(reply.data.data(), state->runTimeFlag);
        return std::optional<DizSimulator::Reply>(reply);
    });
    sim->setResponder(DIZ_MSG_ID_APP_CUSTOM, 26, [state](const DizPacket& request) {
        std::lock_guard<std::mutex> guard(state->lock);
        if (request.header.dataSize >= 4)
            state->runTimeFlag = getU32(request.data.data());
        return std::optional<DizSimulator::Reply>(DizSimulator::Reply());
    });
    // Both status words are sent little-endian, first word in bytes 0 to 3.
    sim->setResponder(DIZ_MSG_ID_APP_CUSTOM, 38, [state](const DizPacket&) {
        DizSimulator::Reply reply;
        reply.data.resize(8);
        std::lock_guard<std::mutex> guard(state->lock);
        putU32(reply.data.data(), state->appStatus[0]);
        putU32(reply.data.data() + 4, state->appStatus[1]);
        return std::optional<DizSimulator::Reply>(reply);
    });

    for (uint8_t id : kMemoryClasses) {
        sim->setResponder(id, DIZ_MSG_SUBID_READ,
                          [state, id](const DizPacket& request) -> std::optional<DizSimulator::Reply> {
                              DizSimulator::Reply reply;
                              ReadHook hook;
                              uint32_t index = 0;
                              {
                                  std::lock_guard<std::mutex> guard(state->lock);
                                  const uint32_t address = getU32(request.data.data());
                                  // A read asks for at most 1036 bytes: a request for 2000 is
                                  // answered with count 1036 and 1044 data bytes, address and
                                  // count first.
                                  const uint32_t count =
                                      std::min<uint32_t>(getU32(request.data.data() + 4), 1036);
                                  reply.data.resize(8 + count, 0);
                                  putU32(reply.data.data(), address);
                                  putU32(reply.data.data() + 4, count);
                                  const auto& memory = state->memories[id];
                                  // Bytes past the end of the memory stay zero, while the
                                  // announced count stays as requested.
                                  for (uint32_t i = 0; i < count && address + i < memory.size(); ++i)
                                      reply.data[8 + i] = memory[address + i];
                                  hook = state->readHook;
                                  // readIndex is shared by all four classes, so the hook sees
                                  // reads numbered in arrival order across them.
                                  index = state->readIndex++;
                              }
                              // The hook runs outside the lock with the built reply and may return
                              // a changed reply or none.
                              if (hook)
                                  return hook(index, request, reply);
                              return reply;
                          });
        sim->setResponder(id, DIZ_MSG_SUBID_WRITE, [state, id](const DizPacket& request) {
            std::lock_guard<std::mutex> guard(state->lock);
            if (request.header.dataSize >= 8) {
                const uint32_t address = getU32(request.data.data());
                const uint32_t count = getU32(request.data.data() + 4);
                auto& memory = state->memories[id];
                // The copy stops at the smallest of the announced count, the bytes actually
                // carried after the 8-byte header, and the end of memory.
                for (uint32_t i = 0; i < count && 8 + i < request.header.dataSize &&
                                     address + i < memory.size();
                     ++i)
                    memory[address + i] = request.data[8 + i];
            }
            return std::optional<DizSimulator::Reply>(DizSimulator::Reply());
        });
        sim->setResponder(id, DIZ_MSG_SUBID_ERASE, [state, id](const DizPacket& request) {
            std::lock_guard<std::mutex> guard(state->lock);
            if (request.header.dataSize >= 8) {
                const uint32_t address = getU32(request.data.data());
                const uint32_t count = getU32(request.data.data() + 4);
                auto& memory = state->memories[id];
                // A 64-bit counter keeps address plus count from wrapping, and erasing stops at
                // the end of memory; erased bytes read back as 0xFF.
                for (uint64_t i = address; i < uint64_t(address) + count && i < memory.size(); ++i)
                    memory[i] = 0xFF;
            }
            return std::optional<DizSimulator::Reply>(DizSimulator::Reply());
        });
    }
}

void DizDeviceScript::setIdentity(const Identity& identity) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->identity = identity;
}

// Year and milliseconds are stored low byte first, matching the layout clockReply reads and
// writes.
void DizDeviceScript::setClock(uint16_t year, uint8_t month, uint8_t day, uint8_t hours,
                               uint8_t minutes, uint16_t milliseconds) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    uint8_t* c = m_state->clock;
    c[0] = uint8_t(year);
    c[1] = uint8_t(year >> 8);
    c[2] = month;
    c[3] = day;
    c[4] = hours;
    c[5] = minutes;
    c[6] = uint8_t(milliseconds);
    c[7] = uint8_t(milliseconds >> 8);
}

void DizDeviceScript::setBatteryStatus(uint32_t word) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->battery = word;
}

void DizDeviceScript::setAppStatus(uint32_t first, uint32_t second) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->appStatus[0] = first;
    m_state->appStatus[1] = second;
}

void DizDeviceScript::setRunTimeFlag(uint32_t flags) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->runTimeFlag = flags;
}

uint32_t DizDeviceScript::runTimeFlag() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->runTimeFlag;
}

void DizDeviceScript::setReadHook(ReadHook hook) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->readHook = std::move(hook);
    // The index restarts so the new hook's first read is number 0.
    m_state->readIndex = 0;
}

std::vector<uint8_t> DizDeviceScript::memory(uint8_t id) const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    // at() throws for an id that is not one of the four memory classes.
    return m_state->memories.at(id);
}

void DizDeviceScript::setMemory(uint8_t id, uint32_t address, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    auto& memory = m_state->memories.at(id);
    // Bytes that would fall past the end are dropped; the memory never grows.
    for (std::size_t i = 0; i < bytes.size() && address + i < memory.size(); ++i)
        memory[address + i] = bytes[i];
}

} // namespace TestSupport
