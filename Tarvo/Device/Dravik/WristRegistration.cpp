/*
 * Registers the wrist family's device classes with the application's device factory and offers
 * that registration to Vuduzudad's start-up as the "wrist" family's hook. Most keys get a
 * capture-free lambda that forwards the host and the cache to the class's create function. The
 * four legacy Corvane keys take their create functions directly. Three keys share one class.
 */
#include "Tarvo/Device/Dravik/WristRegistration.h"

#include "Tarvo/Device/DeviceFactory.h"
#include "Tarvo/Device/Dravik/Brekko/BrekkoDevice.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneDevice.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneLegacyDevice.h"
#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"
#include "Tarvo/Device/Dravik/Veko/VekoDevice.h"
#include "Tarvo/Device/Zaltor/ZaltorDevice.h"
#include "Tarvo/Vuduzudad/Registration.h"

namespace Wrist {

void registerDeviceClasses()
{
    DeviceFactory::appInstance().addDeviceClass(
        "Mirel", [](std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache) {
            return MirelDevice::create(std::move(host), cache);
        });
    DeviceFactory::appInstance().addDeviceClass(
        "Corvane", [](std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache) {
            return CorvaneDevice::create(std::move(host), cache);
        });
    // The legacy create functions are passed as they are, so each must already have the
    // host-and-cache signature that addDeviceClass takes.
    DeviceFactory::appInstance().addDeviceClass("CorvaneDevice_Legacy_2_0", &CorvaneDevice_Legacy_2_0::create);
    DeviceFactory::appInstance().addDeviceClass("CorvaneDevice_Legacy_1_8", &CorvaneDevice_Legacy_1_8::create);
    DeviceFactory::appInstance().addDeviceClass("CorvaneDevice_Legacy_1_5", &CorvaneDevice_Legacy_1_5::create);
    DeviceFactory::appInstance().addDeviceClass("CorvaneDevice_Legacy_1_0", &CorvaneDevice_Legacy_1_0::create);
    // The lambda names the cache-taking overload of VekoDevice::create, the one of its two
    // overloads that this key uses.
    DeviceFactory::appInstance().addDeviceClass(
        "Veko", [](std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache) {
            return VekoDevice::create(std::move(host), cache);
        });
    DeviceFactory::appInstance().addDeviceClass(
        "Zaltor", [](std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache) {
            return ZaltorDevice::create(std::move(host), cache);
        });
    // "Brekko", "Tesmor" and "Pirrin" each get an identical lambda building a BrekkoDevice, so all
    // three keys create the same class.
    for (const char* belt : {"Brekko", "Tesmor", "Pirrin"})
        DeviceFactory::appInstance().addDeviceClass(
            belt, [](std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache) {
                return BrekkoDevice::create(std::move(host), cache);
            });
}

bool addRegistrationHook()
{
    // The result is Vuduzudad's answer as it stands; a second call from this family yields false
    // rather than a second registration.
    return Vuduzudad::addRegistrationHook(kRegistrationFamily, &registerDeviceClasses);
}

} // namespace Wrist
