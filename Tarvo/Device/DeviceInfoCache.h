#pragma once

#include <memory>
#include <string>

struct DizExtendedDeviceInfo;

// The identity of the device on one port, shared by the candidate classes
// that the device matcher tries on that port during one matchDevice call, so
// that consecutive candidates of the same class key query the device once.
// A change of class key empties it and leaves the key empty; the next
// candidate then claims the key and whatever identity is stored meanwhile
// (DeviceMatcher::tryCandidate).
// A DIZ end device takes its identity from a valid cache instead of asking
// the device, and stores what it asked into it; other classes ignore it.
//
// Used on the device manager's thread only; no lock.
class DeviceInfoCache {
public:
    // Set by a device class once it has stored an identity.
    bool valid = false;
    std::shared_ptr<DizExtendedDeviceInfo> info;
    // The class key that the cached identity belongs to.
    std::string classKey;

    void reset()
    {
        valid = false;
        info.reset();
        classKey.clear();
    }
};
