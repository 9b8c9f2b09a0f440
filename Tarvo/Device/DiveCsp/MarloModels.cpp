/*
 * Binds each Marlo-upgrade model to a constant configuration and an alarm slot table, decodes the
 * Ulvo's and SelvaX's gas change log blocks, and registers the dive computer classes with the
 * device factory, some under several keys. Each constructor overwrites the inherited alarm table,
 * so the table is set before the object parses any log. Every factory entry first casts the
 * generic protocol host to the kind its model needs. A host of another kind yields a null device
 * instead of a model bound to the wrong protocol.
 */
#include "Tarvo/Device/DiveCsp/MarloModels.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/DeviceFactory.h"
#include "Tarvo/Device/DiveCsp/FirstGenMarlo.h"
#include "Tarvo/Device/DiveCsp/Kestrum3.h"
#include "Tarvo/Device/DiveCsp/Nerith.h"
#include "Tarvo/Device/DiveCsp/RUZDevice/RUZDevice.h"
#include "Tarvo/Vuduzudad/Protocol/CspHost.h"
#include "Tarvo/Vuduzudad/Protocol/RuzHost.h"
#include "Tarvo/Vuduzudad/Registration.h"

namespace {

// The four configurations hold the same values apart from the name, so the models' GetDeviceConfig
// results differ only in that string.
constexpr DeviceConfig kUlvoConfig = {"MARLO", 65536, 36, 400, 60000, 240, 333};
constexpr DeviceConfig kRimoXConfig = {"RimoX", 65536, 36, 400, 60000, 240, 333};
constexpr DeviceConfig kSelvaXConfig = {"SelvaX", 65536, 36, 400, 60000, 240, 333};
constexpr DeviceConfig kNuvexTConfig = {"NuvexT", 65536, 36, 400, 60000, 240, 333};

// Position = device alarm slot, value = the system's alarm kind.
const std::vector<int32_t> kUlvoAlarms = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 13, 14,
                                          27, 28, 29, 30, 31, 32, 33, 34, 23, 24, 25, 26, 35, 36};
// This is the Ulvo table without its last two slots (kinds 35 and 36), 26 slots against 28. In
// both tables slot 12 maps to kind 13 and kind 12 has no slot. Slots 14 to 21 map to kinds 27 to
// 34, and slots 22 to 25 then go back to kinds 23 to 26.
const std::vector<int32_t> kFamilyAlarms = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 13,
                                            14, 27, 28, 29, 30, 31, 32, 33, 34, 23, 24, 25, 26};

// Adapts a model's CSP-only create to the factory's generic host. The dynamic cast gives null for
// a host of another protocol, and that null is returned instead of a device. Model needs a static
// create taking shared_ptr<CspHost>.
template <class Model>
std::unique_ptr<EndDevice> makeFromHost(std::shared_ptr<Vuduzudad::ProtocolHost> host)
{
    auto csp = std::dynamic_pointer_cast<Vuduzudad::CspHost>(host);
    if (!csp)
        return nullptr;
    return Model::create(std::move(csp));
}

} // namespace

// ---- Ulvo -----------------------------------------------------------------

std::unique_ptr<EndDevice> UlvoDevice::create(std::shared_ptr<Vuduzudad::CspHost> host)
{
    return std::make_unique<UlvoDevice>(std::move(host));
}
UlvoDevice::UlvoDevice(std::shared_ptr<Vuduzudad::CspHost> host) : MarloUpgradeDevice(std::move(host))
{
    alarmIds() = kUlvoAlarms;
}
UlvoDevice::UlvoDevice(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::CspHost> host)
    : MarloUpgradeDevice(identity, std::move(host))
{
    alarmIds() = kUlvoAlarms;
}
const DeviceConfig& UlvoDevice::GetDeviceConfig() const { return kUlvoConfig; }

// Example: index 1 in mode 8 gives 3 when closed and 6 when open; in any other mode it gives 2,
// whatever closed holds.
int UlvoDevice::GasNumber(int index, bool closed, int mode) const
{
    if (mode == 8)
        return closed ? index + 2 : index + 5;
    return index + 1;
}

