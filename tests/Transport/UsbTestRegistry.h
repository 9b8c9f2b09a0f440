#pragma once

// Fills the USB driver registry as the start-up and the device matcher do for
// the shipped mapping document: both report drivers, and one port match per
// product id with the maker's vendor id.

#include "Tarvo/Vuduzudad/Port/HidReportDriver.h"
#include "Tarvo/Vuduzudad/Port/UsbDriverRegistry.h"
#include "Tarvo/Vuduzudad/Port/UsbIds.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace TarvoTest {

// A USB port match as the mapping document gives one: driver name and the
// keys a port must carry with equal values (the full operator set belongs to
// the device matcher).
class TestUsbMatch : public Vuduzudad::UsbDriverMatch {
public:
    TestUsbMatch(std::string driver, boost::property_tree::ptree pattern)
        : m_driver(std::move(driver)), m_pattern(std::move(pattern)) {}
    std::string getDriverName() const override { return m_driver; }
    bool match(const boost::property_tree::ptree& tree) const override
    {
        for (const auto& child : m_pattern) {
            auto value = tree.get_optional<std::string>(child.first);
            if (!value || *value != child.second.data())
                return false;
        }
        return true;
    }

private:
    std::string m_driver;
    boost::property_tree::ptree m_pattern;
};

inline std::shared_ptr<Vuduzudad::UsbDriverMatch> usbMatch(const std::string& driver, uint16_t vendorId,
                                                           uint16_t productId)
{
    return std::make_shared<TestUsbMatch>(driver, Vuduzudad::createMatchBlock(vendorId, productId));
}

inline void fillUsbRegistry()
{
    auto& registry = Vuduzudad::UsbDriverFactory::appInstance();
    registry.reset();
    registry.addDriver(&Vuduzudad::CorvaneDriver::create, "CorvaneDriver");
    registry.addDriver(&Vuduzudad::GenericHID::create, "GenericHID");
    for (uint16_t pid : Vuduzudad::kCorvaneDriverProductIds)
        registry.addDriverMatch(usbMatch("CorvaneDriver", Vuduzudad::kMakerUsbVendorId, pid));
    for (uint16_t pid : Vuduzudad::kGenericHidProductIds)
        registry.addDriverMatch(usbMatch("GenericHID", Vuduzudad::kMakerUsbVendorId, pid));
}

// Waits (bounded) until `condition` holds; for state that another thread
// produces. Returns the final value of the condition.
template <typename Condition>
bool eventually(Condition condition, int maxMilliseconds = 5000)
{
    for (int waited = 0; waited < maxMilliseconds; waited += 2) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

} // namespace TarvoTest
