// The custom-mode converter's walk: exercise modes, rules, sport modes, the
// image step with its size check, the hardview switch and the dump. The
// developer switch has a test program of its own (tests/WristDeveloper): once
// on it stays on for the process.
#include <gtest/gtest.h>

#include <boost/property_tree/exceptions.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "CustomModeRig.h"
#include "Device/LogCapture.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneCustomMode.h"
#include "Tarvo/Device/Dravik/DravikDevice.h"

namespace tests_Wrist_test_custom_mode_converter {
using namespace WristTest;
using Vuduzudad::Corvane::CorvaneCustomModeConverter;
using BXmlTest::fromHex;
using BXmlTest::toHex;

namespace {

// Hex text of the converter's current image over `imageLength` bytes, for byte-exact comparisons.
std::string imageHex(const CorvaneCustomModeConverter& c)
{
    return toHex(c.image.get(), static_cast<std::size_t>(c.imageLength));
}

// Parses the current image into nested tag records, so tests can reach records by position and
// tag.
std::vector<BXmlTest::Record> walk(const CorvaneCustomModeConverter& c)
{
    return BXmlTest::walkImage(c.image.get(), static_cast<std::size_t>(c.imageLength));
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs `body` in a child process inside a fresh temporary directory: the
// switches it turns on and the files it writes stay there. The child's exit
// status is 0 when every check held.
void inChild(const std::function<bool(const std::string& dir)>& body)
{
    // `mkdtemp` replaces the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/tarvo-custom-mode-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // In the child, an exception or a failed `chdir` counts as a failure. `_exit` ends the child
    // without gtest's teardown. gtest checks made inside `body` die with the child, so `body` must
    // report through its return value.
    if (child == 0) {
        bool ok = false;
        try {
            ok = chdir(dir.c_str()) == 0 && body(dir);
        } catch (...) {
        }
        _exit(ok ? 0 : 1);
    }
    // The parent removes the directory before checking the status, so it is cleaned up even when
    // the child failed.
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace

TEST(CustomModeConverter, Utf8Table)
{
    struct Row {
        const char* model;
        const char* version;
        bool utf8;
    };
    // Model matching is case-sensitive: "Corvane" at 9.0.0 is false while "corvane" at 1.0.0 is
    // true. An empty model or version, or an unparsable version, is false.
    const Row rows[] = {
        {"", "2.0.0", false},        {"Kestrel", "", false},      {"Corvane", "9.0.0", false},
        {"Wistel", "9.0.0", false},  {"Pelk", "9.0.0", false},    {"Tessal", "9.0.0", false},
        {"Veko", "9.0.0", false},    {"Parrin", "1.3.99", false}, {"Parrin", "1.4.0", true},
        {"Vaduna", "1.4.1", true},   {"Mirel", "0.9.0", false},   {"Mirel", "2.0.0", true},
        {"Mirel", "garbage", false}, {"Kestrel", "0.0.0", true},  {"corvane", "1.0.0", true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(DravikDevice::supportsUtf8Encoding(row.model, row.version), row.utf8)
            << row.model << " " << row.version;

    // The converter takes the tree's model and software version: the name
    // record widens on a UTF-8 device.
    auto device = makeDevice("Plain");
    // The second argument is the tag shown in brackets in the converter's log lines, e.g. "T"
    // gives "[T] ...".
    CorvaneCustomModeConverter converter(device.get(), "");
    ASSERT_TRUE(converter.convertTreeToDevice(
        json(R"({"device":{"model":"Mirel","version":{"software":"1.4.0"}},"custom_modes":{"custom_mode":{"settings":{}}},)"
             R"("sport_modes":{"sport_mode":{"name":"Hike"}}})")));
    EXPECT_TRUE(converter.useUtf8);
    EXPECT_TRUE(converter.deviceTree.get_child_optional(
        "DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE.EXERCISE_MODES_SETTING_NAME_LEN64"));
    EXPECT_EQ(converter.deviceTree.get<std::string>(
                  "DEVICE_CUSTOM.SPORT_MODES.SPORT_MODE.SPORT_MODE_SETTING_NAME_LEN64.DATA.TYPE"),
              "string64");
    // The same converter with no device block falls back to the non-UTF-8 name record, so
    // `useUtf8` is recomputed on each conversion.
    ASSERT_TRUE(converter.convertTreeToDevice(json(R"({"custom_modes":{"custom_mode":{"settings":{}}}})")));
    EXPECT_FALSE(converter.useUtf8);
    EXPECT_TRUE(converter.deviceTree.get_child_optional(
        "DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE.EXERCISE_MODES_SETTING"));
}

TEST(CustomModeConverter, EmptyCustomModes)
{
    auto device = makeDevice("Plain");
    CorvaneCustomModeConverter converter(device.get(), "");
    // Before any conversion there is no image.
    EXPECT_EQ(converter.imageLength, 0);
    for (const char* input : {R"({"custom_modes":""})", R"({"custom_modes":"","sport_modes":""})"}) {
        ASSERT_TRUE(converter.convertTreeToDevice(json(input)));
        // Records are a 2-byte tag, a 2-byte length and the value. Here 14 bytes: a root of length
        // 10 holding a record of length 6, which holds one of length 2. An empty "sport_modes"
        // adds no SPORT_MODES element and no bytes.
        EXPECT_EQ(imageHex(converter), "03 00 0A 00 00 01 06 00 0B 01 02 00 02 00");
        EXPECT_EQ(converter.imageLength, 14);
        EXPECT_FALSE(converter.deviceTree.get_child_optional("DEVICE_CUSTOM.SPORT_MODES"));
    }
}

TEST(CustomModeConverter, GoldenImageOfAModeAndASportMode)
{
    auto device = makeDevice("Plain");
    CorvaneCustomModeConverter converter(device.get(), "");
    ASSERT_TRUE(converter.convertTreeToDevice(json(R"({
        "custom_modes": {"custom_mode": {"settings": {"name": "Run", "activityid": "3", "custommodeid": "7"}}},
        "sport_modes": {"sport_mode": {"name": "Hike", "activityid": "3", "exercise": "7"}}})")));
    // Both sides pass through hex parsing, so spacing and letter case in the data file do not
    // matter.
    EXPECT_EQ(imageHex(converter), toHex(fromHex(readFile(TARVO_TEST_DATA "/custom_mode_and_sport_mode.hex"))));
    const auto records = walk(converter);
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].children.size(), 2u);
    const auto& sport = records[0].children[1].children.at(0);
    EXPECT_EQ(sport.tag, BXmlTest::SPORT_MODE);
    // Exercise "7" names custom mode id 7, which sits at position 0, so the sport mode stores
    // index 0.
    EXPECT_EQ(toHex(sport.children.at(2).value), "00 00"); // exercise index 0
}

TEST(CustomModeConverter, RulesOnlyWithTheRuleOption)
{
    const char* input = R"({"custom_modes":{"custom_mode":{"settings":{},"rulelist":{
        "rule":{"index":"3","logged":"false"},
        "rule":{"logged":"true","shown":"true"},
        "rule":{"index":"70000"},
        "other":{"index":"9"},
        "rule":{"index":"4","displayed":"false"},
        "rule":{"index":"5","displayed":"false","shown":"1"},
        "rule":{"index":"x","logged":"0"}}}}})";
    // The second `makeDevice` argument gives the rig the rule option; without it rules are not
    // read at all.
    auto tessal = makeDevice("Tessal", true);
    CorvaneCustomModeConverter converter(tessal.get(), "T");
    DeviceTest::LogCapture log;
    ASSERT_TRUE(converter.convertTreeToDevice(json(input)));
    EXPECT_EQ(log.count("[T] convertSubTreeCustomMode Adding custommodeconfig.ruleconfig"), 1u);
    const auto records = walk(converter);
    const auto& mode = records.at(0).children.at(0).children.at(1);
    ASSERT_EQ(mode.tag, BXmlTest::EXERCISE_MODES_MODE);
    const auto rules = mode.all(BXmlTest::EXERCISE_MODES_RULES);
    ASSERT_EQ(rules.size(), 1u);
    std::vector<std::string> got;
    for (const auto& rule : rules[0]->children)
        got.push_back(toHex(rule.value));
    // Only "rule" children count; "other" is skipped, so seven children give six rules. Each is
    // three u16 fields. Index 70000 keeps its low 16 bits (0x1170), and a missing or unreadable
    // index gives an all-zero rule. With "shown" set, the second field is 1 even though
    // "displayed" is false.
    const std::vector<std::string> expected = {
        "03 00 01 00 00 00", "00 00 00 00 00 00", "70 11 01 00 01 00",
        "04 00 00 00 01 00", "05 00 01 00 01 00", "00 00 00 00 00 00",
    };
    EXPECT_EQ(got, expected);
    // The record of the first rule as a whole.
    const auto& first = rules[0]->children.at(0);
    // The full first rule record is tag, length 6, then its three fields.
    EXPECT_EQ(toHex(converter.image.get() + first.offset, 10), "0D 01 06 00 03 00 01 00 00 00");

