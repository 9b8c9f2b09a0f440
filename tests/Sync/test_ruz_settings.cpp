// The RUZ settings records over the simulator's RUZ model: the settings
// document with its frame, the records written back, the history reset, and
// a firmware update's backup and restore keeping the personal text and the
// recording interval.

#include "Device/DiveTestRig.h"
#include "support/RuzProfiles.h"

#include "Tarvo/Device/DiveCsp/RUZDevice/RUZDevice.h"
#include "Tarvo/Firmware/SettingsBackup.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace tests_Sync_test_ruz_settings {
using namespace DiveTest;
namespace Ruz = TestSupport::RuzProfiles;

namespace {

using Tree = EndDevice::Tree;
// Request id under which the simulator records EEPROM writes; counting these shows whether a save
// sent anything to the device.
constexpr uint8_t kWriteEeprom = 6;

// Gives RUZDevice the two-argument constructor that the Rig template calls when it builds its
// device; the bool is ignored and only the host is passed on.
class RigRuzDevice : public RUZDevice {
public:
    RigRuzDevice(std::shared_ptr<Vuduzudad::RuzHost> host, bool) : RUZDevice(std::move(host)) {}
};

// Rig over the RUZ simulator, scripted from a model; once constructed the device is identified and
// started, so a test can call loadSettings or saveSettings straight away.
struct SettingsRig : Rig<Vuduzudad::RuzHost, Vuduzudad::RuzProtocol, RigRuzDevice> {
    // speed is handed to Rig as the clock factor: 1 runs at real time, 100 makes timeouts pass a
    // hundred times faster, and 0 is used below for a clock that moves only when the test advances
    // it.
    explicit SettingsRig(const Ruz::Model& model, uint64_t speed = 1)
        : Rig(DiveSimulator::Protocol::Ruz, Ruz::script(model), speed)
    {
        // Sleeps the protocol layer asks for return at once, so retries between reads cost no wall
        // time.
        layer->setSleep([](unsigned) {});
        device->queryDevice();
        device->start();
    }
    // Copies length bytes of the simulator's EEPROM from address; address + length must lie inside
    // the image, as the personal text (44, 30 bytes) and interval (83, 1 byte) do.
    Bytes eepromAt(std::size_t address, std::size_t length) const
    {
        const Bytes all = sim.eeprom();
        return Bytes(all.begin() + address, all.begin() + address + length);
    }
};

// Serialises the tree with Boost's XML writer and cuts everything up to and including the "?>" of
// the declaration, leaving only the element text for substring searches.
std::string xml(const Tree& tree)
{
    std::ostringstream out;
    boost::property_tree::write_xml(out, tree);
    const std::string text = out.str();
    return text.substr(text.find("?>") + 2);
}

// Builds a fixed-size field: zeros, with the text's bytes copied in from the front and cut at
// size. For example, "Kaisa" gives five letters and 25 zeros, and 35 'q' keep only the first 30.
Bytes textBytes(const std::string& text, std::size_t size = 30)
{
    Bytes out(size, 0);
    for (std::size_t i = 0; i < text.size() && i < size; ++i)
        out[i] = static_cast<uint8_t>(text[i]);
    return out;
}

TEST(RuzSettings, DocumentWithFrameSettingsAndHistory)
{
    Ruz::Model model;
    model.personalText = "Aino Diver";
    model.interval = 20;
    SettingsRig rig(model);
    Tree tree;
    // Content the caller already had, so the test can show loadSettings adds "zml" beside it
    // rather than replacing the tree.
    tree.put("device.serial", "x");
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->loadSettings(tree));
    const std::string text = xml(tree.get_child("zml"));
    // The whole settings-and-history text is searched as one piece, so element order, nesting and
    // the printed depth value all have to match.
    EXPECT_NE(text.find("<DeviceSettings><Device><Name>Kestrum</Name><SerialNumber>1023456</SerialNumber><Info>"
                        "<SW>3.0.0</SW></Info></Device><PersonalInfo>Aino Diver</PersonalInfo><Customizations>"
                        "<Mode><RecordingInterval>20</RecordingInterval></Mode></Customizations></DeviceSettings>"
                        "<DeviceHistory><Device><Name>Kestrum</Name><SerialNumber>1023456</SerialNumber><Info><SW>"
                        "3.0.0</SW></Info></Device><Histories><History><Type>Scuba</Type><TotalTime>3600"
                        "</TotalTime><Logs>12</Logs><MaxDepth>7.6200000000000001</MaxDepth></History><History>"
                        "<Type>Free</Type><TotalTime>0</TotalTime><Logs>0</Logs><LongestDive><Time>0</Time><Depth>0"
                        "</Depth></LongestDive><DeepestDive><Time>0</Time><Depth>0</Depth></DeepestDive></History>"
                        "</Histories></DeviceHistory>"),
              std::string::npos)
        << text;
    // The frame's attributes last, in their order.
    std::vector<std::string> children, attributes;
    // property_tree keeps children in insertion order, so this list shows that the attribute node
    // was added after both documents.
    for (const auto& child : tree.get_child("zml"))
        children.push_back(child.first);
    EXPECT_EQ(children, (std::vector<std::string>{"DeviceSettings", "DeviceHistory", "<xmlattr>"}));
    for (const auto& child : tree.get_child("zml.<xmlattr>"))
        attributes.push_back(child.first);
    EXPECT_EQ(attributes, (std::vector<std::string>{"Version", "Modified", "xmlns:xsi", "xmlns:xsd", "xmlns"}));
    // A fixed value is expected, so Modified does not follow the host's clock.
    EXPECT_EQ(tree.get<std::string>("zml.<xmlattr>.Modified"), "2013-11-26T10:39:51");
    // The caller's own content stays.
    EXPECT_EQ(tree.get<std::string>("device.serial"), "x");
}

