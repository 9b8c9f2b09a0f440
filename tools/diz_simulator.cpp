// Runs the DIZ device simulator for manual sessions: it listens on 127.0.0.1
// at a free port, prints the port, plays a scripted wrist computer (identity,
// alive test, clock, battery, memories; every other request gets an empty
// acknowledgement) and runs until interrupted or until standard input closes.
// With --dravik it also plays the wrist family's log memory: two exercises in
// its PMEM ring (slice, record and raw-memory commands) and an external flash
// whose FAT volume holds them as "CVPMEM.DAT".
// With --mirel it plays a third-generation wrist computer ("Mirel"): its
// settings, points of interest, binary data areas and a log book of three
// exercises in its log memory. Instead of a line per request it prints, once
// the host has been quiet for a second, one line per request kind with its
// count, and the log book's synced flags.
// With --corvane it plays a first-generation wrist computer (a "Wistel" of
// hardware 'G'): its settings record, a waypoint it marks new, and three
// exercises in its log memory; it prints the same summary. With
// --corvane-legacy M.N it plays a "Corvane" on older firmware M.N: that
// firmware's settings and waypoint records and its own custom-mode and
// satellite-file commands, the log memory also as "CVPMEM.DAT" on the
// external flash.
// With --veko it plays the GPS pod ("Veko"): its 70-byte settings record,
// its custom-mode and satellite-file commands, and three exercises in its
// log memory, which its external flash holds as "CVPMEM.DAT" on a FAT
// volume; it prints the same summary.
// With --zaltor it plays the file-system dive computer ("ZALTOR") on its own
// stack, DIZ alone: a FAT volume with logs in its three log directories and
// a settings record. With --tesmor it plays the heart-rate belt ("Tesmor")
// on the serial stack, answering its configuration markup.
// --mapping SHIPPED PORT [ENTRY] prints the mapping document made from the
// entries named ENTRY (default "Mirel") of SHIPPED (config/Devices.xml) on
// the local TCP link at PORT, and ends; --mapping-class SHIPPED PORT CLASS
// does so with every entry of the class key CLASS.
//
// With --update-mode it also acts out a firmware update: SYSTEM / RESET and
// UPDATE_MODE are acknowledged and the link closed behind the answer; after
// UPDATE_MODE the device answers as "BSL" (same serial) and takes an upload
// (FIRMWARE / UPLOAD_START with the image's 32-byte header, then the pieces);
// a reset after a complete upload installs the image, and the device answers
// as the application again with the version the image's header carries.
// --recovery plays a device whose own application does not run: update
// mode as above, and its application status says "not running" until a
// firmware update has installed an image, so that the host's recovery
// check takes it along the recovery steps (a reset, then the offer of a
// forced firmware update).
//
// The first line of output is "port N"; scripts/run reads it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "support/CorvaneModel.h"
#include "support/DizDeviceScript.h"
#include "support/DizSimulator.h"
#include "support/DravikFamilyScript.h"
#include "support/LinkMapping.h"
#include "support/MirelFamilyScript.h"
#include "support/MirelLogBook.h"
#include "support/PMemRecordPacker.h"
#include "support/UpdateModeWrist.h"
#include "support/VekoModel.h"
#include "support/ZaltorModel.h"
#include "support/BrekkoModel.h"
#include "StopSignals.h"

#include <fstream>
#include <map>