    // A mode without "rulelist" has no rules; without the option nothing is read.
    ASSERT_TRUE(converter.convertTreeToDevice(json(R"({"custom_modes":{"custom_mode":{"settings":{}}}})")));
    EXPECT_TRUE(walk(converter).at(0).children.at(0).children.at(1).all(BXmlTest::EXERCISE_MODES_RULES).empty());
    auto plain = makeDevice("Plain");
    CorvaneCustomModeConverter noRules(plain.get(), "P");
    ASSERT_TRUE(noRules.convertTreeToDevice(json(input)));
    EXPECT_FALSE(noRules.deviceTree.get_child_optional(
        "DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE.EXERCISE_MODES_RULES"));
}

TEST(CustomModeConverter, SportModesAndModeIndex)
{
    auto device = makeDevice("Plain");
    CorvaneCustomModeConverter converter(device.get(), "S");
    DeviceTest::LogCapture log;
    // A repeated id names its last mode; a mode without an id is id 0.
    Tree input;
    Tree modes;
    for (const char* id : {"5", "8", "5", ""}) {
        Tree mode;
        if (*id)
            mode.put("settings.custommodeid", id);
        else
            mode.put_child("settings", Tree());
        modes.push_back({"custom_mode", mode});
    }
    input.put_child("custom_modes", modes);
    Tree sport;
    sport.put("name", "Tri");
    for (const char* id : {"9", "8", "5", "0"})
        sport.push_back({"exercise", Tree(id)});
    sport.put("activityid", "3");
    input.put_child("sport_modes.sport_mode", sport);
    ASSERT_TRUE(converter.convertTreeToDevice(input));

    // Ids 5, 8, 5 and none sit at positions 0..3. The repeated 5 keeps position 2 and the missing
    // id counts as 0 at position 3.
    const std::map<uint32_t, uint16_t> index = {{5, 2}, {8, 1}, {0, 3}};
    EXPECT_EQ(converter.customModeIndex, index);
    EXPECT_EQ(log.count("[S] convertSubTreeSportMode: CustomModeId 9 not found"), 1u);

    const auto records = walk(converter);
    const auto& sportMode = records.at(0).children.at(1).children.at(0);
    std::vector<std::string> got;
    for (const auto& r : sportMode.children)
        got.push_back(BXmlTest::toHex(reinterpret_cast<const uint8_t*>(&r.tag), 2) + ":" + toHex(r.value));
    const std::vector<std::string> expected = {
        "12 02:54 72 69 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
        "14 02:01 00", "14 02:02 00", "14 02:03 00", "13 02:03 00"};
    EXPECT_EQ(got, expected);
}

