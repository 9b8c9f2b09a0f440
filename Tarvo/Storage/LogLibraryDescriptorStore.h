#pragma once

// The log library as the descriptor store of the DIZ devices. Only the
// interface comes from the device library (a header without code), so the
// storage library does not link it.

#include "Tarvo/Device/DescriptorStore.h"
#include "Tarvo/Storage/LogLibrary.h"

namespace Tarvo {

class LogLibraryDescriptorStore : public Vuduzudad::IDescriptorStore {
public:
    // The library must outlive the store.
    explicit LogLibraryDescriptorStore(LogLibrary& library) : m_library(library) {}

    bool hasDevice(const std::string& serial) override;
    void addDevice(const Tree& identity) override;
    bool getDeviceDescriptors(const std::string& serial, const std::string& version,
                              std::vector<uint8_t>& bytes) override;
    bool setDeviceDescriptors(const std::string& serial, const std::string& version,
                              const std::vector<uint8_t>& bytes) override;

private:
    LogLibrary& m_library;
};

} // namespace Tarvo
