/*
 * Adapts the log library to the descriptor store interface of the devices: each call goes straight
 * to the library, and descriptor bytes are converted between the library's size-and-pointer form
 * and a byte vector.
 */
#include "Tarvo/Storage/LogLibraryDescriptorStore.h"

#include <limits>
#include <memory>

namespace Tarvo {

bool LogLibraryDescriptorStore::hasDevice(const std::string& serial)
{
    return m_library.hasDevice(serial);
}

void LogLibraryDescriptorStore::addDevice(const Tree& identity)
{
    m_library.addDevice(identity);
}

bool LogLibraryDescriptorStore::getDeviceDescriptors(const std::string& serial,
                                                     const std::string& version,
                                                     std::vector<uint8_t>& bytes)
{
    uint32_t size = 0;
    uint8_t* data = nullptr;
    if (!m_library.getDeviceDescriptors(serial, version, size, data))
        return false;
    // The buffer the library hands back is owned here, copied into the vector, and then released
    // with delete[].
    std::unique_ptr<uint8_t[]> owned(data);
    bytes.assign(owned.get(), owned.get() + size);
    return true;
}

bool LogLibraryDescriptorStore::setDeviceDescriptors(const std::string& serial,
                                                     const std::string& version,
                                                     const std::vector<uint8_t>& bytes)
{
    // The library takes a 32-bit size, so a larger vector is refused instead of being cut short.
    if (bytes.size() > std::numeric_limits<uint32_t>::max())
        return false;
    return m_library.setDeviceDescriptors(serial, version, uint32_t(bytes.size()), bytes.data());
}

} // namespace Tarvo
