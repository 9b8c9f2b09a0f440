#include "Tarvo/Device/DiveCsp/RUZDevice/RUZDevice.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/DiveCsp/DiveLogStore.h"
#include "Tarvo/Device/DiveCsp/oldsdk/Debugold.h"
#include "Tarvo/Tasks/RuzTasks.h"

#include <boost/crc.hpp>

#include <algorithm>
#include <optional>

namespace {

constexpr DeviceConfig kRuzConfig = {"RUZ", 8192, 37, 113, 32366, 27, 0};

struct ModelName {
    uint8_t code;
    const char* name;
    const char* friendlyName;
};

constexpr ModelName kModelNames[] = {
    {1, "Tavrel", "Vaskel XTAVREL"},  {2, "Jolm", "Vaskel Jolm"},         {3, "Marnel", "Vaskel MARNEL 2"},
    {4, "Pellam", "Vaskel PELLAM"},   {5, "Osko", "Vaskel Osko"},         {10, "Holdra", "Vaskel Holdra"},
    {11, "Quenby", "Vaskel QUENBY"},  {12, "Kestrum", "Vaskel KESTRUM"},  {13, "Lindor", "Vaskel LINDOR"},
    {22, "Fennet", "Vaskel FENNET"},
};

bool check(bool condition, const char* text, int line)
{
    return condition || Vaskel::ErrorLogger::assert_failed(text, __FILE__, line);
}

} // namespace

std::unique_ptr<EndDevice> RUZDevice::create(std::shared_ptr<Vuduzudad::RuzHost> host)
{
    return std::make_unique<RUZDevice>(std::move(host));
}

RUZDevice::RUZDevice(std::shared_ptr<Vuduzudad::RuzHost> host) : DiveRuzAbs(std::move(host)) {}

RUZDevice::RUZDevice(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::RuzHost> host)
    : DiveRuzAbs(identity, std::move(host))
{
}

RUZDevice::~RUZDevice() = default;

const DeviceConfig& RUZDevice::GetDeviceConfig() const { return kRuzConfig; }

void RUZDevice::start()
{
    int32_t code = 0, minor = 0, build = 0;
    getHardwareVersion(code, minor, build);
    for (const auto& model : kModelNames) {
        if (model.code == code) {
            setName(model.name);
            setFriendlyName(model.friendlyName);
        }
    }
    mModelCode = static_cast<uint8_t>(code);
    setHardwareVersion(DizVersion(0, 0, 0));
}

void RUZDevice::reportProgress(float fraction)
{
    if (Task::ProgressCallback callback = getProgressCallback())
        callback(getProgressUser(), nullptr, fraction);
    else
        setProgress(fraction);
}

bool RUZDevice::readSysData(SysData& sysData)
{
    const DeviceResult read = readEeprom(kSysDataAddress, sysData.bytes, kSysDataLength);
    if (read != DEVICE_RESULT_OK) {
        mDownloadFailure = read;
        TLOG_ERROR("RUZDevice: reading the system data (EEPROM read of %u bytes at %u) failed: %s",
                   unsigned(kSysDataLength), unsigned(kSysDataAddress), getResultStr(read));
        return false;
    }
    sysData.m_startProfileLen = sysData.bytes[4];
    sysData.m_endProfileLen = sysData.bytes[5];
    return true;
}

