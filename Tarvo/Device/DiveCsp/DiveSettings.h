#pragma once

// The settings and history documents of the CSP dive computers: the
// personal text, the dive history and the free-dive history that the models
// keep in EEPROM records, read at the moment of the call (one EEPROM read
// or write each), and the personal text written back.
//
// A model class takes the record members by deriving from
// DiveRecordMembers; its records' places are found by its class name in one
// table (DiveSettings.cpp), so a class without a row (FirstGenMarlo,
// SecondGenBig) reads and writes nothing.

#include "Tarvo/Device/CspEndDevice.h"
#include "Tarvo/Device/DiveCsp/oldsdk/DiveComputer.h"

#include <cstdint>
#include <string>

namespace DiveSettings {

enum class FreeHistory {
    None,
    Upgrade,       // 21 bytes at 124 with a check byte
    Rimo,          // 17 bytes at 150, no check
    ZerosSettings, // a Free entry of zeros in the settings document only
};

struct Layout {
    const char* className;
    const char* name; // the document's "Name"; nullptr: the identity's name
    uint32_t personalAddress;
    uint32_t historyAddress;
    uint32_t historySize;
    uint8_t historyCheck;
    FreeHistory free;
};

// The row of a model class, nullptr for a class without one.
const Layout* layoutOf(const std::string& className);

} // namespace DiveSettings

class DiveRecordMembers {
public:
    using PersonalInfo = Vaskel::DiveComputer::PersonalInfo;
    using DiveHistory = Vaskel::DiveComputer::DiveHistory;
    using FreeDiveHistory = Vaskel::DiveComputer::FreeDiveHistory;

    // Each false when the exchange failed (or the model keeps no such
    // record); the record is then left as it was. A history record whose
    // check byte fails reads as zeros (true, with a DEBUG line).
    bool getPersonalInfo(PersonalInfo& info);
    bool setPersonalInfo(const PersonalInfo& info);
    bool getDiveHistory(DiveHistory& history);
    bool getFreeDiveHistory(FreeDiveHistory& history);

protected:
    explicit DiveRecordMembers(CspEndDevice& device) : mDevice(device) {}
    ~DiveRecordMembers() = default;

    // "zml" with "DeviceSettings", "DeviceHistory" and the attributes; every
    // element is written even when a read fails, and the first failed read's
    // result is returned, so a backup of a device that stopped answering is
    // never taken for a good one.
    DeviceResult loadSettingsDocument(EndDevice::Tree& settings);
    // The text of "zml.DeviceSettings.PersonalInfo" (or of a root
    // "PersonalInfo") written to the device; an empty text writes nothing.
    // No "PersonalInfo" at all raises the tree's bad-path error before any
    // write.
    DeviceResult saveSettingsDocument(const EndDevice::Tree& settings);
    // "zml" holding "Device" and "Histories", without attributes.
    DeviceResult loadHistoryDocument(EndDevice::Tree& history);

private:
    const DiveSettings::Layout* layout() const;
    std::string documentName() const;
    void putDevice(EndDevice::Tree& node) const;
    DeviceResult readPersonal(PersonalInfo& info);
    DeviceResult readHistory(DiveHistory& history);
    DeviceResult readFree(FreeDiveHistory& history);
    // The history subtree: device block and "Histories"; `settings` adds the
    // Free entry of zeros of a model that keeps one there only.
    EndDevice::Tree historyTree(bool settings, DeviceResult& first);

    CspEndDevice& mDevice;
};
