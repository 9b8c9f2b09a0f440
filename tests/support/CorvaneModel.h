#pragma once

// The first wrist generation's own commands, installed as responders on a
// DizSimulator beside DizDeviceScript and DravikFamilyScript (whose PMEM
// memory keeps every raw write, so each image written reads back): the
// 188-byte settings record (11/0 read, 11/1 write), the waypoint store (11/2
// count, 11/3 read by index, 11/4 erase, 11/5 append) and the log marks
// (11/27 counted). A legacy personality by firmware version gives the older
// record sizes and serves the older firmware's own commands. The settings
// record starts as the firmware makes it (the display contrast set).
// Fault knobs: a settings answer of another length, a waypoint count that
// differs from the store, reads of chosen indexes that fail.

#include "support/DizSimulator.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace TestSupport {

class CorvaneModel {
public:
    using Bytes = std::vector<uint8_t>;
    static constexpr std::size_t kSettingsSize = 188;
    static constexpr std::size_t kWaypointSize = 51;
    static constexpr std::size_t kLegacySettingsSize1_5 = 69;
    static constexpr std::size_t kLegacySettingsSize1_8 = 70;
    static constexpr std::size_t kLegacySettingsSize2_0 = 132;
    static constexpr std::size_t kLegacyWaypointSize = 34;

    // The record sizes of one firmware version.
    struct Personality {
        std::size_t settingsSize;
        std::size_t waypointSize;
    };
    static Personality personalityOf(uint8_t major, uint8_t minor);

    explicit CorvaneModel(DizSimulator& simulator);

    // Legacy personality: the settings record of older firmware (69 bytes up
    // to 1.5, 70 in 1.6-1.8, 132 in 2.0-2.5); the record is cleared and
    // writes of any other length fail.
    void setSettingsRecordSize(std::size_t size);
    // The waypoint store's record: 51 bytes, 34 in firmware 1.0. The store is
    // emptied; records of another length are refused by the append.
    void setWaypointRecordSize(std::size_t size);
    // Both record sizes of the firmware major.minor (the 1.0 waypoint record
    // and the 69-byte settings up to 1.5, 70 in 1.6-1.8, 132 in 1.9-2.5, the
    // current ones after that).
    void setFirmwareVersion(uint8_t major, uint8_t minor);

    void setSettings(Bytes record);
    Bytes settings() const;
    // Settings writes the device took.
    uint32_t settingsWrites() const;
    // Settings reads answer with this many data bytes (record bytes first,
    // then 0x5A); std::nullopt answers with the record.
    void setSettingsAnswerSize(std::optional<std::size_t> size);

    void setWaypoints(std::vector<Bytes> records);
    std::vector<Bytes> waypoints() const;
    uint32_t waypointErases() const;
    // The count command reports this in place of the store's size.
    void setReportedWaypointCount(std::optional<uint32_t> count);
    // Reads of these indexes fail.
    void setFailingWaypointReads(std::set<uint32_t> indexes);
    uint32_t waypointReads() const;

    uint32_t markLogsSyncedCount() const;

    // Older firmware's own commands: 11/15 erases the custom-mode image,
    // 11/16 writes it by address, 11/17 validates it; 11/18 writes the
    // satellite file by address, 11/20 activates it.
    Bytes customModeImage() const;
    bool customModesValidated() const;
    Bytes sgeeImage() const;
    bool sgeeActivated() const;
    // Sub-ids of those commands in the order they came, one per packet.
    std::vector<uint8_t> legacyCommands() const;
    // Requests with this sub-id fail.
    void setFailingCommand(std::optional<uint8_t> subId);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace TestSupport
