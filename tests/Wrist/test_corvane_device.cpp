// The first-generation wrist computer against its simulator model over the
// local TCP link: identity letters and memories, the settings record both
// ways (rows, declination, pairing ids, answers of other lengths, the markup
// path that writes nothing), and the waypoint store (records to tree and
// back, order, types, names, counts and reads the device got wrong).

#include "CorvaneRig.h"

#include "Tarvo/Common/Units.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneRecords.h"
#include "support/DizMarkupScript.h"

#include <cmath>
#include <cstring>
#include <functional>

namespace tests_Wrist_test_corvane_device {
namespace {

using namespace WristTest;
using DeviceTest::LogCapture;
using Vuduzudad::Corvane::SettingsSet;
using Vuduzudad::Corvane::WaypointRecord;

uint32_t u32(const Bytes& bytes, std::size_t at)
{
    return uint32_t(bytes[at]) | (uint32_t(bytes[at + 1]) << 8) | (uint32_t(bytes[at + 2]) << 16) |
           (uint32_t(bytes[at + 3]) << 24);
}

// A waypoint record as the device keeps it.
Bytes waypointRecord(const std::string& name, uint8_t type, uint8_t subtype, uint8_t flags,
                     const std::string& route = "", uint8_t routeIndex = 0)
{
    Bytes r(WaypointRecord::kSize, 0);
    std::memcpy(r.data(), name.data(), std::min<std::size_t>(name.size(), 15));
    std::memcpy(r.data() + 16, route.data(), std::min<std::size_t>(route.size(), 15));
    r[32] = routeIndex;
    r[33] = 45;                 // minute
    r[34] = 13;                 // hour
    r[35] = 2;                  // day
    r[36] = 3;                  // month
    r[37] = uint8_t(2015 & 0xFF);
    r[38] = uint8_t(2015 >> 8);
    const int32_t lat = 600000000, lon = 250000000; // 60 deg N, 25 deg E
    for (int i = 0; i < 4; ++i) {
        r[39 + i] = uint8_t(uint32_t(lat) >> (8 * i));
        r[43 + i] = uint8_t(uint32_t(lon) >> (8 * i));
    }
    r[47] = type;
    r[48] = subtype;
    r[50] = flags;
    return r;
}

std::string nameOf(const Bytes& record, std::size_t at = 0)
{
    const char* text = reinterpret_cast<const char*>(record.data() + at);
    return std::string(text, strnlen(text, 16));
}

Tree webWaypoint(const std::string& name, int type, const std::string& route = "", int routeIndex = -1,
                 const std::string& time = "2016-04-05T06:07:00")
{
    Tree w;
    w.put("name", name);
    w.put("latitude", 1.0);
    w.put("longitude", 0.4);
    w.put("type", type);
    w.put("timestamp", time);
    if (!route.empty())
        w.put("routename", route);
    if (routeIndex >= 0)
        w.put("routeindex", routeIndex);
    return w;
}

class CorvaneDeviceTest : public CorvaneRig {};

// ---- identity ------------------------------------------------------------------------------

TEST_F(CorvaneDeviceTest, HardwareLettersDecideValidityAndMemories)
{
    struct Row {
        char letter;
        bool valid;
        uint32_t ram;
        uint32_t flash;
    };
    const Row rows[] = {
        {'B', true, 0x4000, 0x40000},  {'E', true, 0x4000, 0x40000},  {'F', true, 0x4000, 0x40000},
        {'G', true, 0x10000, 0x80000}, {'J', true, 0x10000, 0x80000}, {'K', true, 0x10000, 0x80000},
        {'S', true, 0x10000, 0x80000}, {'H', false, 0x10000, 0x80000}, {'A', false, 0x4000, 0x40000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.letter);
        LogCapture log;
        auto made = makeCorvane(row.letter);
        EXPECT_EQ(made->isValid(), row.valid);
        EXPECT_EQ(made->getRamSize(), row.ram);
        EXPECT_EQ(made->getFlashSize(), row.flash);
        EXPECT_EQ(made->getExtFlashSize(), 0x400000u);
        EXPECT_EQ(made->getLogAreaSize(), 0x3C0000u);
        EXPECT_EQ(LogCapture::contains("is not valid for this software"), !row.valid);
    }
}

TEST_F(CorvaneDeviceTest, CreateAlwaysAsksTheDeviceForItsIdentity)
{
    const auto before = requestsOf(DIZ_MSG_ID_QUERY).size();
    auto made = CorvaneDevice::create(host);
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_QUERY).size(), before + 1);
    EXPECT_EQ(made->getClassName(), "CorvaneDevice");
    EXPECT_TRUE(made->isValid());
}

