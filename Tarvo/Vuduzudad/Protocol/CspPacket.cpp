/*
 * Converts CSP packets to and from the wire. encodeCspFrame writes the header, the data and the
 * XOR of all those bytes. CspFrameReceiver is a state machine that goes ID, HEADER, DATA,
 * CHECKSUM, rebuilds a packet one byte at a time and checks the XOR before handing the packet out.
 */
#include "Tarvo/Vuduzudad/Protocol/CspPacket.h"

#include "Tarvo/Vuduzudad/Protocol/XorChecksum.h"

namespace Vuduzudad {

std::vector<uint8_t> encodeCspFrame(const CspPacket& packet)
{
    std::vector<uint8_t> frame;
    // Header, data and one checksum byte; a length of 4 gives an 8-byte frame.
    frame.reserve(kCspHeaderSize + packet.length + 1);
    frame.push_back(packet.id);
    frame.push_back(packet.second);
    frame.push_back(packet.length);
    frame.insert(frame.end(), packet.data, packet.data + packet.length);
    // The checksum covers id, second, length and every data byte.
    frame.push_back(Util::xorChecksum(frame.data(), static_cast<unsigned>(frame.size())));
    return frame;
}

void CspFrameReceiver::reset()
{
    m_state = ID;
    m_count = 0;
}

bool CspFrameReceiver::addData(uint8_t byte, CspPacket& complete)
{
    switch (m_state) {
    case ID:
        m_current.id = byte;
        m_count = 1;
        m_state = HEADER;
        return false;
    case HEADER:
        if (m_count == 1) {
            m_current.second = byte;
            m_count = 2;
            return false;
        }
        m_current.length = byte;
        m_count = kCspHeaderSize;
        // A zero-length frame skips DATA, so id, second, 0 and the checksum make a four-byte
        // frame.
        m_state = byte == 0 ? CHECKSUM : DATA;
        return false;
    case DATA:
        // The length byte caps this at 255, well inside the data area.
        m_current.data[m_count - kCspHeaderSize] = byte;
        // With a length of 2, m_count goes from 3 to 4 to 5 and reaches 3 + 2 at the second data
        // byte.
        if (++m_count == kCspHeaderSize + m_current.length)
            m_state = CHECKSUM;
        return false;
    case CHECKSUM: {
        // The state returns to ID before the check, so a bad checksum still ends the frame.
        m_state = ID;
        const uint8_t header[kCspHeaderSize] = {m_current.id, m_current.second, m_current.length};
        // The header's checksum is carried on over the data, matching the single pass of
        // encodeCspFrame over the whole frame.
        const uint8_t sum = Util::xorChecksum(Util::xorChecksum(header, kCspHeaderSize),
                                              m_current.data, m_current.length);
        if (sum != byte)
            return false;
        // The whole packet is copied, including any data left past `length` by earlier frames.
        complete = m_current;
        return true;
    }
    }
    return false;
}

} // namespace Vuduzudad
