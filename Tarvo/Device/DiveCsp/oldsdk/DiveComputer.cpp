/*
 * Front of the older SDK's dive computer that forwards each operation to an attached
 * DiveComputerImp through one helper. The helper clears the implementation's error code, runs the
 * call and turns any exception into a failure value. Once an implementation is attached, output
 * arguments are reset to default-constructed values before it fills them, so a false result never
 * hands back data from an earlier call. Without one, every operation returns false, null or an
 * empty name at once, and getError reports the front's own stored code. The front deletes the
 * implementation it holds when destroyed.
 */
#include "Tarvo/Device/DiveCsp/oldsdk/DiveComputer.h"

#include <cstring>

namespace Vaskel {

namespace {

// Runs one operation of an attached implementation: its error code cleared
// first, an exception turned into `none`. Without an implementation the
// operation fails at once and touches nothing.
template <typename Result, typename Call>
Result forward(DiveComputerImp* imp, Result none, Call call)
{
    // With no implementation, the caller's outputs stay exactly as passed in.
    if (!imp)
        return none;
    // Cleared before the call so that getError afterwards reflects this operation and not an
    // earlier one.
    imp->clearError();
    try {
        return call(*imp);
    } catch (...) {
        return none;
    }
}

} // namespace

DiveComputer::PersonalInfo::PersonalInfo(const char* source)
{
    // Zeroed whole so that every byte after the copied text is a terminator. strncpy copies at
    // most kSize - 1 bytes, so a longer source is cut and the last byte stays 0.
    std::memset(text, 0, sizeof text);
    // A null source leaves an empty text, which getPersonalInfo uses as the output's starting
    // value. For a source of "AB" followed by an 0xFF byte, the text ends up as "AB".
    if (source)
        std::strncpy(text, source, kSize - 1);
    // Erased device memory reads as 0xFF: the text ends there.
    if (void* erased = std::memchr(text, 0xFF, kSize))
        *static_cast<char*>(erased) = '\0';
}

// Both arguments are ignored by this constructor.
DiveComputer::DiveComputer(int /*port*/, const char* /*name*/) {}

DiveComputer::~DiveComputer()
{
    delete m_imp;
}

int DiveComputer::getError() const
{
    // When an implementation is attached its code wins, so m_error counts only while none is
    // attached.
    return m_imp ? m_imp->error() : m_error;
}

bool DiveComputer::isConnected() const
{
    // Connected means only that an implementation is attached; no device traffic is made to check
    // it.
    return m_imp != nullptr;
}

int DiveComputer::portNumber() const
{
    return m_portNumber;
}

std::string DiveComputer::deviceName() const
{
    // Empty when unattached or when the implementation throws.
    return forward(m_imp, std::string(), [](DiveComputerImp& imp) { return imp.deviceName(); });
}

bool DiveComputer::getProfileTime(DiveTime& time, unsigned profile)
{
    return forward(m_imp, false, [&](DiveComputerImp& imp) {
        // Reset first so that a false result leaves a default DiveTime and not another profile's
        // time.
        time = DiveTime();
        return imp.getProfileTime(time, profile);
    });
}

bool DiveComputer::getProfileInfo(ProfileInfo& info, unsigned profile)
{
    return forward(m_imp, false, [&](DiveComputerImp& imp) {
        info = ProfileInfo();
        return imp.getProfileInfo(info, profile);
    });
}

const DiveProfile* DiveComputer::getProfile(unsigned profile)
{
    // The cast gives `none` the pointer type, so forward's Result matches what the lambda returns.
    return forward(m_imp, static_cast<const DiveProfile*>(nullptr),
                   [&](DiveComputerImp& imp) { return imp.getProfile(profile); });
}

bool DiveComputer::getDeviceInfo(DeviceInfo& info)
{
    return forward(m_imp, false, [&](DiveComputerImp& imp) {
        info = DeviceInfo();
        return imp.getDeviceInfo(info);
    });
}

bool DiveComputer::getPersonalInfo(PersonalInfo& info)
{
    return forward(m_imp, false, [&](DiveComputerImp& imp) {
        // nullptr builds an all-zero, empty text as the starting value.
        info = PersonalInfo(nullptr);
        return imp.getPersonalInfo(info);
    });
}

bool DiveComputer::writePersonalInfo(const PersonalInfo& info)
{
    return forward(m_imp, false, [&](DiveComputerImp& imp) { return imp.writePersonalInfo(info); });
}

bool DiveComputer::getDiveHistory(DiveHistory& history)
{
    return forward(m_imp, false, [&](DiveComputerImp& imp) {
        history = DiveHistory();
        return imp.getDiveHistory(history);
    });
}

bool DiveComputer::getFreeDiveHistory(FreeDiveHistory& history)
{
    return forward(m_imp, false, [&](DiveComputerImp& imp) {
        history = FreeDiveHistory();
        return imp.getFreeDiveHistory(history);
    });
}

bool DiveComputer::resetDiveHistory()
{
    return forward(m_imp, false, [](DiveComputerImp& imp) { return imp.resetDiveHistory(); });
}

bool DiveComputer::resetFreeDiveHistory(unsigned which)
{
    return forward(m_imp, false, [&](DiveComputerImp& imp) { return imp.resetFreeDiveHistory(which); });
}

bool DiveComputer::resetDiveHistoryMaxDepth()
{
    return forward(m_imp, false, [](DiveComputerImp& imp) { return imp.resetDiveHistoryMaxDepth(); });
}

bool DiveComputer::sleep()
{
    return forward(m_imp, false, [](DiveComputerImp& imp) { return imp.sleep(); });
}

bool DiveComputer::setDiveMode(int mode)
{
    return forward(m_imp, false, [&](DiveComputerImp& imp) { return imp.setDiveMode(mode); });
}

bool DiveComputer::getMixtures(DiveProfile::MixtureSet& mixtures)
{
    return forward(m_imp, false, [&](DiveComputerImp& imp) { return imp.getMixtures(mixtures); });
}

bool DiveComputer::setMixtures(const DiveProfile::MixtureSet& mixtures)
{
    return forward(m_imp, false, [&](DiveComputerImp& imp) { return imp.setMixtures(mixtures); });
}

bool DiveComputer::getAlarmData(int alarm, AlarmData& data)
{
    return forward(m_imp, false, [&](DiveComputerImp& imp) { return imp.getAlarmData(alarm, data); });
}

bool DiveComputer::setAlarmData(int alarm, const AlarmData& data)
{
    return forward(m_imp, false, [&](DiveComputerImp& imp) { return imp.setAlarmData(alarm, data); });
}

bool DiveComputer::getTissueCalcSetting(TissueCalcSetting& setting)
{
    return forward(m_imp, false, [&](DiveComputerImp& imp) { return imp.getTissueCalcSetting(setting); });
}

bool DiveComputer::setTissueCalcSetting(const TissueCalcSetting& setting)
{
    return forward(m_imp, false, [&](DiveComputerImp& imp) { return imp.setTissueCalcSetting(setting); });
}

bool DiveComputer::getSetPoint(SetPoint& setPoint)
{
    return forward(m_imp, false, [&](DiveComputerImp& imp) { return imp.getSetPoint(setPoint); });
}

bool DiveComputer::setSetPoint(const SetPoint& setPoint)
{
    return forward(m_imp, false, [&](DiveComputerImp& imp) { return imp.setSetPoint(setPoint); });
}

// Buffer, address and length go to the implementation as given.
bool DiveComputer::readMemory(void* buffer, unsigned address, unsigned length)
{
    return forward(m_imp, false,
                   [&](DiveComputerImp& imp) { return imp.readMemory(buffer, address, length); });
}

bool DiveComputer::writeMemory(unsigned address, const void* buffer, unsigned length)
{
    return forward(m_imp, false,
                   [&](DiveComputerImp& imp) { return imp.writeMemory(address, buffer, length); });
}

} // namespace Vaskel