// Raw bytes are placed in the 30-byte personal-text field at offset 44 of the script's EEPROM, and
// the test checks how loadSettings turns them into text.
TEST(RuzSettings, PersonalTextAsTheDeviceHoldsIt)
{
    struct Case {
        const char* name;
        Bytes memory;
        std::string expected;
    };
    Bytes garbage = textBytes("Ville");
    // Index 5 keeps textBytes' zero, so decoding has to stop there and ignore the 'Z' and 0x99
    // after it.
    garbage[6] = 'Z';
    garbage[7] = 0x99;
    Bytes latin = textBytes("J\xE4rvi");
    // The text ends at the first 0x00 or 0xFF; a field with neither is read in full (30 letters).
    // Erased memory gives an empty string, and a byte above 0x7F comes out as a two-byte UTF-8
    // sequence.
    const Case cases[] = {
        {"five letters, a 0 and garbage", garbage, "Ville"},
        {"erased", Bytes(30, 0xFF), ""},
        {"thirty letters, no end", textBytes(std::string(30, 'k')), std::string(30, 'k')},
        {"ended by 0xFF", [] { Bytes b = textBytes("Ab"); b[2] = 0xFF; b[3] = 'c'; return b; }(), "Ab"},
        {"one-byte characters", latin, "J\xC3\xA4rvi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ruz::Model model;
        DiveSimulator::Script script = Ruz::script(model);
        // The script is edited before the rig exists, so the device sees these bytes from its
        // first read. SettingsRig cannot be used here because it builds from an unedited model.
        std::copy(c.memory.begin(), c.memory.end(), script.eeprom.begin() + 44);
        // Built by hand, so queryDevice and start are not called before loadSettings.
        Rig<Vuduzudad::RuzHost, Vuduzudad::RuzProtocol, RigRuzDevice> rig(DiveSimulator::Protocol::Ruz, script, 1);
        rig.layer->setSleep([](unsigned) {});
        Tree tree;
        ASSERT_EQ(DEVICE_RESULT_OK, rig.device->loadSettings(tree));
        EXPECT_EQ(c.expected, tree.get<std::string>("zml.DeviceSettings.PersonalInfo"));
    }
}

// The device falls silent just as the history is read.
class SilentAtHistory : public RigRuzDevice {
public:
    using RigRuzDevice::RigRuzDevice;
    // When the read of the history address starts, the simulator is made silent and the read is
    // still passed on, so it is the first read to fail. Earlier reads are forwarded unchanged.
    DeviceResult readEeprom(uint32_t address, uint8_t* buffer, uint32_t length) override
    {
        if (address == RUZDevice::kHistoryAddress && sim) {
            DiveSimulator::Faults silent;
            silent.silent = true;
            sim->setFaults(silent);
            silenced = true;
        }
        return RigRuzDevice::readEeprom(address, buffer, length);
    }
    // Set by the test after construction; while it is null the override only forwards.
    DiveSimulator* sim = nullptr;
    // Atomic because loadSettings runs on an async thread while the test thread polls this flag.
    std::atomic<bool> silenced{false};
};

TEST(RuzSettings, FirstFailedReadEndsTheDocument)
{
    Ruz::Model model;
    // A manual clock: the reads before the history are answered however
    // loaded the machine is, and time moves only once the device is silent.
    Rig<Vuduzudad::RuzHost, Vuduzudad::RuzProtocol, SilentAtHistory> rig(DiveSimulator::Protocol::Ruz,
                                                                           Ruz::script(model), 0);
    rig.layer->setSleep([](unsigned) {});
    rig.device->sim = &rig.sim;
    Tree tree;
    // The load runs on another thread so that this thread can move the manual clock once the
    // device has gone silent.
    auto result = std::async(std::launch::async, [&] { return rig.device->loadSettings(tree); });
    // Wall-clock cap of 60 seconds, so a load that never ends fails the test instead of hanging
    // it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > limit) {
            // Unblock the load before failing, so the rig can be torn down.
            rig.clock->setFactor(1000);
            result.wait();
            FAIL() << "the load did not end once the device fell silent";
        }
        if (rig.device->silenced) {
            // Waits until the clock has been read twice more than its current count, then advances
            // it so a pending timeout can expire.
            rig.clock->waitForReads(rig.clock->reads(), 2);
            rig.clock->advance(10000);
        }
    }
    EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, result.get());
    // Settings read before the failure stay in the tree. History and the frame's attributes are
    // absent because the frame is added only after every read succeeds.
    ASSERT_TRUE(tree.get_child_optional("zml.DeviceSettings"));
    EXPECT_FALSE(tree.get_child_optional("zml.DeviceHistory"));
    EXPECT_FALSE(tree.get_child_optional("zml.<xmlattr>"));
}

