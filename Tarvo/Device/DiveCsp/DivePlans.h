#pragma once

// The dive plans of the CSP dive computers that take them (Ulvo, RimoX,
// SelvaX, NuvexT, Nerith): gas mixtures (and the Ulvo's diluents and set
// points), the tissue calculation setting and the depth and dive time
// alarms, read into a plan document and written back from one, and the dive
// mode, which the device only takes (it cannot be read).
// Every record is read or written at the moment of the call, one CSP
// command each.
//
// A model class takes the members by deriving from DivePlanMembers; what
// it keeps is found by its class name in one table (DivePlans.cpp).

#include "Tarvo/Device/DiveCsp/DiveAbs.h"
#include "Tarvo/Device/DiveCsp/oldsdk/DiveComputer.h"
#include "Tarvo/Device/DiveCsp/oldsdk/DiveProfile.h"

#include <cstdint>
#include <optional>
#include <string>

namespace DivePlans {

struct Layout {
    const char* className;
    const char* name;      // the plan's "Device.Name"
    const char* algorithm; // the plan's "Algorithm"
    unsigned mixtures;     // gas records read and written together
    bool diluents;         // three diluents in a block of their own
    bool setPoint;         // the closed-circuit set point record
    bool writesDiveMode;
    uint8_t lastMode;      // the last dive mode byte the model has
    bool settingsElement;  // an empty "settings.Mixtures" after the gases
    bool emptyGas;         // an empty "Gas" after the gases
};

const Layout* layoutOf(const std::string& className);

// The dive mode byte of a plan's "DiveMode" text; none for a text that
// names no mode of the model (modes 0 to `lastMode`).
std::optional<uint8_t> diveModeOf(const std::string& text, uint8_t lastMode);

} // namespace DivePlans

class DivePlanMembers {
public:
    using MixtureSet = Vaskel::DiveProfile::MixtureSet;
    using TissueCalcSetting = Vaskel::DiveComputer::TissueCalcSetting;
    using AlarmData = Vaskel::DiveComputer::AlarmData;
    using SetPoint = Vaskel::DiveComputer::SetPoint;

    // Each false when an exchange failed, when a value does not fit its
    // field, or (set points) when the model keeps none. A failed read
    // leaves the preset values: the gases as given, tissue altitude 0 and
    // conservatism 0, an alarm off with 0, a set point of zeros.
    bool getMixtures(MixtureSet& set);
    bool setMixtures(const MixtureSet& set);
    bool getTissueCalcSetting(TissueCalcSetting& setting);
    bool setTissueCalcSetting(const TissueCalcSetting& setting);
    bool getAlarmData(int identifier, AlarmData& alarm);
    // Refused (false, nothing sent) for an identifier without a slot.
    bool setAlarmData(int identifier, const AlarmData& alarm);
    bool setDiveMode(uint8_t mode);
    bool getSetPoint(SetPoint& setPoint);
    bool setSetPoint(const SetPoint& setPoint);

    // The "Gas" elements appended to `gases`; the first failed read's result.
    virtual DeviceResult loadMixtures(EndDevice::Tree& gases);
    // The gases of a "Gases" node written over the device's current gas
    // records: the n-th "Gas" with a "State" is the device's n-th gas (the
    // mixtures, then the diluents), and only the values it gives change.
    // The read's result when the records cannot be read; -7
    // (DEVICE_RESULT_NOT_VALID_DATA) with nothing written and the reason in
    // the ERROR line for a gas the model cannot keep as given: a value that
    // no gas can have (oxygen outside 1-100 %, oxygen and helium above
    // 100 %, PO2 above 3.0 bar, an unknown state), checked on every gas the
    // write would leave on, changed or not, and for a primary gas or a
    // diluent PO2 0; a gas beyond the model's places; a state its place has
    // no use for (a mixture is off, primary or secondary, a diluent off or
    // diluent). Else the first failed write's result.
    virtual DeviceResult saveMixtures(const EndDevice::Tree& gases);

protected:
    explicit DivePlanMembers(DiveAbs& device) : mDevice(device) {}
    virtual ~DivePlanMembers() = default;

    // The plan document under a new "zml"; the first failed read's result,
    // the document written in full all the same.
    DeviceResult loadPlanDocument(EndDevice::Tree& plans);
    // Another model's "Name" gives -7 and no device access. Then the
    // device's current records are read (a failed read ends it with its
    // result, nothing written) and the plan's values put over them: what
    // the plan leaves out or gives as the device holds it keeps its bytes.
    // A value outside what a gas or setting can be (a set point the plan
    // sets to 0 bar included), a gas the model cannot keep (as
    // saveMixtures), or a dive mode the model does not have or cannot be
    // given (the Nerith takes none), gives -7 before any write, the reason
    // in the ERROR line. Then the dive mode
    // (only when the plan names one: the device's own cannot be read, so a
    // plan read from it names none), gases, set point, tissue setting and
    // the two alarms; the first failed write ends it with its result.
    DeviceResult savePlanDocument(const EndDevice::Tree& plans);

private:
    const DivePlans::Layout* layout() const;
    DeviceResult readMixtures(MixtureSet& set);
    DeviceResult writeMixtures(const MixtureSet& set);
    DeviceResult readTissue(TissueCalcSetting& setting);
    DeviceResult writeTissue(const TissueCalcSetting& setting);
    DeviceResult readAlarm(int identifier, AlarmData& alarm);
    DeviceResult writeAlarm(int identifier, const AlarmData& alarm);
    DeviceResult readSetPoint(SetPoint& setPoint);
    DeviceResult writeSetPoint(const SetPoint& setPoint);
    // The device's records as read, in the plan writer's hands.
    struct Records;
    DeviceResult readGasRecords(Records& records);
    DeviceResult writeGasRecords(const Records& records);
    // The gases of a "Gases" node put over the records; empty, or why the
    // model cannot keep them as given (a value no gas can have, a gas
    // beyond the model's places, a state its place has no use for).
    std::string applyGases(const EndDevice::Tree& gases, Records& records) const;

    DiveAbs& mDevice;
};
