#include "Tarvo/SyncService/SyncServiceDeviceManager.h"

#include "Tarvo/Device/DeviceManager.h"
#include "Tarvo/SyncService/SyncServiceImplementation.h"

namespace Tarvo {

void installDeviceManagerCallbacks(SyncServiceImplementation* engine)
{
    DeviceManager& manager = DeviceManager::appInstance();
    manager.setDeviceFoundCallback(&SyncServiceImplementation::deviceFoundCB, engine);
    manager.setDeviceLostCallback(&SyncServiceImplementation::deviceLostCB, engine);
}

void removeDeviceManagerCallbacks(SyncServiceImplementation* /*engine*/)
{
    // The manager outlives every engine: a later discovery must not call
    // into one that is gone.
    DeviceManager& manager = DeviceManager::appInstance();
    manager.setDeviceFoundCallback(nullptr, nullptr);
    manager.setDeviceLostCallback(nullptr, nullptr);
}

void startDeviceManager()
{
    DeviceManager::appInstance().start();
}

void stopDeviceManager()
{
    DeviceManager::appInstance().stop();
}

} // namespace Tarvo