TEST(CustomModeConverter, DataTreeErrorsLeaveTheImageAlone)
{
    auto device = makeDevice("Plain");
    CorvaneCustomModeConverter converter(device.get(), "");
    // "custom_modes" is required: without it the conversion throws and no image is produced.
    EXPECT_THROW(converter.convertTreeToDevice(json(R"({"sport_modes":""})")), boost::property_tree::ptree_bad_path);
    EXPECT_EQ(converter.imageLength, 0);
    ASSERT_TRUE(converter.convertTreeToDevice(json(R"({"custom_modes":""})")));
    // Activity ids outside 16 bits, negative or non-numeric values, and exercise ids outside 32
    // bits, negative or empty, all throw `ptree_bad_data`. Unlike the rule index, they are not
    // truncated.
    for (const char* sport : {R"({"activityid":"70000"})", R"({"activityid":"-1"})", R"({"activityid":"walk"})",
                              R"({"exercise":"4294967296"})", R"({"exercise":"-3"})", R"({"exercise":""})"}) {
        SCOPED_TRACE(sport);
        Tree input;
        input.put_child("custom_modes", Tree());
        input.put_child("sport_modes.sport_mode", json(sport));
        EXPECT_THROW(converter.convertTreeToDevice(input), boost::property_tree::ptree_bad_data);
        // A throwing conversion keeps the previous 14-byte image.
        EXPECT_EQ(converter.imageLength, 14);
    }
}

