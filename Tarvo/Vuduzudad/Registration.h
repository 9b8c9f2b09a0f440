#pragma once

#include <functional>
#include <string>
#include <vector>

// Start-up registration of everything that the devices mapping document
// names by text: protocol layers (Vuduzudad::ProtocolFactory), USB report
// drivers (Vuduzudad::UsbDriverFactory), protocol hosts
// (DeviceManager::addProtocolHostType) and device classes (DeviceFactory).
//
// The core registers what this library and the transport hold. Each device
// family (wrist devices, dive computers, the programming adapter, ...)
// registers its own through a hook, installed by the application's start-up
// before vuduzudadInitialize, so a new family never touches this code.
//
//   Vuduzudad::addRegistrationHook("dive", &Dive::registerDeviceClasses);
//   Vuduzudad::vuduzudadInitialize();
//
// Everything runs once per process, whatever the number of calls, so no
// layer, driver, host or class key is registered twice.
namespace Vuduzudad {

using RegistrationHook = std::function<void()>;

// Adds a family's registration. Hooks run in the order added; a family name
// already added is refused (false). A hook added after vuduzudadInitialize
// has run is run at once, on the calling thread.
bool addRegistrationHook(const std::string& family, RegistrationHook hook);

// The core registration, then every hook; once per process (std::call_once).
// Runs on the start-up thread before the device manager's thread starts.
void vuduzudadInitialize();

// True once vuduzudadInitialize has completed.
bool isVuduzudadInitialized();

// Family names in the order their hooks were added.
std::vector<std::string> registrationHookNames();

// The device class keys that the registration (core and family hooks) gave
// the device factory, in order. Classes added to the factory by other code
// are not among them, so this is what a shipped mapping document can rely on.
std::vector<std::string> registeredClassKeys();

} // namespace Vuduzudad
