#include "Tarvo/Device/DeviceMatcher.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/DeviceFactory.h"
#include "Tarvo/Device/DeviceInfoCache.h"
#include "Tarvo/Device/DeviceManager.h"
#include "Tarvo/Device/EndDevice.h"
#include "Tarvo/Vuduzudad/Port/IPort.h"
#include "Tarvo/Vuduzudad/Port/PortManager.h"
#include "Tarvo/Vuduzudad/Port/UsbDriverRegistry.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolHost.h"

#include <exception>
#include <fstream>

using boost::property_tree::ptree;

namespace {

// What the process has registered decides whether an entry can ever work:
// one naming a layer or host that does not exist is dropped at load instead
// of failing on every port it fits.
std::string checkRegistered(const Vuduzudad::DeviceEntry& entry)
{
    for (const auto& layer : entry.protocols) {
        if (!Vuduzudad::ProtocolFactory::appInstance().createProtocol(layer))
            return "protocol '" + layer + "' is not registered";
    }
    if (!DeviceManager::hasProtocolHostType(entry.hostType))
        return "protocol host '" + entry.hostType + "' is not registered";
    return std::string();
}

} // namespace

void DeviceMatcher::init(const ptree& tree)
{
    TLOG_DEBUG("DeviceMatcher::init() called.");
    Vuduzudad::DevicesDocument document = Vuduzudad::loadDevicesDocument(tree, &checkRegistered);

    reset();
    m_devices = document.devices;

    auto& ports = Vuduzudad::PortManager::appInstance();
    for (const auto& entry : document.entries) {
        try {
            ports.addPortHost(entry.portTypeName);
            if (Vuduzudad::PortHost* host = ports.getPortHost(entry.portType))
                host->setOptions(entry.portOptions ? *entry.portOptions : ptree());
        } catch (const std::exception& e) {
            TLOG_ERROR("DeviceMatcher::error while parsing porthosts: %s", e.what());
        }
    }

    for (const auto& entry : document.entries) {
        auto portMatch = std::make_shared<Vuduzudad::MatchPort>(entry.driver, entry.portType, entry.portMatch);
        auto deviceMatch =
            std::make_shared<Vuduzudad::MatchDevice>(entry.name, entry.classKey, entry.hostMatch, entry.element);
        m_portMatches.push_back(portMatch);
        m_entryPortMatches.push_back(portMatch);
        m_deviceMatches.push_back(deviceMatch);
        DeviceFactory::appInstance().addDeviceMatch(entry.name, entry.classKey, deviceMatch);
    }

    // USB ports are listed only when a driver serves them: each driver
    // learns the port matches that name it.
    for (const auto& portMatch : m_portMatches) {
        if (portMatch->portType == Vuduzudad::PORT_TYPE_USB_CDC || portMatch->portType == Vuduzudad::PORT_TYPE_USB_HID)
            Vuduzudad::UsbDriverFactory::appInstance().addDriverMatch(portMatch);
    }

    Vuduzudad::PortManager::appInstance().setPortMatcher(
        [this](const Vuduzudad::PortInfo& description, std::shared_ptr<Vuduzudad::MatchPort>& match) {
            return matchPort(description, match);
        });
}

void DeviceMatcher::init(std::istream& stream)
{
    init(Vuduzudad::readDevicesXml(stream));
}

void DeviceMatcher::init(const std::string& path)
{
    std::ifstream stream(path);
    if (!stream)
        throw Tarvo::FatalError("DeviceMatcher: cannot open the devices mapping document");
    init(stream);
}

bool DeviceMatcher::matchPort(const Vuduzudad::PortInfo& description,
                              std::shared_ptr<Vuduzudad::MatchPort>& match) const
{
    for (const auto& portMatch : m_portMatches) {
        if (portMatch->match(description)) {
            ptree own;
            try {
                description.createMatchTree(own);
            } catch (const std::exception& e) {
                TLOG_ERROR("MatchPort: got exception during matching: %s", e.what());
                return false;
            }
            match = std::make_shared<Vuduzudad::MatchPort>(portMatch->driverName, portMatch->portType, own);
            return true;
        }
    }
    return false;
}