bool RUZDevice::readProfiles(Tree& logs)
{
    // No watchdog read may fall between two profiles: the device would take
    // it for the end of the "next" sequence.
    ExchangeLock exchange = lockExchange();
    // The download reports its own progress, not its tasks'.
    setTaskProgress(false);
    struct Restore {
        RUZDevice* device;
        ~Restore() { device->setTaskProgress(true); }
    } restore{this};
    SysData sysData;
    if (!check(readSysData(sysData), "readSysData(sysData)", __LINE__))
        return false;
    reportProgress(0.02f);

    // The device ends its list with an empty answer, and an answer emptied
    // on the way reads the same, after any profile; nothing the library
    // holds tells them apart either (a dive stored by a download that was
    // cut, or by a sync killed while storing, has older dives behind it that
    // were never stored). The list is read again until a reading ends at the
    // profile the longest one before it ended at: met twice, that end is
    // the device's own. Each reading is a prefix of the device's list, so
    // the longest holds every dive the others read; it is the one stored,
    // settled or not.
    Download download;
    bool ok = downloadOnce(sysData, download);
    bool settled = false;
    for (int pass = 2; ok && !settled && pass <= kMaxPasses; ++pass) {
        Download again;
        const float reached = std::min(static_cast<float>(download.profiles.size()) / 100.0f, 0.9f);
        ok = downloadOnce(sysData, again, download.received ? reached : -1.0f);
        settled = ok && sameEnd(download, again);
        if (ok && !settled)
            TLOG_INFO("RUZDevice: the profiles ended after %u, then after %u; asking again",
                      unsigned(download.received), unsigned(again.received));
        if (again.received > download.received)
            download = std::move(again);
    }
    if (ok && !settled) {
        TLOG_ERROR("RUZDevice: no two of %d readings of the profiles ended at the same one: the list is not whole",
                   kMaxPasses);
        mDownloadFailure = DEVICE_RESULT_ERROR;
        ok = false;
    }
    for (std::size_t i = 0; i < download.profiles.size(); ++i) {
        m_profiles.push_back(download.profiles[i]);
        logs.add_child("log", download.logs[i]);
        mProfileChecksums.push_back(download.checksums[i]);
        mProfileStartsMadeUp.push_back(download.startsMadeUp[i]);
    }
    mProfilesLeftOut = download.leftOut;
    reportProgress(1.0f);
    std::reverse(m_profiles.begin(), m_profiles.end());
    return ok;
}

bool RUZDevice::sameEnd(const Download& one, const Download& other)
{
    return one.received == other.received && one.lastReceived == other.lastReceived;
}

bool RUZDevice::downloadOnce(const SysData& sysData, Download& download, float progressFrom)
{
    bool ok = true;
    uint32_t received = 0;
    DeviceResult status = DEVICE_RESULT_OK;
    uint8_t* buffer = mProfileBuffer.data();
    // A profile that may be the trash after the last one, kept until the
    // device tells whether another profile follows it.
    struct Kept {
        ProfileHandle profile;
        Tree log;
        uint32_t checksum = 0;
        bool startMadeUp = false;
    };
    std::optional<Kept> maybeTrash;
    const auto keep = [&download](Kept& kept) {
        download.profiles.push_back(kept.profile);
        download.logs.push_back(std::move(kept.log));
        download.checksums.push_back(kept.checksum);
        download.startsMadeUp.push_back(kept.startMadeUp);
    };
    uint32_t length = readFirstProfile(buffer, status);
    while (length != 0) {
        received += length;
        if (received > kRamSize) {
            // A device that never runs out of profiles: more than its whole
            // memory cannot be dives.
            TLOG_ERROR("RUZDevice: more than %u bytes of profiles, download stopped", kRamSize);
            ok = false;
            break;
        }
        std::reverse(buffer, buffer + length);
        const uint32_t number = ++download.received;
        {
            boost::crc_32_type crc;
            crc.process_bytes(buffer, length);
            download.lastReceived = crc.checksum();
        }
        auto profile = std::make_shared<Vaskel::DiveProfile>(0.3048, 1.0, 1.0);
        Tree log;
        if (maybeTrash) {
            keep(*maybeTrash);
            maybeTrash.reset();
        }
        if (fillProfile(*profile, sysData, buffer, length, log)) {
            boost::crc_32_type crc;
            crc.process_bytes(buffer, length);
            Kept kept{profile, std::move(log), crc.checksum(), mLastStartMadeUp};
            if (mLastMaybeTrash)
                maybeTrash = std::move(kept);
            else
                keep(kept);
        } else {
            TLOG_ERROR("RUZDevice: profile %u (%u bytes) does not decode and is left out", unsigned(number),
                       unsigned(length));
            ++download.leftOut;
        }
        const float fraction = std::min(static_cast<float>(download.profiles.size()) / 100.0f, 0.9f);
        if (fraction > progressFrom)
            reportProgress(fraction);
        length = readNextProfile(buffer, status);
    }
    if (status != DEVICE_RESULT_OK) {
        TLOG_ERROR("RUZDevice: profile download failed (%s) after %u profiles", getResultStr(status),
                   unsigned(download.profiles.size()));
        mDownloadFailure = status;
        ok = false;
    }
    // Only the device's own end tells that it was the last one; after a
    // failed download the next one tells.
    if (maybeTrash && ok)
        TLOG_INFO("Trash skipped from the last profile");
    return ok;
}