// ---- settings ------------------------------------------------------------------------------

TEST_F(CorvaneDeviceTest, SettingsRecordLoadsIntoTheTree)
{
    Bytes record(188, 0);
    record[48] = 0x4C; // 7,500 tens of grams = 75 kg
    record[49] = 0x1D;
    record[50] = uint8_t(1980 & 0xFF);
    record[51] = uint8_t(1980 >> 8);
    record[52] = 190;
    record[53] = 50;
    record[54] = 75;  // fitness level 7.5
    record[56] = 180; // cm
    record[33] = uint8_t(int8_t(-5));
    record[134] = 0x10; // foot pod 10000/10000 = 1.0
    record[135] = 0x27;
    record[138 + 8 * 4 + 2] = 9; // free style, classification 2
    record[64 + 8] = 1;          // pairing slot 2
    record[68 + 8] = 0x34;
    record[69 + 8] = 0x12;
    record[4] = 2;
    record[5] = 7;
    model->setSettings(record);

    Tree tree;
    ASSERT_EQ(corvane->loadSettings(tree), DEVICE_RESULT_OK);
    const Tree& s = tree.get_child("settings");
    EXPECT_DOUBLE_EQ(s.get<double>("personal.weight"), 75.0);
    EXPECT_EQ(s.get<int>("personal.birthyear"), 1980);
    EXPECT_NEAR(s.get<double>("personal.heartrate.max"), 190 / 60.0, 1e-9);
    EXPECT_NEAR(s.get<double>("personal.heartrate.rest"), 50 / 60.0, 1e-9);
    EXPECT_DOUBLE_EQ(s.get<double>("personal.activitylevel"), 7.5);
    EXPECT_DOUBLE_EQ(s.get<double>("personal.height"), 1.8);
    EXPECT_EQ(s.get<int>("device.time.timezone"), -5);
    EXPECT_DOUBLE_EQ(s.get<double>("exercise.footpodcalibcoeff"), 1.0);
    EXPECT_EQ(s.get<int>("exercise.swimmingstyle.free.classification2"), 9);
    EXPECT_EQ(s.get<int>("pairing.device02.type"), 1);
    EXPECT_EQ(s.get<uint32_t>("pairing.device02.id"), 0x1234u);
    EXPECT_NEAR(s.get<double>("device.declination"), 3.5 * M_PI / 180, 1e-9);
    EXPECT_TRUE(tree.get_child_optional("waypoints"));
}

TEST_F(CorvaneDeviceTest, DeclinationBothWays)
{
    struct Load {
        uint8_t direction, angle;
        double degrees;
    };
    for (const Load& row : {Load{0, 7, 0.0}, Load{1, 30, -15.0}, Load{2, 3, 1.5}}) {
        Bytes record(188, 0);
        record[4] = row.direction;
        record[5] = row.angle;
        model->setSettings(record);
        Tree tree;
        ASSERT_EQ(corvane->loadSettings(tree), DEVICE_RESULT_OK);
        EXPECT_NEAR(tree.get<double>("settings.device.declination"), row.degrees * M_PI / 180, 1e-9);
    }
    struct Save {
        double radians;
        uint8_t direction, angle;
    };
    for (const Save& row : {Save{-0.26, 1, 30}, Save{0.5 * M_PI / 180, 0, 1}, Save{2.0 * M_PI / 180, 2, 4}}) {
        SCOPED_TRACE(row.radians);
        Tree tree;
        tree.put("settings.device.declination", row.radians);
        ASSERT_EQ(corvane->saveSettings(tree), DEVICE_RESULT_OK);
        const Bytes written = model->settings();
        EXPECT_EQ(written[4], row.direction);
        EXPECT_EQ(written[5], row.angle);
    }
}