namespace {
constexpr std::chrono::milliseconds kReportInterval{50};

// A short exercise: descriptors, header (the "2.0" layout) and a minute of
// samples.
TestSupport::DravikFamilyScript::Exercise exercise(uint8_t day)
{
    using namespace PMemTest;
    TestSupport::DravikFamilyScript::Exercise records;
    records.push_back(descriptorRecord({{6, 0, 4}, {12, 4, 2}}));
    Packer header = headerPayload(kHeader20, 2014, 5, day, 10, 0, 0);
    header.u32(kHeader20.logItemCount, 60);
    records.push_back(header.record(1));
    for (uint32_t i = 0; i < 60; ++i)
        records.push_back(Packer().u32(0, 1000 * (i + 1)).u16(4, uint16_t(100 + i)).record(2));
    return records;
}
// ---- the Mirel model (--mirel) ----

const char* const kMirelSerial = "MS00000000002016";
// ---- the first-generation model (--corvane) ----
const char* const kCorvaneSerial = "CV00000000002016";

struct CorvaneDemo {
    explicit CorvaneDemo(TestSupport::DizSimulator& simulator) : family(simulator), model(simulator)
    {
        family.setExercises({exercise(1), exercise(2), exercise(3)});
        std::vector<uint8_t> settings(TestSupport::CorvaneModel::kSettingsSize, 0);
        settings[48] = 0x58; // 70 kg in tens of grams
        settings[49] = 0x1B;
        settings[50] = uint8_t(1985 & 0xFF);
        settings[51] = uint8_t(1985 >> 8);
        model.setSettings(settings);
        std::vector<uint8_t> waypoint(TestSupport::CorvaneModel::kWaypointSize, 0);
        const std::string name = "Spring";
        std::copy(name.begin(), name.end(), waypoint.begin());
        waypoint[35] = 1;      // 2014-05-01
        waypoint[36] = 5;
        waypoint[37] = 0xDE;
        waypoint[38] = 0x07;
        waypoint[50] = 1; // new on the device
        model.setWaypoints({waypoint});
    }
    TestSupport::DravikFamilyScript family;
    TestSupport::CorvaneModel model;
};

// ---- the GPS pod (--veko) ----
const char* const kVekoSerial = "VK00000000002016";

// Three exercises in the pod's log layout ("1.0"), a tone setting of 2.
struct VekoDemo {
    explicit VekoDemo(TestSupport::DizSimulator& simulator) : pod(simulator)
    {
        std::vector<TestSupport::DravikFamilyScript::Exercise> exercises;
        for (uint8_t day = 1; day <= 3; ++day) {
            using namespace PMemTest;
            TestSupport::DravikFamilyScript::Exercise records;
            records.push_back(descriptorRecord({{6, 0, 4}, {12, 4, 2}}));
            Packer header = headerPayload(kHeader18, 2014, 5, day, 10, 0, 0);
            header.u32(kHeader18.logItemCount, 60);
            records.push_back(header.record(1));
            for (uint32_t i = 0; i < 60; ++i)
                records.push_back(Packer().u32(0, 1000 * (i + 1)).u16(4, uint16_t(100 + i)).record(2));
            exercises.push_back(records);
        }
        pod.setExercises(exercises);
        std::vector<uint8_t> settings(TestSupport::VekoModel::kSettingsSize, 0);
        settings[26] = 2;
        pod.model().setSettings(settings);
    }

    // What the pod holds after a sync.
    void printState() const
    {
        const TestSupport::CorvaneModel& model = pod.model();
        std::printf("pod: %u settings writes, custom modes %s (%zu bytes), satellite file %s (%zu bytes)\n",
                    unsigned(model.settingsWrites()), model.customModesValidated() ? "validated" : "not validated",
                    model.customModeImage().size(), model.sgeeActivated() ? "activated" : "not activated",
                    model.sgeeImage().size());
    }

