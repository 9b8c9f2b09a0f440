// The web-service credentials that a Mirel device can hold in its settings
// markup. The user key is a secret: it appears in no log line.

#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Logging/BZML/BZmlBuilder.h"
#include "Tarvo/Tasks/DizPathTasks.h"

#include <exception>
#include <vector>

// Both fields go out in one path-set message, under the exchange lock so that no other task comes
// between loading the descriptors, encoding and writing. The descriptors must be loaded before
// encoding, because the encoder needs them to place the credentials path.
DeviceResult MirelDevice::savePVCredentials(const std::string& userName, const std::string& userKey)
{
    TLOG_DEBUG("MirelDevice::savePVCredentials");
    ExchangeLock exchange = lockExchange();
    const DeviceResult result = loadDescriptor(false);
    if (result != DEVICE_RESULT_OK)
        return result;
    Tree tree;
    tree.put(std::string(kCredentialsPath) + ".UserName", userName);
    tree.put(std::string(kCredentialsPath) + ".UserKey", userKey);
    uint32_t size = 0;
    try {
        size = zmlParser().encode(tree, std::string(), 0);
    } catch (const std::exception&) {
        // An exception from encoding counts as size 0, so it fails at the header-size check below
        // with DEVICE_RESULT_ERROR.
        size = 0;
    }
    // A message of nothing but its header (no descriptor for the path)
    // would store nothing and still be acknowledged.
    if (size <= BZML::kMessageHeaderSize) {
        TLOG_ERROR("MirelDevice::savePVCredentials: could not encode credentials");
        return DEVICE_RESULT_ERROR;
    }
    // A true result fails the save, so the device never stores only one of the two fields.
    if (zmlParser().reportLeftOut("MirelDevice::savePVCredentials"))
        return DEVICE_RESULT_ERROR;
    const std::vector<uint8_t> message = zmlParser().encodedData();
    // The task gets a pointer into the local `message`, which stays alive until runTask has
    // returned.
    Task::DIZ::PathSet task(message.data(), message.size(), this);
    const Task::TaskResult written = task.runTask();
    if (written != Task::TASK_RESULT_OK) {
        TLOG_ERROR("MirelDevice::savePVCredentials: Failed to write");
        return taskResultToDeviceResult(written);
    }
    return DEVICE_RESULT_OK;
}

DeviceResult MirelDevice::loadPVCredentials(Tree& tree)
{
    TLOG_DEBUG("MirelDevice::loadPVCredentials");
    ExchangeLock exchange = lockExchange();
    // No descriptor load happens here, so the held descriptors must already describe the path. The
    // name-and-key overload loads them first.
    const DeviceResult encoded = encodeZmlQuery(kCredentialsQuery);
    if (encoded != DEVICE_RESULT_OK)
        return encoded;
    const std::vector<uint8_t> query = zmlParser().encodedData();
    Task::DIZ::PathGet task(query.data(), query.size(), this);
    const Task::TaskResult read = task.runTask();
    if (read != Task::TASK_RESULT_OK) {
        TLOG_ERROR("MirelDevice::loadPVCredentials: Failed to read");
        return taskResultToDeviceResult(read);
    }
    try {
        const Tree decoded = zmlParser().decode(task.getData(), task.getDataSize());
        // An answer without the credentials node still succeeds but leaves an empty subtree at the
        // path. Any earlier content there is replaced either way.
        if (auto credentials = decoded.get_child_optional(kCredentialsPath))
            tree.put_child(kCredentialsPath, *credentials);
        else
            tree.put_child(kCredentialsPath, Tree());
    } catch (const std::exception& e) {
        TLOG_ERROR("MirelDevice::loadPVCredentials: Failed to decode");
        TLOG_DEBUG("MirelDevice::loadPVCredentials: %s", e.what());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    return DEVICE_RESULT_OK;
}

DeviceResult MirelDevice::loadPVCredentials(std::string& userName, std::string& userKey)
{
    TLOG_DEBUG("MirelDevice::loadPVCredentials");
    ExchangeLock exchange = lockExchange();
    // This overload loads the descriptors, not forced, because the tree overload it calls does
    // not.
    DeviceResult result = loadDescriptor(false);
    if (result != DEVICE_RESULT_OK)
        return result;
    Tree tree;
    if ((result = loadPVCredentials(tree)) != DEVICE_RESULT_OK)
        return result;
    // A missing field becomes "", so an OK result with empty strings means the device holds no
    // credentials.
    userName = tree.get<std::string>(std::string(kCredentialsPath) + ".UserName", "");
    userKey = tree.get<std::string>(std::string(kCredentialsPath) + ".UserKey", "");
    return DEVICE_RESULT_OK;
}