TEST_F(CorvaneDeviceTest, SavedRecordCarriesOnlyMappedBytesAndPairingClasses)
{
    Tree tree;
    tree.put("settings.personal.weight", 80.0);
    tree.put("settings.device.units.altitude", 1);
    tree.put("settings.device.units.verticalspeed", 0);
    tree.put("settings.pairing.device01.type", 2);
    tree.put("settings.pairing.device01.id", 0x1234);
    tree.put("settings.pairing.device02.type", 1);
    tree.put("settings.pairing.device02.id", 0x12345);
    tree.put("settings.pairing.device03.type", 3);
    tree.put("settings.pairing.device03.id", 7);
    tree.put("settings.pairing.device04.type", 2);
    tree.put("settings.pairing.device04.id", 0x1234);
    model->setSettings(Bytes(188, 0xEE));
    ASSERT_EQ(corvane->saveSettings(tree), DEVICE_RESULT_OK);
    const Bytes r = model->settings();
    EXPECT_EQ(u32(r, 68), 0x02041234u);
    EXPECT_EQ(u32(r, 76), 0x12345u);
    EXPECT_EQ(u32(r, 84), 0x020B0007u);
    EXPECT_EQ(u32(r, 92), 0x1234u); // only the first three slots
    EXPECT_EQ(r[48] | (r[49] << 8), 8000);
    EXPECT_EQ(r[14], 1); // vertical speed follows altitude
    for (std::size_t unmapped : {0, 3, 6, 7, 22, 23, 29, 35, 37, 38, 39, 41, 42, 43, 57, 58, 59, 63, 178, 185, 187})
        EXPECT_EQ(r[unmapped], 0) << unmapped;
    EXPECT_EQ(model->settingsWrites(), 1u);
}