    TestSupport::VekoModel pod;
};


// ---- the first-generation model on older firmware (--corvane-legacy M.N) ----
// What the older firmware's own commands left: the custom-mode image and
// the satellite file (nothing for a device that never got them).
std::string legacyState(const TestSupport::CorvaneModel& model)
{
    std::string text;
    if (!model.customModeImage().empty())
        text += ", custom modes " + std::to_string(model.customModeImage().size()) + " bytes" +
                (model.customModesValidated() ? " validated" : " not validated");
    if (!model.sgeeImage().empty())
        text += ", satellite file " + std::to_string(model.sgeeImage().size()) + " bytes" +
                (model.sgeeActivated() ? " activated" : " not activated");
    return text;
}

struct LegacyFirmware {
    uint8_t major = 0;
    uint8_t minor = 0;
};

// "M.N" of the older firmware (1.0 to 2.5), or false.
bool parseLegacyFirmware(const std::string& text, LegacyFirmware& firmware)
{
    unsigned major = 0, minor = 0;
    char end = 0;
    if (std::sscanf(text.c_str(), "%u.%u%c", &major, &minor, &end) != 2)
        return false;
    if (!((major == 1 && minor <= 9) || (major == 2 && minor <= 5)))
        return false;
    firmware.major = uint8_t(major);
    firmware.minor = uint8_t(minor);
    return true;
}

// A "Corvane" of that firmware: its record sizes, the demo's settings and
// waypoint in those records, and the log memory also as the "CVPMEM.DAT" of
// its external flash, which the older firmware's entries read whole.
void makeLegacyCorvane(CorvaneDemo& demo, TestSupport::DizDeviceScript::Identity& identity, LegacyFirmware firmware)
{
    identity.name = "Corvane";
    identity.software[0] = firmware.major;
    identity.software[1] = firmware.minor;
    identity.software[2] = 5;
    identity.software[3] = 0;
    // The record sizes change with the firmware and empty the store.
    const std::vector<std::vector<uint8_t>> waypoints = demo.model.waypoints();
    demo.model.setFirmwareVersion(firmware.major, firmware.minor);
    const auto personality = TestSupport::CorvaneModel::personalityOf(firmware.major, firmware.minor);
    // Weight and birth year: 30/32 up to 1.5, 31/33 in 1.8, 48/50 in 2.0.
    const std::size_t weightAt = personality.settingsSize == 69 ? 30 : personality.settingsSize == 70 ? 31 : 48;
    std::vector<uint8_t> settings(personality.settingsSize, 0);
    settings[weightAt] = 0x58; // 70 kg in tens of grams
    settings[weightAt + 1] = 0x1B;
    settings[weightAt + 2] = uint8_t(1985 & 0xFF);
    settings[weightAt + 3] = uint8_t(1985 >> 8);
    demo.model.setSettings(settings);
    if (personality.waypointSize == TestSupport::CorvaneModel::kLegacyWaypointSize) {
        // 1.0: minute, hour, day, month, year, then the name.
        std::vector<uint8_t> waypoint(personality.waypointSize, 0);
        waypoint[2] = 1; // 2014-05-01
        waypoint[3] = 5;
        waypoint[4] = 0xDE;
        waypoint[5] = 0x07;
        const std::string name = "Spring";
        std::copy(name.begin(), name.end(), waypoint.begin() + 6);
        waypoint[33] = 1; // new on the device
        demo.model.setWaypoints({waypoint});
    } else {
        demo.model.setWaypoints(waypoints);
    }
    using TestSupport::DravikFamilyScript;
    demo.family.setExtFlash(DravikFamilyScript::fatImage(
        0x3C0000, "CVPMEM.DAT", demo.family.pmemPrefix(DravikFamilyScript::kLogAreaStart + 0x10000)));
}

// Settings, areas below the log memory and three exercises; the device has
// no satellite file yet.
struct MirelModel {
    explicit MirelModel(TestSupport::DizSimulator& simulator) : mirel(simulator), book(mirel)
    {
        mirel.setRealSerial(kMirelSerial);
        boost::property_tree::ptree settings;
        settings.put("zml.DeviceSettings.Name", "Trail watch");
        settings.put("zml.DeviceSettings.Volume", 2);
        mirel.setSettings(settings);
        mirel.setAreas(areas);
        book.addExercises(3, "2016-03-01T08:00:00", 60);
        for (const char* name : kWebAreas)
            shown[name] = mirel.areaDigest(name);
    }

    // After a sync: which of the areas the web content goes to now hold
    // something new (written and finalized since the last report), with
    // what they hold: the routes of the route store and the planned moves
    // of the training program by their headers' counts, the others by the
    // bytes written.
    void printWritten()
    {
        std::string written;
        for (const char* name : kWebAreas) {
            const std::string digest = mirel.areaDigest(name);
            if (digest == shown[name])
                continue;
            shown[name] = digest;
            written += std::string(written.empty() ? "" : ", ") + name + " (" + holds(name) + ")";
        }
        std::printf("areas written: %s\n", written.empty() ? "none" : written.c_str());
    }

