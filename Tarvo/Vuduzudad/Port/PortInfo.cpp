/*
 * Implements comparing, copying and match-tree building for port descriptions: USB and network
 * kinds over a base that knows only the port type. Copying always runs through the source's
 * copyTo, which the base operator= calls virtually, so assigning through a base reference copies
 * the source kind's fields and throws Tarvo::VuduzudadException when the target is of another
 * kind. A USB description may carry one device reference together with the host's add-reference
 * and release functions. Each copy takes its own reference, and a reference is released by the
 * destructor, by adoptDeviceReference, or by copyTo before it overwrites the target.
 */
#include "Tarvo/Vuduzudad/Port/PortInfo.h"

#include "Tarvo/Common/TarvoException.h"

#include <cstdio>

namespace Vuduzudad {

bool PortInfo::compare(const PortInfo* other) const
{
    // A null `other` compares unequal; otherwise only the port type counts, so two base
    // descriptions of one type compare equal.
    return other != nullptr && other->m_portType == m_portType;
}

void PortInfo::copyTo(PortInfo& target) const
{
    target.m_portType = m_portType;
}

PortInfo& PortInfo::operator=(const PortInfo& source)
{
    if (&source != this)
        source.copyTo(*this);
    return *this;
}

void PortInfo::createMatchTree(boost::property_tree::ptree&) const {}

// ---------------------------------------------------------------- USB

UsbPortInfo::UsbPortInfo(PortType type, uint16_t vendorId, uint16_t productId)
    : PortInfo(type), m_vendorId(vendorId), m_productId(productId)
{
}

// The ids start at zero so copyTo writes over defined values. The reference fields start null from
// their member defaults, so copyTo's release step finds nothing to release in a new object.
UsbPortInfo::UsbPortInfo(const UsbPortInfo& other)
    : PortInfo(other), m_vendorId(0), m_productId(0)
{
    other.copyTo(*this);
}

UsbPortInfo& UsbPortInfo::operator=(const UsbPortInfo& other)
{
    PortInfo::operator=(other);
    return *this;
}

UsbPortInfo::~UsbPortInfo()
{
    releaseDeviceReference();
}

bool UsbPortInfo::compare(const PortInfo* other) const
{
    const auto* usb = dynamic_cast<const UsbPortInfo*>(other);
    return usb != nullptr && usb->m_portType == m_portType && usb->m_vendorId == m_vendorId &&
           usb->m_productId == m_productId && usb->m_bus == m_bus &&
           usb->m_location == m_location;
}

void UsbPortInfo::copyTo(PortInfo& target) const
{
    auto* usb = dynamic_cast<UsbPortInfo*>(&target);
    if (usb == nullptr)
        throw Tarvo::VuduzudadException("UsbPortInfo::copyTo: target is not a USB description");
    // Copying onto itself must stop here, because releasing first would drop the very reference
    // that is about to be copied.
    if (usb == this)
        return;
    // The target's own reference would leak if it were simply overwritten.
    usb->releaseDeviceReference();
    PortInfo::copyTo(*usb);
    usb->m_vendorId = m_vendorId;
    usb->m_productId = m_productId;
    usb->m_bus = m_bus;
    usb->m_location = m_location;
    usb->m_deviceReference = m_deviceReference;
    usb->m_release = m_release;
    usb->m_addReference = m_addReference;
    usb->m_referenceContext = m_referenceContext;
    usb->m_contextOwner = m_contextOwner;
    // With both an add-reference function and a device, the copy takes its own reference, so the
    // source and the copy each release once. With no device, nothing is taken.
    if (usb->m_addReference != nullptr && usb->m_deviceReference != nullptr)
        usb->m_addReference(usb->m_deviceReference, usb->m_referenceContext);
    else if (usb->m_addReference == nullptr) {
        // Without a way to take its own reference the copy must not release
        // the source's.
        usb->m_release = nullptr;
    }
}

void UsbPortInfo::createMatchTree(boost::property_tree::ptree& tree) const
{
    // Sixteen bytes hold the longest result, "0xffff", and its terminator; for example, vendor id
    // 0x1a becomes "0x001a".
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", m_vendorId);
    tree.put("vid", text);
    std::snprintf(text, sizeof text, "0x%04x", m_productId);
    tree.put("pid", text);
}

void UsbPortInfo::adoptDeviceReference(void* device, ReferenceFunction addReference,
                                       ReferenceFunction release, void* context,
                                       std::shared_ptr<void> contextOwner)
{
    releaseDeviceReference();
    m_deviceReference = device;
    m_addReference = addReference;
    m_release = release;
    m_referenceContext = context;
    m_contextOwner = std::move(contextOwner);
}

void UsbPortInfo::releaseDeviceReference()
{
    if (m_release != nullptr && m_deviceReference != nullptr)
        m_release(m_deviceReference, m_referenceContext);
    // Clearing every field makes a repeated call do nothing, so one reference is never released
    // twice.
    m_deviceReference = nullptr;
    m_release = nullptr;
    m_addReference = nullptr;
    m_referenceContext = nullptr;
    m_contextOwner.reset();
}

// ---------------------------------------------------------------- network

NetworkPortInfo::NetworkPortInfo(bool server, std::string address, uint16_t port)
    : PortInfo(server ? PORT_TYPE_NETWORK_SERVER : PORT_TYPE_NETWORK),
      m_address(std::move(address)),
      m_port(port),
      m_server(server)
{
}

bool NetworkPortInfo::compare(const PortInfo* other) const
{
    const auto* net = dynamic_cast<const NetworkPortInfo*>(other);
    return net != nullptr && net->m_portType == m_portType && net->m_address == m_address &&
           net->m_port == m_port && net->m_server == m_server;
}

void NetworkPortInfo::copyTo(PortInfo& target) const
{
    auto* net = dynamic_cast<NetworkPortInfo*>(&target);
    if (net == nullptr)
        throw Tarvo::VuduzudadException(
            "NetworkPortInfo::copyTo: target is not a network description");
    // No self-check is needed here: PortInfo::operator= already skips self-assignment, and
    // assigning each field from itself changes nothing.
    PortInfo::copyTo(*net);
    net->m_address = m_address;
    net->m_port = m_port;
    net->m_server = m_server;
}

void NetworkPortInfo::createMatchTree(boost::property_tree::ptree& tree) const
{
    tree.put("type", m_server ? "network_server" : "network");
}

} // namespace Vuduzudad
