// Diagnostics: the log upload to the relay service and the memory dump of
// the current device. Both run on the caller's thread and take none of the
// engine's locks.

#include "Tarvo/SyncService/SyncServiceImplementation.h"

#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/Zipper.h"
#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"
#include "Tarvo/Device/EndDevice.h"
#include "Tarvo/Firmware/SettingsBackup.h"
#include "Tarvo/REST/OrbelService.h"
#include "Tarvo/SyncService/DiagnosticArchive.h"
#include "Tarvo/Tasks/DizCommandTasks.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fs = std::filesystem;

namespace Tarvo {
namespace {

// Only devices that list this option are first sent into update mode and waited for before the
// dump. A device without the upload option below is refused whether or not that step ran.
constexpr const char* kBootUpdateOption = "firmware.bootupdate";
constexpr const char* kUploadOption = "firmware.upload";

// A new directory only this process can enter, from a template ending in
// six X; empty on failure.
fs::path makePrivateDirectory(const fs::path& pattern)
{
    // mkdtemp rewrites the trailing X characters in place, so it needs a writable, NUL-terminated
    // copy of the template. The finished name is then read back from that buffer.
    std::string text = pattern.string();
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        return fs::path();
    return fs::path(buffer.data());
}

void removeTree(const fs::path& path)
{
    // An empty path is what makePrivateDirectory returns on failure, so there is nothing to
    // remove.
    if (path.empty())
        return;
    // The error_code overload keeps a failed removal from throwing. Cleanup never turns a finished
    // upload into an exception.
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// A task of the DIZ system class on the device: TASK_RESULT_OK or the
// failure text in `failure`.
template <typename SystemTask>
bool runSystemTask(const SyncServiceImplementation::DevicePtr& device, std::string& failure)
{
    // The task gets a raw pointer. The caller's shared pointer keeps the device alive for the
    // whole run.
    try {
        SystemTask task(device.get());
        const Task::TaskResult result = task.runTask();
        // On success `failure` still receives the text of the OK result, so callers should read it
        // only when false is returned.
        failure = Task::DeviceTask::taskResultStr(result);
        return result == Task::TASK_RESULT_OK;
    } catch (const std::exception& e) {
        // A device without a DIZ host cannot take the command.
        failure = e.what();
        return false;
    }
}

} // namespace

void SyncServiceImplementation::setRelayFactory(RelayFactory factory)
{
    // An empty factory makes sendLogs build a plain OrbelService from the app key and service
    // type.
    m_relayFactory = std::move(factory);
}

void SyncServiceImplementation::updateBinaryAreaTree(const DevicePtr& device,
                                                     boost::property_tree::ptree& tree)
{
    Util::updateBinaryAreaTree(device, tree);
}

// ---- diagnostic log upload -----------------------------------------------------

bool SyncServiceImplementation::sendLogs(const ExtraFiles* extraFiles)
{
    // The factory may return null, which ends the upload before any files are staged.
    std::unique_ptr<Ridodu::OrbelService> relay =
        m_relayFactory ? m_relayFactory(m_appKey, m_serviceType)
                       : std::make_unique<Ridodu::OrbelService>(m_appKey, m_serviceType);
    if (!relay) {
        TLOG_ERROR("SyncServiceImplementation::sendLogs: no relay client");
        return false;
    }

    // With no client, email and userkey stay empty. The user is still set, so the relay sees an
    // empty user.
    std::string email;
    std::string userkey;
    if (m_client) {
        // Without a user the relay refuses the upload; that is its answer.
        m_client->getUser(email, userkey, std::string());
        relay->setUser(email);
        relay->setAppName(m_client->getAppName());
    } else {
        relay->setUser(email);
    }

    // The caller's map is copied, so adding the event log never changes it. An extra file with the
    // same name as the event log file is replaced by the log.
    ExtraFiles files;
    if (extraFiles)
        files = *extraFiles;
    if (DevicePtr device = getCurrentDevice()) {
        if (auto* mirel = dynamic_cast<MirelDevice*>(device.get())) {
            // An event log that cannot be read or written leaves the rest
            // to be sent.
            try {
                boost::property_tree::ptree log;
                if (mirel->loadEventLog(log) == DEVICE_RESULT_OK) {
                    const std::string text = eventLogDocument(log);
                    files[eventLogFileName(mirel->getSerialNumber())] =
                        std::vector<uint8_t>(text.begin(), text.end());
                }
            } catch (const std::exception& e) {
                TLOG_ERROR("SyncServiceImplementation::sendLogs: event log not added: %s",
                           e.what());
            }
        }
    }

    // The archive takes masked copies of the log files, never the data
    // directory itself: it also holds the log library index and the
    // settings, with the user's addresses and keys.
    const fs::path staging = makePrivateDirectory(m_tmpDirectory / "vaskel.logs.XXXXXX");
    if (staging.empty()) {
        TLOG_ERROR("SyncServiceImplementation::sendLogs: cannot make a directory in %s: %s",
                   m_tmpDirectory.string().c_str(), std::strerror(errno));
        return false;
    }
    std::size_t copied = 0;
    // The code starts as a failure, so a staging error or an exception from the relay still makes
    // the method return false.
    int32_t code = Ridodu::WebService::kGeneralFailure;
    // The logs name local paths, and the home directory in them names the
    // user's login.
    std::vector<std::string> secrets = homeDirectories();
    // The user's email, key and app key go ahead of the home directories, and every one of them is
    // masked in the staged copies.
    secrets.insert(secrets.begin(), {email, userkey, m_appKey});
    if (stageMaskedLogFiles(m_dataDirectory, staging, secrets, copied)) {
        TLOG_DEBUG("SyncServiceImplementation::sendLogs: %zu log files and %zu extra files",
                   copied, files.size());
        try {
            // An empty map is passed as null rather than as a pointer to nothing.
            code = relay->sendLogs(m_tmpDirectory.string(), staging.string(),
                                   files.empty() ? nullptr : &files);
        } catch (const std::exception& e) {
            TLOG_ERROR("SyncServiceImplementation::sendLogs: %s", e.what());
        }
    }
    // The staging directory is removed whether the upload succeeded or not, before the result is
    // judged.
    removeTree(staging);
    if (code != 0)
        TLOG_ERROR("SyncServiceImplementation::sendLogs: upload failed (%d)", code);
    return code == 0;
}

// ---- device memory dump ----------------------------------------------------------

void SyncServiceImplementation::dumpProgress(int percent)
{
    // Dump progress goes through the client's firmware update progress callback. Without a client
    // it is dropped.
    if (m_client)
        m_client->firmwareUpdateProgress(percent);
}

// The sequence is 5%, optionally update mode (10%), the chunked read (up to 80%), a reset (85%),
// then the file write (100%). The dump is stored only after the device has come back from the
// reset.
SyncResultCode SyncServiceImplementation::takeDeviceDump(const std::string& path, bool compress)
{
    DevicePtr device = getCurrentDevice();
    if (!device) {
        TLOG_ERROR("SyncServiceImplementation: device not connected.");
        return SYNC_RESULT_FAILED;
    }
    if (path.empty()) {
        TLOG_ERROR("SyncServiceImplementation: takeDeviceDump needs a file name");
        return SYNC_RESULT_FAILED;
    }

    // This is true while a restart hand-over is pending, so an exception from any step can cancel
    // it in the catch block.
    bool handOver = false;
    try {
        dumpProgress(5);
        if (device->hasOption(kBootUpdateOption)) {
            const SyncResultCode entered = enterDumpUpdateMode(device, handOver);
            if (entered != SYNC_RESULT_OK)
                return entered;
            // The device that comes back after the restart is fetched again, because the old
            // pointer is the pre-restart connection. The result may be null, which the next check
            // turns into a failure.
            device = getCurrentDevice();
        }
        if (!device || !device->hasOption(kUploadOption)) {
            TLOG_ERROR("SyncServiceImplementation: device does not support firmware update");
            return SYNC_RESULT_FAILED;
        }

        std::vector<uint8_t> dump;
        const SyncResultCode read = readDump(device, dump);
        if (read != SYNC_RESULT_OK)
            return read;
        const SyncResultCode reset = resetAfterDump(device, handOver);
        if (reset != SYNC_RESULT_OK)
            return reset;
        dumpProgress(85);

        const SyncResultCode stored = storeDump(dump, path, compress);
        if (stored != SYNC_RESULT_OK)
            return stored;
        dumpProgress(100);
        return SYNC_RESULT_OK;
    } catch (const std::exception& e) {
        TLOG_ERROR("SyncServiceImplementation: exception catched while dumping: %s", e.what());
        if (handOver)
            cancelRestartHandOver();
        return SYNC_RESULT_FAILED;
    }
}

SyncResultCode SyncServiceImplementation::enterDumpUpdateMode(const DevicePtr& device,
                                                              bool& handOver)
{
    TLOG_INFO("SyncServiceImplementation: preparing device for firmware update");
    // The restart wait and the awaited serial are set before the command is sent, so the device's
    // return can be matched to this request. handOver is raised before the task runs because the
    // task may throw.
    setRestartWait(true);
    clearRestartedDevice();
    setAwaitedSerial(device->getSerialNumber());
    handOver = true;

    std::string failure;
    if (!runSystemTask<Task::DIZ::SystemUpdateMode>(device, failure)) {
        TLOG_ERROR("SyncServiceImplementation: failed to put device into update mode: %s",
                   failure.c_str());
        cancelRestartHandOver();
        handOver = false;
        return SYNC_RESULT_FAILED;
    }
    // handOver is cleared whether or not the device came back, because the wait has ended either
    // way.
    const bool back = waitForDeviceRestart();
    handOver = false;
    if (!back) {
        TLOG_ERROR("SyncServiceImplementation: timeout while waiting for device restart");
        return SYNC_RESULT_FAILED;
    }
    dumpProgress(10);
    return SYNC_RESULT_OK;
}

SyncResultCode SyncServiceImplementation::readDump(const DevicePtr& device,
                                                   std::vector<uint8_t>& dump)
{
    const uint32_t size = device->getExtFlashSize();
    // A size of zero means no external flash to read.
    if (size == 0) {
        std::printf("Error: device does not have external flash\n");
        std::fflush(stdout);
        return SYNC_RESULT_FAILED;
    }
    if (size > kMaxDumpSize) {
        // The size is the device's word; a dump is held in memory whole.
        TLOG_ERROR("SyncServiceImplementation: device reports %u bytes of external flash, more "
                   "than the %u a dump reads",
                   size, kMaxDumpSize);
        return SYNC_RESULT_FAILED;
    }

    TLOG_DEBUG("Reading %d bytes from device.", static_cast<int>(size));
    // The whole buffer is allocated up front, and each chunk is read straight into its offset.
    dump.assign(size, 0);
    uint32_t done = 0;
    while (done < size) {
        if (!isDeviceConnected()) {
            TLOG_ERROR("Error: device lost while taking dump");
            return SYNC_RESULT_FAILED;
        }
        // The last chunk is the remainder. For example, a size of 10 with a chunk size of 4 reads
        // 4, 4 and then 2 bytes.
        const uint32_t length = std::min(kDumpChunkSize, size - done);
        const DeviceResult result = device->readExtFlash(done, dump.data() + done, length);
        // A failed chunk abandons the whole dump, and no partial data is returned as success.
        if (result != DEVICE_RESULT_OK) {
            TLOG_ERROR("Error: %s", EndDevice::getResultStr(result));
            return SYNC_RESULT_FAILED;
        }
        done += length;
        // Reading maps to 0–80%. At the halfway point 0.5*0.8*100+0.1 is 40.1, reported as 40, and
        // at the end 80.1 becomes 80. The 0.1 keeps a product that falls just under a whole number
        // from truncating one lower.
        const float fraction = static_cast<float>(done) / static_cast<float>(size);
        dumpProgress(static_cast<int>(fraction * 0.8f * 100.0f + 0.1f));
    }
    return SYNC_RESULT_OK;
}

SyncResultCode SyncServiceImplementation::resetAfterDump(const DevicePtr& device, bool& handOver)
{
    TLOG_INFO("SyncServiceImplementation: Resetting device...");
    setRestartWait(true);
    // As with entering update mode, the serial is registered before the reset command so the
    // restarted device can be recognised.
    setAwaitedSerial(device->getSerialNumber());
    handOver = true;

    std::string failure;
    if (!runSystemTask<Task::DIZ::SystemReset>(device, failure)) {
        TLOG_ERROR("SyncServiceImplementation: Error: %s", failure.c_str());
        // When the reset command fails, the pending hand-over is withdrawn so no restart wait is
        // left open.
        cancelRestartHandOver();
        handOver = false;
        return SYNC_RESULT_FAILED;
    }
    const bool back = waitForDeviceRestart();
    handOver = false;
    // Without the device back the dump is dropped: nothing is written.
    return back ? SYNC_RESULT_OK : SYNC_RESULT_FAILED;
}

SyncResultCode SyncServiceImplementation::storeDump(const std::vector<uint8_t>& dump,
                                                    const std::string& path, bool compress)
{
    // Files land in the data directory unless the caller named a path of
    // its own; never in whatever the process's directory happens to be.
    fs::path target(path);
    // An absolute path is used as given. For example, "dump.zip" becomes that name inside the data
    // directory.
    if (target.is_relative())
        target = m_dataDirectory / target;

    fs::path dumpFile = target;
    // With compression, the raw image first goes to a file named devdump-<YYYYMMDDTHHMMSS>.bin in
    // the data directory, and the caller's path becomes the archive that takes this file.
    if (compress) {
        const std::string stamp =
            boost::posix_time::to_iso_string(boost::posix_time::second_clock::local_time());
        dumpFile = m_dataDirectory / ("devdump-" + stamp + ".bin");
    }
    // The file is written atomically, so a failed write does not leave a half-written dump under
    // the final name.
    if (!Util::writeFileAtomically(dumpFile.string(), dump.data(), dump.size())) {
        TLOG_ERROR("SyncServiceImplementation: cannot write the device dump %s",
                   dumpFile.string().c_str());
        return SYNC_RESULT_FAILED;
    }
    if (compress) {
        Zipper::Zipper zipper(target.string());
        const int32_t status = zipper.addFileToArchive(dumpFile.string());
        // Any nonzero status from the zipper counts as failure, even though the raw dump file has
        // already been written.
        if (status != 0) {
            TLOG_ERROR("SyncServiceImplementation: error while compressing device dump: %d",
                       status);
            return SYNC_RESULT_FAILED;
        }
    }
    return SYNC_RESULT_OK;
}

} // namespace Tarvo