TEST(CustomModeConverter, ConfigurationTooLargeIsRefused)
{
    auto device = makeDevice("Plain");
    CorvaneCustomModeConverter converter(device.get(), "big");
    ASSERT_TRUE(converter.convertTreeToDevice(json(R"({"custom_modes":""})")));
    Tree modes;
    for (int i = 0; i < 250; ++i) { // 46 bytes each
        Tree mode;
        mode.put("settings.name", "Mode");
        modes.push_back({"custom_mode", mode});
    }
    Tree input;
    input.put_child("custom_modes", modes);
    DeviceTest::LogCapture log;
    // Too large: 14 + 250 * 46 = 11514 bytes against a 10240 limit. The call returns false and,
    // unlike a throw, drops the previous image to length 0.
    EXPECT_FALSE(converter.convertTreeToDevice(input));
    EXPECT_EQ(converter.imageLength, 0);
    EXPECT_EQ(log.count("[big] convertDeviceTreeToBinary: exercise configuration needs 11514 bytes, max 10240 bytes"),
              1u);

    // The largest that fits still converts.
    Tree fits;
    Tree fewer;
    for (int i = 0; i < 222; ++i)
        fewer.push_back({"custom_mode", modes.front().second});
    fits.put_child("custom_modes", fewer);
    ASSERT_TRUE(converter.convertTreeToDevice(fits));
    // 14 + 222 * 46 = 10226 fits; one more mode would give 10272 and be refused.
    EXPECT_EQ(converter.imageLength, 14 + 222 * 46);
    EXPECT_NO_THROW(walk(converter));
}

TEST(CustomModeConverter, DumpOperator)
{
    auto device = makeDevice("Plain");
    CorvaneCustomModeConverter converter(device.get(), "");
    ASSERT_TRUE(converter.convertTreeToDevice(json(R"({"custom_modes":""})")));
    std::ostringstream out;
    out << converter;
    const std::string text = out.str();
    const std::string first = "CUSTOM MODE TREE IN DEVICE FORMAT: ------------------------------\n";
    const std::string second = "CUSTOM MODE TREE IN BINARY XML FORMAT: --------------------------\n";
    EXPECT_EQ(first.size(), 66u);
    EXPECT_EQ(second.size(), 66u);
    // The dump starts with the device-format header, prints the device tree as XML, then a hex
    // dump under the second header.
    ASSERT_EQ(text.rfind(first, 0), 0u);
    const auto at = text.find(second);
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(text.find("<EXERCISE_MODES_TYPE>MT_EXERCISE</EXERCISE_MODES_TYPE>"), std::string::npos);
    // Each dump line has an 8-digit offset and lowercase bytes. The short last line is padded to
    // the 16-byte column width, and a line of 65 dashes ends the dump.
    EXPECT_EQ(text.substr(at + second.size()),
              "00000000: 03 00 0a 00 00 01 06 00 0b 01 02 00 02 00       \n" + std::string(65, '-') + "\n");
}

TEST(CustomModeConverter, HardviewFileOnlyWithTheSwitch)
{
    // The hardview switch stays on for the process, so this check runs in a child whose working
    // directory is the temporary one.
    inChild([](const std::string& dir) {
        auto device = makeDevice("Plain");
        CorvaneCustomModeConverter converter(device.get(), "");
        const Tree input = json(R"({"custom_modes":{"custom_mode":{"settings":{"name":"Run"}}}})");
        if (!converter.convertTreeToDevice(input) || std::filesystem::exists(dir + "/hardview.xml"))
            return false;
        const Tree before = converter.deviceTree;
        Vuduzudad::Corvane::activateExportHardview();
        // With the switch on, the conversion also writes "hardview.xml" into the working directory
        // and leaves the device tree as it was.
        if (!converter.convertTreeToDevice(input) || converter.deviceTree != before)
            return false;
        const std::string text = readFile(dir + "/hardview.xml");
        // The name appears with its quotes escaped as &quot; in the BXML_STRING_16 line.
        return text.find("<?xml version=\"1.0\" encoding=\"utf-8\"?>") == 0 &&
               text.find("<EXERCISE_MODES_TYPE>MT_EXERCISE</EXERCISE_MODES_TYPE>") != std::string::npos &&
               text.find("BXML_STRING_16:&quot;Run&quot;; 0; 0; 2; 1; 1; 0; 0; 0; 0; 0; 0;") != std::string::npos;
    });
}
} // namespace tests_Wrist_test_custom_mode_converter