// An answer that stops short of the record's end is no read of it: zeros in
// place of the user's weight and birth year must not reach the web service
// or the device.
TEST_F(CorvaneDeviceTest, ShortSettingsAnswerFailsTheReadAndTheLoad)
{
    Bytes record(188, 0);
    record[50] = 0xC4; // 1988
    record[51] = 0x07;
    model->setSettings(record);
    struct Row {
        std::size_t size;
        DeviceResult result;
    };
    const Row rows[] = {{0, DEVICE_RESULT_NOT_VALID_DATA},
                        {40, DEVICE_RESULT_NOT_VALID_DATA},
                        {187, DEVICE_RESULT_NOT_VALID_DATA},
                        {188, DEVICE_RESULT_OK},
                        {400, DEVICE_RESULT_OK}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        model->setSettingsAnswerSize(row.size);
        LogCapture log;
        Tree tree;
        EXPECT_EQ(corvane->loadSettings(tree), row.result);
        if (row.result == DEVICE_RESULT_OK) {
            EXPECT_EQ(tree.get<int>("settings.personal.birthyear"), 1988);
            continue;
        }
        EXPECT_FALSE(tree.get_child_optional("settings"));
        EXPECT_TRUE(LogCapture::contains("CorvaneDevice::loadSettings: the device's settings record answer holds " +
                                         std::to_string(row.size) + " of its 188 bytes"));
    }

    // The load leaves the settings unread: none in the tree, so no save
    // writes any.
    model->setSettingsAnswerSize(40);
    EXPECT_EQ(corvane->loadDevice(), DEVICE_RESULT_OK);
    EXPECT_TRUE(corvane->settingsUnread());
    EXPECT_FALSE(corvane->getTree().get_child_optional("settings"));

    // The markup settings read alike.
    Tree options = testEntryOptions();
    options.put("zmlsettings", "");
    corvane->setOptions(options);
    TestSupport::DizMarkupScript markup(*sim);
    markup.setSettingsMessage(Bytes(record.begin(), record.begin() + 40));
    Tree shortTree;
    EXPECT_EQ(corvane->loadSettings(shortTree), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_FALSE(shortTree.get_child_optional("settings"));
    markup.setSettingsMessage(record);
    // The model's waypoint commands again.
    model = std::make_unique<TestSupport::CorvaneModel>(*sim);
    Tree whole;
    ASSERT_EQ(corvane->loadSettings(whole), DEVICE_RESULT_OK);
    EXPECT_EQ(whole.get<int>("settings.personal.birthyear"), 1988);
}

TEST_F(CorvaneDeviceTest, MarkupSettingsSaveWritesNothing)
{
    Tree options = testEntryOptions();
    options.put("zmlsettings", "");
    corvane->setOptions(options);
    Tree tree;
    tree.put("settings.personal.weight", 70.0);
    tree.add_child("waypoints.waypoint", webWaypoint("A", 0));
    EXPECT_EQ(corvane->saveSettings(tree), DEVICE_RESULT_NOT_SUPPORTED);
    EXPECT_EQ(model->settingsWrites(), 0u);
    EXPECT_EQ(model->waypointErases(), 0u);
    // The whole save: what it cannot write it does not erase either.
    model->setWaypoints({waypointRecord("Kept", 0, 0, 0)});
    corvane->getTree() = tree;
    EXPECT_EQ(corvane->saveDevice(), DEVICE_RESULT_NOT_SUPPORTED);
    EXPECT_EQ(model->waypointErases(), 0u);
    EXPECT_EQ(model->waypoints().size(), 1u);
    SettingsSet record{};
    EXPECT_EQ(corvane->saveBinSettings(tree, record), DEVICE_RESULT_OK);
    EXPECT_EQ(record.bytes[48] | (record.bytes[49] << 8), 7000);
}

// Every image of the save is built before the first erase: a value that will
// not convert refuses the save with the device's waypoints and everything
// else as they were.
TEST_F(CorvaneDeviceTest, AValueThatWillNotConvertRefusesTheSaveBeforeAnyErase)
{
    struct Row {
        const char* what;
        std::function<void(Tree&)> spoil;
    };
    const Row rows[] = {
        {"waypoint without a name", [](Tree& t) { t.get_child("waypoints").back().second.erase("name"); }},
        {"latitude nan", [](Tree& t) { t.get_child("waypoints").back().second.put("latitude", "nan"); }},
        {"weight inf", [](Tree& t) { t.put("settings.personal.weight", "inf"); }},
        {"rule without its data", [](Tree& t) { t.get_child("rules").back().second.erase("binarydata"); }},
        {"training program", [](Tree& t) { t.put("zml.Plans.Plan.Distance", "nan"); }},
    };
    model->setWaypoints({waypointRecord("Spring", 0, 0, 0)});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Tree tree;
        tree.put("settings.personal.weight", 70.0);
        tree.add_child("waypoints.waypoint", webWaypoint("Fine", 0));
        tree.add_child("waypoints.waypoint", webWaypoint("Web", 0));
        tree.put("custom_modes", "");
        Tree rule;
        rule.add("binarydata.b", 7);
        tree.add_child("rules.rule", rule);
        tree.put("zml.Plans.Plan.Date", "2016-01-01");
        tree.put("zml.Plans.Plan.Intensity", "Easy");
        row.spoil(tree);
        corvane->getTree() = tree;
        sim->clearRecording();
        DeviceTest::LogCapture log;
        EXPECT_EQ(corvane->saveDevice(), DEVICE_RESULT_NOT_VALID_DATA);
        EXPECT_TRUE(DeviceTest::LogCapture::contains("; nothing is erased or written"));
        EXPECT_TRUE(requestsOf(DIZ_MSG_ID_APP_CUSTOM).empty());
    }
    EXPECT_EQ(model->waypointErases(), 0u);
    EXPECT_EQ(model->settingsWrites(), 0u);
    EXPECT_TRUE(family->rawWrites().empty());
    ASSERT_EQ(model->waypoints().size(), 1u);
    EXPECT_EQ(nameOf(model->waypoints()[0]), "Spring");
}

