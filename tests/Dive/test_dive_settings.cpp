// The settings and history documents of the CSP dive models on the dive
// simulator: the records each model reads (addresses, sizes, check bytes),
// the documents they become, and the personal text written back.

#include "DiveModelRig.h"

#include "Device/LogCapture.h"

#include "Tarvo/Device/DiveCsp/FirstGenMarlo.h"
#include "Tarvo/Device/DiveCsp/Kestrum3.h"
#include "Tarvo/Device/DiveCsp/MarloModels.h"
#include "Tarvo/Device/DiveCsp/Nerith.h"

#include <boost/property_tree/ptree.hpp>

#include <functional>

namespace tests_Dive_test_dive_settings {
using namespace DiveModelTest;

namespace {

// Which free-dive history a model has. Upgrade models read a 21-byte record at 124, and Rimo
// models a 17-byte record at 150. Zeros models read none, yet their settings document still
// carries a zeroed free history. None models have neither.
enum class Free { None, Upgrade, Rimo, Zeros };

// One model under test, with the EEPROM places and sizes its records are expected at. kModels
// holds one case per model class, and withModel builds the rig from it.
struct ModelCase {
    // The class name as withModel compares it; a name no branch matches falls to Kestrum3.
    const char* model;
    // The code handed to the rig's constructor.
    uint8_t code;
    // The name expected inside the Device block of both documents.
    const char* name;
    // EEPROM addresses of the 40-byte personal record and of the dive history record.
    uint16_t personal, history;
    // historySize is the history record's length, which is also the length of the expected read.
    // check is the seed XORed into the history check byte: 0 on Rimo, Selva and Nuvex, 6 on the
    // rest.
    uint8_t historySize, check;
    // Selects which free record is written, read and shown for this model.
    Free free;
};

// Ulvo and the three X/T devices share one layout: personal at 360, history at 148, 7 bytes, seed
// 6. The other five use 350, 390 and 8 bytes.
const ModelCase kModels[] = {
    {"UlvoDevice", 28, "MARLO", 360, 148, 7, 6, Free::None},
    {"RimoXDevice", 25, "RimoX", 360, 148, 7, 6, Free::Upgrade},
    {"SelvaXDevice", 26, "SelvaX", 360, 148, 7, 6, Free::Upgrade},
    {"NuvexTDevice", 27, "NuvexT", 360, 148, 7, 6, Free::Upgrade},
    {"Rimo", 18, "Rimo", 350, 390, 8, 0, Free::Rimo},
    {"Selva", 15, "Selva", 350, 390, 8, 0, Free::None},
    {"Nuvex", 14, "Nuvex", 350, 390, 8, 0, Free::None},
    {"Nerith", 21, "Nerith", 350, 390, 8, 6, Free::None},
    {"Kestrum3", 20, "Kestrum3", 350, 390, 8, 6, Free::Zeros},
};

// Runs `body` with a rig of the case's model class.
void withModel(const ModelCase& c, const std::function<void(EndDevice&, DiveRecordMembers&, std::function<void(uint32_t, const Bytes&)>,
                                                           std::function<std::vector<Command>()>, std::function<Bytes(uint32_t, std::size_t)>,
                                                           std::function<void()>)>& body)
{
    // Hands body the rig's device twice, once as each interface, plus lambdas bound to the rig by
    // reference. Those lambdas are valid only while body runs inside this call.
    auto run = [&](auto& rig) {
        body(*rig.device, *rig.device, [&](uint32_t a, const Bytes& b) { rig.putEeprom(a, b); },
             [&] { return rig.commands(); }, [&](uint32_t a, std::size_t n) { return rig.eeprom(a, n); },
             [&] { rig.silence(); });
    };
    // Each branch builds a rig of one concrete model class from the case's code, then runs body on
    // it. The final else takes Kestrum3 and any unlisted name.
    const std::string m = c.model;
    if (m == "UlvoDevice") { ModelRig<UlvoDevice> r(c.code); run(r); }
    else if (m == "RimoXDevice") { ModelRig<RimoXDevice> r(c.code); run(r); }
    else if (m == "SelvaXDevice") { ModelRig<SelvaXDevice> r(c.code); run(r); }
    else if (m == "NuvexTDevice") { ModelRig<NuvexTDevice> r(c.code); run(r); }
    else if (m == "Rimo") { ModelRig<Rimo> r(c.code); run(r); }
    else if (m == "Selva") { ModelRig<Selva> r(c.code); run(r); }
    else if (m == "Nuvex") { ModelRig<Nuvex> r(c.code); run(r); }
    else if (m == "Nerith") { ModelRig<Nerith> r(c.code); run(r); }
    else { ModelRig<Kestrum3> r(c.code); run(r); }
}

// Appends a check byte equal to start XOR the first six bytes, then pads with 0xAA up to size. For
// {1,0,2,0,3,0}, 1^2^3 is 0, so the check byte equals the seed itself. record must hold at least
// six bytes.
Bytes withCheck(Bytes record, uint8_t start, std::size_t size)
{
    uint8_t check = start;
    for (std::size_t i = 0; i < 6; ++i)
        check ^= record[i];
    record.push_back(check);
    record.resize(size, 0xAA);
    return record;
}

// The scuba history document the record written in DocumentsOfEveryModel must turn into.
const char* const kScuba = "<History><Type>Scuba</Type><TotalTime>3600</TotalTime><Logs>12</Logs><MaxDepth>10</MaxDepth></History>";
// The scuba history shown when the device could not be read.
const char* const kZeroScuba = "<History><Type>Scuba</Type><TotalTime>0</TotalTime><Logs>0</Logs><MaxDepth>0</MaxDepth></History>";
// The free history encoded by upgradeFree and rimoFree. The deepest depth is printed with full
// double precision, hence 45.670000000000002.
const char* const kFree =
    "<History><Type>Free</Type><TotalTime>5000</TotalTime><Logs>7</Logs><LongestDive><Time>3723</Time>"
    "<Depth>12.34</Depth></LongestDive><DeepestDive><Time>90</Time><Depth>45.670000000000002</Depth></DeepestDive></History>";
// The zeroed free history, used when the device is silent and for Kestrum3's settings document.
const char* const kZeroFree =
    "<History><Type>Free</Type><TotalTime>0</TotalTime><Logs>0</Logs><LongestDive><Time>0</Time>"
    "<Depth>0</Depth></LongestDive><DeepestDive><Time>0</Time><Depth>0</Depth></DeepestDive></History>";

// Deepest 45.67 m in 0:01:30, longest 12.34 m in 1:02:03, total 5000, 7.
Bytes upgradeFree()
{
    // Twenty bytes, and a check byte of 20 XOR each of them is appended. That gives the 21 bytes
    // the upgraded models are expected to read at 124.
    Bytes b = {0xD7, 0x11, 0, 1, 30, 0, 0xD2, 0x04, 1, 2, 3, 0, 0x88, 0x13, 0, 0, 7, 0, 0, 0};
    uint8_t check = 20;
    for (uint8_t x : b)
        check ^= x;
    b.push_back(check);
    return b;
}
// The same history in the Rimo's 17-byte layout, read at 150; its final byte is given as is rather
// than computed.
Bytes rimoFree() { return {0xD7, 0x11, 0, 1, 30, 0xD2, 0x04, 1, 2, 3, 0x88, 0x13, 0, 0, 7, 0, 0xEE}; }

// Builds the Histories body: scuba always, plus a free history for Upgrade and Rimo models. A
// Zeros model adds a zeroed free history only to the settings document. Example: Kestrum3 gives
// kScuba+kZeroFree in settings and kScuba alone in history.
std::string histories(const ModelCase& c, bool settings, bool zeros)
{
    std::string out = zeros ? kZeroScuba : kScuba;
    if (c.free == Free::Upgrade || c.free == Free::Rimo)
        out += zeros ? kZeroFree : kFree;
    else if (c.free == Free::Zeros && settings)
        out += kZeroFree;
    return out;
}

// The Device block both documents start with; serial and software version are the same for every
// model, only the name differs.
std::string deviceBlock(const ModelCase& c)
{
    return std::string("<Device><Name>") + c.name + "</Name><SerialNumber>12345678</SerialNumber><Info><SW>1.2.3</SW></Info></Device>";
}

// Writes the personal, history and any free record, then checks three things: the settings
// document, the EEPROM reads it costs, and the history document.
TEST(DiveSettings, DocumentsOfEveryModel)
{
    for (const ModelCase& c : kModels) {
        SCOPED_TRACE(c.model);
        withModel(c, [&](EndDevice& device, DiveRecordMembers&, auto put, auto commands, auto, auto) {
            // A Latin-1 0xC4 after "Anna ", then 0xFF fill. The document shows that byte as UTF-8
            // C3 84 and none of the fill.
            Bytes personal = {'A', 'n', 'n', 'a', ' ', 0xC4};
            personal.resize(40, 0xFF);
            put(c.personal, personal);
            put(c.history, withCheck({0xE8, 0x03, 0x3C, 0x00, 0x0C, 0x00}, c.check, c.historySize));
            if (c.free == Free::Upgrade)
                put(124, upgradeFree());
            if (c.free == Free::Rimo)
                put(150, rimoFree());

            Tree settings;
            // A child already in the tree stays beside the new zml root, as the keys check shows.
            settings.put("device", "info");
            ASSERT_EQ(DEVICE_RESULT_OK, device.loadSettings(settings));
            EXPECT_EQ("device zml", keys(settings));
            const Tree& zml = settings.get_child("zml");
            EXPECT_EQ("DeviceSettings DeviceHistory <xmlattr>", keys(zml));
            EXPECT_EQ("Version Modified xmlns:xsi xmlns:xsd xmlns", keys(zml.get_child("<xmlattr>")));
            // The attributes are dropped so the body compares as fixed text; their names were
            // checked just above.
            Tree body = zml;
            body.erase("<xmlattr>");
            EXPECT_EQ("<DeviceSettings>" + deviceBlock(c) + "<PersonalInfo>Anna \xC3\x84</PersonalInfo></DeviceSettings>"
                          "<DeviceHistory>" + deviceBlock(c) + "<Histories>" + histories(c, true, false) +
                          "</Histories></DeviceHistory>",
                      xml(body));

            // One EEPROM read a record, at the model's places.
            std::vector<Command> reads = {eepromRead(c.personal, 40), eepromRead(c.history, c.historySize)};
            if (c.free == Free::Upgrade)
                reads.push_back(eepromRead(124, 21));
            if (c.free == Free::Rimo)
                reads.push_back(eepromRead(150, 17));
            // Exactly these reads, in this order: personal, history, then the free record if the
            // model has one.
            EXPECT_EQ(reads, commands());

            Tree history;
            ASSERT_EQ(DEVICE_RESULT_OK, device.loadHistory(history));
            EXPECT_EQ(deviceBlock(c) + "<Histories>" + histories(c, false, false) + "</Histories>",
                      xml(history.get_child("zml")));
            // The history document carries no attributes, unlike the settings document.
            EXPECT_FALSE(history.get_child_optional("zml.<xmlattr>"));
        });
    }
}

TEST(DiveSettings, CheckBytesPerModel)
{
    // 1, 0, 2, 0, 3, 0 passes with 00 on the first generation, with 06 on
    // the others; any other check byte reads as zeros.
    for (const ModelCase& c : kModels) {
        SCOPED_TRACE(c.model);
        withModel(c, [&](EndDevice&, DiveRecordMembers& records, auto put, auto, auto, auto) {
            // Three check bytes to try. The six data bytes XOR to 0, so 0 passes only for seed-0
            // models, 6 only for seed-6 models, and 7 for none.
            for (uint8_t check : {uint8_t(0x00), uint8_t(0x06), uint8_t(0x07)}) {
                Bytes record = {1, 0, 2, 0, 3, 0, check};
                record.resize(c.historySize, 0);
                put(c.history, record);
                Vaskel::DiveComputer::DiveHistory h;
                DeviceTest::LogCapture log;
                ASSERT_TRUE(records.getDiveHistory(h));
                // A record passes only when its stored check byte equals the model's seed.
                const bool passes = check == c.check;
                // A mismatch names the record in a DEBUG line.
                EXPECT_EQ(passes ? 0u : 1u, log.count(std::string(c.model) + ": dive history record fails its check byte"));
                // A failing record still returns true, with every value zeroed and one DEBUG line.
                // A passing one gives 1.0, 2 and 3.
                EXPECT_EQ(passes ? 1.0 : 0.0, h.maxDepth) << int(check);
                EXPECT_EQ(passes ? 2 : 0, h.totalDiveTime) << int(check);
                EXPECT_EQ(passes ? 3 : 0, h.diveCount) << int(check);
            }
            // Erased memory: zeros.
            put(c.history, Bytes(c.historySize, 0xFF));
            Vaskel::DiveComputer::DiveHistory h;
            // Seeded with 5 so that the zero proves the erased record overwrote h rather than
            // leaving it untouched.
            h.diveCount = 5;
            ASSERT_TRUE(records.getDiveHistory(h));
            EXPECT_EQ(0, h.diveCount);
            Vaskel::DiveComputer::FreeDiveHistory free;
            // Only Upgrade and Rimo models return true, even though no free record was written for
            // them here.
            EXPECT_EQ(c.free == Free::Upgrade || c.free == Free::Rimo, records.getFreeDiveHistory(free));
        });
    }
}

TEST(DiveSettings, PersonalTextWrittenBack)
{
    // kModels[0] is Ulvo and kModels[7] is Nerith, one of each personal/history layout.
    const ModelCase& ulvo = kModels[0];
    const ModelCase& nerith = kModels[7];
    for (const ModelCase* c : {&ulvo, &nerith}) {
        SCOPED_TRACE(c->model);
        withModel(*c, [&](EndDevice& device, DiveRecordMembers& records, auto put, auto commands, auto eeprom, auto) {
            // Erased first, so the zeros after each written text show as written and not as old
            // content.
            put(c->personal, Bytes(40, 0xFF));
            // From the settings document, as UTF-8 text; the bytes after the
            // text are zeros.
            Tree tree;
            // "ö" is UTF-8 C3 B6 and "€" is E2 82 AC. The record gets Latin-1 F6 for the first and
            // '?' for the second, which has no Latin-1 byte.
            tree.put("zml.DeviceSettings.PersonalInfo", "J\xC3\xB6rn \xE2\x82\xAC");
            ASSERT_EQ(DEVICE_RESULT_OK, device.saveSettings(tree));
            Bytes expected = {'J', 0xF6, 'r', 'n', ' ', '?'};
            expected.resize(40, 0);
            EXPECT_EQ(expected, eeprom(c->personal, 40));
            Vaskel::DiveComputer::PersonalInfo info(nullptr);
            ASSERT_TRUE(records.getPersonalInfo(info));
            // Reading back yields the stored Latin-1 bytes, not UTF-8.
            EXPECT_STREQ("J\xF6rn ?", info.text);

            // A root "PersonalInfo"; 45 characters keep 39 and a 0 byte.
            Tree root;
            // A root-level key is accepted as well as zml.DeviceSettings.PersonalInfo.
            root.put("PersonalInfo", std::string(45, 'x'));
            ASSERT_EQ(DEVICE_RESULT_OK, device.saveSettings(root));
            // The 40-byte record keeps 39 characters and a terminating 0; the other 6 characters
            // are dropped.
            Bytes cut(39, 'x');
            cut.push_back(0);
            EXPECT_EQ(cut, eeprom(c->personal, 40));

            // No "PersonalInfo": the tree's bad-path error, nothing written;
            // an empty text writes nothing either.
            const auto before = commands().size();
            Tree none;
            none.put("zml.DeviceSettings.Other", "x");
            // A tree without the key throws instead of returning an error code.
            EXPECT_THROW(device.saveSettings(none), boost::property_tree::ptree_bad_path);
            Tree empty;
            empty.put("zml.DeviceSettings.PersonalInfo", "");
            // An empty text reports OK but sends no command and leaves the 39 x's in place.
            EXPECT_EQ(DEVICE_RESULT_OK, device.saveSettings(empty));
            EXPECT_EQ(before, commands().size());
            EXPECT_EQ(cut, eeprom(c->personal, 40));

            // The member writes the record's text.
            ASSERT_TRUE(records.setPersonalInfo(Vaskel::DiveComputer::PersonalInfo("Ola")));
            Bytes ola = {'O', 'l', 'a'};
            ola.resize(40, 0);
            EXPECT_EQ(ola, eeprom(c->personal, 40));
        });
    }
}

TEST(DiveSettings, SettingsWrittenBackUnchangedWriteTheBytesRead)
{
    // A text, its 0 byte, then bytes that are not zeros: a document read
    // and written back leaves every one of them.
    Bytes record = {'A', 'i', 'n', 'o', 0};
    // Fills from 0xA0 upward to 40 bytes: i runs from 0 to 34, ending at 0xC2.
    for (uint8_t i = 0; record.size() < 40; ++i)
        record.push_back(uint8_t(0xA0 + i));
    for (const ModelCase& c : kModels) {
        SCOPED_TRACE(c.model);
        withModel(c, [&](EndDevice& device, DiveRecordMembers&, auto put, auto commands, auto eeprom, auto) {
            put(c.personal, record);
            Tree settings;
            ASSERT_EQ(DEVICE_RESULT_OK, device.loadSettings(settings));
            const DeviceResult result = device.saveSettings(settings);
            // Models whose save is not implemented skip the write-back check.
            if (result == DEVICE_RESULT_NOT_IMPLEMENTED)
                return;
            ASSERT_EQ(DEVICE_RESULT_OK, result);
            // The text, its 0 and the non-zero tail all survive, unlike the zero fill that a new
            // text gets.
            EXPECT_EQ(record, eeprom(c.personal, 40));
            const auto sent = commands();
            ASSERT_FALSE(sent.empty());
            // The last command is the write, carrying the very bytes read.
            const Bytes& data = sent.back().data;
            ASSERT_GE(data.size(), 40u);
            // Compares only the last 40 bytes of the write's data; any bytes before them are left
            // unchecked.
            EXPECT_EQ(record, Bytes(data.end() - 40, data.end()));
        });
    }
}

TEST(DiveSettings, LostDeviceGivesACompleteTreeAndTheFailedResult)
{
    // RimoX, an Upgrade model, and Kestrum3, a Zeros model, so both free-history cases are
    // covered.
    for (const ModelCase* c : {&kModels[1], &kModels[8]}) {
        SCOPED_TRACE(c->model);
        withModel(*c, [&](EndDevice& device, DiveRecordMembers& records, auto, auto commands, auto, auto silence) {
            // Silences the rig so that no request gets an answer.
            silence();
            Tree settings;
            const DeviceResult result = device.loadSettings(settings);
            EXPECT_NE(DEVICE_RESULT_OK, result);
            Tree body = settings.get_child("zml");
            body.erase("<xmlattr>");
            // The tree is still complete: an empty PersonalInfo and zeroed histories, with a
            // zeroed free history for both models.
            EXPECT_EQ("<DeviceSettings>" + deviceBlock(*c) + "<PersonalInfo/></DeviceSettings><DeviceHistory>" +
                          deviceBlock(*c) + "<Histories>" + histories(*c, true, true) + "</Histories></DeviceHistory>",
                      xml(body));
            Tree history;
            EXPECT_NE(DEVICE_RESULT_OK, device.loadHistory(history));
            // A failed write is reported, and a failed read leaves the record.
            Tree text;
            text.put("PersonalInfo", "x");
            EXPECT_NE(DEVICE_RESULT_OK, device.saveSettings(text));
            Vaskel::DiveComputer::PersonalInfo info("kept");
            // A failed read returns false and leaves the caller's text as it was.
            EXPECT_FALSE(records.getPersonalInfo(info));
            EXPECT_STREQ("kept", info.text);
            (void)commands;
        });
    }
}

TEST(DiveSettings, UlvoHasNoFreeDiveHistory)
{
    // Ulvo's Free::None: the answer is false, and no command is sent for it.
    withModel(kModels[0], [&](EndDevice&, DiveRecordMembers& records, auto, auto commands, auto, auto) {
        Vaskel::DiveComputer::FreeDiveHistory free;
        EXPECT_FALSE(records.getFreeDiveHistory(free));
        EXPECT_TRUE(commands().empty());
    });
}

} // namespace
} // namespace tests_Dive_test_dive_settings