TEST(RuzSettings, FailedTextReadLeavesAnEmptyElement)
{
    Ruz::Model model;
    // At a hundred times real time, the silent device's timeouts pass quickly.
    SettingsRig rig(model, 100);
    DiveSimulator::Faults silent;
    silent.silent = true;
    rig.sim.setFaults(silent);
    Tree tree;
    EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, rig.device->loadSettings(tree));
    ASSERT_TRUE(tree.get_child_optional("zml"));
    // The "zml" element exists but is left empty when the first read, the text, fails.
    EXPECT_TRUE(tree.get_child("zml").empty());
}

TEST(RuzSettings, SaveWritesTextAndUsableInterval)
{
    struct Case {
        const char* name;
        const char* text; // nullptr: no PersonalInfo
        const char* interval;
        bool wrapped; // below zml.DeviceSettings
        Bytes personal; // expected at 44 (empty: unchanged)
        int intervalByte; // expected at 83; -1: unchanged
        // Defaults to OK, so only the rejected cases list a result.
        DeviceResult result = DEVICE_RESULT_OK;
    };
    const std::string thirtyFive(35, 'q');
    // A bad interval rejects the whole save before anything is written. For example, "-5" beside
    // "New" leaves the old text and 20 in place, with no write sent. An interval of 0 is accepted
    // but writes nothing, 255 is written, and 300 is refused. A character with no one-byte form
    // becomes '?', while ä becomes its single byte.
    const Case cases[] = {
        {"text and interval", "Kaisa", "25", true, textBytes("Kaisa"), 25},
        {"at the top level", "Top", "30", false, textBytes("Top"), 30},
        {"interval 0", nullptr, "0", true, {}, -1},
        {"interval 300", nullptr, "300", true, {}, -1, DEVICE_RESULT_NOT_VALID_DATA},
        {"interval abc", nullptr, "abc", true, {}, -1, DEVICE_RESULT_NOT_VALID_DATA},
        {"interval -5 beside a text", "New", "-5", true, {}, -1, DEVICE_RESULT_NOT_VALID_DATA},
        {"empty interval", nullptr, "", true, {}, -1, DEVICE_RESULT_NOT_VALID_DATA},
        {"interval 255", nullptr, "255", true, {}, 255},
        {"empty text", "", nullptr, true, {}, -1},
        {"35 characters", thirtyFive.c_str(), nullptr, true, textBytes(std::string(30, 'q')), -1},
        {"a character outside the one-byte set", "\xE2\x82\xAC" "a\xC3\xA4", nullptr, true,
         textBytes("?a\xE4"), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ruz::Model model;
        // The old text is longer than the new ones, so the expected textBytes (zeros after the
        // letters) shows that the rest of the field is cleared.
        model.personalText = "Old text that is long enough";
        model.interval = 20;
        SettingsRig rig(model);
        const Bytes oldText = rig.eepromAt(44, 30);
        Tree tree;
        // The same keys are tried under "zml.DeviceSettings." and at the top of the tree;
        // saveSettings accepts either place.
        const std::string base = c.wrapped ? "zml.DeviceSettings." : "";
        if (c.text)
            tree.put(base + "PersonalInfo", c.text);
        if (c.interval)
            tree.put(base + "Customizations.Mode.RecordingInterval", c.interval);
        // Write count taken before saving, so a case that changes nothing can prove that no EEPROM
        // write was sent.
        const std::size_t writesBefore = rig.sim.requests(kWriteEeprom).size();
        EXPECT_EQ(c.result, rig.device->saveSettings(tree));
        EXPECT_EQ(c.personal.empty() ? oldText : c.personal, rig.eepromAt(44, 30));
        // When intervalByte is -1, the model's 20 must still be at 83.
        EXPECT_EQ(c.intervalByte < 0 ? 20 : c.intervalByte, rig.eepromAt(83, 1)[0]);
        if (c.personal.empty() && c.intervalByte < 0) {
            EXPECT_EQ(writesBefore, rig.sim.requests(kWriteEeprom).size());
        }
    }
}

TEST(RuzSettings, FailedTextWriteLeavesTheIntervalUnwritten)
{
    Ruz::Model model;
    model.interval = 20;
    // Silence expires quickly at a hundred times real time.
    SettingsRig rig(model, 100);
    DiveSimulator::Faults faults;
    faults.silent = true;
    rig.sim.setFaults(faults);
    Tree tree;
    tree.put("PersonalInfo", "New");
    tree.put("Customizations.Mode.RecordingInterval", "40");
    // Any failure is accepted; the point is what stays in memory.
    EXPECT_NE(DEVICE_RESULT_OK, rig.device->saveSettings(tree));
    // The interval is still 20, so it is written only after the text write has succeeded.
    EXPECT_EQ(20, rig.eepromAt(83, 1)[0]);
}

TEST(RuzSettings, ResetHistoryClearsBothBlocks)
{
    Ruz::Model model;
    SettingsRig rig(model);
    // The history starts non-zero, so finding zeros afterwards proves the reset wrote them.
    ASSERT_NE(Bytes(6, 0), rig.eepromAt(30, 6));
    EXPECT_EQ(DEVICE_RESULT_OK, rig.device->resetHistory());
    // Both history blocks are cleared: six bytes at 30 and four at 92.
    EXPECT_EQ(Bytes(6, 0), rig.eepromAt(30, 6));
    EXPECT_EQ(Bytes(4, 0), rig.eepromAt(92, 4));
}

TEST(RuzSettings, FirmwareUpdateBackupAndRestoreKeepTextAndInterval)
{
    Ruz::Model model;
    // Bytes above 0x7F make the round trip go through the one-byte-to-UTF-8 conversion in both
    // directions.
    model.personalText = "Diver \xE9\xE8";
    model.interval = 30;
    SettingsRig rig(model);
    // Raw bytes before the update, compared with the field after the restore.
    const Bytes text = rig.eepromAt(44, 30);

    Tree backup;
    // Util::saveSettings adds the device's serial under "device" alongside the settings document.
    ASSERT_EQ(DEVICE_RESULT_OK, Util::saveSettings(rig.device, backup));
    EXPECT_EQ("1023456", backup.get<std::string>("device.serial"));
    EXPECT_EQ("Diver \xC3\xA9\xC3\xA8", backup.get<std::string>("zml.DeviceSettings.PersonalInfo"));

    // The update resets the device.
    Bytes blank(30, 0xFF);
    // Stands in for the update's reset: text erased to 0xFF and the interval set to 1, so the
    // restore must write both back.
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->writeEeprom(44, blank.data(), 30));
    const uint8_t one = 1;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->writeEeprom(83, &one, 1));

    // The backup travels as XML text, as it is kept in the log library.
    std::stringstream kept;
    // Written to XML and parsed back, so the restore works from text rather than from the tree
    // that was built in memory.
    boost::property_tree::write_xml(kept, backup);
    Tree restored;
    boost::property_tree::read_xml(kept, restored);
    EXPECT_TRUE(Util::restoreSettings(rig.device, restored, "", ""));
    // Byte-for-byte the original field, including the one-byte characters converted back from
    // UTF-8.
    EXPECT_EQ(text, rig.eepromAt(44, 30));
    EXPECT_EQ(30, rig.eepromAt(83, 1)[0]);
}

} // namespace
} // namespace tests_Sync_test_ruz_settings
