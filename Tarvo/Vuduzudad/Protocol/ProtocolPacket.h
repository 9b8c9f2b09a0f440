#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Vuduzudad {

// The byte buffer handed between protocol layers: stored bytes, a reserved
// capacity and a read cursor. Not thread-safe: one packet belongs to one
// thread at a time (the sending thread going down, the polling thread going
// up).
class ProtocolPacket {
public:
    ProtocolPacket();
    explicit ProtocolPacket(unsigned reserve);
    // Copies `length` bytes; a null `data` with a non-zero length throws.
    ProtocolPacket(const unsigned char* data, unsigned length);

    // Reserve capacity for `size` bytes (never shrinks).
    void ensureSize(unsigned size);

    void put(unsigned char byte);
    void put(const unsigned char* data, unsigned length);

    // Appends every byte of `other`, whatever its read position was; the
    // other packet ends fully read.
    void append(ProtocolPacket& other);

    // The byte at the read position, advancing the cursor. Reading past the
    // stored bytes is a caller error: it asserts in debug builds and throws
    // Tarvo::VuduzudadException otherwise, instead of reading stray memory.
    unsigned char get();
    // As get(), without advancing.
    unsigned char peek() const;

    // Copies min(length, available) bytes from the read position, advances
    // and returns the count copied.
    unsigned getData(unsigned char* destination, unsigned length);
    // Pointer to the byte at read position + offset, or null when that index
    // is not below the stored size. Valid until the packet is changed.
    unsigned char* getDataPtr(unsigned offset = 0);

    bool hasData() const { return m_read != m_data.size(); }
    unsigned getDataAvailable() const { return static_cast<unsigned>(m_data.size() - m_read); }
    // The reserved capacity (not the stored size).
    unsigned getSize() const { return static_cast<unsigned>(m_data.capacity()); }
    unsigned getSpaceAvailable() const { return getSize() - getStoredSize(); }
    // Number of bytes stored.
    unsigned getStoredSize() const { return static_cast<unsigned>(m_data.size()); }
    unsigned getReadPosition() const { return m_read; }

    // Empties the buffer (capacity kept) and rewinds.
    void reset();
    void resetRead() { m_read = 0; }

    // "0x01 0x02 ..."; with a split index s > 0 the text is enclosed in "["
    // and "]" and the item at index s-1 is followed by "] [".
    std::string dumpPacket(unsigned char split = 0) const;

private:
    std::vector<unsigned char> m_data;
    unsigned m_read = 0;
};

} // namespace Vuduzudad