    std::string holds(const std::string& name)
    {
        const std::vector<uint8_t> bytes = mirel.areaBytes(name);
        auto plural = [](unsigned n, const char* one) {
            return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
        };
        if (name == "Routes" && bytes.size() >= 8)
            return plural(unsigned(bytes[4] | bytes[5] << 8 | bytes[6] << 16 | unsigned(bytes[7]) << 24), "route");
        // An erased header is a program without planned moves.
        if (name == "TrainingProgram" && bytes.size() >= 12)
            return plural(std::all_of(bytes.begin(), bytes.begin() + 12, [](uint8_t b) { return b == 0xFF; })
                              ? 0u
                              : unsigned(bytes[8] | bytes[9] << 8),
                          "planned move");
        return std::to_string(lastRunLength(name)) + " bytes";
    }

    // The length of the last run of raw writes that began at the area's
    // address: what the sync wrote there.
    uint64_t lastRunLength(const std::string& name)
    {
        uint32_t address = 0;
        for (const auto& area : areas)
            if (area.name == name)
                address = area.address;
        uint64_t run = 0;
        for (const auto& write : mirel.family().rawWrites()) {
            if (write.address == address)
                run = write.length;
            else if (run > 0 && write.address == address + run)
                run += write.length;
        }
        return run;
    }

    static constexpr const char* kWebAreas[] = {"CustomModes", "Rules", "Routes", "TrainingProgram", "Waypoints"};

    // The areas a settings save writes from the web content, below the log
    // memory; the rule store where the shipped entry places it.
    const std::vector<TestSupport::MirelFamilyScript::Area> areas = {
        {"Waypoints", 200000, 16384},      {"GpsSGEE", 300000, 70 * 1024}, {"CustomModes", 400000, 32 * 1024},
        {"Routes", 440000, 128 * 1024},    {"Rules", 600000, 200000},      {"TrainingProgram", 820000, 3072}};

    TestSupport::MirelFamilyScript mirel;
    TestSupport::MirelLogBook book;
    std::map<std::string, std::string> shown; // area -> digest last reported
};

// Counts the host's requests by kind and prints them, one line per kind,
// once the host has been quiet for a while (or left, or the run ends).
class RequestSummary {
public:
    static constexpr std::chrono::milliseconds kQuiet{1000};

    void add(uint8_t id, uint8_t subId)
    {
        // Class and sub-id by number too: many application sub-ids have no
        // name of their own.
        const std::string name = dizMessageName(id, subId) + " (" + std::to_string(id) + "/" +
                                 std::to_string(subId) + ")";
        if (m_counts.find(name) == m_counts.end())
            m_order.push_back(name);
        ++m_counts[name];
        m_last = std::chrono::steady_clock::now();
    }

    // True when something was printed.
    bool printIfQuiet(bool force, const TestSupport::MirelLogBook* book)
    {
        if (m_order.empty() || (!force && std::chrono::steady_clock::now() - m_last < kQuiet))
            return false;
        for (const std::string& name : m_order)
            std::printf("requests %s x%zu\n", name.c_str(), m_counts[name]);
        if (book) {
            std::size_t synced = 0;
            const auto entries = book->entries();
            for (const auto& entry : entries)
                synced += entry.synced.value_or(false);
            std::printf("log book: %zu moves, %zu marked synced\n", entries.size(), synced);
        }
        m_order.clear();
        m_counts.clear();
        return true;
    }

private:
    std::vector<std::string> m_order;
    std::map<std::string, std::size_t> m_counts;
    std::chrono::steady_clock::time_point m_last{};
};

// ---- the Zaltor model (--zaltor) ----

const char* const kZaltorSerial = "ZA00000000002016";

// Two event logs, a research log and three dives, and the settings record.
struct ZaltorDemo {
    explicit ZaltorDemo(TestSupport::DizSimulator& simulator) : model(simulator)
    {
        boost::property_tree::ptree settings;
        settings.put("zml.DeviceSettings.Name", "Reef diver");
        settings.put("zml.DeviceSettings.Units.Depth", 1);
        settings.put("zml.DeviceSettings.Diving.Salinity", 1025);
        model.setSettings(settings);
        model.addLog("zaevlog", "EV0001.LOG", kZaltorSerial, "2016-03-01T07:00:00");
        model.addLog("zaevlog", "EV0002.LOG", kZaltorSerial, "2016-03-02T07:00:00");
        model.addLog("rndlogs", "RND0001.LOG", kZaltorSerial, "2016-03-01T07:30:00");
        model.addLog("dives", "0001.LOG", kZaltorSerial, "2016-03-01T09:15:00", 40);
        model.addLog("dives", "0002.LOG", kZaltorSerial, "2016-03-01T11:40:00", 40);
        model.addLog("dives", "0003.LOG", kZaltorSerial, "2016-03-02T10:05:00", 40);
    }

