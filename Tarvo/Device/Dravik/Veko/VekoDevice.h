#pragma once

#include "Tarvo/Device/Dravik/Corvane/CorvaneLegacyRecords.h"
#include "Tarvo/Device/Dravik/DravikDevice.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class DeviceInfoCache;

// The GPS pod: a small GPS sensor that records tracks into the family's log
// memory. Its only setting is a tone mode, kept in byte 26 of the 70-byte
// settings record of the first generation's 1.6-1.8 firmware (every other
// byte is written as zero and not read); the tone it receives comes from the
// first custom mode. Custom modes and the satellite file go through the same
// dedicated commands as on that firmware. A load reads the log memory's
// image from the external flash and stores each new log as an XML file
// entered in the log library; the pod's logs are never marked synced.
//
// Threads: loads and saves run on the sync engine's worker thread, the
// satellite file on the thread of its update; every task takes the device's
// exchange lock, and a load or save takes it for its whole run.
class VekoDevice : public DravikDevice {
public:
    using SettingsSet = Vuduzudad::Corvane::Legacy_1_8_SettingsSet;
    static constexpr uint32_t kRamSize = 16384;
    static constexpr uint32_t kFlashSize = 262144;
    static constexpr uint32_t kExtFlashSize = 4194304;
    static constexpr uint32_t kLogAreaSize = 3932160;
    static constexpr std::size_t kTonesModeOffset = 26;
    // The tone a custom mode gives that is not a number from 0 to 255.
    static constexpr uint8_t kDefaultTonesMode = 1;

    // The create functions; "Veko" is registered with the first.
    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache);
    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::ProtocolHost> host);

    explicit VekoDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host);
    VekoDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache);
    ~VekoDevice() override;

    // ---- EndDevice ----------------------------------------------------------
    std::string getClassName() override { return "VekoDevice"; }
    uint32_t getRamSize() override { return kRamSize; }
    uint32_t getFlashSize() override { return kFlashSize; }
    uint32_t getExtFlashSize() override { return kExtFlashSize; }
    // Adds "settings" with "device.audio.tones.tonesmode"; an answer short
    // of the record reads nothing: NOT_VALID_DATA.
    DeviceResult loadSettings(Tree& tree) override;
    // `tree` is the whole device tree. Writes the record only when the first
    // custom mode carries "settings.tonesmode"; a missing "settings" raises
    // the data tree's bad-path error.
    DeviceResult saveSettings(const Tree& tree) override;
    DeviceResult loadDevice() override;
    DeviceResult saveDevice() override;
    // The buffer from address 0 (11/18), then its activation (11/20).
    DeviceResult updateSgee(const uint8_t* data, uint32_t length) override;

    // ---- Pod operations --------------------------------------------------------
    // Erase (11/15), the converter's image from address 0 (11/16), validation
    // (11/17); the first failure ends it with its mapped result.
    DeviceResult saveCustomModes(const Tree& tree);

    // The record's one field.
    static const Vuduzudad::Serialization::StructMap* vekoSettings();
    // The settings tree of a read-settings answer: its first 70 bytes; none
    // for an answer shorter than the record.
    static std::optional<Tree> settingsFromAnswer(const uint8_t* data, std::size_t length);
    // The tone a custom-mode value gives: the value as a number from 0 to
    // 255, else kDefaultTonesMode.
    static uint8_t tonesModeOf(const std::string& value);
    // The store's file name of a log: "log-" serial "-" start (":" as "_")
    // "-" n ".xml", made a safe file name (the serial is device input).
    static std::string logFileName(const std::string& serial, const std::string& start, uint32_t n);
    // Stores each "log" of `logs` that the log library lacks as an XML file
    // in its directory (without the header's ascent and descent totals) and
    // enters it. A log without a start time or whose file cannot be written
    // is skipped with an ERROR line; the others are stored all the same. The
    // number of logs stored. `records`: each log's record stream (see
    // ExerciseLogStore::store).
    uint32_t storeLogs(const Tree& logs, const std::vector<std::string>* records = nullptr);
};
