#pragma once

#include "Tarvo/Device/Dravik/Corvane/CorvaneRecords.h"
#include "Tarvo/Device/Dravik/DravikDevice.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class DeviceInfoCache;

// The first wrist generation: a GPS wrist computer whose settings are one
// 188-byte record, whose waypoints are records read and written one by one,
// and whose routes, custom modes, rules, training program and satellite file
// are images written into its log memory. A load reads identity, settings and
// waypoints into the data tree and stores each new exercise log as an XML
// file entered in the log library; a save writes the merged tree back in a
// fixed order that stops at the first failure.
//
// Threads: loads and saves run on the sync engine's worker thread, the
// satellite file on the thread of its update; every task takes the device's
// exchange lock, and a load or save takes it for its whole run.
class CorvaneDevice : public DravikDevice {
public:
    static constexpr uint32_t kLogAreaSize = 0x3C0000;
    // Hardware majors are letters; these models and later have the larger
    // memories.
    static constexpr int32_t kLargeMemoryLetter = 'G';
    static constexpr uint32_t kSmallRamSize = 0x4000;
    static constexpr uint32_t kLargeRamSize = 0x10000;
    static constexpr uint32_t kSmallFlashSize = 0x40000;
    static constexpr uint32_t kLargeFlashSize = 0x80000;
    static constexpr uint32_t kExtFlashSize = 0x400000;

    static constexpr uint32_t kSgeeAddress = 460000;
    static constexpr uint32_t kMaxSgeeLength = 160000;
    // The u32 file length that leads the satellite buffer.
    static constexpr uint32_t kSgeeLengthBytes = 4;
    static constexpr uint32_t kCustomModeAddress = 8192;
    static constexpr uint32_t kMaxCustomModeLength = 10240;
    // Waypoint reads of one load: the count is device input.
    static constexpr uint32_t kMaxWaypointReads = 65535;
    // Failed waypoint reads in a row that end the walk: the device no
    // longer answers for its store.
    static constexpr uint32_t kMaxFailedWaypointReadsInRow = 16;

    // The create functions registered under "Corvane"; the cache is not
    // used: this device always reports its identity afresh.
    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::ProtocolHost> host);
    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::ProtocolHost> host,
                                             DeviceInfoCache& cache);

    explicit CorvaneDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host);
    CorvaneDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache);
    CorvaneDevice(const DizExtendedDeviceInfo& info, std::shared_ptr<Vuduzudad::ProtocolHost> host);
    // Without host: builds images for a caller that sets model and options.
    CorvaneDevice();
    ~CorvaneDevice() override;

    // ---- EndDevice ----------------------------------------------------------
    // Hardware majors 'B', 'E', 'F', 'G', 'J', 'K' and 'S'.
    bool isValid() override;
    std::string getClassName() override { return "CorvaneDevice"; }
    uint32_t getRamSize() override;
    uint32_t getFlashSize() override;
    uint32_t getExtFlashSize() override { return kExtFlashSize; }
    // The settings record as "settings", the waypoints as "waypoints". An
    // answer short of the record reads nothing: NOT_VALID_DATA.
    DeviceResult loadSettings(Tree& tree) override;
    DeviceResult saveSettings(const Tree& tree) override;
    // Logs it could not store count in logsLeftOut() and keep the device's
    // logs unmarked. Settings that do not read are marked unread and the
    // logs are read all the same; a lost device ends the load.
    DeviceResult loadDevice() override;
    // Erases the waypoints only when the save can write them again: not for
    // a tree any of whose images cannot be built (NOT_VALID_DATA, nothing
    // written), nor for settings this device's entry does not write, and
    // never ahead of a write the device can still refuse (the settings
    // record; a tree without waypoints is emptied last). With
    // the device's waypoints not all read, the rest is written and the save
    // fails (ERROR). Settings the last load could not read refuse the save
    // (ERROR, nothing written).
    DeviceResult saveDevice() override;
    // The first bytes of `data` (u32 file length and the file) at
    // kSgeeAddress, then the finalize.
    DeviceResult updateSgee(const uint8_t* data, uint32_t length) override;

    // ---- Corvane operations ---------------------------------------------------
    virtual DeviceResult saveBinSettings(const Tree& tree, Vuduzudad::Corvane::SettingsSet& record);
    virtual Tree loadWaypoints();
    virtual DeviceResult saveWaypoints(const Tree& waypoints);
    virtual uint32_t getRouteStoreSize();
    virtual DeviceResult saveRoutes(const Tree& routes);
    virtual DeviceResult saveRoutes(const Tree& routes, uint8_t* image, uint32_t& length, bool write);
    virtual DeviceResult saveRoutesWithAltiGraphRoutePoints(const Tree& routes, uint8_t* image,
                                                            uint32_t& length, bool write);
    virtual DeviceResult saveBinRoutes(const Tree& routes, uint8_t* image, uint32_t& length);
    virtual DeviceResult clearRoutes();
    virtual DeviceResult saveSettings(const Tree& tree, Vuduzudad::Corvane::SettingsSet& record, bool write);
    virtual DeviceResult saveCustomModes(const Tree& tree);
    virtual DeviceResult saveRules(const Tree& rules);
    virtual DeviceResult saveTrainingProgram(const Tree& tree);

    // Writes a custom-mode image at kCustomModeAddress; longer than
    // kMaxCustomModeLength is refused with DEVICE_RESULT_ERROR.
    DeviceResult writeCustomModeImage(const uint8_t* image, uint32_t length);
    // The most satellite-file bytes this device takes: kMaxSgeeLength, less
    // when the mapping entry places the rule store behind kSgeeAddress closer.
    uint32_t sgeeCapacity() const;
    // True from a waypoint load that missed a record until the next one that
    // read them all: the list it left is not the device's, so no save erases
    // or writes the device's waypoints meanwhile.
    bool waypointsUnread() const { return m_waypointsUnread; }

    // The store's file name of a log: "log-" serial "-" start (":" as "_")
    // "-" n ".xml", the extension replacing any part from a "." on, made a
    // safe file name.
    static std::string logFileName(const std::string& serial, const std::string& start, uint32_t n);

    // Stores each "log" of `logs` that the log library lacks as an XML file
    // in its directory and enters it; n counts the logs stored. False when
    // a log was skipped (no start time) or could not be stored: the device's
    // logs are then not marked synced. `records`: each log's record stream
    // (see ExerciseLogStore::store).
    bool storeLogs(const Tree& logs, const std::vector<std::string>* records = nullptr);