// A write the device refuses once the store is erased, the settings record
// before it or a waypoint record after it, leaves the device the waypoints
// it held and its route store; the next save writes the whole list.
TEST_F(CorvaneDeviceTest, ARefusedWriteLeavesTheDeviceItsWaypoints)
{
    struct Row {
        const char* what;
        uint8_t subId;
    };
    for (const Row& row : {Row{"settings record", 1}, Row{"first waypoint record", 5}}) {
        SCOPED_TRACE(row.what);
        model->setWaypoints({waypointRecord("Spring", 0, 0, 0), waypointRecord("Cabin", 0, 0, 0)});
        Tree tree;
        ASSERT_EQ(corvane->loadSettings(tree), DEVICE_RESULT_OK);
        tree.get_child("waypoints").add_child("waypoint", webWaypoint("Web hut", 5));
        tree.put("routes", "");
        corvane->getTree() = tree;
        const std::size_t rawWrites = family->rawWrites().size();
        refuseOnce(row.subId);
        EXPECT_EQ(corvane->saveDevice(), DEVICE_RESULT_ERROR);
        std::vector<std::string> names;
        for (const Bytes& r : model->waypoints())
            names.push_back(nameOf(r));
        EXPECT_EQ(names, (std::vector<std::string>{"Spring", "Cabin"}));
        EXPECT_EQ(family->rawWrites().size(), rawWrites);

        ASSERT_EQ(corvane->saveDevice(), DEVICE_RESULT_OK);
        EXPECT_EQ(model->waypoints().size(), 3u);
    }
}

// However often the device refuses a waypoint record behind the erase, it
// gets back the waypoints it held, marks and all: the read records go again
// until the device takes them. Only a device that refuses every try (the
// bound) is left without them, and the save says so.
TEST_F(CorvaneDeviceTest, ARefusedWaypointWriteGivesTheDeviceItsWaypointsBackHoweverOftenItRefuses)
{
    const int bound = CorvaneDevice::kStoreRestoreTries;
    struct Case {
        int refusals;
        bool back;
    };
    const std::vector<Bytes> held = {waypointRecord("Spring", 0, 0, 0x01), waypointRecord("Cabin", 0, 0, 0)};
    for (const Case c : {Case{2, true}, Case{3, true}, Case{5, true}, Case{bound, true}, Case{1 + bound, false}}) {
        SCOPED_TRACE("refused " + std::to_string(c.refusals) + " times");
        sim->clearFaults();
        model->setWaypoints(held);
        Tree tree;
        ASSERT_EQ(corvane->loadSettings(tree), DEVICE_RESULT_OK);
        tree.get_child("waypoints").add_child("waypoint", webWaypoint("Web hut", 5));
        tree.put("routes", "");
        corvane->getTree() = tree;
        TestSupport::DizSimulator::Fault refused = TestSupport::DizSimulator::Fault::refusedOnce(DIZ_MSG_ID_APP_CUSTOM, 5);
        refused.count = c.refusals;
        sim->addFault(refused);
        EXPECT_EQ(corvane->saveDevice(), DEVICE_RESULT_ERROR);
        sim->clearFaults();
        EXPECT_EQ(model->waypoints(), c.back ? held : std::vector<Bytes>{});
    }
}

// ---- waypoints -----------------------------------------------------------------------------