    TestSupport::ZaltorModel model;
};

int printMapping(const char* shippedPath, const char* portText, const std::string& key, bool byClass)
{
    std::ifstream shipped(shippedPath);
    const long port = std::strtol(portText, nullptr, 10);
    std::string document;
    if (port > 0 && port < 65536)
        document = byClass ? TestSupport::mappingOfClassOnLink(shipped, key, uint16_t(port))
                           : TestSupport::mappingOnLink(shipped, key, uint16_t(port));
    if (document.empty()) {
        std::fprintf(stderr, "no \"%s\" entry in %s, or port %s is not a port\n", key.c_str(), shippedPath,
                     portText);
        return 1;
    }
    std::printf("%s", document.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    using TestSupport::DizSimulator;
    DizSimulator::Stack stack = DizSimulator::Stack::UsbFrame;
    bool dravik = false;
    bool updateMode = false;
    bool mirelMode = false;
    bool corvaneMode = false;
    bool vekoMode = false;
    bool corvaneLegacy = false;
    LegacyFirmware legacyFirmware;
    bool zaltorMode = false;
    bool tesmorMode = false;
    bool recovery = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--mapping" && i + 2 < argc) {
            return printMapping(argv[i + 1], argv[i + 2], i + 3 < argc ? argv[i + 3] : "Mirel", false);
        } else if (arg == "--mapping-class" && i + 3 < argc) {
            return printMapping(argv[i + 1], argv[i + 2], argv[i + 3], true);
        } else if (arg == "--corvane") {
            corvaneMode = true;
        } else if (arg == "--veko") {
            vekoMode = true;
        } else if (arg == "--corvane-legacy" && i + 1 < argc && parseLegacyFirmware(argv[i + 1], legacyFirmware)) {
            corvaneMode = true;
            corvaneLegacy = true;
            ++i;
        } else if (arg == "--mirel") {
            mirelMode = true;
        } else if (arg == "--zaltor") {
            zaltorMode = true;
            stack = DizSimulator::Stack::DizOnly;
        } else if (arg == "--tesmor") {
            tesmorMode = true;
            stack = DizSimulator::Stack::SerialFrameCrc32;
        } else if (arg == "--dravik") {
            dravik = true;
        } else if (arg == "--update-mode") {
            updateMode = true;
        } else if (arg == "--recovery") {
            updateMode = true;
            recovery = true;
        } else if (arg == "--serial") {
            stack = DizSimulator::Stack::SerialFrameCrc32;
        } else if (arg == "--usb") {
            stack = DizSimulator::Stack::UsbFrame;
        } else {
            std::fprintf(stderr, "usage: %s [--usb | --serial] [--dravik | --mirel | --corvane |"
                                 " --corvane-legacy M.N | --veko | --zaltor | --tesmor] [--update-mode | --recovery]\n"
                                 "       %s --mapping SHIPPED PORT [ENTRY]\n"
                                 "       %s --mapping-class SHIPPED PORT CLASS\n"
                                 "  --usb     stack \"UsbFrame\", \"DIZ\" (default)\n"
                                 "  --serial  stack \"SerialFrame\", \"CRC32Protocol\", \"DIZ\"\n"
                                 "  --dravik  the wrist family's log memory with two exercises\n"
                                 "  --mirel   a \"Mirel\" wrist computer with three exercises\n"
                                 "  --corvane a first-generation \"Wistel\" with three exercises\n"
                                 "  --veko    a \"Veko\" GPS pod with three exercises\n"
                                 "  --corvane-legacy M.N  a first-generation \"Corvane\" on firmware M.N (1.0-2.5)\n"
                                 "  --zaltor  a \"ZALTOR\" dive computer with six log files (stack \"DIZ\")\n"
                                 "  --tesmor  a \"Tesmor\" heart-rate belt (the serial stack)\n"
                                 "  --update-mode  update mode, firmware upload and restart\n"
                                 "  --recovery its application does not run until a firmware update (and --update-mode)\n"
                                 "  --mapping the ENTRY (\"Mirel\") entries of SHIPPED on the link at PORT\n"
                                 "  --mapping-class every entry of CLASS in SHIPPED on the link at PORT\n",
                         argv[0], argv[0], argv[0]);
            return 2;
        }
    }

