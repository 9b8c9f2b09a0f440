// Satellite prediction files of the Mirel device: each file goes raw into
// its binary data area and the write is closed with the file's digest.

#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Dravik/Mirel/MirelAreaFields.h"
#include "Tarvo/Device/Dravik/Mirel/MirelTasks.h"
#include "Tarvo/Tasks/DizPmemTasks.h"

DeviceResult MirelDevice::updateSgee(const uint8_t* data, uint32_t length)
{
    return updateSgeeFile(data, length, kGpsSgeeArea);
}

DeviceResult MirelDevice::updateGlonass(const uint8_t* data, uint32_t length)
{
    return updateSgeeFile(data, length, kGlonassSgeeArea);
}

DeviceResult MirelDevice::updateSgeeFile(const uint8_t* data, uint32_t size, const std::string& areaName)
{
    ExchangeLock exchange = lockExchange();
    // The search and a list read again go into a copy: the data tree is the
    // sync's, and a save must not see a list it did not load.
    Tree copy = getTree();
    bool found = false;
    const Tree* area = &findBinaryArea(found, copy, areaName);
    if (!found) {
        // A list that lacks the area is replaced, not followed by a second
        // list that the search would never reach.
        if (auto zml = copy.get_child_optional("zml"))
            zml->erase("BinaryDataAreas");
        const DeviceResult listed = getBinaryAreas(copy);
        if (listed != DEVICE_RESULT_OK)
            return listed;
        area = &findBinaryArea(found, copy, areaName);
        if (!found)
            return DEVICE_RESULT_ERROR;
    }
    TLOG_DEBUG("MirelDevice::updateSgeeFile: found sgee area named %s", areaName.c_str());

    const uint32_t address = MirelAreaFields::number(*area, "Address");
    const uint32_t areaSize = MirelAreaFields::number(*area, "Size");
    if (address == 0 || areaSize == 0) {
        TLOG_ERROR("MirelDevice::updateSgeeFile: area %s has no address or size", areaName.c_str());
        return DEVICE_RESULT_ERROR;
    }
    // A cut file would be closed with the digest of the whole one: the
    // device would hold a file it cannot use and take it as current.
    if (size > areaSize) {
        TLOG_ERROR("MirelDevice::updateSgeeFile: %u bytes do not fit area %s of %u bytes", unsigned(size),
                   areaName.c_str(), unsigned(areaSize));
        return DEVICE_RESULT_ERROR;
    }

    const std::string digest = calcChecksum(data, size);
    const std::string deviceDigest = area->get_child_optional("ChecksumDevice")
                                         ? area->get<std::string>("ChecksumDevice")
                                         : area->get<std::string>("Checksum", "");
    if (digest == deviceDigest)
        TLOG_INFO("MirelDevice::updateSgeeFile: checksums matches");

    Task::DIZ::DizTaskWritePmemRaw write(address, data, size, this);
    write.setTimeout(kSgeeWriteTimeoutMs);
    const Task::TaskResult written = write.runTask();
    if (written != Task::TASK_RESULT_OK) {
        TLOG_ERROR("MirelDevice::updateSgeeFile: write failed: %s", Task::DeviceTask::taskResultStr(written));
        return taskResultToDeviceResult(written);
    }
    Task::DIZ::DizTaskWritePmemRawFinalizeWithChecksum finalize(address, digest, this);
    const Task::TaskResult closed = finalize.runTask();
    if (closed != Task::TASK_RESULT_OK) {
        TLOG_ERROR("MirelDevice::updateSgeeFile: finalize failed: %s", Task::DeviceTask::taskResultStr(closed));
        return taskResultToDeviceResult(closed);
    }
    TLOG_INFO("MirelDevice::updateSgeeFile: succeeded to location %u", unsigned(address));
    return DEVICE_RESULT_OK;
}