// The list the store holds (the web sync left it as the device gave it) is
// not written again: its marks and a type the web's numbering lacks stay,
// and no route store goes over the device's. Once a changed list went in,
// the one read before is no longer what the store holds and is written.
TEST_F(CorvaneDeviceTest, AListTheStoreHoldsIsNotWrittenAgain)
{
    const std::vector<Bytes> held = {waypointRecord("Cabin", 17, 0, 0x01), waypointRecord("Old", 99, 0, 0x02),
                                     waypointRecord("Plain", 2, 0, 0)};
    model->setWaypoints(held);
    Tree tree;
    ASSERT_EQ(corvane->loadSettings(tree), DEVICE_RESULT_OK);
    const Tree asRead = tree;
    corvane->getTree() = tree;
    const std::size_t rawWrites = family->rawWrites().size();
    ASSERT_EQ(corvane->saveDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(model->waypoints(), held) << "records and marks as they were";
    EXPECT_EQ(family->rawWrites().size(), rawWrites) << "no route store written";

    tree.get_child("waypoints").add_child("waypoint", webWaypoint("Web hut", 5));
    corvane->getTree() = tree;
    ASSERT_EQ(corvane->saveDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(model->waypoints().size(), 4u);
    corvane->getTree() = asRead;
    ASSERT_EQ(corvane->saveDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(model->waypoints().size(), 3u);
}

TEST_F(CorvaneDeviceTest, WaypointRecordsLoadIntoTheTree)
{
    model->setWaypoints({waypointRecord("Cabin\xE4", 17, 0, 0x01, "Ridge", 3), waypointRecord("Old", 99, 0, 0x03),
                         waypointRecord("Plain", 2, 0, 0)});
    const Tree list = corvane->loadWaypoints();
    ASSERT_EQ(list.size(), 3u);
    auto it = list.begin();
    const Tree& first = it->second;
    EXPECT_EQ(it->first, "waypoint");
    EXPECT_EQ(first.get<std::string>("name"), "Cabin\xC3\xA4");
    EXPECT_EQ(first.get<int>("type"), 26);
    EXPECT_EQ(first.get<int>("subtype"), 0);
    EXPECT_EQ(first.get<std::string>("routename"), "Ridge");
    EXPECT_EQ(first.get<int>("routeindex"), 3);
    EXPECT_EQ(first.get<std::string>("timestamp"), "2015-03-02T13:45:00");
    EXPECT_EQ(first.get<std::string>("action"), "new");
    EXPECT_NEAR(first.get<double>("latitude"), 60 * M_PI / 180, 1e-9);
    const Tree& second = (++it)->second;
    EXPECT_EQ(second.get<int>("type"), 0);
    EXPECT_EQ(second.get<std::string>("action"), "delete");
    EXPECT_FALSE(second.get_child_optional("routename"));
    const Tree& third = (++it)->second;
    EXPECT_EQ(third.get<int>("type"), 4);
    EXPECT_FALSE(third.get_child_optional("action"));
    EXPECT_FALSE(corvane->waypointsUnread());
}

TEST_F(CorvaneDeviceTest, WaypointsAreWrittenSortedWithMappedTypesAndCutNames)
{
    Tree list;
    list.add_child("waypoint", webWaypoint("Late", 4, "", -1, "2016-04-05T08:00:00"));
    list.add_child("waypoint", webWaypoint("Late", 4, "", -1, "2016-04-05T07:00:00"));
    list.add_child("waypoint", webWaypoint("Alpha", 0, "R", 1));
    list.add_child("waypoint", webWaypoint("Beta", 99, "R", 1));
    list.add_child("waypoint", webWaypoint("Zed", 26, "R", 0));
    Tree twenty = webWaypoint("Twentycharacters1234", 17);
    twenty.put("sync_to_pathova", "");
    list.add_child("waypoint", twenty);
    model->setWaypoints({waypointRecord("Gone", 0, 0, 0)});

    ASSERT_EQ(corvane->saveWaypoints(list), DEVICE_RESULT_OK);
    const auto stored = model->waypoints();
    ASSERT_EQ(stored.size(), 6u);
    std::vector<std::string> names;
    for (const Bytes& r : stored)
        names.push_back(nameOf(r));
    // No route first (empty route name), then route R by index, names
    // descending within an index, times ascending for equal names.
    EXPECT_EQ(names, (std::vector<std::string>{"Twentycharacter", "Late", "Late", "Zed", "Beta", "Alpha"}));
    EXPECT_EQ(stored[1][34], 7);
    EXPECT_EQ(stored[2][34], 8);
    EXPECT_EQ(stored[0][47], 12); // 17 -> 12/1
    EXPECT_EQ(stored[0][48], 1);
    EXPECT_EQ(stored[0][50], 1); // new for the web service
    EXPECT_EQ(stored[0][49], 0); // "...1234" is beyond the type indexes
    EXPECT_EQ(stored[4][47], 255);
    EXPECT_EQ(stored[4][48], 255);
    EXPECT_EQ(stored[3][47], 17);
    EXPECT_EQ(nameOf(stored[3], 16), "R");
    EXPECT_EQ(stored[4][32], 1);
    EXPECT_EQ(model->waypointErases(), 1u);
    // A list that carries the points of routes leaves the route store to the
    // routes that follow it (or, when their download was left out, to the
    // routes the device holds).
    EXPECT_EQ(u32(pmemAt(270000, 32), 0), 0xFFFFFFFFu);

    // A list without route points empties the route store with the erase.
    Tree plain;
    plain.add_child("waypoint", webWaypoint("Late", 4, "", -1, "2016-04-05T08:00:00"));
    ASSERT_EQ(corvane->saveWaypoints(plain), DEVICE_RESULT_OK);
    EXPECT_EQ(u32(pmemAt(270000, 32), 0), 0x1003008u);
}

TEST_F(CorvaneDeviceTest, TypeIndexIsTheNumberThatEndsTheName)
{
    Tree list;
    for (const char* name : {"Camp12", "Camp0", "Camp101", "Camp"})
        list.add_child("waypoint", webWaypoint(name, 0));
    ASSERT_EQ(corvane->saveWaypoints(list), DEVICE_RESULT_OK);
    std::map<std::string, int> index;
    for (const Bytes& r : model->waypoints())
        index[nameOf(r)] = r[49];
    EXPECT_EQ(index, (std::map<std::string, int>{{"Camp12", 12}, {"Camp0", 0}, {"Camp101", 0}, {"Camp", 0}}));
}

// A waypoint the device refuses, or answers with a record of zeros (no
// name, no date, no place: no waypoint it holds), is not read.
TEST_F(CorvaneDeviceTest, FailedWaypointReadKeepsTheDeviceStoreFromAnySave)
{
    const struct {
        const char* what;
        bool zeros;
        const char* line;
    } rows[] = {{"refused", false, "waypoint 1 could not be read"},
                {"zeros", true, "waypoint 1 could not be read (its record holds nothing but zeros)"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const Bytes second = row.zeros ? Bytes(WaypointRecord::kSize, 0) : waypointRecord("B", 0, 0, 0);
        model->setWaypoints({waypointRecord("A", 0, 0, 0), second, waypointRecord("C", 0, 0, 0)});
        model->setFailingWaypointReads(row.zeros ? std::set<uint32_t>{} : std::set<uint32_t>{1});
        const uint32_t settingsWrites = model->settingsWrites();
        LogCapture log;
        Tree tree;
        ASSERT_EQ(corvane->loadSettings(tree), DEVICE_RESULT_OK);
        EXPECT_EQ(tree.get_child("waypoints").size(), 2u);
        EXPECT_TRUE(LogCapture::contains(row.line));
        EXPECT_TRUE(corvane->waypointsUnread());

        // The rest is written, and the step is told the waypoints were not.
        corvane->getTree() = tree;
        corvane->getTree().add_child("waypoints.waypoint", webWaypoint("Web", 0));
        EXPECT_EQ(corvane->saveDevice(), DEVICE_RESULT_ERROR);
        EXPECT_EQ(model->waypointErases(), 0u);
        EXPECT_EQ(model->waypoints().size(), 3u);
        EXPECT_EQ(model->settingsWrites(), settingsWrites + 1);
        EXPECT_TRUE(LogCapture::contains("the device's waypoints could not all be read; neither they nor the web "
                                         "service's waypoints were written"));

        // A later load that reads them all lets the save write them again.
        model->setWaypoints(
            {waypointRecord("A", 0, 0, 0), waypointRecord("B", 0, 0, 0), waypointRecord("C", 0, 0, 0)});
        model->setFailingWaypointReads({});
        Tree again;
        ASSERT_EQ(corvane->loadSettings(again), DEVICE_RESULT_OK);
        EXPECT_FALSE(corvane->waypointsUnread());
    }
}

// A settings record answer that holds nothing but zeros is a failed read,
// not a record to write back: every field of the user's would go zeroed to
// the web service and back to the device.
TEST_F(CorvaneDeviceTest, ASettingsRecordOfZerosIsNoRead)
{
    model->setSettings(Bytes(188, 0));
    {
        LogCapture log;
        Tree tree;
        EXPECT_EQ(corvane->loadSettings(tree), DEVICE_RESULT_NOT_VALID_DATA);
        EXPECT_FALSE(tree.get_child_optional("settings"));
        EXPECT_TRUE(LogCapture::contains("the device's settings record answer holds nothing but zeros"));
    }
    EXPECT_EQ(corvane->loadDevice(), DEVICE_RESULT_OK);
    EXPECT_TRUE(corvane->settingsUnread());
    corvane->getTree().put("settings.device.declination", 0.0);
    EXPECT_EQ(corvane->saveDevice(), DEVICE_RESULT_ERROR);
    EXPECT_EQ(model->settingsWrites(), 0u);
}

TEST_F(CorvaneDeviceTest, WaypointCountOfAllOnesIsBounded)
{
    model->setWaypoints({waypointRecord("A", 0, 0, 0)});
    model->setReportedWaypointCount(0xFFFFFFFFu);
    const Tree list = corvane->loadWaypoints();
    EXPECT_EQ(list.size(), 1u);
    EXPECT_TRUE(corvane->waypointsUnread());
    EXPECT_LE(model->waypointReads(), 1u + CorvaneDevice::kMaxFailedWaypointReadsInRow);
}

// A count of 0 from a device that gives its first waypoint all the same is
// no count: the waypoints are unread (the save leaves them), the settings
// load fails; a device that refuses the first waypoint has none.
TEST_F(CorvaneDeviceTest, ZeroWaypointCountOfADeviceWithWaypointsIsUnread)
{
    model->setWaypoints({waypointRecord("Kept", 0, 0, 0)});
    model->setReportedWaypointCount(0);
    Tree tree;
    EXPECT_EQ(corvane->loadSettings(tree), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(corvane->waypointsUnread());
    EXPECT_FALSE(tree.get_child_optional("waypoints"));

    model->setReportedWaypointCount(std::nullopt);
    Tree again;
    ASSERT_EQ(corvane->loadSettings(again), DEVICE_RESULT_OK);
    EXPECT_FALSE(corvane->waypointsUnread());
    EXPECT_EQ(again.get_child("waypoints").size(), 1u);

    model->setWaypoints({});
    Tree none;
    ASSERT_EQ(corvane->loadSettings(none), DEVICE_RESULT_OK);
    EXPECT_FALSE(corvane->waypointsUnread());
    EXPECT_TRUE(none.get_child("waypoints").empty());
}

TEST_F(CorvaneDeviceTest, FailedWaypointCountFailsTheSettingsLoad)
{
    sim->setReply(DIZ_MSG_ID_APP_CUSTOM, 2, {}, DIZ_ERROR_FLAG_FAILED);
    LogCapture log;
    Tree tree;
    EXPECT_EQ(corvane->loadSettings(tree), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(tree.get_child_optional("settings"));
    EXPECT_TRUE(LogCapture::contains("Corvane: loadwaypoints exception: Failed to get waypoint amount"));
}

} // namespace
} // namespace tests_Wrist_test_corvane_device
