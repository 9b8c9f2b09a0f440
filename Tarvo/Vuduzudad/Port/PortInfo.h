#pragma once

#include "Tarvo/Vuduzudad/Port/PortType.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vuduzudad {

// Defined by the device matcher; the transport only carries the reference.
class MatchPort;

// The description of one openable port, made by its host during a discovery
// cycle. Descriptions compare (same connection?), copy and build the match
// tree that the devices mapping document's port matches test.
//
// The port match is attached by the port manager during discovery. It is
// never copied: copy construction, copyTo and operator= leave the target's
// port match as it was (empty for a new object).
class PortInfo {
public:
    explicit PortInfo(PortType type) : m_portType(type) {}
    PortInfo(const PortInfo& other) : m_portType(other.m_portType) {}
    virtual ~PortInfo() = default;

    // True when `other` describes the same connection. Base: same port type.
    virtual bool compare(const PortInfo* other) const;
    // Writes this description's fields into `target` (not the port match).
    virtual void copyTo(PortInfo& target) const;
    virtual bool operator==(const PortInfo& other) const { return compare(&other); }
    // Copies through the source's copyTo, so the copy follows the source's
    // kind.
    virtual PortInfo& operator=(const PortInfo& source);
    // Puts this description's match keys into `tree`. Base: nothing.
    virtual void createMatchTree(boost::property_tree::ptree& tree) const;

    PortType getPortType() const { return m_portType; }
    const std::shared_ptr<MatchPort>& getPortMatch() const { return m_portMatch; }
    void setPortMatch(std::shared_ptr<MatchPort> match) { m_portMatch = std::move(match); }

protected:
    PortType m_portType;

private:
    std::shared_ptr<MatchPort> m_portMatch;
};

// A USB device (HID, CDC, or proxied by the programming adapter). It may hold
// one reference of the host's USB library on the device: taken by the host
// (adoptDeviceReference) or by copyTo/copy construction through the
// add-reference function, and released exactly once by the holder.
class UsbPortInfo : public PortInfo {
public:
    using ReferenceFunction = void (*)(void* deviceReference, void* context);

    UsbPortInfo(PortType type, uint16_t vendorId, uint16_t productId);
    UsbPortInfo(const UsbPortInfo& other);
    UsbPortInfo& operator=(const UsbPortInfo& other);
    ~UsbPortInfo() override;

    // Same port type, vendor id, product id, bus and location.
    bool compare(const PortInfo* other) const override;
    // Every field; the target releases its own device reference first and
    // then takes a new one on this description's device. `target` must be a
    // UsbPortInfo (Tarvo::VuduzudadException otherwise).
    void copyTo(PortInfo& target) const override;
    // "vid" and "pid" as "0x%04x".
    void createMatchTree(boost::property_tree::ptree& tree) const override;
    using PortInfo::operator=;

    uint16_t getVendorId() const { return m_vendorId; }
    uint16_t getProductId() const { return m_productId; }
    uint8_t getBus() const { return m_bus; }
    void setBus(uint8_t bus) { m_bus = bus; }
    uint32_t getLocation() const { return m_location; }
    void setLocation(uint32_t location) { m_location = location; }
    void* getDeviceReference() const { return m_deviceReference; }
    void* getReferenceContext() const { return m_referenceContext; }

    // Takes over one reference that the caller already holds on `device`;
    // a reference held before is released first. `contextOwner`, when given,
    // keeps `context` alive for as long as this description or a copy of it
    // may call the functions with it, even after the host that listed it is
    // gone.
    void adoptDeviceReference(void* device, ReferenceFunction addReference,
                              ReferenceFunction release, void* context,
                              std::shared_ptr<void> contextOwner = nullptr);

private:
    void releaseDeviceReference();

    uint16_t m_vendorId;
    uint16_t m_productId;
    uint8_t m_bus = 0;
    uint32_t m_location = 0;
    void* m_deviceReference = nullptr;
    ReferenceFunction m_release = nullptr;
    ReferenceFunction m_addReference = nullptr;
    void* m_referenceContext = nullptr;
    // Declared last: released after the reference that needs it.
    std::shared_ptr<void> m_contextOwner;
};

// A local TCP link: the client host's connection (type 4) or the listening
// server host's (type 5, server flag set).
class NetworkPortInfo : public PortInfo {
public:
    NetworkPortInfo(bool server, std::string address, uint16_t port);
    NetworkPortInfo(const NetworkPortInfo& other) = default;
    NetworkPortInfo& operator=(const NetworkPortInfo& other)
    {
        PortInfo::operator=(other);
        return *this;
    }

    // Same port type, address text (byte for byte), port number and server
    // flag.
    bool compare(const PortInfo* other) const override;
    void copyTo(PortInfo& target) const override;
    // "type" = "network", or "network_server" for the server.
    void createMatchTree(boost::property_tree::ptree& tree) const override;
    using PortInfo::operator=;

    const std::string& getAddress() const { return m_address; }
    uint16_t getPort() const { return m_port; }
    bool isServer() const { return m_server; }

private:
    std::string m_address;
    uint16_t m_port;
    bool m_server;
};

// Hosts append to the end and never remove or reorder.
using PortInfoArray = std::vector<std::shared_ptr<PortInfo>>;

} // namespace Vuduzudad