std::unique_ptr<EndDevice> DeviceMatcher::matchDevice(const std::shared_ptr<Vuduzudad::IPort>& port) const
{
    TLOG_DEBUG("DeviceMatcher::matchDevice() called.");
    if (!port || !port->getPortMatch())
        return nullptr;
    const ptree& portTree = port->getPortMatch()->matchTree;

    DeviceInfoCache cache;
    for (std::size_t i = 0; i < m_deviceMatches.size(); ++i) {
        const Vuduzudad::MatchDevice& candidate = *m_deviceMatches[i];
        bool fits = false;
        try {
            // Every key of the port's own tree must be in the entry's port
            // match; the document's "Any" there is the wildcard.
            fits = Vuduzudad::matchTrees(portTree, m_entryPortMatches[i]->matchTree,
                                         Vuduzudad::WildcardSide::Subject);
        } catch (const std::exception& e) {
            TLOG_ERROR("DeviceMatcher: caught exception while matching device %s: %s",
                       candidate.getEntryName().c_str(), e.what());
        }
        if (!fits)
            continue;
        std::unique_ptr<EndDevice> device = tryCandidate(port, candidate, cache);
        if (device)
            return device;
    }
    return nullptr;
}

std::unique_ptr<EndDevice> DeviceMatcher::tryCandidate(const std::shared_ptr<Vuduzudad::IPort>& port,
                                                       const Vuduzudad::MatchDevice& candidate,
                                                       DeviceInfoCache& cache) const
{
    const ptree& entry = candidate.getEntry();
    const std::string& classKey = candidate.getClassKey();
    const std::string& name = candidate.getEntryName();
    const std::string model = entry.get<std::string>("<xmlattr>.model", "");
    TLOG_DEBUG(" deviceClass: %s, deviceName: %s, deviceModel: %s", classKey.c_str(), name.c_str(), model.c_str());

    // A change of class key empties the cache and leaves its key empty, so
    // the candidate after that takes over whatever this one stores: with the
    // class keys A, B, C in a row the device is read for A and B, and C uses
    // B's reading. It is one device on one port either way.
    if (cache.classKey.empty())
        cache.classKey = classKey;
    if (cache.classKey != classKey)
        cache.reset();

    // The entry's port options apply to this candidate only: the next one
    // starts from the port's own options.
    const ptree savedOptions = port->getOptions();
    bool optionsReplaced = false;
    std::unique_ptr<EndDevice> device;
    std::shared_ptr<Vuduzudad::ProtocolHost> host;
    try {
        if (auto options = entry.get_child_optional("port.options")) {
            TLOG_DEBUG(" deviceBlock.get_child_optional(port.options)");
            port->setOptions(*options);
            optionsReplaced = true;
            if (!port->configure())
                TLOG_ERROR("Failed to configure port for device %s", name.c_str());
        }

        std::shared_ptr<Vuduzudad::ProtocolBase> top = port;
        for (const auto& child : entry.get_child("protocols")) {
            if (child.first != "protocol")
                continue;
            const std::string layerName = child.second.get<std::string>("<xmlattr>.type");
            TLOG_DEBUG("Creating protocol \"%s\"", layerName.c_str());
            std::shared_ptr<Vuduzudad::ProtocolBase> layer =
                Vuduzudad::ProtocolFactory::appInstance().createProtocol(layerName);
            if (!layer)
                throw Tarvo::VuduzudadException("protocol layer is not registered: " + layerName);
            top->setUpperLayer(layer);
            layer->setLowerLayer(top);
            top = layer;
        }

        const std::string hostType = entry.get<std::string>("host.<xmlattr>.type");
        host = DeviceManager::createProtocolHost(hostType);
        if (!host) {
            TLOG_INFO("Could not create protocolhost of type '%s'", hostType.c_str());
        } else {
            host->initForPort(port);
            device = DeviceFactory::appInstance().create(classKey, host, cache);
            if (!device)
                TLOG_INFO("Could not instantiate deviceclass '%s'", classKey.c_str());
        }

        if (device) {
            device->configure();
            bool accepted = (device->canMatchDevice() && device->matchDevice()) || candidate.match(*device);
            if (accepted) {
                device->setFriendlyName(name);
                device->setModel(model);
                auto options = entry.get_child_optional("options");
                device->setOptions(options ? *options : ptree());
                return device;
            }
        }
    } catch (const std::exception& e) {
        TLOG_ERROR("DeviceMatcher: caught exception while matching device %s: %s", name.c_str(), e.what());
    }

    // Rejected: the device goes with its host's poll thread; then the stack
    // comes off and the port gets its own options back.
    try {
        device.reset();
        if (host)
            host->releasePort();
        host.reset();
        port->deleteProtocols();
        if (optionsReplaced) {
            port->setOptions(savedOptions);
            port->configure();
        }
    } catch (const std::exception& e) {
        TLOG_ERROR("DeviceMatcher: caught exception while taking down device %s: %s", name.c_str(), e.what());
    }
    return nullptr;
}

void DeviceMatcher::reset()
{
    m_devices.clear();
    m_deviceMatches.clear();
    m_entryPortMatches.clear();
    m_portMatches.clear();
}
