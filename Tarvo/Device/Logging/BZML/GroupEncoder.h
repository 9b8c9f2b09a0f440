#pragma once

// Packs the values of a group's members into records and the records into
// group chunks, splitting where a chunk would exceed the maximum chunk size
// (the first chunk only gets what is left of the current packet).

#include "Tarvo/Device/Logging/BZML/BZmlBuilder.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <deque>
#include <vector>

namespace BZML {

struct PathDescriptor;

class GroupEncoder {
public:
    enum State : int32_t {
        STATE_NO_GROUP = 0,
        STATE_GROUP_SET = 1,
        STATE_RECORD_OPEN = 2,
        STATE_RECORD_DONE = 3,
        STATE_FAILED = 4,
    };

    GroupEncoder();
    explicit GroupEncoder(const PathDescriptor* group);

    void reset();
    void setGroup(const PathDescriptor* group);
    uint16_t groupId() const;
    // Offers one member value; `descriptors` are those of the node's path,
    // `offset` the message length after its header. False when the value is
    // not taken (out of member order, or a record that cannot fit).
    bool add(const std::vector<const PathDescriptor*>& descriptors, const boost::property_tree::ptree& node,
             uint64_t offset);
    // Whether there is anything complete to write.
    bool isReady() const;
    // Closed chunks, then the complete records as one chunk.
    std::vector<uint8_t> getData() const;
    void splitMultiGroup();
    State state() const { return m_state; }

    uint32_t maxChunkSize = 0;

private:
    State m_state = STATE_NO_GROUP;
    const PathDescriptor* m_group = nullptr;
    BZmlBuilder m_records{false, 0};
    BZmlBuilder m_current{false, 0};
    std::deque<uint16_t> m_pending;
    std::vector<uint8_t> m_chunks;
};

} // namespace BZML