// Returns 0 when fewer than 5 bytes remain, which leaves the block unconsumed; otherwise it always
// returns 5.
uint16_t UlvoDevice::ParseGasChange(uint16_t offset, uint16_t left, Tree& log) const
{
    if (left < 5)
        return 0;
    uint8_t b[5];
    ReadLog(b, offset, 5);
    // Byte 0 packs the gas index in bits 0-3, the set point kind in bits 4-5, the automatic flag
    // in bit 6 and closed circuit in bit 7.
    const int gas = b[0] & 0x0F;
    const int kind = (b[0] >> 4) & 0x03;
    const bool automatic = (b[0] & 0x40) != 0;
    const bool closed = (b[0] & 0x80) != 0;
    TLOG_DEBUG("GasChange Mix: %d, Tx: %d/%d, CCR: %d, SP: %d, PO2: %d", gas, int(b[2]), int(b[1]), closed ? 1 : 0,
               kind, int(b[3]));
    TLOG_DEBUG("Seconds from previous sample %d s", int(b[4]));
    // Widened to 64 bits before adding, then cut back to 32. Example: sample time 600 and byte 4
    // equal to 12 give 612.
    const int32_t time = int32_t(int64_t(currentSampleTime()) + b[4]);
    // Only kind 0 produces a GasSwitch event. A closed-circuit block adds a set point as well, and
    // for kind 0 that set point's type is the empty string.
    if (kind == 0) {
        // A log without a header has no mode: numbered as an open-circuit log
        // rather than failing the whole log.
        const int mode = log.get("header.Diving.DiveMode", std::string()) == "CCR" ? 8 : 0;
        Tree event;
        event.put("GasNumber", GasNumber(gas, closed, mode));
        attachEvent(log, time, "Events.GasSwitch", std::move(event));
    }
    if (closed) {
        static const char* const kTypes[4] = {"", "Low", "High", "Custom"};
        // Automatic is reported only for the Low and High kinds; a Custom or kind 0 set point
        // counts as manual even with bit 6 set.
        const bool isAutomatic = (kind == 1 || kind == 2) && automatic;
        // Replace the values of a set point the sample already holds.
        auto samples = log.get_child_optional("Samples");
        if (samples && !samples->empty()) {
            Tree& last = samples->back().second;
            // Time is held as a string in the tree, so it is parsed back, and a Time that is not a
            // number counts as 0.
            const auto lastTime = last.get_optional<std::string>("Time");
            if (lastTime) {
                char* end = nullptr;
                double value = std::strtod(lastTime->c_str(), &end);
                if (end == lastTime->c_str())
                    value = 0;
                // Rewrites the set point in place only when the last sample sits at exactly this
                // block's time and already has a SetPoint. Example: last Time "612" and time 612
                // update that sample and return 5 without adding an event.
                if (value == double(time) && last.get_child_optional("Events.SetPoint")) {
                    last.put("Events.SetPoint.Type", kTypes[kind]);
                    last.put("Events.SetPoint.Automatic", isAutomatic ? "true" : "false");
                    // The PO2 byte is scaled by 10000, so a byte of 130 is stored as 1300000.
                    last.put("Events.SetPoint.PO2", int(b[3]) * 10000);
                    return 5;
                }
            }
        }
        Tree event;
        event.put("Type", kTypes[kind]);
        event.put("Automatic", isAutomatic ? "true" : "false");
        event.put("PO2", int(b[3]) * 10000);
        attachEvent(log, time, "Events.SetPoint", std::move(event));
    }
    return 5;
}

// ---- RimoX ----------------------------------------------------------------

std::unique_ptr<EndDevice> RimoXDevice::create(std::shared_ptr<Vuduzudad::CspHost> host)
{
    return std::make_unique<RimoXDevice>(std::move(host));
}
RimoXDevice::RimoXDevice(std::shared_ptr<Vuduzudad::CspHost> host) : MarloUpgradeDevice(std::move(host))
{
    alarmIds() = kFamilyAlarms;
}
RimoXDevice::RimoXDevice(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::CspHost> host)
    : MarloUpgradeDevice(identity, std::move(host))
{
    alarmIds() = kFamilyAlarms;
}
const DeviceConfig& RimoXDevice::GetDeviceConfig() const { return kRimoXConfig; }

// ---- SelvaX ---------------------------------------------------------------

std::unique_ptr<EndDevice> SelvaXDevice::create(std::shared_ptr<Vuduzudad::CspHost> host)
{
    return std::make_unique<SelvaXDevice>(std::move(host));
}
SelvaXDevice::SelvaXDevice(std::shared_ptr<Vuduzudad::CspHost> host) : MarloUpgradeDevice(std::move(host))
{
    alarmIds() = kFamilyAlarms;
}
SelvaXDevice::SelvaXDevice(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::CspHost> host)
    : MarloUpgradeDevice(identity, std::move(host))
{
    alarmIds() = kFamilyAlarms;
}
const DeviceConfig& SelvaXDevice::GetDeviceConfig() const { return kSelvaXConfig; }

