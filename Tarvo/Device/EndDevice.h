#pragma once

#include "Tarvo/Device/DeviceResult.h"
#include "Tarvo/Tasks/TaskResult.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Vuduzudad {
class ProtocolHost;
}

namespace Task {
class DeviceTask;
// Progress of a long operation: (user pointer, the running task, fraction
// done from 0 to 1). Runs on the thread that runs the task.
using ProgressCallback = void (*)(void* user, DeviceTask* task, float fraction);
} // namespace Task

// The abstract root of every device class. It carries what every device has
// (data tree, progress, protocol host, names, maximum packet size, the
// options of its devices-mapping entry) and declares every device operation
// with a base behaviour, so that a class overrides only what it supports.
//
// One exchange at a time per device: the exchange lock is held around each
// device operation (every task takes it for its run, so a device operation
// that runs several tasks holds it across them by taking it first). It is
// recursive, so an operation may call other operations of the same device.
// The battery poll and the watchdog use tryLockExchange and skip their turn
// when a sync is talking to the device.
class EndDevice {
public:
    using Tree = boost::property_tree::ptree;
    using Date = boost::gregorian::date;
    using TimeOfDay = boost::posix_time::time_duration;
    using DateTime = boost::posix_time::ptime;
    using ExchangeLock = std::unique_lock<std::recursive_mutex>;
    // Monotonic milliseconds; the time base of every task's time-out.
    using Clock = std::function<uint64_t()>;

    static constexpr int32_t kDefaultMaxPacketSize = 1024;

