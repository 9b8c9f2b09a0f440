/*
 * Keeps the USB driver registry. Each driver is registered by name with a create function and
 * collects the port matches that name it. A device's match tree is tested against those matches,
 * and the create function of the first one that fits builds the driver. Every access to the driver
 * list happens under one mutex, but create functions are called only after the lock is released.
 */
#include "Tarvo/Vuduzudad/Port/UsbDriverRegistry.h"

#include "Tarvo/Vuduzudad/Port/UsbDriver.h"

#include <cstdio>

namespace Vuduzudad {

boost::property_tree::ptree createMatchBlock(uint16_t vendorId, uint16_t productId)
{
    // Eight bytes hold "0x", four hex digits and the terminator; a 16-bit value never needs more
    // digits, so 0x0a becomes "0x000a".
    char text[8];
    boost::property_tree::ptree tree;
    std::snprintf(text, sizeof text, "0x%04x", vendorId);
    tree.put("vid", text);
    std::snprintf(text, sizeof text, "0x%04x", productId);
    tree.put("pid", text);
    return tree;
}

void UsbDriverFactory::addDriver(CreateFunction create, const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Duplicate names are kept; addDriverMatch and the by-name createDriver both stop at the first
    // one.
    m_drivers.push_back(DriverFactory{{}, std::move(create), name});
}

void UsbDriverFactory::addDriverMatch(const std::shared_ptr<UsbDriverMatch>& match)
{
    // A null match is ignored.
    if (!match)
        return;
    // The name is fetched before locking, so the match's own code never runs under the registry
    // mutex.
    const std::string name = match->getDriverName();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& driver : m_drivers) {
        if (driver.name == name) {
            driver.portMatches.push_back(match);
            return;
        }
    }
}

bool UsbDriverFactory::fits(const boost::property_tree::ptree& tree, CreateFunction* create) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Drivers are searched in registration order and their matches in attach order, so the first
    // fitting match wins even when a later driver would also fit.
    for (const auto& driver : m_drivers) {
        for (const auto& match : driver.portMatches) {
            if (match->match(tree)) {
                // A null `create` only asks whether any match fits, as isSupportedDevice does.
                if (create)
                    *create = driver.create;
                return true;
            }
        }
    }
    return false;
}

bool UsbDriverFactory::isSupportedDevice(uint16_t vendorId, uint16_t productId) const
{
    // Tests just the vid/pid block and opens nothing.
    return fits(createMatchBlock(vendorId, productId), nullptr);
}

UsbDriver* UsbDriverFactory::createDriver(const UsbPortInfo* description, UsbPortHost* host) const
{
    if (!description)
        return nullptr;
    boost::property_tree::ptree tree;
    description->createMatchTree(tree);
    CreateFunction create;
    // The create function runs outside the lock: it opens the device.
    if (!fits(tree, &create) || !create)
        return nullptr;
    // The create function may throw UsbDriverException, which passes on to the caller.
    return create(description, host);
}

UsbDriver* UsbDriverFactory::createDriver(const char* name, const UsbPortInfo* description,
                                          UsbPortHost* host) const
{
    CreateFunction create;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& driver : m_drivers) {
            // A null name finds no driver, and the result is null.
            if (name && driver.name == name) {
                create = driver.create;
                break;
            }
        }
    }
    // The create function is copied out under the lock and called after it is released.
    return create ? create(description, host) : nullptr;
}

void UsbDriverFactory::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Until drivers are added again, every createDriver call returns null.
    m_drivers.clear();
}

} // namespace Vuduzudad
