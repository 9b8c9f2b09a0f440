/*
 * A growable byte buffer on a std::vector with a read cursor m_read. Writes append at the end;
 * get, getData and append move the cursor forward, while peek and getDataPtr read without moving
 * it. Bounds checks keep reads inside the stored bytes, and reset empties the bytes and rewinds.
 */
#include "Tarvo/Vuduzudad/Protocol/ProtocolPacket.h"

#include "Tarvo/Common/TarvoException.h"

#include <cassert>
#include <cstdio>
#include <cstring>

namespace Vuduzudad {

ProtocolPacket::ProtocolPacket() = default;

ProtocolPacket::ProtocolPacket(unsigned reserve)
{
    // Only capacity is reserved; the stored size stays 0.
    m_data.reserve(reserve);
}

ProtocolPacket::ProtocolPacket(const unsigned char* data, unsigned length)
{
    put(data, length);
}

void ProtocolPacket::ensureSize(unsigned size)
{
    // std::vector::reserve does nothing for a size at or below the current capacity.
    m_data.reserve(size);
}

void ProtocolPacket::put(unsigned char byte)
{
    m_data.push_back(byte);
}

void ProtocolPacket::put(const unsigned char* data, unsigned length)
{
    // A zero length returns before the null check, so (nullptr, 0) is accepted.
    if (length == 0)
        return;
    if (data == nullptr)
        throw Tarvo::VuduzudadException("ProtocolPacket::put: null data");
    m_data.insert(m_data.end(), data, data + length);
}

void ProtocolPacket::append(ProtocolPacket& other)
{
    // With three stored bytes, appending to itself leaves six bytes and a read position of 6.
    if (&other == this) {
        // Reading from the vector being grown would read freed memory.
        std::vector<unsigned char> copy(m_data);
        m_data.insert(m_data.end(), copy.begin(), copy.end());
        m_read = static_cast<unsigned>(m_data.size());
        return;
    }
    other.resetRead();
    // The whole vector is copied regardless of the other packet's cursor. This packet's own cursor
    // does not move.
    m_data.insert(m_data.end(), other.m_data.begin(), other.m_data.end());
    other.m_read = static_cast<unsigned>(other.m_data.size());
}

unsigned char ProtocolPacket::get()
{
    unsigned char byte = peek();
    ++m_read;
    return byte;
}

unsigned char ProtocolPacket::peek() const
{
    // Debug builds stop at the assert; other builds reach the throw.
    assert(m_read < m_data.size() && "ProtocolPacket read past the stored bytes");
    if (m_read >= m_data.size())
        throw Tarvo::VuduzudadException("ProtocolPacket: read past the stored bytes");
    return m_data[m_read];
}

unsigned ProtocolPacket::getData(unsigned char* destination, unsigned length)
{
    // The count is clipped to what remains. With 10 bytes stored and the cursor at 7, asking for 5
    // copies 3.
    unsigned count = std::min(length, getDataAvailable());
    if (count == 0)
        return 0;
    std::memcpy(destination, m_data.data() + m_read, count);
    m_read += count;
    return count;
}

unsigned char* ProtocolPacket::getDataPtr(unsigned offset)
{
    // 64-bit sum: read position + offset cannot wrap around.
    uint64_t index = static_cast<uint64_t>(m_read) + offset;
    // The index counts from the read position. With 4 bytes stored and the cursor at 2, offset 1
    // gives index 3 and a pointer, while offset 2 gives null.
    if (index >= m_data.size())
        return nullptr;
    return m_data.data() + index;
}

void ProtocolPacket::reset()
{
    // clear keeps the capacity, so getSize is unchanged.
    m_data.clear();
    m_read = 0;
}

std::string ProtocolPacket::dumpPacket(unsigned char split) const
{
    std::string text;
    if (split != 0)
        text += "[";
    char item[8];
    for (size_t i = 0; i < m_data.size(); ++i) {
        std::snprintf(item, sizeof item, "0x%02x", m_data[i]);
        text += item;
        // Bytes 01 02 03 with split 2 give "[0x01 0x02] [0x03]". With split 2 and only two bytes,
        // the result is "[0x01 0x02] []". A split beyond the stored size adds only the outer
        // brackets.
        if (split != 0 && i + 1 == split)
            text += "] [";
        else if (i + 1 < m_data.size())
            text += " ";
    }
    if (split != 0)
        text += "]";
    return text;
}

} // namespace Vuduzudad
