#pragma once
// The settings records of a simulated CSP dive computer: gas mixtures,
// diluents, set point, tissue calculation setting and alarms by number. A
// read answers what the last write stored, as on a device, and every CSP
// command the simulator receives is logged with its data bytes, so a test
// can check what the library sent byte for byte. The EEPROM records live in
// the simulator's memory image, which reads and writes share the same way.

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace TestSupport {

class CspRecordStore {
public:
    using Bytes = std::vector<uint8_t>;

    struct Command {
        uint8_t id = 0;
        Bytes data; // the request's data bytes (after id, status and length)
        bool operator==(const Command& other) const { return id == other.id && data == other.data; }
    };

    // A fresh device: 8 mixtures and 3 diluents {Off, 21 %, 0 %, 1.4 bar},
    // set point zeros, tissue setting [0, 0, 2], every alarm off.
    CspRecordStore();

    void setMixtures(const Bytes& bytes);
    void setDiluents(const Bytes& bytes);
    void setSetPoint(const Bytes& bytes);
    void setTissue(const Bytes& bytes);
    // The record of alarm `number` (byte 0 of a written record).
    void setAlarm(uint8_t number, const Bytes& bytes);
    // The answer for alarms without a record of their own (default: the
    // number asked for, then 0, 0, 0).
    void setOtherAlarms(const Bytes& bytes);
    // The one-answer form of older tests: 48, 56, 54 and 52 set that
    // record, 50 the answer of every alarm without a record.
    void setReadAnswer(uint8_t id, const Bytes& bytes);

    Bytes mixtures() const;
    Bytes diluents() const;
    Bytes setPoint() const;
    Bytes tissue() const;
    Bytes alarm(uint8_t number) const; // empty when never written
    int diveMode() const;              // -1 until written

    // Every CSP command received, in order (identity queries included).
    std::vector<Command> commands() const;
    // The commands other than identity queries (15).
    std::vector<Command> settingsCommands() const;
    void clearCommands();

    // Memory reads (2 RAM, 5 EEPROM) of `address` get no answer from now on,
    // as from a device that stops answering at one record.
    void leaveUnanswered(uint8_t id, uint16_t address);

    // ---- the simulator's side ----
    bool unanswered(uint8_t id, const uint8_t* data, uint8_t length) const;
    void log(uint8_t id, const uint8_t* data, uint8_t length);
    // The reply frame (without checksum) of settings command 48 to 57;
    // false for another id or a malformed request (no answer then).
    bool answer(uint8_t id, const uint8_t* data, uint8_t length, Bytes& reply);
    void storeDiveMode(uint8_t mode);

private:
    mutable std::mutex m_lock;
    Bytes m_mixtures, m_diluents, m_setPoint, m_tissue, m_otherAlarms;
    std::map<uint8_t, Bytes> m_alarms;
    int m_diveMode = -1;
    std::vector<std::pair<uint8_t, uint16_t>> m_unanswered;
    std::vector<Command> m_commands;
};

} // namespace TestSupport
