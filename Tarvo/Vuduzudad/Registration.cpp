#include "Tarvo/Vuduzudad/Registration.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/DeviceFactory.h"
#include "Tarvo/Device/DeviceManager.h"
#include "Tarvo/Device/DummyBridgeDevice.h"
#include "Tarvo/Device/FactoryProgrammer.h"
#include "Tarvo/Vuduzudad/Port/HidReportDriver.h"
#include "Tarvo/Vuduzudad/Port/UsbDriverRegistry.h"
#include "Tarvo/Vuduzudad/Protocol/CspHost.h"
#include "Tarvo/Vuduzudad/Protocol/CspRuzLayerRegistration.h"
#include "Tarvo/Vuduzudad/Protocol/DizHost.h"
#include "Tarvo/Vuduzudad/Protocol/DizLayerRegistration.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"
#include "Tarvo/Vuduzudad/Protocol/RuzHost.h"

#include <mutex>
#include <utility>

namespace Vuduzudad {

namespace {

struct Hooks {
    std::mutex lock;
    std::vector<std::pair<std::string, RegistrationHook>> hooks;
    bool initialized = false;
    std::vector<std::string> classKeys; // added by registerCore and the hooks
};

Hooks& hooks()
{
    static Hooks* h = new Hooks();
    return *h;
}

std::once_flag g_initializeOnce;

// What the transport and this library hold: every protocol layer (frames,
// DIZ, CSP, RUZ), the HID report drivers, the DIZ, CSP and RUZ hosts (the
// plain "ProtocolHost" is the device manager's own), the bridge device and
// the programming adapter. The wrist-device and dive-computer classes come
// with their families' hooks.
void registerCore()
{
    TLOG_DEBUG("Vuduzudad: registering protocol layers, hosts and device classes");
    registerDizLayers(ProtocolFactory::appInstance());
    registerCspRuzLayers(ProtocolFactory::appInstance());
    UsbDriverFactory::appInstance().addDriver(&CorvaneDriver::create, "CorvaneDriver");
    UsbDriverFactory::appInstance().addDriver(&GenericHID::create, "GenericHID");
    DeviceManager::addProtocolHostType("DizHost", [] { return std::make_shared<DizHost>(); });
    DeviceManager::addProtocolHostType("CspHost", [] { return std::make_shared<CspHost>(); });
    DeviceManager::addProtocolHostType("RuzHost", [] { return std::make_shared<RuzHost>(); });
    DeviceFactory::appInstance().addDeviceClass("DummyBridge", &DummyBridgeDevice::create);
    DeviceFactory::appInstance().addDeviceClass("FAP", &FactoryProgrammer::create);
}

// Runs one registration step and records the class keys it appended to the
// factory (the factory only ever appends).
void recordClassKeys(const std::function<void()>& step)
{
    const std::size_t before = DeviceFactory::appInstance().listClassKeys().size();
    step();
    const auto after = DeviceFactory::appInstance().listClassKeys();
    auto& h = hooks();
    std::lock_guard<std::mutex> lock(h.lock);
    for (std::size_t i = before; i < after.size(); ++i)
        h.classKeys.push_back(after[i]);
}

} // namespace

bool addRegistrationHook(const std::string& family, RegistrationHook hook)
{
    auto& h = hooks();
    bool runNow = false;
    {
        std::lock_guard<std::mutex> lock(h.lock);
        for (const auto& entry : h.hooks) {
            if (entry.first == family)
                return false;
        }
        h.hooks.emplace_back(family, hook);
        runNow = h.initialized;
    }
    if (runNow && hook)
        recordClassKeys(hook);
    return true;
}

void vuduzudadInitialize()
{
    std::call_once(g_initializeOnce, [] {
        recordClassKeys(&registerCore);
        auto& h = hooks();
        // A hook added while these run is either reached by this loop or,
        // once `initialized` is set under the same lock, run by its adder:
        // never both, never neither.
        for (std::size_t i = 0;; ++i) {
            RegistrationHook hook;
            {
                std::lock_guard<std::mutex> lock(h.lock);
                if (i >= h.hooks.size()) {
                    h.initialized = true;
                    break;
                }
                hook = h.hooks[i].second;
            }
            if (hook)
                recordClassKeys(hook);
        }
    });
}

bool isVuduzudadInitialized()
{
    auto& h = hooks();
    std::lock_guard<std::mutex> lock(h.lock);
    return h.initialized;
}

std::vector<std::string> registrationHookNames()
{
    auto& h = hooks();
    std::lock_guard<std::mutex> lock(h.lock);
    std::vector<std::string> names;
    for (const auto& entry : h.hooks)
        names.push_back(entry.first);
    return names;
}

std::vector<std::string> registeredClassKeys()
{
    auto& h = hooks();
    std::lock_guard<std::mutex> lock(h.lock);
    return h.classKeys;
}

} // namespace Vuduzudad
