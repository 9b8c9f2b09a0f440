#include "Tarvo/Device/Dravik/WristRegistration.h"

#include "Tarvo/Device/DeviceFactory.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneDevice.h"
#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"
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
}

bool addRegistrationHook()
{
    return Vuduzudad::addRegistrationHook(kRegistrationFamily, &registerDeviceClasses);
}

} // namespace Wrist