    const Tools::StopSignals stop;

    DizSimulator simulator(stack);
    TestSupport::DizDeviceScript::Identity identity;
    if (mirelMode) {
        identity.name = "Mirel";
        identity.serial = kMirelSerial;
        identity.hardware[0] = 'B';
    } else if (corvaneMode) {
        identity.name = "Wistel";
        identity.serial = kCorvaneSerial;
        identity.hardware[0] = 'G';
    } else if (vekoMode) {
        identity.name = "Veko";
        identity.serial = kVekoSerial;
    }
    if (zaltorMode) {
        identity.name = "ZALTOR";
        identity.serial = kZaltorSerial;
        identity.maxPacketSize = 256;
    }
    if (tesmorMode) {
        identity.name = "Tesmor";
        identity.serial = "TESMOR0000002016";
    }
    TestSupport::DizDeviceScript script(simulator, identity);
    std::unique_ptr<CorvaneDemo> corvane;
    if (corvaneMode) {
        corvane = std::make_unique<CorvaneDemo>(simulator);
        if (corvaneLegacy) {
            makeLegacyCorvane(*corvane, identity, legacyFirmware);
            script.setIdentity(identity);
        }
        simulator.setRecording(false);
    }
    std::unique_ptr<VekoDemo> veko;
    if (vekoMode) {
        veko = std::make_unique<VekoDemo>(simulator);
        simulator.setRecording(false);
    }
    std::unique_ptr<ZaltorDemo> zaltor;
    if (zaltorMode)
        zaltor = std::make_unique<ZaltorDemo>(simulator);
    std::unique_ptr<TestSupport::BrekkoModel> belt;
    if (tesmorMode)
        belt = std::make_unique<TestSupport::BrekkoModel>(simulator);
    std::unique_ptr<MirelModel> mirel;
    if (mirelMode) {
        mirel = std::make_unique<MirelModel>(simulator);
        // A sync is thousands of messages: count them, keep none.
        simulator.setRecording(false);
    }
    std::unique_ptr<TestSupport::DravikFamilyScript> family;
    if (dravik) {
        using TestSupport::DravikFamilyScript;
        family = std::make_unique<DravikFamilyScript>(simulator);
        family->setExercises({exercise(1), exercise(2)});
        // A log area of 1.3 MiB: the memory up to the ring and its slices.
        family->setExtFlash(DravikFamilyScript::fatImage(
            0x150000, "CVPMEM.DAT", family->pmemPrefix(DravikFamilyScript::kLogAreaStart + 4096)));
    }
    // ---- update mode ----
    std::unique_ptr<TestSupport::UpdateModeWrist> firmware;
    if (updateMode) {
        DizSimulator::Fault restarting;
        restarting.id = DIZ_MSG_ID_SYSTEM;
        restarting.closeAfterReply = true;
        simulator.addFault(restarting);
        firmware = std::make_unique<TestSupport::UpdateModeWrist>(
            simulator, DizVersion(identity.software[0], identity.software[1],
                                  uint16_t(identity.software[2] | identity.software[3] << 8)));
        simulator.setResponder(DIZ_MSG_ID_SYSTEM, DIZ_MSG_SUBID_UPDATE_MODE,
                               [&script, identity](const DizPacket&) {
                                   TestSupport::DizDeviceScript::Identity bsl = identity;
                                   bsl.name = "BSL";
                                   std::copy(bsl.bootloader, bsl.bootloader + 4, bsl.software);
                                   script.setIdentity(bsl);
                                   std::printf("restarting into the boot loader (\"BSL\")\n");
                                   return std::optional<DizSimulator::Reply>(DizSimulator::Reply());
                               });
        // Status word 0x0B, and a second word whose low byte is not zero:
        // the application is not running.
        if (recovery)
            script.setAppStatus(0x0B, 0x01);
        firmware->setResetObserver([&script, &firmware, identity, recovery]() {
            const DizVersion version = firmware->applicationVersion();
            TestSupport::DizDeviceScript::Identity application = identity;
            application.software[0] = version.major;
            application.software[1] = version.minor;
            application.software[2] = uint8_t(version.build & 0xFF);
            application.software[3] = uint8_t(version.build >> 8);
            script.setIdentity(application);
            const auto uploads = firmware->uploads();
            std::printf("restarting as the application, software %u.%u.%u (%zu uploads, %zu bytes in the last)\n",
                        unsigned(version.major), unsigned(version.minor), unsigned(version.build),
                        uploads.size(), uploads.empty() ? std::size_t(0) : uploads.back().data().size());
            if (recovery && firmware->installs() > 0) {
                script.setAppStatus(0, 0);
                std::printf("the application runs again\n");
            }
        });
    }