// Falls back to the base block when fewer than 5 bytes remain or when the last header parsed was
// not V2. ParseLogHeader must therefore set mHeaderV2 before this runs.
uint16_t SelvaXDevice::ParseGasChange(uint16_t offset, uint16_t left, Tree& log) const
{
    if (left < 5 || !mHeaderV2)
        return DiveAbs::ParseGasChange(offset, left, log);
    uint8_t b[5];
    ReadLog(b, offset, 5);
    // When takeEntry refuses, the 5 bytes are still consumed but no sample is added.
    if (!takeEntry())
        return 5;
    Tree sample;
    // The gas number is the low nibble plus 1: a byte 0 of 0x23 gives gas 4.
    sample.put("Time", int64_t(currentSampleTime()) + b[4]);
    sample.put("Events.GasSwitch.GasNumber", (b[0] & 0x0F) + 1);
    // The sample is appended under "Sample" after any existing ones, with no check for a sample at
    // the same time. Without a Samples node, put_child creates one holding only this sample.
    auto samples = log.get_child_optional("Samples");
    if (samples)
        samples->push_back(Tree::value_type("Sample", std::move(sample)));
    else
        log.put_child("Samples.Sample", std::move(sample));
    return 5;
}

// ---- NuvexT ---------------------------------------------------------------

std::unique_ptr<EndDevice> NuvexTDevice::create(std::shared_ptr<Vuduzudad::CspHost> host)
{
    return std::make_unique<NuvexTDevice>(std::move(host));
}
NuvexTDevice::NuvexTDevice(std::shared_ptr<Vuduzudad::CspHost> host) : MarloUpgradeDevice(std::move(host))
{
    alarmIds() = kFamilyAlarms;
}
NuvexTDevice::NuvexTDevice(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::CspHost> host)
    : MarloUpgradeDevice(identity, std::move(host))
{
    alarmIds() = kFamilyAlarms;
}
const DeviceConfig& NuvexTDevice::GetDeviceConfig() const { return kNuvexTConfig; }

// ---- Registration -----------------------------------------------------------

namespace DiveRegistration {

// FennetBrisaRental and FennetBrisa build RimoXDevice, and HoldraBrisa builds SelvaXDevice, so
// those keys share that model's configuration and decoding.
void registerDeviceClasses()
{
    auto& factory = DeviceFactory::appInstance();
    // Wraps each maker in the factory's callback shape, which also receives a DeviceInfoCache;
    // this wrapper ignores the cache. The maker is captured by value, so the callback does not
    // depend on this function's frame.
    const auto add = [&factory](const char* key, auto make) {
        factory.addDeviceClass(key, [make](std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache&) {
            return make(std::move(host));
        });
    };
    add("UlvoDevice", &makeFromHost<UlvoDevice>);
    add("NuvexTDevice", &makeFromHost<NuvexTDevice>);
    add("SelvaXDevice", &makeFromHost<SelvaXDevice>);
    add("RimoXDevice", &makeFromHost<RimoXDevice>);
    add("FennetBrisaRental", &makeFromHost<RimoXDevice>);
    add("FennetBrisa", &makeFromHost<RimoXDevice>);
    add("HoldraBrisa", &makeFromHost<SelvaXDevice>);
    add("Rimo", &makeFromHost<Rimo>);
    add("Selva", &makeFromHost<Selva>);
    add("Nuvex", &makeFromHost<Nuvex>);
    add("Nerith", &makeFromHost<Nerith>);
    add("Kestrum3", &makeFromHost<Kestrum3>);
    // The only entry that needs a RuzHost rather than a CspHost; any other host gives null.
    add("RUZDevice", [](std::shared_ptr<Vuduzudad::ProtocolHost> host) -> std::unique_ptr<EndDevice> {
        auto ruz = std::dynamic_pointer_cast<Vuduzudad::RuzHost>(host);
        return ruz ? RUZDevice::create(std::move(ruz)) : nullptr;
    });
}

bool addRegistrationHook()
{
    return Vuduzudad::addRegistrationHook(kRegistrationFamily, &registerDeviceClasses);
}

} // namespace DiveRegistration
