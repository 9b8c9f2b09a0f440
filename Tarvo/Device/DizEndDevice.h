#pragma once

#include "Tarvo/Device/DizExtendedDeviceInfo.h"
#include "Tarvo/Device/DizVersion.h"
#include "Tarvo/Device/EndDevice.h"
#include "Tarvo/Device/Logging/BZML/ZmlParser.h"
#include "Tarvo/Device/MarkupCodec.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class DeviceInfoCache;

// The device class of every device that speaks DIZ: it binds the abstract
// device to a DIZ host, keeps the identity record the device reported and
// runs one DIZ command task per device operation (identity, alive test,
// clock, login, the four memories, battery, display).
//
// The markup operations exchange settings and other data as markup
// documents: the device's binary markup descriptors are loaded on first need
// (from the descriptor store, which the start-up registers, or from the
// device, which then refills the store), documents are encoded into binary
// markup messages and written with the markup path tasks, and queries are
// read back and decoded. The read and write forms answer with a status record
// ("zml.Tarvo.RequestStatus").
//
// Every operation runs on its caller's thread. Each task takes the device's
// exchange lock; an operation of several tasks holds it across them, so
// operations of two threads on one device never interleave. The markup parser
// is used only under that lock. The identity record has a lock of its own:
// the device-manager thread may query while the sync engine reads the serial
// number.
class DizEndDevice : public EndDevice, public Vuduzudad::IMarkupDescriptorSource {
public:
    static constexpr std::size_t kLoginSize = 16;
    static constexpr std::size_t kMaxNameLength = 16;
    static constexpr std::size_t kMaxSerialLength = 16;
    // The name of the devices whose cached identity is never trusted: another
    // class of that family may answer the query differently, so each
    // candidate asks again.
    static constexpr const char* kAlwaysQueriedName = "Corvane";
    static constexpr int kMarkupOk = 200;
    static constexpr int kMarkupBadRequest = 400;
    // Decoding the descriptors is tried this often before giving up.
    static constexpr int kDescriptorAttempts = 3;
    // Prefix of a markup path write ahead of each piece.
    static constexpr int32_t kPathSetPrefix = 14;

