// The satellite prediction files: the download schedule of the service
// thread, the downloads themselves and the write of a file to the current
// device.
//
// A file in the data directory is only ever replaced by a complete download
// that carries a valid date (the downloader renames it into place after the
// check), so a download cut short or answered with something else never costs
// the copy the devices still need.

#include "Tarvo/SyncService/SyncServiceImplementation.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Dravik/DravikDevice.h"
#include "Tarvo/Device/EndDevice.h"
#include "Tarvo/REST/FileDownloader.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/SyncService/SatelliteFile.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>

namespace fs = std::filesystem;

namespace Tarvo {
namespace {

constexpr const char* kGlonassOption = "glonass.download";
// Minutes to the next download after a success, and the retry interval's
// start and cap after failures (each failure triples it).
constexpr int kSuccessLowMinutes = 540;
constexpr int kSuccessHighMinutes = 720;
constexpr int32_t kFirstRetryMinutes = 5;
constexpr int32_t kMaxRetryMinutes = 360;
// The image's length prefix must fit its 32 bits.
constexpr std::uintmax_t kMaxFileBytes = 0xFFFFFFFFu - 4;

} // namespace

std::string SyncServiceImplementation::getGpsSgeeFilename() const
{
    return (m_dataDirectory / kGpsSgeeFile).string();
}

std::string SyncServiceImplementation::getGlonassSgeeFilename() const
{
    return (m_dataDirectory / kGlonassSgeeFile).string();
}

boost::posix_time::ptime SyncServiceImplementation::sgeeNow() const
{
    // UTC: a schedule kept in local time would move by an hour at each
    // daylight-saving change.
    return timing().wallClock ? timing().wallClock()
                              : boost::posix_time::second_clock::universal_time();
}

int SyncServiceImplementation::drawSgeeMinutes(int low, int high) const
{
    if (timing().randomMinutes)
        return timing().randomMinutes(low, high);
    std::mt19937 generator;
    generator.seed(static_cast<std::mt19937::result_type>(std::time(nullptr)));
    return std::uniform_int_distribution<int>(low, high)(generator);
}

// ---- schedule (service thread) ------------------------------------------------

void SyncServiceImplementation::checkSgeeDownload()
{
    // Each file on a schedule of its own, GPS first. The schedules are
    // worked on copies so that a reader never waits for a download.
    struct File {
        const char* path;
        std::string file;
        boost::posix_time::ptime* next;
        int32_t* retry;
    };
    const File files[] = {
        {kGpsSgeePath, getGpsSgeeFilename(), &m_nextGpsDownload, &m_gpsRetryMinutes},
        {kGlonassSgeePath, getGlonassSgeeFilename(), &m_nextGlonassDownload, &m_glonassRetryMinutes},
    };
    for (const File& f : files) {
        boost::posix_time::ptime next;
        int32_t retry = 0;
        {
            std::lock_guard<std::mutex> lock(m_sgeeScheduleLock);
            next = *f.next;
            retry = *f.retry;
        }
        checkSgeeDownload(f.path, f.file, next, retry);
        std::lock_guard<std::mutex> lock(m_sgeeScheduleLock);
        *f.next = next;
        *f.retry = retry;
    }
}

void SyncServiceImplementation::checkSgeeDownload(const std::string& servicePath,
                                                  const std::string& file,
                                                  boost::posix_time::ptime& nextDownload,
                                                  int32_t& retryMinutes)
{
    if (!nextDownload.is_special() && sgeeNow() < nextDownload)
        return;

    int low = kSuccessLowMinutes;
    int high = kSuccessHighMinutes;
    if (downloadSgeeFile(servicePath, file) == SYNC_RESULT_OK) {
        retryMinutes = kFirstRetryMinutes;
    } else {
        // A retry interval that is not positive (never set) starts over.
        if (retryMinutes <= 0)
            retryMinutes = kFirstRetryMinutes;
        low = retryMinutes;
        high = 2 * retryMinutes;
        retryMinutes = std::min(3 * retryMinutes, kMaxRetryMinutes);
    }
    const int minutes = drawSgeeMinutes(low, high);
    TLOG_DEBUG("SyncServiceImplementation::checkSgeeDownload: next SGEE download in %d minutes "
               "(%d..%d)",
               minutes, low, high);
    nextDownload = sgeeNow() + boost::posix_time::minutes(minutes);
}

void SyncServiceImplementation::getSgeeSchedule(bool glonass, boost::posix_time::ptime& nextDownload,
                                                int32_t& retryMinutes) const
{
    std::lock_guard<std::mutex> lock(m_sgeeScheduleLock);
    nextDownload = glonass ? m_nextGlonassDownload : m_nextGpsDownload;
    retryMinutes = glonass ? m_glonassRetryMinutes : m_gpsRetryMinutes;
}

// ---- downloads ------------------------------------------------------------------

SyncResultCode SyncServiceImplementation::downloadSgeeFile(const std::string& servicePath,
                                                           const std::string& file)
{
    std::lock_guard<std::mutex> lock(m_sgeeLock);
    Ridodu::WebService* service = facade();
    if (!service) {
        TLOG_ERROR("SyncServiceImplementation::downloadSgeeFile: no web service (the engine did "
                   "not start)");
        TLOG_ERROR("SyncServiceImplementation::downloadSgeeFile failed, will try again soon");
        return SYNC_RESULT_FAILED;
    }

    const std::string url = service->createUrl(servicePath, true);
    TLOG_INFO("SyncServiceImplementation::downloadSgeeFile %s", file.c_str());
    Ridodu::FileDownloader downloader(url, file);
    // Shutdown ends a download that is under way.
    downloader.setCancelFlag(&m_stopping);
    downloader.setValidator([](const std::string& downloaded) {
        if (SatelliteFile::isValidFile(downloaded))
            return true;
        TLOG_ERROR("SyncServiceImplementation::downloadSgeeFile: the downloaded file is shorter "
                   "than %u bytes or has no valid date; the previous copy stays",
                   static_cast<unsigned>(SatelliteFile::kMinFileBytes));
        return false;
    });
    if (downloader.download()) {
        TLOG_INFO("SyncServiceImplementation::downloadSgeeFile done");
        return SYNC_RESULT_OK;
    }
    TLOG_ERROR("SyncServiceImplementation::downloadSgeeFile failed, will try again soon");
    return SYNC_RESULT_FAILED;
}

SyncResultCode SyncServiceImplementation::downloadSgee()
{
    SyncResultCode result = downloadSgeeFile(kGpsSgeePath, getGpsSgeeFilename());
    if (result != SYNC_RESULT_OK)
        return result;
    DevicePtr device = getCurrentDevice();
    if (device && device->hasOption(kGlonassOption))
        result = downloadSgeeFile(kGlonassSgeePath, getGlonassSgeeFilename());
    return result;
}

// ---- device write -----------------------------------------------------------------

SyncResultCode SyncServiceImplementation::updateSgeeToDevice()
{
    const SyncResultCode gps =
        updateSgeeFileToDevice(kGpsSgeePath, getGpsSgeeFilename(), LogLibrary::SYNC_GROUP_SGEE);
    if (gps != SYNC_RESULT_OK)
        return gps;
    DevicePtr device = getCurrentDevice();
    if (device && device->hasOption(kGlonassOption))
        return updateSgeeFileToDevice(kGlonassSgeePath, getGlonassSgeeFilename(),
                                      LogLibrary::SYNC_GROUP_GLONASS);
    return gps;
}

SyncResultCode SyncServiceImplementation::updateSgeeFileToDevice(const std::string& servicePath,
                                                                 const std::string& file, int group)
{
    // Tested before the lock: the download takes it itself.
    std::error_code error;
    const bool exists = fs::exists(file, error);
    if (error) {
        TLOG_ERROR("SyncServiceImplementation::updateSgeeFileToDevice '%s' : Exception %s",
                   file.c_str(), error.message().c_str());
    } else if (!exists && downloadSgeeFile(servicePath, file) != SYNC_RESULT_OK) {
        return SYNC_RESULT_FAILED;
    }

    TLOG_INFO("SyncServiceImplementation::updateSgeeFileToDevice %s starting", file.c_str());
    std::lock_guard<std::mutex> lock(m_sgeeLock);

    std::ifstream in(file, std::ios::binary);
    if (!in) {
        TLOG_ERROR("SyncServiceImplementation::updateSgeeFileToDevice failed. cannot open file '%s'",
                   file.c_str());
        return SYNC_RESULT_FAILED;
    }
    const std::uintmax_t size = fs::file_size(file, error);
    std::vector<uint8_t> content;
    if (!error && size <= kMaxFileBytes)
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    in.close();

    // A file too short to hold its date, or with a date no calendar has, is
    // not sent: the device would keep a file it cannot use.
    boost::gregorian::date fileDate;
    if (error || size > kMaxFileBytes || content.size() != size ||
        !SatelliteFile::readFileDate(content.data(), content.size(), fileDate)) {
        TLOG_ERROR("SyncServiceImplementation::updateSgeeFileToDevice failed. file '%s' of %ju bytes is not valid",
                   file.c_str(), error ? std::uintmax_t(0) : size);
        return SYNC_RESULT_FAILED;
    }
    // Every line below names the file by its own size; the image the device
    // takes is four bytes longer (the length before the file), which is the
    // device's business, not the file's.
    const std::vector<uint8_t> image = SatelliteFile::deviceImage(content);
    const char* kind = group == LogLibrary::SYNC_GROUP_GLONASS ? "GLONASS" : "GPS";
    const std::string described = std::string("the ") + kind + " file of " + std::to_string(content.size()) +
                                  " bytes dated " + boost::gregorian::to_simple_string(fileDate);
    TLOG_INFO("SyncServiceImplementation::updateSgeeFileToDevice %s", described.c_str());

    DevicePtr device = getCurrentDevice();
    if (!device) {
        TLOG_ERROR("SyncServiceImplementation::updateSgeeFileToDevice: device missing.");
        return SYNC_RESULT_NO_DEVICE;
    }
    auto* dravik = dynamic_cast<DravikDevice*>(device.get());
    if (!dravik) {
        TLOG_ERROR("SyncServiceImplementation::updateSgeeFileToDevice: device class type %s does "
                   "not support sgee writing.",
                   device->getClassName().c_str());
        return SYNC_RESULT_FAILED;
    }

    uint8_t age[SatelliteFile::kAgeRecordBytes] = {};
    DeviceResult ageResult = DEVICE_RESULT_ERROR;
    if (group == LogLibrary::SYNC_GROUP_GLONASS)
        ageResult = dravik->getGlonassAge(age);
    else if (group == LogLibrary::SYNC_GROUP_SGEE)
        ageResult = dravik->getSgeeAge(age);
    boost::gregorian::date deviceDate;
    // What the device holds, for the line that tells how the write went.
    std::string held;
    if (ageResult != DEVICE_RESULT_OK)
        held = std::string("a file of unknown date (") + EndDevice::getResultStr(ageResult) + ")";
    else if (!SatelliteFile::readAgeDate(age, deviceDate))
        held = "no valid file";
    else
        held = "a file dated " + boost::gregorian::to_simple_string(deviceDate);
    if (ageResult != DEVICE_RESULT_OK) {
        TLOG_INFO("SyncServiceImplementation::updateSgeeFileToDevice could not check SGEE age (%s), "
                  "continuing to update anyway",
                  EndDevice::getResultStr(ageResult));
    } else if (!SatelliteFile::readAgeDate(age, deviceDate)) {
        TLOG_INFO("SyncServiceImplementation::updateSgeeFileToDevice did not find valid old sgee, "
                  "update");
    } else if (deviceDate >= fileDate) {
        TLOG_INFO("SyncServiceImplementation::updateSgeeFileToDevice found current sgee in device, "
                  "skipping update: %s is not newer than %s",
                  described.c_str(), held.c_str());
        return SYNC_RESULT_OK;
    }

    const uint32_t length = static_cast<uint32_t>(image.size());
    DeviceResult written = DEVICE_RESULT_ERROR;
    if (group == LogLibrary::SYNC_GROUP_GLONASS) {
        written = dravik->updateGlonass(image.data(), length);
    } else if (group == LogLibrary::SYNC_GROUP_SGEE) {
        written = dravik->updateSgee(image.data(), length);
    } else {
        TLOG_ERROR("SyncServiceImplementation:updateSgeeFileToDevice Incompatible sgee file");
        return SYNC_RESULT_FAILED;
    }
    if (written != DEVICE_RESULT_OK) {
        TLOG_ERROR("SyncServiceImplementation:updateSgeeFileToDevice failed: %s was not written (%s); the "
                   "device holds %s",
                   described.c_str(), EndDevice::getResultStr(written), held.c_str());
        return written == DEVICE_RESULT_DEVICE_LOST ? SYNC_RESULT_NO_DEVICE : SYNC_RESULT_FAILED;
    }
    TLOG_INFO("SyncServiceImplementation::updateSgeeFileToDevice done: %s replaced %s", described.c_str(),
              held.c_str());
    LogLibrary::appInstance().setLastSyncStatus(dravik->getSerialNumber(), group, true, "");
    return SYNC_RESULT_OK;
}

} // namespace Tarvo
