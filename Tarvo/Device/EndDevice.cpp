/*
 * Implements the parts shared by every device. Device and task results become names, device
 * results and status codes by a linear search of two constant tables; a value missing from a table
 * falls back to "UNKNOWN", DEVICE_RESULT_ERROR or 500. The info tree is built from the virtual
 * getters, so a subclass changes it by overriding them. Options are looked up by dotted path in
 * the mapping entry's tree. The task time base is a replaceable clock guarded by its own mutex.
 */
#include "Tarvo/Device/EndDevice.h"

#include <chrono>
#include <cstdio>

namespace {

struct DeviceResultRow {
    DeviceResult result;
    const char* text;
    int statusCode;
};

// The one table of device results: name and HTTP-like status code.
constexpr DeviceResultRow kDeviceResults[] = {
    {DEVICE_RESULT_OK, "DEVICE_RESULT_OK", 200},
    {DEVICE_RESULT_NOT_SUPPORTED, "DEVICE_RESULT_NOT_SUPPORTED", 501},
    {DEVICE_RESULT_ERROR_INVALID_LOGIN, "DEVICE_RESULT_ERROR_INVALID_LOGIN", 401},
    {DEVICE_RESULT_ERROR_TIMEOUT, "DEVICE_RESULT_ERROR_TIMEOUT", 408},
    {DEVICE_RESULT_ERROR, "DEVICE_RESULT_ERROR", 500},
    {DEVICE_RESULT_DEVICE_LOST, "DEVICE_RESULT_DEVICE_LOST", 503},
    {DEVICE_RESULT_NOT_IMPLEMENTED, "DEVICE_RESULT_NOT_IMPLEMENTED", 501},
    {DEVICE_RESULT_NOT_VALID_DATA, "DEVICE_RESULT_NOT_VALID_DATA", 400},
};

struct TaskResultRow {
    Task::TaskResult result;
    DeviceResult deviceResult;
    int statusCode;
};

// How task results reach device operations and status records. A lost port
// found while sending (PORT_ERROR) is a lost device to the sync engine, but
// its status code stays 500 where a disconnect gives 503.
constexpr TaskResultRow kTaskResults[] = {
    {Task::TASK_RESULT_OK, DEVICE_RESULT_OK, 200},
    {Task::TASK_RESULT_ERROR, DEVICE_RESULT_ERROR, 500},
    {Task::TASK_RESULT_ERROR_TIMEOUT, DEVICE_RESULT_ERROR_TIMEOUT, 408},
    {Task::TASK_RESULT_PORT_DISCONNECTED, DEVICE_RESULT_DEVICE_LOST, 503},
    {Task::TASK_RESULT_PROTOCOL_ERROR, DEVICE_RESULT_ERROR, 500},
    {Task::TASK_RESULT_NOT_DONE, DEVICE_RESULT_ERROR, 500},
    {Task::TASK_RESULT_NOT_SUPPORTED, DEVICE_RESULT_NOT_SUPPORTED, 501},
    {Task::TASK_RESULT_PORT_ERROR, DEVICE_RESULT_DEVICE_LOST, 500},
    {Task::TASK_RESULT_NOT_IMPLEMENTED, DEVICE_RESULT_NOT_IMPLEMENTED, 501},
};

// Returns the first row whose result matches, or null; a duplicate row later in the table would
// never be reached.
const DeviceResultRow* findRow(DeviceResult result) {
    for (const auto& row : kDeviceResults)
        if (row.result == result)
            return &row;
    return nullptr;
}

const TaskResultRow* findRow(Task::TaskResult result) {
    for (const auto& row : kTaskResults)
        if (row.result == result)
            return &row;
    return nullptr;
}

// Buffer size: three int32 values of at most 11 characters each, with two dots and the terminator,
// need 36 bytes. Example: known with 2, 1, 5 gives "2.1.5"; unknown with the same numbers gives
// "0.0.0".
std::string versionText(bool known, int32_t major, int32_t minor, int32_t build) {
    // A device that reports no version shows 0.0.0.
    if (!known)
        major = minor = build = 0;
    char text[48];
    std::snprintf(text, sizeof(text), "%d.%d.%d", major, minor, build);
    return text;
}

} // namespace

// Only this constructor sets "unknown device"; the default one leaves the friendly name empty.
EndDevice::EndDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host)
    : m_protocolHost(std::move(host)), m_friendlyName("unknown device") {}