unsigned RUZDevice::getProfileCount(Tree& logs)
{
    if (!mProfilesLoaded) {
        m_profiles.clear();
        mProfileChecksums.clear();
        mProfileStartsMadeUp.clear();
        mProfilesLeftOut = 0;
        mLastDownloadOk = readProfiles(logs);
        // Profiles left out are downloaded again by the next load; the
        // dives stored meanwhile are skipped then.
        mProfilesLoaded = mLastDownloadOk && mProfilesLeftOut == 0;
        if (!mLastDownloadOk)
            m_profiles.clear();
    }
    return static_cast<unsigned>(m_profiles.size());
}

DeviceResult RUZDevice::loadDevice()
{
    Tree& data = getTree();
    data.clear();
    data.put_child("device", getDeviceInfoTree());
    resetLogsLeftOut();
    try {
        Tree logs;
        const bool wasLoaded = mProfilesLoaded;
        mLastDownloadOk = true;
        mDownloadFailure = DEVICE_RESULT_ERROR;
        getProfileCount(logs);
        const bool failed = !wasLoaded && !mLastDownloadOk;
        // A download cut short still read the profiles before the cut: the
        // sync goes on with them. Its save writes no settings back, so none
        // are left unread.
        if (logs.count("log") > 0) {
            noteLoadPart(LOAD_PART_LOGS);
            noteLoadPart(LOAD_PART_SETTINGS);
        }
        const DeviceResult stored =
            DiveLogStore::storeLogs(*this, logs, mProfileChecksums, mProfileStartsMadeUp,
                                    wasLoaded ? 0 : mProfilesLeftOut);
        // The download alone does not make the dives ours: one whose file
        // could not be written is fetched again by the next load, which
        // skips those stored.
        if (stored != DEVICE_RESULT_OK)
            mProfilesLoaded = false;
        if (failed)
            return mDownloadFailure == DEVICE_RESULT_DEVICE_LOST ? DEVICE_RESULT_DEVICE_LOST : DEVICE_RESULT_ERROR;
        return stored;
    } catch (const Tarvo::DeviceException& e) {
        TLOG_ERROR("loadExerciseLogs: failed with exception: %s", e.what());
        return DEVICE_RESULT_ERROR;
    }
}

RUZDevice::ProfileHandle RUZDevice::getProfile(unsigned index)
{
    if (!check(index < m_profiles.size(), "profileNumber < m_profiles.size()", __LINE__))
        return {};
    return m_profiles[index];
}

bool RUZDevice::getProfileTime(Vaskel::DiveTime& time, unsigned index) const
{
    if (!check(index < m_profiles.size(), "profileNumber < m_profiles.size()", __LINE__))
        return false;
    const auto& h = m_profiles[index]->header;
    time.year = h.year;
    time.month = h.month;
    time.day = h.day;
    time.hour = h.hour;
    time.minute = h.minute;
    time.second = h.second;
    return true;
}

bool RUZDevice::getProfileInfo(Vaskel::DiveComputer::ProfileInfo& info, unsigned index) const
{
    if (!getProfileTime(info.start, index))
        return false;
    info.numberInSeries = m_profiles[index]->header.numberInSeries;
    return true;
}