protected:
    // The last steps of a settings load: the waypoints as "waypoints"; a
    // DeviceException from their load is logged and gives DEVICE_RESULT_ERROR
    // with the settings kept.
    DeviceResult addWaypoints(Tree& tree);
    // A settings load that read the record but not the waypoints: the load
    // of the device keeps the settings, and the save writes all but the
    // waypoints (see waypointsUnread).
    bool settingsReadWithoutPoints(const Tree& read) override;
    // The last steps of a settings save: "waypoints" (unless a load missed
    // some of the device's), then "routes", stopping at the first failure.
    DeviceResult saveWaypointsAndRoutes(const Tree& tree);
    // Whether the settings record answer `bytes` of `answered` data bytes
    // holds the whole `size`-byte record and something in it (a record of
    // zeros is no device's settings); an ERROR line when not.
    bool settingsRecordRead(const uint8_t* bytes, std::size_t answered, std::size_t size);
    // True when each of the `size` bytes is zero: the answer of a read that
    // found nothing.
    static bool recordHoldsNothing(const uint8_t* bytes, std::size_t size);
    // What keeps the tree from being written whole ("" when nothing does):
    // every image the save writes (settings record, waypoints, routes,
    // custom modes, rules, training program) is built and checked before the
    // first erase or write. Each part below answers for one image.
    std::string saveFault(const Tree& tree);
    virtual std::string settingsFault(const Tree& tree);
    // What keeps the waypoint list `waypoints` from being written ("" when
    // nothing does): every record is built as the write would build it.
    virtual std::string waypointListFault(const Tree& waypoints);
    // The 1.0 record's: every waypoint needs "name", "timestamp", "latitude"
    // and "longitude", and each record is built.
    static std::string legacyWaypointListFault(const Tree& waypoints);
    virtual std::string routesFault(const Tree& routes);
    virtual std::string customModesFault(const Tree& tree);
    virtual std::string rulesFault(const Tree& rules);

    // The waypoint store read and written with one record type and its
    // field map (the current 51-byte record or the 34-byte one of firmware
    // 1.0). The 1.0 record needs "name", "timestamp", "latitude" and
    // "longitude" of each waypoint: without one the data tree's bad-path
    // error passes to the caller before this write erases the store.
    template <typename Record>
    Tree readWaypoints(const Vuduzudad::Serialization::StructMap* map);
    template <typename Record>
    DeviceResult writeWaypoints(const Tree& waypoints, const Vuduzudad::Serialization::StructMap* map);
    // After a write refused behind the erase: erases again and writes back
    // the records the last whole load read, in the device's order.
    template <typename Record>
    void restoreWaypoints();

private:
    void initMembers();
    bool hardwareAtLeast(int32_t letter);
    DeviceResult buildRoutes(const Tree& routes, uint8_t* image, uint32_t& length, bool write, bool altiGraph);
    // Raw write of the bytes, then the finalize; logs "%s::<what>: ... failed".
    // The whole image goes once more when a piece of it broke off.
    DeviceResult writeImage(const char* what, uint32_t address, const uint8_t* data, uint32_t length);
    DeviceResult writeImageOnce(const char* what, uint32_t address, const uint8_t* data, uint32_t length);

    bool m_waypointsUnread = false;
    // The records of the last load that read the whole store, as the device
    // gave them: what a write refused after its erase puts back. None before
    // such a load.
    std::optional<std::vector<std::vector<uint8_t>>> m_readWaypoints;
    // The list that load gave, for as long as nothing has erased the store
    // since: the store holds it as it is.
    std::optional<Tree> m_storeAsRead;
    // The save's tree carries no routes list (their download was left out):
    // a waypoint write leaves the route store as the device holds it.
    bool m_keepRouteStore = false;
};
