#pragma once

// The wrist-device family's part of the start-up registration: the device
// classes it builds, under the class keys that the devices mapping document
// names. The application's start-up adds the hook before
// Vuduzudad::vuduzudadInitialize runs it.

namespace Wrist {

// The family name of the hook.
constexpr const char* kRegistrationFamily = "wrist";

// Registers the classes with the device factory ("Mirel").
void registerDeviceClasses();

// Adds registerDeviceClasses as the family's registration hook; false when
// it was added before. Added after the registration ran, it runs at once.
bool addRegistrationHook();

} // namespace Wrist
