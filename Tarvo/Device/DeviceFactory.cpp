/*
 * Keeps class records in registration order under one mutex; each record pairs a class key with
 * its create function and collects the device definitions added for that key. Lookups scan the
 * records in order and stop at the first one with the key, so the later records of a repeated key
 * are never used by create or addDeviceMatch.
 */
#include "Tarvo/Device/DeviceFactory.h"

#include "Tarvo/Device/EndDevice.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolHost.h"

void DeviceFactory::addDeviceClass(const std::string& classKey, CreateFunction create)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // The definitions start empty and only addDeviceMatch fills them, so a match has to be added
    // after its class or it is dropped.
    m_classes.push_back(ClassRecord{classKey, std::move(create), {}});
}

void DeviceFactory::addDeviceMatch(const std::string& entryName, const std::string& classKey,
                                   std::shared_ptr<Vuduzudad::MatchDevice> match)
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& record : m_classes) {
        if (record.classKey == classKey) {
            record.definitions.push_back(DeviceDefinition{entryName, std::move(match)});
            return;
        }
    }
}

std::unique_ptr<EndDevice> DeviceFactory::create(const std::string& classKey,
                                                 std::shared_ptr<Vuduzudad::ProtocolHost> host,
                                                 DeviceInfoCache& cache) const
{
    CreateFunction create;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const auto& record : m_classes) {
            if (record.classKey == classKey) {
                create = record.create;
                break;
            }
        }
    }
    // Called outside the lock: construction may talk to the device.
    if (!create)
        return nullptr;
    return create(std::move(host), cache);
}

bool DeviceFactory::hasDeviceClass(const std::string& classKey) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& record : m_classes) {
        if (record.classKey == classKey)
            return true;
    }
    return false;
}

std::vector<std::string> DeviceFactory::listDrivers() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::string> drivers;
    for (const auto& record : m_classes) {
        for (const auto& definition : record.definitions)
            drivers.push_back(definition.entryName + " (class " + record.classKey + ")");
    }
    return drivers;
}

std::vector<std::string> DeviceFactory::listClassKeys() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::string> keys;
    for (const auto& record : m_classes)
        keys.push_back(record.classKey);
    return keys;
}