    std::printf("port %u\n", static_cast<unsigned>(simulator.port()));
    std::printf("simulating \"%s\", serial %s, software %u.%u.%u%s\n", identity.name.c_str(),
                identity.serial.c_str(), unsigned(identity.software[0]), unsigned(identity.software[1]),
                unsigned(identity.software[2] | (identity.software[3] << 8)),
                recovery ? ", its application not running" : "");
    std::fflush(stdout);

    Tools::StopSignals::stopWhenStdinCloses();

    // Shows what the host does: connections and each request by name.
    std::atomic<bool> stopping{false};
    std::thread reporter([&simulator, &stopping, &mirel, &corvane, &veko] {
        bool wasConnected = false;
        std::size_t shown = 0;
        RequestSummary summary;
        std::map<std::pair<uint8_t, uint8_t>, std::size_t> seen;
        const TestSupport::MirelLogBook* book = mirel ? &mirel->book : nullptr;
        // What the first-generation device holds after a sync.
        auto corvaneState = [&corvane, &veko, &mirel] {
            if (mirel)
                mirel->printWritten();
            if (corvane)
                std::printf("device: %zu waypoints, %u settings writes, logs marked synced %u times%s\n",
                            corvane->model.waypoints().size(), unsigned(corvane->model.settingsWrites()),
                            unsigned(corvane->model.markLogsSyncedCount()), legacyState(corvane->model).c_str());
            if (veko)
                veko->printState();
        };
        while ((mirel || corvane || veko) && !stopping.load()) {
            const bool isConnected = simulator.connected();
            if (isConnected && !wasConnected)
                std::printf("host connected\n");
            for (const auto& [kind, count] : simulator.requestCounts()) {
                for (std::size_t& before = seen[kind]; before < count; ++before)
                    summary.add(kind.first, kind.second);
            }
            if (summary.printIfQuiet(!isConnected && wasConnected, book))
                corvaneState();
            if (!isConnected && wasConnected)
                std::printf("host disconnected\n");
            wasConnected = isConnected;
            std::fflush(stdout);
            std::this_thread::sleep_for(kReportInterval);
        }
        if ((mirel || corvane || veko) && summary.printIfQuiet(true, book))
            corvaneState();
        while (!stopping.load()) {
            // A host connects before it sends anything.
            const bool isConnected = simulator.connected();
            if (isConnected && !wasConnected)
                std::printf("host connected\n");
            const std::vector<DizPacket> received = simulator.received();
            for (; shown < received.size(); ++shown) {
                const DizHeader& header = received[shown].header;
                if ((header.flags & DIZ_FLAG_ACK) == 0 && header.errorFlags == 0)
                    std::printf("request %s\n", dizMessageName(header.id, header.subId).c_str());
            }
            if (!isConnected && wasConnected)
                std::printf("host disconnected\n");
            wasConnected = isConnected;
            std::fflush(stdout);
            std::this_thread::sleep_for(kReportInterval);
        }
    });

    stop.wait();
    // Unplugged at once: a host in the middle of a read must see the link
    // go, not have it served while the report ends.
    simulator.unplug();
    stopping.store(true);
    reporter.join();
    std::printf("stopped, %zu messages received\n", simulator.messageCount());
    return 0;
}
