/*
 * Packs the member values of a group descriptor into records in a fixed order, and records into
 * group chunks. setGroup loads the member ids into m_pending. Each add must offer the value of the
 * front id, which is encoded without headers into m_current. When the last member arrives, the
 * record moves to m_records and the ids are reloaded. With maxChunkSize set, splitMultiGroup
 * closes m_records into m_chunks (header plus records) before they outgrow their room. getData
 * returns the closed chunks, then the remaining records as one more chunk.
 */
#include "Tarvo/Device/Logging/BZML/GroupEncoder.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Logging/BZML/ZmlDescriptor.h"

namespace BZML {

GroupEncoder::GroupEncoder() = default;

GroupEncoder::GroupEncoder(const PathDescriptor* group)
{
    setGroup(group);
}

// Also forgets the group, so add refuses everything until setGroup.
void GroupEncoder::reset()
{
    m_group = nullptr;
    m_state = STATE_NO_GROUP;
    m_pending.clear();
    m_records.reset();
    m_current.reset();
    m_chunks.clear();
}

void GroupEncoder::setGroup(const PathDescriptor* group)
{
    // Records of an earlier group are dropped first.
    reset();
    m_group = group;
    if (!group)
        return;
    m_state = STATE_GROUP_SET;
    m_pending.assign(group->members.begin(), group->members.end());
}

uint16_t GroupEncoder::groupId() const
{
    return m_group ? m_group->id : 0;
}

bool GroupEncoder::add(const std::vector<const PathDescriptor*>& descriptors,
                       const boost::property_tree::ptree& node, uint64_t offset)
{
    // A group without members leaves m_pending empty, so every value is refused.
    if (!m_group || m_pending.empty())
        return false;
    const uint16_t gid = m_group->id;
    const bool limited = maxChunkSize != 0;
    // Only the first chunk shares the current packet. With max 100 and offset 230 it gets 70
    // bytes; at offset 200 (remainder 0) it gets the full 100. Later chunks always get
    // maxChunkSize.
    const uint64_t room = !limited ? 0 : maxChunkSize - (m_chunks.empty() ? offset % maxChunkSize : 0);

    const uint16_t expected = m_pending.front();
    const PathDescriptor* descriptor = nullptr;
    // If several descriptors carry the expected id, the last one wins.
    for (const PathDescriptor* d : descriptors)
        if (d && d->id == expected)
            descriptor = d;
    if (!descriptor) {
        // Right after a finished record, an unmatched value just belongs to something else and the
        // group stays done.
        if (m_state != STATE_RECORD_DONE)
            m_state = STATE_FAILED;
        return false;
    }

    m_state = STATE_RECORD_OPEN;
    m_current.add(descriptor, node);
    if (limited && calcChunkSize(gid, m_records.size() + m_current.size()) > room) {
        // A record alone longer than a whole chunk can never be written.
        if (calcChunkSize(gid, m_current.size()) > maxChunkSize) {
            TLOG_ERROR("ZmlEncoder::GroupEncoder: Group (%i) does not fit into chunk (max chunk size = %li)",
                       int(gid), long(room));
            m_state = STATE_FAILED;
            return false;
        }
        // The records are closed into their own chunk only when they still fit the room by
        // themselves.
        if (m_records.size() != 0 && calcChunkSize(gid, m_records.size()) <= room)
            splitMultiGroup();
    }

    m_pending.pop_front();
    if (!m_pending.empty())
        return true;

    // At the end of a record, the test is against a whole chunk, not the first chunk's room.
    if (limited && m_records.size() != 0 &&
        calcChunkSize(gid, m_records.size() + m_current.size()) > maxChunkSize)
        splitMultiGroup();
    m_records.addData(m_current.data());
    m_current.reset();
    m_state = STATE_RECORD_DONE;
    m_pending.assign(m_group->members.begin(), m_group->members.end());
    return true;
}

bool GroupEncoder::isReady() const
{
    // An open record is never counted, only records already moved to m_records or m_chunks.
    switch (m_state) {
    case STATE_RECORD_DONE:
        return true;
    case STATE_RECORD_OPEN:
    case STATE_FAILED:
        // The open record is dropped; what is complete still goes out.
        return m_records.size() != 0 || !m_chunks.empty();
    default:
        return false;
    }
}

std::vector<uint8_t> GroupEncoder::getData() const
{
    std::vector<uint8_t> out = m_chunks;
    if (m_records.size() != 0) {
        // A fresh builder with no limit, so this header is never refused.
        BZmlBuilder header(true, 0);
        header.addChunkHeader(groupId(), m_records.size());
        out.insert(out.end(), header.data().begin(), header.data().end());
        out.insert(out.end(), m_records.data().begin(), m_records.data().end());
    }
    return out;
}

void GroupEncoder::splitMultiGroup()
{
    BZmlBuilder header(true, 0);
    header.addChunkHeader(groupId(), m_records.size());
    m_chunks.insert(m_chunks.end(), header.data().begin(), header.data().end());
    m_chunks.insert(m_chunks.end(), m_records.data().begin(), m_records.data().end());
    m_records.reset();
}

} // namespace BZML