EndDevice::EndDevice() = default;

EndDevice::~EndDevice() = default;

std::string EndDevice::getFriendlyName() { return m_friendlyName; }
void EndDevice::setFriendlyName(const std::string& name) { m_friendlyName = name; }

// Setting an empty model brings back the getName() fallback.
std::string EndDevice::getModel() { return m_model.empty() ? getName() : m_model; }
void EndDevice::setModel(const std::string& model) { m_model = model; }

EndDevice::Tree EndDevice::getDeviceInfoTree() {
    Tree tree;
    tree.put("name", getFriendlyName());
    tree.put("model", getModel());
    tree.put("serial", getSerialNumber());
    std::string realSerial;
    if (getRealSerialNumber(realSerial))
        tree.put("realserial", realSerial);
    tree.put("realname", getName());

    int32_t major = 0, minor = 0, build = 0;
    bool known = getSoftwareVersion(major, minor, build);
    tree.put("version.software", versionText(known, major, minor, build));
    // Resets before each getter so that a getter reporting true while leaving a field unset does
    // not show the previous version's number.
    major = minor = build = 0;
    known = getHardwareVersion(major, minor, build);
    tree.put("version.hardware", versionText(known, major, minor, build));
    major = minor = build = 0;
    known = getBootstrapVersion(major, minor, build);
    tree.put("version.bsl", versionText(known, major, minor, build));
    return tree;
}

// progressCB expects `user` to be an EndDevice; another callback may take any pointer.
void EndDevice::setProgressCB(Task::ProgressCallback callback, void* user) {
    m_progressCallback = callback;
    m_progressUser = user;
}

const char* EndDevice::getResultStr(DeviceResult result) {
    const DeviceResultRow* row = findRow(result);
    return row ? row->text : "UNKNOWN";
}

// Example: TASK_RESULT_PORT_ERROR gives DEVICE_RESULT_DEVICE_LOST here, yet taskResultToStatusCode
// gives it 500, not 503.
DeviceResult EndDevice::taskResultToDeviceResult(Task::TaskResult result) {
    const TaskResultRow* row = findRow(result);
    return row ? row->deviceResult : DEVICE_RESULT_ERROR;
}

int EndDevice::taskResultToStatusCode(Task::TaskResult result) {
    const TaskResultRow* row = findRow(result);
    return row ? row->statusCode : 500;
}

int EndDevice::deviceResultToStatusCode(DeviceResult result) {
    const DeviceResultRow* row = findRow(result);
    return row ? row->statusCode : 500;
}

// A null user drops the report; the task argument is not read.
void EndDevice::progressCB(void* user, Task::DeviceTask* /*task*/, float fraction) {
    if (user)
        static_cast<EndDevice*>(user)->setProgress(fraction);
}

// Checks children, not data, so an options tree holding only a value at its root has no options.
// Example: "a.b" finds child "b" of child "a". A path error from the tree is answered as absent.
bool EndDevice::hasOption(const std::string& path) const {
    if (m_options.empty())
        return false;
    try {
        return bool(m_options.get_child_optional(Tree::path_type(path, '.')));
    } catch (const boost::property_tree::ptree_error&) {
        return false;
    }
}

// A missing node and a node with an empty value both give ""; use hasOption to tell them apart.
std::string EndDevice::getOption(const std::string& path) const {
    if (!hasOption(path))
        return std::string();
    return m_options.get_child(Tree::path_type(path, '.')).data();
}

void EndDevice::setOptions(const Tree& options) { m_options = options; }

std::shared_ptr<Vuduzudad::ProtocolHost> EndDevice::getProtocolHost() const {
    return m_protocolHost;
}

// Milliseconds since the steady clock's own epoch, not wall-clock time, so only differences
// between readings have meaning.
uint64_t EndDevice::steadyMilliseconds() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// The clock is copied under the mutex and called after releasing it, so a slow clock does not
// block setClock, and a clock that itself calls setClock does not deadlock on the non-recursive
// mutex.
uint64_t EndDevice::nowMilliseconds() const {
    Clock clock;
    {
        std::lock_guard<std::mutex> guard(m_clockLock);
        clock = m_clock;
    }
    return clock ? clock() : steadyMilliseconds();
}

// An empty clock brings back steadyMilliseconds as the time base.
void EndDevice::setClock(Clock clock) {
    std::lock_guard<std::mutex> guard(m_clockLock);
    m_clock = std::move(clock);
}
