/*
 * Keeps the CSP settings records of the simulated device and answers settings reads and writes
 * from them. Each public method takes m_lock, so the simulator thread answering requests and a
 * test thread scripting or checking records may interleave; answer() holds the lock for its whole
 * request, so one reply never mixes two writes. Reads 48, 50, 52, 54 and 56 answer the current
 * record, and the write one id above each (49, 51, 53, 55, 57) changes that record, so a read
 * after a write returns what was written.
 */
#include "DiveSimulatorRecords.h"

#include <algorithm>

namespace TestSupport {

namespace {

using Bytes = CspRecordStore::Bytes;

// Builds `count` copies of the same six-byte entry back to back: 8 entries give the 48-byte
// mixture record, 3 give the 18-byte diluent record.
Bytes gases(std::size_t count)
{
    Bytes out;
    for (std::size_t i = 0; i < count; ++i)
        out.insert(out.end(), {0, 21, 0, 14, 0, 0});
    return out;
}

// A write stores its bytes from the record's start; a longer write grows
// the record.
void overwrite(Bytes& record, const uint8_t* data, std::size_t length)
{
    // Only a longer write resizes; a shorter one leaves the record's tail as it was, so a 6-byte
    // write into the 48-byte mixture record changes bytes 0 to 5 and keeps 6 to 47. A zero-length
    // write changes nothing.
    if (record.size() < length)
        record.resize(length, 0);
    std::copy(data, data + length, record.begin());
}

} // namespace

CspRecordStore::CspRecordStore()
    : m_mixtures(gases(8)), m_diluents(gases(3)), m_setPoint(8, 0), m_tissue{0, 0, 2}
{
}

void CspRecordStore::setMixtures(const Bytes& bytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_mixtures = bytes;
}

void CspRecordStore::setDiluents(const Bytes& bytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_diluents = bytes;
}

void CspRecordStore::setSetPoint(const Bytes& bytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_setPoint = bytes;
}

void CspRecordStore::setTissue(const Bytes& bytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_tissue = bytes;
}

void CspRecordStore::setAlarm(uint8_t number, const Bytes& bytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_alarms[number] = bytes;
}

void CspRecordStore::setOtherAlarms(const Bytes& bytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_otherAlarms = bytes;
}

// Any other id is ignored, so a script cannot set a record that has no read id.
void CspRecordStore::setReadAnswer(uint8_t id, const Bytes& bytes)
{
    switch (id) {
    case 48: setMixtures(bytes); break;
    case 56: setDiluents(bytes); break;
    case 54: setSetPoint(bytes); break;
    case 52: setTissue(bytes); break;
    case 50: setOtherAlarms(bytes); break;
    default: break;
    }
}

Bytes CspRecordStore::mixtures() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_mixtures;
}

Bytes CspRecordStore::diluents() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_diluents;
}

Bytes CspRecordStore::setPoint() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_setPoint;
}

Bytes CspRecordStore::tissue() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_tissue;
}

// find rather than operator[], so asking for an alarm never written does not create an empty entry
// in the map.
Bytes CspRecordStore::alarm(uint8_t number) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_alarms.find(number);
    return it == m_alarms.end() ? Bytes() : it->second;
}

int CspRecordStore::diveMode() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_diveMode;
}

std::vector<CspRecordStore::Command> CspRecordStore::commands() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_commands;
}

// Works on a copy from commands(), which has already released the lock, so no lock is held while
// filtering.
std::vector<CspRecordStore::Command> CspRecordStore::settingsCommands() const
{
    std::vector<Command> out = commands();
    out.erase(std::remove_if(out.begin(), out.end(),
                             [](const Command& c) { return c.id == 15; }),
              out.end());
    return out;
}

void CspRecordStore::clearCommands()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_commands.clear();
}

void CspRecordStore::log(uint8_t id, const uint8_t* data, uint8_t length)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_commands.push_back(Command{id, Bytes(data, data + length)});
}

void CspRecordStore::leaveUnanswered(uint8_t id, uint16_t address)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_unanswered.emplace_back(id, address);
}

// The address is the first two data bytes, high byte first: data {0x01, 0x20} gives 0x0120. A
// request with fewer than two data bytes is never left unanswered.
bool CspRecordStore::unanswered(uint8_t id, const uint8_t* data, uint8_t length) const
{
    if (length < 2)
        return false;
    const uint16_t address = uint16_t(data[0] << 8 | data[1]);
    std::lock_guard<std::mutex> guard(m_lock);
    return std::find(m_unanswered.begin(), m_unanswered.end(), std::make_pair(id, address)) != m_unanswered.end();
}

void CspRecordStore::storeDiveMode(uint8_t mode)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_diveMode = mode;
}

// The reply is {id, 0, count} followed by data; the count byte caps a record's reply at 255 bytes
// even when the record is longer.
bool CspRecordStore::answer(uint8_t id, const uint8_t* data, uint8_t length, Bytes& reply)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto readReply = [&](const Bytes& record) {
        reply = {id, 0, uint8_t(std::min<std::size_t>(record.size(), 255))};
        reply.insert(reply.end(), record.begin(), record.begin() + reply[2]);
    };
    switch (id) {
    case 48: readReply(m_mixtures); return true;
    case 56: readReply(m_diluents); return true;
    case 54: readReply(m_setPoint); return true;
    // Tissue and alarm reads need one data byte, the alarm number for 50; with none, no reply is
    // made.
    case 52:
        if (length < 1)
            return false;
        readReply(m_tissue);
        return true;
    case 50: {
        if (length < 1)
            return false;
        // An alarm written by 51 is answered byte for byte; otherwise the scripted common answer;
        // otherwise the number asked for followed by three zeros.
        const auto it = m_alarms.find(data[0]);
        if (it != m_alarms.end())
            readReply(it->second);
        else if (!m_otherAlarms.empty())
            readReply(m_otherAlarms);
        else
            readReply(Bytes{data[0], 0, 0, 0});
        return true;
    }
    case 49: overwrite(m_mixtures, data, length); break;
    case 57: overwrite(m_diluents, data, length); break;
    case 55: overwrite(m_setPoint, data, length); break;
    case 51:
        if (length < 1)
            return false;
        // The whole written data, number byte included, becomes the record, so a later 50 read of
        // that number returns exactly these bytes.
        m_alarms[data[0]] = Bytes(data, data + length);
        break;
    case 53:
        overwrite(m_tissue, data, length);
        // The tissue write echoes its record.
        reply = {id, 0, length};
        reply.insert(reply.end(), data, data + length);
        return true;
    default:
        return false;
    }
    // Writes other than the tissue write (53) get the fixed four-byte acknowledgement: id, status
    // 0, count 1, data byte 1.
    reply = {id, 0, 1, 1};
    return true;
}

} // namespace TestSupport