    // On the host; queries the identity at once unless `noQuery`.
    DizEndDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host, bool noQuery);
    // On the host, with the identity that an earlier candidate of the same
    // port read (no message sent), or else queried and stored in the cache.
    DizEndDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache);
    // On the host with a known identity; no message is sent.
    DizEndDevice(const DizExtendedDeviceInfo& info, std::shared_ptr<Vuduzudad::ProtocolHost> host);
    // Without host: never talks to a device.
    DizEndDevice();
    ~DizEndDevice() override;

    // ---- EndDevice ----------------------------------------------------------
    // Runs the identity query; true and the record replaced on success.
    bool queryDevice() override;
    bool isValid() override;
    bool isAlive() override;
    std::string getName() override;
    std::string getSerialNumber() override;
    std::string getClassName() override { return "DizEndDevice"; }
    int getProtocol() override;
    bool setFakeSerial(const std::string& serial) override;
    bool getSoftwareVersion(int32_t& major, int32_t& minor, int32_t& build) override;
    bool getHardwareVersion(int32_t& major, int32_t& minor, int32_t& build) override;
    bool getBootstrapVersion(int32_t& major, int32_t& minor, int32_t& build) override;
    DeviceResult getDate(Date& date) override;
    DeviceResult setDate(const Date& date) override;
    DeviceResult getTime(TimeOfDay& time) override;
    DeviceResult setTime(const TimeOfDay& time) override;
    // The date, then the time when the date was set; the result of the last.
    DeviceResult setDateAndTime(const Date& date, const TimeOfDay& time) override;
    // The local date-time split into date and time of day; `utc` is not used.
    DeviceResult setDateAndTime(const DateTime& local, const DateTime& utc) override;
    using EndDevice::login;
    // Always DEVICE_RESULT_OK; the device's answer does not matter.
    DeviceResult logout() override;
    DeviceResult readRam(uint32_t address, uint8_t* buffer, uint32_t length) override;
    DeviceResult readFlash(uint32_t address, uint8_t* buffer, uint32_t length) override;
    DeviceResult readExtFlash(uint32_t address, uint8_t* buffer, uint32_t length) override;
    DeviceResult readEeprom(uint32_t address, uint8_t* buffer, uint32_t length) override;
    DeviceResult writeEeprom(uint32_t address, const uint8_t* buffer, uint32_t length) override;
    DeviceResult writeExtFlash(uint32_t address, const uint8_t* buffer, uint32_t length) override;
    DeviceResult eraseExtFlash(uint32_t address, uint32_t length) override;
    void resetTimeout() override;
    bool isTimeouted() override;
    DeviceResult captureDisplay() override;
    DeviceResult releaseDisplay() override;
    DeviceResult setDisplay(int column, int firstRow, int rowLength, int rowCount,
                            const uint8_t* pixels) override;
    DeviceResult reverseDisplay() override;
    // "device", "serial", "swVersion", "hwVersion", "bslVersion"; false when
    // the identity is unknown and cannot be queried.
    bool createMatchTree(Tree& tree) override;
    // Percent, capped at 100; 0 when the device does not answer.
    uint8_t getBatteryLevel() override;

    // ---- DIZ operations -----------------------------------------------------
    // `loginData` holds kLoginSize bytes.
    virtual DeviceResult login(const uint8_t* loginData);
    // Vuduzudad::IMarkupDescriptorSource: loadDescriptor(false), then the set.
    DeviceResult getDescriptors(std::shared_ptr<const Vuduzudad::MarkupDescriptorSet>& out) override;
    virtual DeviceResult setZmlData(const std::string& document);
    // `response` receives the status record as markup text.
    virtual DeviceResult setZmlData(const std::string& document, std::string& response);
    // A query for a path that the device's descriptors do not have ends
    // with DEVICE_RESULT_NOT_VALID_DATA and a status record carrying
    // kUnknownPathMessage: the device holds no such data.
    virtual DeviceResult getZmlData(const std::string& query, std::string& response);
    static constexpr const char* kUnknownPathMessage = "Could not encode query to binary format";
    virtual bool binZmlChunkMustFitIntoOneDizPacket() { return false; }
    virtual DeviceResult calibrateAccelerometer(std::function<void(unsigned)> progress);
    virtual DeviceResult calibrateCompass(std::function<void(unsigned)> progress);
    // The device's markup codec and descriptor set. Use it under the
    // device's exchange lock.
    virtual BZML::ZmlParser& zmlParser();
    // The descriptors from the store (unless `force`, or a software major
    // version of 255) or from the device; three decoding attempts.
    virtual DeviceResult loadDescriptor(bool force);
    // OK when the document encodes to more than a message header.
    virtual DeviceResult encodeZmlQuery(const std::string& document);

    // A copy of the identity record.
    DizExtendedDeviceInfo getDeviceInfo() const;
    bool isLoggedIn() const;

protected:
    // When set, the family's capability tests read this version in place of
    // the reported software version.
    std::optional<DizVersion> m_softwareVersionOverride;

    // The markup status record "zml.Tarvo.RequestStatus" as markup text.
    static std::string statusDocument(int status, const std::string& message);
    // Puts the status record into `tree` at "zml.Tarvo.RequestStatus".
    static void putStatus(Tree& tree, int status, const std::string& message);

private:
    // False, with an ERROR line and nothing changed, for an identity whose
    // maximum packet size leaves no room after a request prefix; a size
    // beyond a packet's data area is used as that area.
    bool setIdentity(const DizExtendedDeviceInfo& info);
    // Runs the task with the device's progress callback.
    Task::TaskResult runWithProgress(Task::DeviceTask& task);
    template <typename ReadTask>
    DeviceResult readMemory(uint32_t address, uint8_t* buffer, uint32_t length);
    template <typename DisplayTask>
    DeviceResult runDisplayTask(DisplayTask& task, const char* what);
    // One descriptor read from the device: the path descriptors while
    // `pathDescriptors`, which a device without them clears.
    DeviceResult readDescriptors(bool& pathDescriptors, std::vector<uint8_t>& bytes);
    // Adds the markup namespace and version attributes to the "zml" child.
    static void markReadTree(Tree& tree);

    mutable std::mutex m_infoLock;
    DizExtendedDeviceInfo m_info;
    bool m_identityValid = false;
    uint8_t m_loginData[kLoginSize] = {};
    bool m_loggedIn = false;
    std::unique_ptr<BZML::ZmlParser> m_parser = std::make_unique<BZML::ZmlParser>();
};
