// Checks the project's own "Devices.xml" (config/Devices.xml): every entry
// loads, names only known layers, hosts and class keys, carries sound match
// values, splits the firmware ranges without gaps or overlaps, and carries
// PMEM log definitions in the layout the log reader expects.

#include "Tarvo/Device/DeviceFactory.h"
#include "Tarvo/Device/DiveCsp/MarloModels.h"
#include "Tarvo/Device/Dravik/WristRegistration.h"
#include "Tarvo/Device/Matcher/DevicesDocument.h"
#include "Tarvo/Device/Matcher/MatchTree.h"
#include "Tarvo/Vuduzudad/Port/UsbIds.h"
#include "Tarvo/Vuduzudad/Registration.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tests_Device_test_mapping_shipped {
using boost::property_tree::ptree;

namespace {

// The maker's USB vendor id as every USB port match must carry it.
std::string vendorIdText()
{
    // Formats the id as "0x" followed by four zero-padded lowercase hex digits; for example, 26
    // prints as "0x001a".
    char text[16];
    std::snprintf(text, sizeof(text), "0x%04x", Vuduzudad::kMakerUsbVendorId);
    return text;
}

const Vuduzudad::DevicesDocument& shipped()
{
    // The document is loaded once per process in a function-local static and shared by every test.
    // An unreadable file is flagged, but loading is still attempted.
    static const Vuduzudad::DevicesDocument document = [] {
        std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/config/Devices.xml");
        EXPECT_TRUE(in.good());
        return Vuduzudad::loadDevicesDocument(Vuduzudad::readDevicesXml(in));
    }();
    return document;
}

// These are the protocol layer names an entry may list, compared exactly.
const std::set<std::string> kLayers = {"FixedFrame", "SerialFrame", "UsbFrame", "DIZ",
                                       "CSP",        "RUZProt",     "BleFrame", "CRC32Protocol"};
// The class keys that each host drives.
const std::map<std::string, std::set<std::string>> kHostClasses = {
    {"CspHost", {"UlvoDevice", "NuvexTDevice", "SelvaXDevice", "RimoXDevice", "Nuvex", "Selva", "Rimo", "Nerith",
                 "Kestrum3", "FennetBrisaRental", "FennetBrisa", "HoldraBrisa"}},
    {"RuzHost", {"RUZDevice"}},
    {"ProtocolHost", {"FAP"}},
};

// Takes a plain function pointer, so only captureless lambdas convert to it. The returned pointers
// point into the static document and stay valid for the whole process.
std::vector<const Vuduzudad::DeviceEntry*> entriesWhere(bool (*predicate)(const Vuduzudad::DeviceEntry&))
{
    std::vector<const Vuduzudad::DeviceEntry*> found;
    for (const auto& entry : shipped().entries) {
        if (predicate(entry))
            found.push_back(&entry);
    }
    return found;
}

TEST(ShippedDevicesXml, EveryEntryLoadsAndNamesKnownParts)
{
    const auto& document = shipped();
    // No entry may be skipped, and the count is fixed at 48, so adding or removing an entry in the
    // shipped file must update this number.
    EXPECT_EQ(document.skipped, 0u);
    ASSERT_EQ(document.entries.size(), 48u);
    for (const auto& entry : document.entries) {
        SCOPED_TRACE(entry.name + " (" + entry.classKey + ")");
        EXPECT_NE(entry.portType, Vuduzudad::PORT_TYPE_UNKNOWN);
        for (const auto& layer : entry.protocols)
            EXPECT_EQ(kLayers.count(layer), 1u) << layer;
        // The last listed layer must be one of the three message protocols; the frame layers may
        // only come before it.
        EXPECT_EQ(entry.protocols.back() == "DIZ" || entry.protocols.back() == "CSP" ||
                      entry.protocols.back() == "RUZProt",
                  true);
        // Host and class go together.
        if (entry.hostType == "DizHost") {
            // A DizHost entry may not use a class key owned by another host. Any other host must
            // appear in the table and own the entry's class key.
            for (const auto& other : kHostClasses)
                EXPECT_EQ(other.second.count(entry.classKey), 0u);
        } else {
            ASSERT_EQ(kHostClasses.count(entry.hostType), 1u) << entry.hostType;
            EXPECT_EQ(kHostClasses.at(entry.hostType).count(entry.classKey), 1u);
        }
        // The check holds in both directions: a USB port type requires one of the two drivers, and
        // either driver requires a USB port type.
        EXPECT_EQ(entry.portType == Vuduzudad::PORT_TYPE_USB_HID || entry.portType == Vuduzudad::PORT_TYPE_USB_CDC,
                  entry.driver == "CorvaneDriver" || entry.driver == "GenericHID");
        // No entry of the shipped file reaches the network link; those live
        // in the tests' copy.
        EXPECT_NE(entry.portType, Vuduzudad::PORT_TYPE_NETWORK);
        EXPECT_NE(entry.portType, Vuduzudad::PORT_TYPE_NETWORK_SERVER);
    }
}

TEST(ShippedDevicesXml, MatchValuesAreExactAndSound)
{
    for (const auto& entry : shipped().entries) {
        SCOPED_TRACE(entry.name + " (" + entry.classKey + ")");
        for (const ptree* match : {&entry.portMatch, &entry.hostMatch}) {
            // validateMatchPattern returns an empty string for a sound pattern; any text it
            // returns is the fault.
            EXPECT_EQ(Vuduzudad::validateMatchPattern(*match), "");
            EXPECT_FALSE(match->empty());
            for (const auto& condition : *match) {
                const std::string& value = condition.second.data();
                // Every condition needs non-empty text without leading or trailing whitespace,
                // because the loader keeps padding, as the mapping document test shows.
                ASSERT_FALSE(value.empty()) << condition.first;
                EXPECT_FALSE(std::isspace(static_cast<unsigned char>(value.front())) ||
                             std::isspace(static_cast<unsigned char>(value.back())))
                    << condition.first << "='" << value << "'";
            }
        }
        // Reparsing and reprinting the pid must give back the same text. For example, "0x1a"
        // parses to 26 and reprints as "0x001a", so it fails, as does an uppercase "0x001A". "%4x"
        // reads at most four hex digits.
        if (auto pid = entry.portMatch.get_optional<std::string>("pid")) {
            // Written as the USB port description prints them.
            EXPECT_EQ(entry.portMatch.get<std::string>("vid", ""), vendorIdText());
            unsigned value = 0;
            char text[16];
            ASSERT_EQ(std::sscanf(pid->c_str(), "0x%4x", &value), 1) << *pid;
            std::snprintf(text, sizeof(text), "0x%04x", value);
            EXPECT_EQ(*pid, text);
        }
    }
}

// How many entries of the class on the USB product id (any port when empty)
// accept the device name with each version.
void expectRangesPartition(const std::string& classKey, const std::string& pid, const std::string& device,
                           const std::vector<std::pair<std::string, int>>& versionsAndCounts)
{
    // For each probe, this builds a reported tree with the device name and version, then counts
    // the entries of the class, limited to the pid when one is given, whose host match accepts it.
    // An expected count of 1 means exactly one entry covers the version; 0 means none does. A
    // higher actual count reveals an overlap.
    for (const auto& probe : versionsAndCounts) {
        ptree reported;
        reported.put("device", device);
        reported.put("swVersion", probe.first);
        int accepting = 0;
        for (const auto& entry : shipped().entries) {
            if (entry.classKey == classKey && (pid.empty() || entry.portMatch.get<std::string>("pid", "") == pid) &&
                Vuduzudad::matchTrees(entry.hostMatch, reported))
                ++accepting;
        }
        EXPECT_EQ(accepting, probe.second) << device << " " << probe.first;
    }
}

TEST(ShippedDevicesXml, FirmwareRangesLeaveNoGapAndNoOverlap)
{
    // The probes come in pairs on each side of a range edge, such as 1.6.6 and 1.6.7, so a gap or
    // an overlap at a boundary changes a count.
    const std::vector<std::pair<std::string, int>> current = {
        {"0.0.0", 1}, {"0.2.2", 1}, {"0.2.3", 1}, {"1.1.1", 1}, {"1.1.2", 1},   {"1.6.6", 1},
        {"1.6.7", 1}, {"1.6.8", 1}, {"1.6.9", 1}, {"1.6.10", 1}, {"1.10.0", 1}, {"9.0.0", 1}};
    expectRangesPartition("Corvane", "0x001a", "Wistel", current);
    expectRangesPartition("Corvane", "0x0019", "Pelk", current);
    expectRangesPartition("Corvane", "0x001d", "Tessal", {{"0.1.0", 1}, {"2.0.0", 1}});
    // With an empty pid the count runs over every product id, so three entries accept BSL at
    // 0.1.0.
    expectRangesPartition("Corvane", "", "BSL", {{"0.1.0", 3}});
    // A count of 0 marks where one legacy class ends; the next class picks up that version. For
    // example, 1.1.0 is rejected here but accepted by Legacy_1_5.
    expectRangesPartition("CorvaneDevice_Legacy_1_0", "0x0010", "Corvane", {{"1.0.9", 1}, {"1.1.0", 0}});
    expectRangesPartition("CorvaneDevice_Legacy_1_5", "0x0010", "Corvane", {{"1.1.0", 1}, {"1.5.9", 1}, {"1.6.0", 0}});
    expectRangesPartition("CorvaneDevice_Legacy_1_8", "0x0010", "Corvane", {{"1.6.0", 1}, {"1.8.9", 1}, {"1.9.0", 0}});
    expectRangesPartition("CorvaneDevice_Legacy_2_0", "0x0010", "Corvane",
                          {{"1.9.0", 1}, {"2.0.9", 1}, {"2.1.0", 1}, {"2.5.9", 1}, {"2.6.0", 0}});
    // The pod's application entry takes every firmware; pods before 1.6.18
    // report another name and have an entry of their own.
    expectRangesPartition("Veko", "0x0020", "Veko", {{"1.6.18", 1}, {"1.6.17", 1}, {"0.0.1", 1}});
    // The uppercase name is accepted only up to 1.6.17.
    expectRangesPartition("Veko", "0x0020", "VEKO", {{"1.6.17", 1}, {"1.6.18", 0}});
    // Selva accepts 0.0.1 through 9.9.8, but neither 0.0.0 nor 9.9.9.
    expectRangesPartition("Selva", "", "Selva", {{"0.0.1", 1}, {"9.9.8", 1}, {"9.9.9", 0}, {"0.0.0", 0}});
}

TEST(ShippedDevicesXml, KindsOfEntries)
{
    auto count = [](const std::string& hostType, const std::string& portType) {
        int n = 0;
        for (const auto& entry : shipped().entries)
            n += entry.hostType == hostType && entry.portTypeName == portType;
        return n;
    };
    // The counts sum to 9 + 1 + 2 + 1 + 35 = 48, the full entry count, so every entry is one of
    // these five kinds.
    EXPECT_EQ(count("CspHost", "SERIAL"), 9);
    EXPECT_EQ(count("RuzHost", "SERIAL"), 1);
    EXPECT_EQ(count("DizHost", "BLE_CENTRAL"), 2);
    EXPECT_EQ(count("DizHost", "SERIAL"), 1);
    EXPECT_EQ(count("DizHost", "HID"), 35);

    // These are the entries whose options hold firmware.upload, excluding BLE ones.
    auto updateMode = entriesWhere([](const Vuduzudad::DeviceEntry& e) {
        return e.options && e.options->get_child_optional("firmware.upload") && e.portTypeName != "BLE_CENTRAL";
    });
    EXPECT_EQ(updateMode.size(), 9u);
    for (const auto* entry : updateMode) {
        // Update mode carries that one switch and nothing else.
        EXPECT_EQ(entry->options->size(), 1u) << entry->name;
        // Together with the line above, this allows only firmware as the top option and only one
        // child under it.
        EXPECT_EQ(entry->options->get_child("firmware").size(), 1u) << entry->name;
    }

    // The RUZ entry takes every serial description; the CSP entries only
    // the cable's.
    for (const auto& entry : shipped().entries) {
        // The descriptions are compared exactly.
        if (entry.hostType == "RuzHost") {
            EXPECT_EQ(entry.portMatch.get<std::string>("description"), "Any");
        } else if (entry.hostType == "CspHost") {
            EXPECT_EQ(entry.portMatch.get<std::string>("description"), "Vaskel USB Serial Port");
        }
    }
}

TEST(ShippedDevicesXml, OptionsOfTheCurrentWristFamily)
{
    for (const auto& entry : shipped().entries) {
        if (entry.classKey != "Corvane" && entry.classKey != "Mirel")
            continue;
        // Boot loader entries and entries with "Tester" in the name are exempt from these option
        // checks.
        if (entry.hostMatch.get<std::string>("device") == "BSL" || entry.name.find("Tester") != std::string::npos)
            continue;
        SCOPED_TRACE(entry.name);
        ASSERT_TRUE(entry.options);
        const ptree& options = *entry.options;
        EXPECT_EQ(options.get<std::string>("firmware.bootupdate", ""), "true");
        EXPECT_EQ(options.get<std::string>("log.<xmlattr>.version", ""), "2.0");

        // The oldest range keeps the small rule store; "trainingprogram"
        // from 1.6.7 on.
        bool oldest = false, fromTraining = true;
        // Only the swVersion conditions count, and a condition without an op attribute is read as
        // "eq". An "lte" bound at or below 0.2.2 marks the oldest range. Any upper bound ("lt" or
        // "lte") at or below 1.6.7 means the range predates training programs; for example, "lt
        // 1.6.7" or "lte 1.6.6". A range with no upper bound keeps fromTraining true.
        for (const auto& condition : entry.hostMatch) {
            if (condition.first != "swVersion")
                continue;
            const std::string op = condition.second.get<std::string>("<xmlattr>.op", "eq");
            uint32_t bound = Vuduzudad::parseMatchVersion(condition.second.data());
            if (op == "lte" && bound <= Vuduzudad::parseMatchVersion("0.2.2"))
                oldest = true;
            if ((op == "lt" || op == "lte") && bound <= Vuduzudad::parseMatchVersion("1.6.7"))
                fromTraining = false;
        }
        EXPECT_EQ(options.get<std::string>("custommodeconfig.rulestoresize"), oldest ? "20000" : "200000");
        EXPECT_EQ(options.get<std::string>("custommodeconfig.rulestorelocation"), oldest ? "160000" : "600000");
        EXPECT_EQ(static_cast<bool>(options.get_child_optional("trainingprogram")), fromTraining);
        // Reading with a default of "x" gives "" for a present but empty element and "x" when it
        // is absent, so a present trainingprogram must hold no text.
        EXPECT_EQ(options.get<std::string>("trainingprogram", "x"), fromTraining ? "" : "x");
    }
}

// The typical PMEM log definition that the log reader is written for.
const std::vector<std::pair<int, std::string>> kPeriodicV2 = {
    {1, "Latitude"},        {2, "Longitude"},          {3, "Distance"},          {4, "Speed"},
    {5, "HR"},              {6, "Time"},               {7, "GPSSpeed"},          {8, "WristAccSpeed"},
    {9, "BikePodSpeed"},    {10, "EHPE"},              {11, "EVPE"},             {12, "Altitude"},
    {13, "AbsPressure"},    {14, "EnergyConsumption"}, {15, "Temperature"},      {16, "BatteryCharge"},
    {17, "GPSAltitude"},    {18, "GPSHeading"},        {19, "GpsHDOP"},          {20, "GpsVDOP"},
    {21, "WristCadence"},   {22, "SNR"},               {23, "NumberOfSatellites"}, {24, "SeaLevelPressure"},
    {25, "VerticalSpeed"},  {26, "Cadence"},           {31, "BikePower"},        {32, "SwimmingStrokeCount"},
    {100, "RuleOutput1"},   {101, "RuleOutput2"},      {102, "RuleOutput3"},     {103, "RuleOutput4"},
    {104, "RuleOutput5"},   {200, "DbgFootPodCoeff"}};
const std::vector<std::pair<int, std::string>> kEpisodicV2 = {
    {1, "GPS test"},      {2, "gpsdata"}, {3, "accdata"},     {4, "logpause"},     {5, "logrestart"},
    {6, "ibidata"},       {7, "ttff"},    {8, "distancesource"}, {9, "lapinfo"},   {10, "gpsuserdata"},
    {11, "gpstestdata"},  {12, "timeref"}, {19, "ruledata"}};

// Collects (id, name) pairs in document order. Every child must be named "sample", and get throws
// if id or name is missing.
std::vector<std::pair<int, std::string>> samples(const ptree& list)
{
    std::vector<std::pair<int, std::string>> found;
    for (const auto& sample : list) {
        EXPECT_EQ(sample.first, "sample");
        found.emplace_back(sample.second.get<int>("id"), sample.second.get<std::string>("name"));
    }
    return found;
}

TEST(ShippedDevicesXml, LogDefinitionsAgreeWithThePmemReader)
{
    const std::set<std::string> types = {"uint8", "int8", "uint16", "int16", "uint32", "int32", "float", "double",
                                         "buffer"};
    int definitions = 0;
    for (const auto& entry : shipped().entries) {
        if (!entry.options || !entry.options->get_child_optional("log"))
            continue;
        ++definitions;
        SCOPED_TRACE(entry.name + " (" + entry.classKey + ")");
        const ptree& log = entry.options->get_child("log");
        EXPECT_EQ(log.get<std::string>("<xmlattr>.type"), "PMEM");
        const std::string version = log.get<std::string>("<xmlattr>.version");
        ASSERT_TRUE(version == "1.0" || version == "2.0") << version;

        auto periodic = samples(log.get_child("training.periodic"));
        auto episodic = samples(log.get_child("training.episodic"));
        if (version == "2.0") {
            EXPECT_EQ(periodic, kPeriodicV2);
            EXPECT_EQ(episodic, kEpisodicV2);
        } else {
            // The older layout: a leading part of the same lists.
            ASSERT_LE(periodic.size(), kPeriodicV2.size());
            // The size assertions above keep std::equal from reading past the end of the reference
            // lists, so this compares a prefix.
            EXPECT_TRUE(std::equal(periodic.begin(), periodic.end(), kPeriodicV2.begin()));
            ASSERT_LE(episodic.size(), kEpisodicV2.size());
            EXPECT_TRUE(std::equal(episodic.begin(), episodic.end(), kEpisodicV2.begin()));
        }
        // Checks each sample's type. A buffer needs a length, a scale must be positive, and a
        // limit needs min below max.
        for (const char* part : {"training.periodic", "training.episodic"}) {
            for (const auto& sample : log.get_child(part)) {
                const std::string type = sample.second.get<std::string>("type");
                EXPECT_EQ(types.count(type), 1u) << type;
                if (type == "buffer") {
                    EXPECT_TRUE(sample.second.get_child_optional("length"));
                }
                if (auto value = sample.second.get_child_optional("value")) {
                    if (auto scale = value->get_optional<double>("scale")) {
                        EXPECT_GT(*scale, 0.0);
                    }
                    if (value->get_child_optional("limit")) {
                        EXPECT_LT(value->get<double>("limit.min"), value->get<double>("limit.max"));
                    }
                }
            }
        }
        // The sample time: milliseconds in an unsigned 32-bit counter.
        for (const auto& sample : log.get_child("training.periodic")) {
            if (sample.second.get<std::string>("name") == "Time") {
                EXPECT_EQ(sample.second.get<std::string>("type"), "uint32");
                EXPECT_EQ(sample.second.get<std::string>("value.unit"), "msec");
            }
        }
        const std::vector<std::string> sources = {"Bikepod", "Footpod", "Gps", "Wrist", "Indoorswimming",
                                                  "Outdoorswimming"};
        std::vector<std::string> found;
        int id = 0;
        // Distance source ids must run 0, 1, 2, ... in document order, and the names must match
        // the list in that same order.
        for (const auto& source : log.get_child("distancesources")) {
            EXPECT_EQ(source.second.get<int>("id"), id++);
            found.push_back(source.second.get<std::string>("name"));
        }
        EXPECT_EQ(found, sources);
        // The event child must exist, since get_child throws otherwise, and it must be empty.
        EXPECT_TRUE(log.get_child("event").empty());
    }
    // The current wrist family, the first generation and the pod.
    EXPECT_EQ(definitions, 13 + 2 + 5 + 1);
}

// ---- Tables taken from the device classes' own descriptions ------------------

// Line settings of each serial entry: the Marlo upgrade family at 115200,
// the first-generation Marlo models at 9600, Nerith and Kestrum3 at 9600
// with the RUZ2 turn-around, the RUZ models at 2400 with odd parity.
struct LineRow {
    const char* name;
    const char* classKey;
    const char* device;
    const char* baudrate;
    const char* parity;
    const char* duplex;
};
// There is one row per serial CSP or RUZ entry, matched to entries by exact name.
const LineRow kSerialLines[] = {
    {"Vaskel MARLO", "UlvoDevice", "MARLO", "115200", "n", "duplex"},
    {"Vaskel NuvexT", "NuvexTDevice", "NuvexT", "115200", "n", "duplex"},
    {"Vaskel SelvaX", "SelvaXDevice", "SelvaX", "115200", "n", "duplex"},
    {"Vaskel RimoX", "RimoXDevice", "RimoX", "115200", "n", "duplex"},
    {"Vaskel Nuvex", "Nuvex", "Nuvex", "9600", "n", "duplex"},
    {"Vaskel Selva", "Selva", "Selva", "9600", "n", "duplex"},
    {"Vaskel Rimo", "Rimo", "Rimo", "9600", "n", "duplex"},
    {"Vaskel Nerith", "Nerith", "Nerith", "9600", "n", "RUZ2"},
    {"Vaskel Kestrum 3", "Kestrum3", "Kestrum3", "9600", "n", "RUZ2"},
    {"RUZ", "RUZDevice", "RUZ", "2400", "odd", "RUZ"},
};

TEST(ShippedDevicesXml, SerialEntriesCarryTheirLineSettingsAndNoModel)
{
    // Each such entry must find its row, and their number must equal the table size.
    std::size_t dive = 0;
    for (const auto& entry : shipped().entries) {
        if (entry.hostType != "CspHost" && entry.hostType != "RuzHost")
            continue;
        ++dive;
        SCOPED_TRACE(entry.name);
        const auto row = std::find_if(std::begin(kSerialLines), std::end(kSerialLines),
                                      [&](const LineRow& r) { return entry.name == r.name; });
        ASSERT_NE(row, std::end(kSerialLines)) << "an entry name no table gives";
        EXPECT_EQ(entry.classKey, row->classKey);
        EXPECT_EQ(entry.hostMatch.get<std::string>("device"), row->device);
        // The model comes from the device: a Kestrum-line device renamed at
        // start must not keep "Kestrum3".
        EXPECT_EQ(entry.model, "");
        ASSERT_TRUE(entry.portOptions);
        const ptree& options = *entry.portOptions;
        // Exactly six port options are allowed, so no key beyond the six checked below can appear.
        EXPECT_EQ(options.size(), 6u);
        EXPECT_EQ(options.get<std::string>("baudrate", ""), row->baudrate);
        EXPECT_EQ(options.get<std::string>("bits", ""), "8");
        EXPECT_EQ(options.get<std::string>("stopbits", ""), "1");
        EXPECT_EQ(options.get<std::string>("parity", ""), row->parity);
        EXPECT_EQ(options.get<std::string>("flow", ""), "none");
        EXPECT_EQ(options.get<std::string>("duplex", ""), row->duplex);
    }
    EXPECT_EQ(dive, std::size(kSerialLines));

    // The pod's serial update-mode entry: 9600 baud.
    int pods = 0;
    for (const auto& entry : shipped().entries) {
        if (entry.hostType != "DizHost" || entry.portTypeName != "SERIAL")
            continue;
        // Exactly one DizHost entry may use a serial port.
        ++pods;
        ASSERT_TRUE(entry.portOptions) << entry.name;
        EXPECT_EQ(entry.portOptions->get<std::string>("baudrate", ""), "9600");
    }
    EXPECT_EQ(pods, 1);
}

// Legacy switches and custom-mode options of the first-generation wrist
// computer per firmware range, and of the GPS pod.
struct OptionsRow {
    const char* classKey;
    const char* pid;
    const char* device;
    const char* probeVersion; // a version inside the entry's range
    std::set<std::string> legacy;
    std::map<std::string, std::string> customModes;
    const char* logVersion;
};
// This is the custom-mode set of both Legacy_2_0 rows.
const std::map<std::string, std::string> kSmallRuleStore = {
    {"intervaltimer", "true"}, {"ruleconfig", "true"}, {"rulestoresize", "20000"}, {"rulestorelocation", "160000"}};
// Legacy_2_0 has two rows because its two entries differ in use_dump_read; one probe lies in each
// of their ranges.
const OptionsRow kLegacyOptions[] = {
    {"CorvaneDevice_Legacy_2_0", "0x0010", "Corvane", "2.3.0", {"no_swimming"}, kSmallRuleStore, "2.0"},
    {"CorvaneDevice_Legacy_2_0", "0x0010", "Corvane", "1.9.5", {"no_swimming", "use_dump_read"}, kSmallRuleStore, "2.0"},
    {"CorvaneDevice_Legacy_1_8", "0x0010", "Corvane", "1.7.0",
     {"no_swimming", "no_exercise_display_type", "use_dump_read"}, {}, "1.0"},
    {"CorvaneDevice_Legacy_1_5", "0x0010", "Corvane", "1.3.0",
     {"no_swimming", "no_exercise_display_type", "no_exercise_map", "use_dump_read"}, {}, "1.0"},
    {"CorvaneDevice_Legacy_1_0", "0x0010", "Corvane", "1.0.0",
     {"no_swimming", "no_exercise_display_type", "no_exercise_map", "no_exercise_compass", "use_dump_read"}, {}, "1.0"},
    {"Veko", "0x0020", "Veko", "1.6.20", {"no_exercise_display_type", "no_swimming", "use_dump_read"},
     {{"autostart", "true"}, {"autopause", "true"}}, "1.0"},
};

TEST(ShippedDevicesXml, LegacySwitchesAndCustomModesPerFirmwareRange)
{
    for (const auto& row : kLegacyOptions) {
        SCOPED_TRACE(std::string(row.classKey) + " " + row.probeVersion);
        ptree reported;
        reported.put("device", row.device);
        reported.put("swVersion", row.probeVersion);
        const Vuduzudad::DeviceEntry* found = nullptr;
        for (const auto& entry : shipped().entries) {
            if (entry.classKey == row.classKey && entry.portTypeName == "HID" &&
                entry.portMatch.get<std::string>("pid", "") == row.pid &&
                Vuduzudad::matchTrees(entry.hostMatch, reported)) {
                // A second accepting entry means two ranges overlap at this probe.
                EXPECT_EQ(found, nullptr) << "two entries take the version";
                found = &entry;
            }
        }
        ASSERT_NE(found, nullptr);
        ASSERT_TRUE(found->options);
        const ptree& options = *found->options;
        EXPECT_EQ(options.get<std::string>("firmware.bootupdate", ""), "true");
        // An empty default for get_child makes a missing legacy or custommodeconfig section read
        // as empty, which matches rows that give {}.
        static const ptree none;
        std::set<std::string> legacy;
        for (const auto& item : options.get_child("legacy", none)) {
            // Every legacy switch must read "true", and the set of switch names must equal the
            // row's set exactly.
            EXPECT_EQ(item.second.data(), "true") << item.first;
            legacy.insert(item.first);
        }
        EXPECT_EQ(legacy, row.legacy);
        std::map<std::string, std::string> customModes;
        for (const auto& item : options.get_child("custommodeconfig", none))
            customModes[item.first] = item.second.data();
        EXPECT_EQ(customModes, row.customModes);
        EXPECT_EQ(options.get<std::string>("log.<xmlattr>.version", ""), row.logVersion);
        EXPECT_FALSE(options.get_child_optional("trainingprogram"));
    }
}

// One map gives each pid's entry name, and the other gives the device name each one reports in its
// host match.
TEST(ShippedDevicesXml, DiveComputerEntryNames)
{
    // The DIZ dive computer: entry names and the name each reports.
    const std::map<std::string, std::string> zaltor = {
        {"0x0030", "Vaskel Zaltor"}, {"0x0031", "Vaskel Zaltor BSL"}, {"0x0032", "ZALTORPROD"}};
    const std::map<std::string, std::string> reported = {
        {"0x0030", "ZALTOR"}, {"0x0031", "ZALTORBSL"}, {"0x0032", "ZALTORPROD"}};
    int seen = 0;
    for (const auto& entry : shipped().entries) {
        if (entry.classKey != "Zaltor")
            continue;
        ++seen;
        const std::string pid = entry.portMatch.get<std::string>("pid", "");
        ASSERT_EQ(zaltor.count(pid), 1u) << pid;
        EXPECT_EQ(entry.name, zaltor.at(pid));
        EXPECT_EQ(entry.hostMatch.get<std::string>("device"), reported.at(pid));
        EXPECT_EQ(entry.driver, "GenericHID");
        EXPECT_FALSE(entry.options);
    }
    EXPECT_EQ(seen, 3);
}

// Class keys the shipped document names whose device families have not been
// built yet. Strike a key from this table in the change that registers its
// class: the test below fails while a registered class is still listed.
const std::set<std::string> kOwedClassKeys = {
};

TEST(ShippedDevicesXml, ClassKeysAreRegisteredOrStillOwed)
{
    // As the start-up does: each family's hook before the registration.
    Wrist::addRegistrationHook();
    DiveRegistration::addRegistrationHook();
    // registeredClassKeys is read only after initialization has run the hooks added above.
    Vuduzudad::vuduzudadInitialize();
    const auto keys = Vuduzudad::registeredClassKeys();
    const std::set<std::string> registered(keys.begin(), keys.end());
    // What start-up registration provides is really in the factory.
    for (const auto& key : registered)
        EXPECT_TRUE(DeviceFactory::appInstance().hasDeviceClass(key)) << key;
    EXPECT_EQ(registered.count("DummyBridge"), 1u);
    EXPECT_EQ(registered.count("FAP"), 1u);

    std::set<std::string> named;
    for (const auto& entry : shipped().entries)
        named.insert(entry.classKey);
    for (const auto& key : named) {
        // A key must be either registered or owed, never both and never neither. Both fails with
        // the strike message, and neither fails as named but never registered.
        const bool owed = kOwedClassKeys.count(key) != 0;
        EXPECT_NE(registered.count(key) != 0, owed)
            << key << (owed ? ": registered now, strike it from kOwedClassKeys" : ": named but never registered");
    }
    // Each owed key must still be named by some entry of the shipped document.
    for (const auto& key : kOwedClassKeys)
        EXPECT_EQ(named.count(key), 1u) << key << " is owed but no entry names it";
}

} // namespace
} // namespace tests_Device_test_mapping_shipped