    explicit EndDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host);
    // A device object that never talks to a device: no host, empty friendly
    // name and model.
    EndDevice();
    virtual ~EndDevice();

    EndDevice(const EndDevice&) = delete;
    EndDevice& operator=(const EndDevice&) = delete;

    // ---- Virtual operations ------------------------------------------------
    virtual void configure() {}
    // True when the identity was read.
    virtual bool queryDevice() = 0;
    virtual void start() {}
    virtual bool isValid() { return true; }
    virtual bool isAlive() { return false; }
    virtual bool isRealDevice() { return true; }
    virtual std::string getFriendlyName();
    virtual void setFriendlyName(const std::string& name);
    // The model, or getName() when no model was set.
    virtual std::string getModel();
    virtual void setModel(const std::string& model);
    // The name the device reports.
    virtual std::string getName() = 0;
    virtual std::string getSerialNumber() = 0;
    virtual std::string getClassName() = 0;
    virtual std::string getDeviceFamily() = 0;
    // A Vuduzudad::ProtocolType; 0 for none.
    virtual int getProtocol() { return 0; }
    virtual Tree getDeviceInfoTree();
    virtual bool setFakeSerial(const std::string& /*serial*/) { return false; }
    // True when known; the outputs are untouched otherwise.
    virtual bool getSoftwareVersion(int32_t& /*major*/, int32_t& /*minor*/, int32_t& /*build*/) {
        return false;
    }
    virtual bool getHardwareVersion(int32_t& /*major*/, int32_t& /*minor*/, int32_t& /*build*/) {
        return false;
    }
    virtual bool getBootstrapVersion(int32_t& /*major*/, int32_t& /*minor*/, int32_t& /*build*/) {
        return false;
    }
    virtual DeviceResult getDate(Date& /*date*/) { return DEVICE_RESULT_NOT_SUPPORTED; }
    virtual DeviceResult setDate(const Date& /*date*/) { return DEVICE_RESULT_NOT_SUPPORTED; }
    virtual DeviceResult getTime(TimeOfDay& /*time*/) { return DEVICE_RESULT_NOT_SUPPORTED; }
    virtual DeviceResult setTime(const TimeOfDay& /*time*/) { return DEVICE_RESULT_NOT_SUPPORTED; }
    virtual DeviceResult setDateAndTime(const Date& /*date*/, const TimeOfDay& /*time*/) {
        return DEVICE_RESULT_NOT_SUPPORTED;
    }
    virtual DeviceResult setDateAndTime(const DateTime& /*local*/, const DateTime& /*utc*/) {
        return DEVICE_RESULT_NOT_SUPPORTED;
    }
    virtual DeviceResult login() { return DEVICE_RESULT_NOT_SUPPORTED; }
    virtual DeviceResult logout() { return DEVICE_RESULT_NOT_SUPPORTED; }
    virtual DeviceResult readRam(uint32_t /*address*/, uint8_t* /*buffer*/, uint32_t /*length*/) {
        return DEVICE_RESULT_NOT_SUPPORTED;
    }
    virtual DeviceResult readFlash(uint32_t /*address*/, uint8_t* /*buffer*/, uint32_t /*length*/) {
        return DEVICE_RESULT_NOT_SUPPORTED;
    }
    virtual DeviceResult readExtFlash(uint32_t /*address*/, uint8_t* /*buffer*/,
                                      uint32_t /*length*/) {
        return DEVICE_RESULT_NOT_SUPPORTED;
    }
    virtual DeviceResult readEeprom(uint32_t /*address*/, uint8_t* /*buffer*/, uint32_t /*length*/) {
        return DEVICE_RESULT_NOT_SUPPORTED;
    }
    virtual DeviceResult writeEeprom(uint32_t /*address*/, const uint8_t* /*buffer*/,
                                     uint32_t /*length*/) {
        return DEVICE_RESULT_NOT_SUPPORTED;
    }
    virtual DeviceResult writeExtFlash(uint32_t /*address*/, const uint8_t* /*buffer*/,
                                       uint32_t /*length*/) {
        return DEVICE_RESULT_NOT_SUPPORTED;
    }
    virtual DeviceResult eraseExtFlash(uint32_t /*address*/, uint32_t /*length*/) {
        return DEVICE_RESULT_NOT_SUPPORTED;
    }
    virtual DeviceResult setExtFlash(const uint8_t* /*data*/, uint32_t /*length*/) {
        return DEVICE_RESULT_NOT_SUPPORTED;
    }
    virtual uint32_t getRamSize() { return 0; }
    virtual uint32_t getFlashSize() { return 0; }
    virtual uint32_t getExtFlashSize() { return 0; }
    virtual uint32_t getEepromSize() { return 0; }
    virtual DeviceResult loadSettings(Tree& /*settings*/) { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    virtual DeviceResult saveSettings(const Tree& /*settings*/) {
        return DEVICE_RESULT_NOT_IMPLEMENTED;
    }
    // Reads identity, settings and new logs into the data tree.
    virtual DeviceResult loadDevice() { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    virtual DeviceResult loadEventLogs() { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    virtual DeviceResult loadRndLogs() { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    virtual DeviceResult loadDiveLogs() { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    // Writes the data tree back to the device.
    virtual DeviceResult saveDevice() { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    virtual DeviceResult appStatus(bool& /*running*/, uint32_t& /*status*/) {
        return DEVICE_RESULT_NOT_IMPLEMENTED;
    }
    virtual DeviceResult loadPlans(Tree& /*plans*/) { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    virtual DeviceResult savePlans(const Tree& /*plans*/) { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    virtual DeviceResult loadHistory(Tree& /*history*/) { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    virtual DeviceResult resetHistory() { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    virtual DeviceResult clearFreeDiveHistory() { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    virtual void resetTimeout() {}
    virtual bool isTimeouted() { return false; }
    virtual DeviceResult captureDisplay() { return DEVICE_RESULT_NOT_SUPPORTED; }
    virtual DeviceResult releaseDisplay() { return DEVICE_RESULT_NOT_SUPPORTED; }
    virtual DeviceResult setDisplay(int /*column*/, int /*firstRow*/, int /*rowLength*/,
                                    int /*rowCount*/, const uint8_t* /*pixels*/) {
        return DEVICE_RESULT_NOT_SUPPORTED;
    }
    virtual DeviceResult reverseDisplay() { return DEVICE_RESULT_NOT_SUPPORTED; }
    // The class decides matching itself.
    virtual bool canMatchDevice() { return false; }
    virtual bool matchDevice() { return false; }
    // Fills the tree that host matches are tested against.
    virtual bool createMatchTree(Tree& /*tree*/) { return false; }
    virtual uint8_t getBatteryLevel() { return 0; }
    virtual float getProgress() { return m_progress.load(); }
    virtual void setProgressCB(Task::ProgressCallback callback, void* user);

    // ---- Class-level translations ------------------------------------------
    // The name of the value; "UNKNOWN" outside the set.
    static const char* getResultStr(DeviceResult result);
    static DeviceResult taskResultToDeviceResult(Task::TaskResult result);
    static int taskResultToStatusCode(Task::TaskResult result);
    static int deviceResultToStatusCode(DeviceResult result);

    // The default progress callback: stores the fraction as the progress of
    // the EndDevice given as user pointer.
    static void progressCB(void* user, Task::DeviceTask* task, float fraction);

    // ---- Options of the devices-mapping entry -------------------------------
    // True when the options tree has children and a node exists at the
    // "."-separated path.
    bool hasOption(const std::string& path) const;
    // The node's value text, or "" when hasOption(path) is false.
    std::string getOption(const std::string& path) const;
    void setOptions(const Tree& options);
    const Tree& getOptions() const { return m_options; }

    // ---- Fields ------------------------------------------------------------
    Tree& getTree() { return m_tree; }
    const Tree& getTree() const { return m_tree; }
    std::shared_ptr<Vuduzudad::ProtocolHost> getProtocolHost() const;
    int32_t getMaxPacketSize() const { return m_maxPacketSize.load(); }
    void setMaxPacketSize(int32_t size) { m_maxPacketSize.store(size); }
    Task::ProgressCallback getProgressCallback() const { return m_progressCallback; }
    void* getProgressUser() const { return m_progressUser; }
    void setProgress(float fraction) { m_progress.store(fraction); }

    // ---- Logs a load had to leave out ----------------------------------------
    // A load that stored what it could but could not read or decode some logs
    // still answers DEVICE_RESULT_OK and counts the ones it left out here; the
    // sync then reports the load as incomplete and goes on with what was
    // stored. Those logs are not marked synced, so the next sync tries again.
    // A load that could read nothing answers an error as before.
    void resetLogsLeftOut() { m_logsLeftOut.store(0); }
    void addLogsLeftOut(uint32_t count = 1) { m_logsLeftOut.fetch_add(count); }
    uint32_t logsLeftOut() const { return m_logsLeftOut.load(); }

    // ---- Settings a load could not read --------------------------------------
    // A load whose settings record would not read (short, refused, or decoding
    // to nothing) still reads and stores the logs and answers DEVICE_RESULT_OK
    // with the settings marked unread here. The sync then reports the load as
    // incomplete, sends nothing of those settings to the web service and
    // writes nothing back to the device; a save refuses while they are unread.
    // Each load starts by clearing the mark.
    void resetSettingsUnread() { m_settingsUnread.store(false); }
    void markSettingsUnread() { m_settingsUnread.store(true); }
    bool settingsUnread() const { return m_settingsUnread.load(); }

    // ---- What a load read -----------------------------------------------------
    // A load that fails part-way still read something: the sync goes on with
    // the steps that do not need what failed (a refused point count must not
    // keep the stored logs from going up), and only a load that read none of
    // these from the device ends it. Each load starts by clearing the record.
    enum LoadPart : uint32_t {
        // The device's identity, where a load reads it again itself; the
        // classes of today read it when the device is found, so for them a
        // load that read no settings and no log read nothing.
        LOAD_PART_IDENTITY = 1u << 0,
        // Every settings part a save writes back (record, points, areas).
        LOAD_PART_SETTINGS = 1u << 1,
        // The device's list or memory of logs, or at least one log stored.
        LOAD_PART_LOGS = 1u << 2,
    };
    void resetLoadParts() { m_loadParts.store(0); }
    void noteLoadPart(LoadPart part) { m_loadParts.fetch_or(part); }
    uint32_t loadParts() const { return m_loadParts.load(); }

    // ---- What a save wrote ----------------------------------------------------
    // A save that fails after the device took its settings record leaves the
    // device holding the merged settings, not those the load read: the next
    // sync must not take the difference for the user's own change. A record
    // that went out without an answer may be held either way. The sync clears
    // the record before each save.
    enum SavePart : uint32_t {
        // The settings record went out to the device.
        SAVE_PART_SETTINGS_SENT = 1u << 0,
        // The device took it (or already held it as the save would write it).
        SAVE_PART_SETTINGS = 1u << 1,
    };
    void resetSaveParts() { m_saveParts.store(0); }
    void noteSavePart(SavePart part) { m_saveParts.fetch_or(part); }
    uint32_t saveParts() const { return m_saveParts.load(); }

    // ---- Exchange lock -----------------------------------------------------
    // Blocks until no other thread is talking to the device.
    ExchangeLock lockExchange() { return ExchangeLock(m_exchangeLock); }
    // Does not block: owns_lock() is false when another thread is mid-exchange.
    ExchangeLock tryLockExchange() { return ExchangeLock(m_exchangeLock, std::try_to_lock); }

    // ---- Time base of the device's tasks -------------------------------------
    // Monotonic milliseconds (std::chrono::steady_clock unless a test set
    // another clock).
    uint64_t nowMilliseconds() const;
    void setClock(Clock clock);
    static uint64_t steadyMilliseconds();

protected:
    // Lets a class add the "realserial" child to the info tree (the Mirel
    // device reports the serial number it read at start); false adds none.
    virtual bool getRealSerialNumber(std::string& /*serial*/) { return false; }

private:
    Tree m_tree;
    // Written by the task's thread, read by the sync engine's progress thread.
    std::atomic<float> m_progress{0.0f};
    std::atomic<uint32_t> m_logsLeftOut{0};
    std::atomic<bool> m_settingsUnread{false};
    std::atomic<uint32_t> m_loadParts{0};
    std::atomic<uint32_t> m_saveParts{0};
    Task::ProgressCallback m_progressCallback = nullptr;
    void* m_progressUser = nullptr;
    std::shared_ptr<Vuduzudad::ProtocolHost> m_protocolHost;
    std::string m_friendlyName;
    std::string m_model;
    std::atomic<int32_t> m_maxPacketSize{kDefaultMaxPacketSize};
    Tree m_options;

    std::recursive_mutex m_exchangeLock;
    mutable std::mutex m_clockLock;
    Clock m_clock;
};
