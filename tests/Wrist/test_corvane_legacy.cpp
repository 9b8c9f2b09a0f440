// First-generation wrist computers on older firmware against the simulator
// model's legacy personality over the local TCP link: which class keeps a
// device of which version, the 69/70/132-byte settings records both ways
// (every row, declination, contrast, units, pairing ids, short answers) and
// the operations the older firmware lacks, and the 34-byte waypoint records
// of 1.0.

#include "CorvaneRig.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/DeviceInfoCache.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneLegacyDevice.h"
#include "Tarvo/Device/Dravik/WristRegistration.h"
#include "Tarvo/Device/DeviceFactory.h"

#include <boost/property_tree/exceptions.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>

namespace tests_Wrist_test_corvane_legacy {
namespace {

using namespace WristTest;
using DeviceTest::LogCapture;

// Indexes the per-version arrays below: kRecordSize, the columns of FieldRow::at and the offset
// tables in each test. The order V1_5, V1_8, V2_0 has to match those arrays.
enum Version { V1_5, V1_8, V2_0 };

// Settings record length in bytes for each Version. makeVersion gives it to the model before it
// creates the class. The per-version offset tables in the tests assume these lengths.
const std::size_t kRecordSize[] = {69, 70, 132};

// Holds the created device. It owns the object through the EndDevice interface.
struct Made {
    std::unique_ptr<EndDevice> device;
    // Uses static_cast with no check. It relies on every class that creator returns deriving from
    // CorvaneDevice, so the Corvane-only calls in the tests can be reached.
    CorvaneDevice* corvane() const { return static_cast<CorvaneDevice*>(device.get()); }
};

// Fixture that reuses the CorvaneRig simulator, script, model and host. It adds ways to build a
// legacy class for a chosen reported firmware version and to count custom application requests.
class CorvaneLegacyTest : public CorvaneRig {
protected:
    using Create = std::function<std::unique_ptr<EndDevice>(std::shared_ptr<Vuduzudad::ProtocolHost>,
                                                            DeviceInfoCache&)>;

    // Maps a registered class key to that class's static create function. Any key not matched,
    // including misspellings, falls through to the 1.0 class, so the tests pass exact keys.
    static Create creator(const std::string& key)
    {
        if (key == "CorvaneDevice_Legacy_2_0")
            return &CorvaneDevice_Legacy_2_0::create;
        if (key == "CorvaneDevice_Legacy_1_8")
            return &CorvaneDevice_Legacy_1_8::create;
        if (key == "CorvaneDevice_Legacy_1_5")
            return &CorvaneDevice_Legacy_1_5::create;
        return &CorvaneDevice_Legacy_1_0::create;
    }

    // A "Corvane" reporting software major.minor.build, created as `key`.
    Made makeLegacy(const std::string& key, uint8_t major, uint8_t minor, uint16_t build = 0)
    {
        // The identity the simulator reports when the new object queries the device. The class
        // under test judges its firmware range from the software bytes.
        TestSupport::DizDeviceScript::Identity identity;
        identity.name = "Corvane";
        identity.serial = device->getSerialNumber();
        identity.software[0] = major;
        identity.software[1] = minor;
        // The build number is split little-endian over two bytes. For example, 900 (0x0384)
        // becomes 0x84 in software[2] and 0x03 in software[3].
        identity.software[2] = uint8_t(build);
        identity.software[3] = uint8_t(build >> 8);
        identity.connectionId = kConnectionId;
        // The script identity must be set before create runs, because the class reads the identity
        // while it is being built.
        script->setIdentity(identity);
        // A fresh cache for each device, so nothing learned by an earlier creation in the same
        // test carries over.
        DeviceInfoCache cache;
        // The creator is called at once with the shared host. The resulting unique_ptr becomes the
        // Made's only owner.
        Made made{creator(key)(host, cache)};
        made.corvane()->setModel("Corvane");
        made.corvane()->setOptions(testEntryOptions());
        return made;
    }

    // Builds the class for one of the three settings-record versions. It reports a firmware inside
    // that class's range: 1.3, 1.7 or 2.3. The first test shows each of these is accepted.
    Made makeVersion(Version version)
    {
        // The model's record size has to match the version before the class is made, so that later
        // settings reads and writes use the expected length.
        model->setSettingsRecordSize(kRecordSize[version]);
        // Any value other than V1_5 and V1_8 gives the 2.0 class.
        switch (version) {
        case V1_5:
            return makeLegacy("CorvaneDevice_Legacy_1_5", 1, 3);
        case V1_8:
            return makeLegacy("CorvaneDevice_Legacy_1_8", 1, 7);
        default:
            return makeLegacy("CorvaneDevice_Legacy_2_0", 2, 3);
        }
    }

    // Counts the requests with the custom application message id the simulator has seen so far.
    // Tests take it before and after a call to prove that call sent nothing, or sent a known
    // number.
    std::size_t appRequests() const { return requestsOf(DIZ_MSG_ID_APP_CUSTOM).size(); }
};

// ---- classes and firmware ranges -----------------------------------------------------------

TEST_F(CorvaneLegacyTest, EachClassKeepsOnlyItsFirmwareRange)
{
    // One firmware version tried against one class key, with the validity the test expects for it.
    struct Row {
        const char* key;
        uint8_t major, minor;
        uint16_t build;
        bool valid;
    };
    // For each class, the rows check the version just below and just above its range, plus a
    // version inside it. The build bytes vary too, to show that the build number never changes the
    // result.
    const Row rows[] = {
        {"CorvaneDevice_Legacy_1_0", 0, 9, 0, false}, {"CorvaneDevice_Legacy_1_0", 1, 0, 3, true},
        {"CorvaneDevice_Legacy_1_0", 1, 1, 0, false}, {"CorvaneDevice_Legacy_1_5", 1, 1, 0, true},
        {"CorvaneDevice_Legacy_1_5", 1, 5, 9, true},  {"CorvaneDevice_Legacy_1_5", 1, 6, 0, false},
        {"CorvaneDevice_Legacy_1_8", 1, 6, 0, true},  {"CorvaneDevice_Legacy_1_8", 1, 8, 9, true},
        {"CorvaneDevice_Legacy_1_8", 1, 9, 0, false}, {"CorvaneDevice_Legacy_2_0", 1, 9, 2, false},
        {"CorvaneDevice_Legacy_2_0", 2, 0, 0, true},  {"CorvaneDevice_Legacy_2_0", 2, 5, 9, true},
        {"CorvaneDevice_Legacy_2_0", 2, 6, 0, false}, {"CorvaneDevice_Legacy_2_0", 3, 0, 0, false},
        // The build number is not looked at, wherever it lies.
        {"CorvaneDevice_Legacy_1_8", 1, 8, 900, true},
    };
    // Each row makes a new device, so a verdict cannot depend on an earlier row.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.key) + " " + std::to_string(row.major) + "." + std::to_string(row.minor) +
                     "." + std::to_string(row.build));
        // The class name must be the key itself. The log line checked below is built from that
        // key.
        Made made = makeLegacy(row.key, row.major, row.minor, row.build);
        EXPECT_EQ(made.device->getClassName(), row.key);
        // Capture starts after creation. Only lines logged by isValid are counted, and creation's
        // own log lines are left out.
        LogCapture log;
        // isValid reads the reported version from the identity set above. Every row must log
        // exactly one of the two verdict lines.
        EXPECT_EQ(made.device->isValid(), row.valid);
        const std::string line = std::string(row.key) + "::isValid: " +
                                 (row.valid ? "valid legacy class for device" : "not correct legacy class for device");
        EXPECT_EQ(LogCapture::count(line), 1u);
    }
}

// When the identity query itself fails, the device cannot be judged, and the class must report
// itself invalid.
TEST_F(CorvaneLegacyTest, FailedIdentityQueryIsNotValid)
{
    // Every QUERY request is answered with the failed flag and no payload.
    sim->setResponder(DIZ_MSG_ID_QUERY, DIZ_MSG_SUBID_QUERY, [](const DizPacket&) {
        TestSupport::DizSimulator::Reply reply;
        reply.errorFlags = DIZ_ERROR_FLAG_FAILED;
        return std::optional<TestSupport::DizSimulator::Reply>(reply);
    });
    DeviceInfoCache cache;
    auto made = CorvaneDevice_Legacy_1_8::create(host, cache);
    // Calls create directly rather than through makeLegacy, because the script identity is never
    // answered here.
    EXPECT_FALSE(made->isValid());
}

// Version 0.1 is below every class range. Even so, the device is expected to be kept once a
// firmware upload is pending.
TEST_F(CorvaneLegacyTest, DeviceInUpdateModeIsKeptWhateverItReports)
{
    // The boot loader answers with its own version; the update restarts it.
    Made made = makeLegacy("CorvaneDevice_Legacy_1_0", 0, 1);
    // Starts from the usual entry options and adds only the upload key. The key's presence
    // matters, since its value is empty.
    Tree options = testEntryOptions();
    options.put("firmware.upload", "");
    made.corvane()->setOptions(options);
    // The options are set after creation and before isValid, so the check sees the pending upload.
    EXPECT_TRUE(made.device->isValid());
}

// The lines logged while `run` runs, in order.
std::vector<std::string> linesOf(const std::function<void()>& run)
{
    // The static mutex and vector are reached from the callback without capturing anything. The
    // lock guards them in case the log callback fires from another thread while run executes.
    static std::mutex lock;
    static std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> guard(lock);
        lines.clear();
    }
    // Saves the current debug level so it can be restored. The trace level is raised only for the
    // length of run.
    const int level = Tarvo::getDebugLevel();
    Tarvo::setDebugLevel(LOG_TRACE);
    // Each logged line is appended in arrival order.
    Tarvo::setDebugLogCallback([](LogLevel, const char* line) {
        std::lock_guard<std::mutex> guard(lock);
        lines.emplace_back(line);
        return false;
    });
    // Log lines from run are collected here. After it returns, the callback is removed before the
    // level is restored, so later lines are not captured.
    run();
    Tarvo::setDebugLogCallback(nullptr);
    Tarvo::setDebugLevel(level);
    // Returns a copy of the collected lines, taken under the lock.
    std::lock_guard<std::mutex> guard(lock);
    return lines;
}

// Creating the 1.0 class is expected to log a record size for each newer legacy record. They come
// newest first, 2.0, then 1.8, then 1.5, each next to the newest size of 188.
TEST_F(CorvaneLegacyTest, CreatingTheOldestClassLogsEachRecordSizeInChainOrder)
{
    Made made;
    // makeLegacy runs inside linesOf, so the lines logged while the chain is set up are captured.
    const std::vector<std::string> logged = linesOf([&] { made = makeLegacy("CorvaneDevice_Legacy_1_0", 1, 0); });
    std::vector<std::string> sizeLines;
    for (const auto& line : logged)
        if (line.find("settings struct size") != std::string::npos)
            sizeLines.push_back(line);
    // Lines are matched as substrings. Each captured line may carry a prefix before the expected
    // text.
    const std::vector<std::string> lines = {"CorvaneDevice_Legacy_2_0: settings struct size 132 (newest one 188)",
                                            "CorvaneDevice_Legacy_1_8: settings struct size 70 (newest one 188)",
                                            "CorvaneDevice_Legacy_1_5: settings struct size 69 (newest one 188)"};
    // Exactly three size lines are expected. The loop below then compares them by position, which
    // checks the order.
    ASSERT_EQ(sizeLines.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_NE(sizeLines[i].find(lines[i]), std::string::npos) << sizeLines[i];
}

// After registration, the application factory must create each legacy class from its key.
TEST_F(CorvaneLegacyTest, RegisteredKeysCreateTheirClasses)
{
    // Registers the wrist device classes with the factory before any key is looked up.
    Wrist::registerDeviceClasses();
    for (const char* key : {"CorvaneDevice_Legacy_2_0", "CorvaneDevice_Legacy_1_8", "CorvaneDevice_Legacy_1_5",
                            "CorvaneDevice_Legacy_1_0"}) {
        DeviceInfoCache cache;
        // Goes through the factory instead of creator, so a key that is missing or mapped wrongly
        // shows up as a null result or a wrong class name.
        auto made = DeviceFactory::appInstance().create(key, host, cache);
        ASSERT_TRUE(made) << key;
        EXPECT_EQ(made->getClassName(), key);
    }
}

// ---- settings records ------------------------------------------------------------------------

// One row per mapped field: its offset in each record (-1: the version has
// no such field), its byte width, a raw device value and the tree value.
struct FieldRow {
    // Tree path under the settings node.
    const char* path;
    // Byte offset of the field in the 69-, 70- and 132-byte records, indexed by Version. A value
    // of -1 means the field must not appear in the tree for that version.
    int at[3];
    // Field width in bytes. 0 marks a pairing id, whose width widthOf picks by version.
    int width;
    // Raw device value, written little-endian at its offset.
    uint32_t raw;
    // The tree value the raw value must load as. For example, weight 7500 loads as 75.0, activity
    // level 75 as 7.5, height 180 as 1.8, heart rate 190 as 190/60, bike coefficient 10500 as
    // 1.05, and timezone byte 0xFB, read as a signed byte, as -5.
    double value;
};

// The rows give distinct values where they can, so a field read from another field's offset shows
// up as a mismatch. Orientation is absent from the 69-byte record, and the foot pod coefficient
// exists only in 2.0.
const FieldRow kFields[] = {
    {"personal.weight", {30, 31, 48}, 2, 7500, 75.0},
    {"personal.birthyear", {32, 33, 50}, 2, 1980, 1980},
    {"personal.gender", {37, 38, 55}, 1, 1, 1},
    {"personal.activitylevel", {36, 37, 54}, 1, 75, 7.5},
    {"personal.heartrate.max", {34, 35, 52}, 1, 190, 190 / 60.0},
    {"personal.heartrate.rest", {35, 36, 53}, 1, 50, 50 / 60.0},
    {"personal.height", {38, 39, 56}, 1, 180, 1.8},
    {"device.units.mode", {1, 1, 8}, 1, 2, 2},
    {"device.units.airpressure", {2, 2, 9}, 1, 3, 3},
    {"device.units.altitude", {3, 3, 10}, 1, 1, 1},
    {"device.units.distance", {4, 4, 11}, 1, 5, 5},
    {"device.units.height", {5, 5, 12}, 1, 6, 6},
    {"device.units.temperature", {6, 6, 13}, 1, 7, 7},
    {"device.units.verticalspeed", {7, 7, 14}, 1, 1, 1},
    {"device.units.weight", {8, 8, 15}, 1, 9, 9},
    {"device.formats.compass", {9, 9, 16}, 1, 10, 10},
    {"device.formats.heartrate", {10, 10, 17}, 1, 11, 11},
    {"device.formats.speed", {11, 11, 18}, 1, 12, 12},
    {"device.formats.positionformat", {12, 12, 19}, 1, 13, 13},
    {"device.formats.language", {13, 13, 20}, 1, 14, 14},
    {"device.formats.orientation", {-1, 14, 21}, 1, 15, 15},
    {"device.time.alarm.hour", {16, 17, 26}, 1, 16, 16},
    {"device.time.alarm.minute", {17, 18, 27}, 1, 17, 17},
    {"device.time.alarm.active", {18, 19, 28}, 1, 18, 18},
    {"device.time.timezone", {22, 23, 33}, 1, 0xFB, -5},
    {"device.time.daylightsaving", {23, 24, 34}, 1, 19, 19},
    {"device.time.dualtime.hour", {19, 20, 30}, 1, 20, 20},
    {"device.time.dualtime.minute", {20, 21, 31}, 1, 21, 21},
    {"device.time.dualtime.negative", {21, 22, 32}, 1, 22, 22},
    {"device.time.nogpssync", {14, 15, 24}, 1, 23, 23},
    {"device.time.format", {15, 16, 25}, 1, 24, 24},
    {"device.date.format", {24, 25, 36}, 1, 25, 25},
    {"device.display.backlight.mode", {26, 27, 44}, 1, 26, 26},
    {"device.display.backlight.brightness", {27, 28, 45}, 1, 27, 27},
    {"device.display.contrast", {28, 29, 46}, 1, 60, 60},
    {"device.display.invert", {29, 30, 47}, 1, 28, 28},
    {"device.audio.tones.tonesmode", {25, 26, 40}, 1, 29, 29},
    {"device.altibaro.profile", {39, 40, 60}, 1, 30, 30},
    {"device.altibaro.stormalarm", {40, 41, 61}, 1, 31, 31},
    {"exercise.bikepodcalibcoeff", {67, 68, 128}, 2, 10500, 1.05},
    {"exercise.footpodcalibcoeff", {-1, -1, 130}, 2, 9500, 0.95},
    {"pairing.device01.type", {43, 44, 64}, 1, 7, 7},
    {"pairing.device02.type", {46, 47, 72}, 1, 4, 4},
    {"pairing.device05.type", {55, 56, 96}, 1, 5, 5},
    {"pairing.device08.type", {64, 65, 120}, 1, 6, 6},
    {"pairing.device01.id", {44, 45, 68}, 0, 0xBEEF, 0xBEEF},
    {"pairing.device02.id", {47, 48, 76}, 0, 0x4321, 0x4321},
    {"pairing.device05.id", {56, 57, 100}, 0, 0x7777, 0x7777},
    {"pairing.device08.id", {65, 66, 124}, 0, 0xFEDC, 0xFEDC},
};

// Pairing ids are two bytes wide up to 1.8 and four in 2.0.
int widthOf(const FieldRow& row, Version version)
{
    // Explicit widths win. Width 0 means 4 bytes in 2.0 and 2 bytes otherwise. For example,
    // pairing.device01.id takes bytes 68..71 in 2.0 and bytes 44..45 in 1.5.
    return row.width != 0 ? row.width : (version == V2_0 ? 4 : 2);
}

// Stores the low `width` bytes of raw little-endian at `at`. The caller keeps at + width within
// the record.
void putRaw(Bytes& record, std::size_t at, int width, uint32_t raw)
{
    // For example, 7500 (0x1D4C) with width 2 becomes 0x4C, then 0x1D.
    for (int i = 0; i < width; ++i)
        record[at + i] = uint8_t(raw >> (8 * i));
}

// The reverse of putRaw: it assembles up to four little-endian bytes into an unsigned value, with
// no sign extension. Callers cast to int32_t where the value is signed.
uint32_t getRaw(const Bytes& record, std::size_t at, int width)
{
    uint32_t raw = 0;
    for (int i = 0; i < width; ++i)
        raw |= uint32_t(record[at + i]) << (8 * i);
    return raw;
}

// For each version, a record with every field set must load into the expected tree values. Saving
// that same tree must then reproduce the record byte for byte.
TEST_F(CorvaneLegacyTest, EveryRowRoundTripsInEachRecord)
{
    for (Version version : {V1_5, V1_8, V2_0}) {
        SCOPED_TRACE(kRecordSize[version]);
        Made made = makeVersion(version);
        // Every byte not named in kFields stays zero, including bytes the later save must still
        // write back.
        Bytes record(kRecordSize[version], 0);
        for (const FieldRow& row : kFields)
            if (row.at[version] >= 0)
                putRaw(record, row.at[version], widthOf(row, version), row.raw);
        // The model answers the next settings read with exactly this record.
        model->setSettings(record);

        Tree tree;
        ASSERT_EQ(made.corvane()->loadSettings(tree), DEVICE_RESULT_OK);
        const Tree& settings = tree.get_child("settings");
        // Checks each row against the record of the version under test only.
        for (const FieldRow& row : kFields) {
            // A field this record lacks must not appear at all, even with a default value.
            if (row.at[version] < 0) {
                EXPECT_FALSE(settings.get_optional<std::string>(row.path)) << row.path;
                continue;
            }
            // The tolerance allows the divided values, such as 190/60, which have no exact binary
            // form.
            EXPECT_NEAR(settings.get<double>(row.path), row.value, 1e-9) << row.path;
        }

        // Back as read, every byte the device had is written again and
        // nothing else.
        model->setSettings(Bytes(kRecordSize[version], 0xEE));
        // The model is first refilled with 0xEE. Any byte the save does not write then stays 0xEE
        // and breaks the equality below, so the save must write the whole record, zeros included.
        ASSERT_EQ(made.corvane()->saveSettings(tree), DEVICE_RESULT_OK);
        // Unmapped and zero bytes come back exactly as they were read, which suggests the save
        // starts from the record it loaded.
        EXPECT_EQ(model->settings(), record);
    }
}

// A declination in radians is written as a direction byte followed by an angle byte. Loading it
// again gives the value rounded to the stored step.
TEST_F(CorvaneLegacyTest, DeclinationBytesBothWays)
{
    // Offset of the direction byte in each record. The angle byte follows it directly.
    const std::size_t direction[] = {41, 42, 4};
    struct Row {
        double degrees;
        uint8_t direction, angle;
        double readBack;
    };
    // The read-back values show a half-degree step. For example, 3.3 doubled is 6.6, stored as 7
    // and read back as 3.5, while -3.2 doubled is 6.4, stored as 6 with direction 1 and read back
    // as -3.0. With direction 0 the read gives 0.0, although the angle byte holds 1.
    const Row rows[] = {{-3.2, 1, 6, -3.0}, {3.3, 2, 7, 3.5}, {0.6, 0, 1, 0.0}};
    for (Version version : {V1_5, V1_8, V2_0}) {
        Made made = makeVersion(version);
        for (const Row& row : rows) {
            SCOPED_TRACE(std::to_string(kRecordSize[version]) + " " + std::to_string(row.degrees));
            Tree tree;
            // The tree holds radians, so degrees are converted before the save.
            tree.put("settings.device.declination", row.degrees * M_PI / 180);
            // An in-range contrast is given so that no contrast correction changes the written
            // record.
            tree.put("settings.device.display.contrast", 50);
            ASSERT_EQ(made.corvane()->saveSettings(tree), DEVICE_RESULT_OK);
            const Bytes written = model->settings();
            // The check reads the bytes written by the save just made, from the model's stored
            // record.
            EXPECT_EQ(written[direction[version]], row.direction);
            EXPECT_EQ(written[direction[version] + 1], row.angle);

            Tree back;
            ASSERT_EQ(made.corvane()->loadSettings(back), DEVICE_RESULT_OK);
            // The load uses the record the save just wrote.
            EXPECT_NEAR(back.get<double>("settings.device.declination"), row.readBack * M_PI / 180, 1e-9);
        }
    }
}

// Contrast is accepted from 30 to 110. On load, a byte outside that range is left out of the tree
// and logged. On save, it is replaced by 73 and logged.
TEST_F(CorvaneLegacyTest, ContrastOutsideItsRangeNeverReachesTreeOrDevice)
{
    // Offset of the contrast byte in each record version.
    const std::size_t contrastAt[] = {28, 29, 46};
    struct Row {
        uint8_t contrast;
        bool inRange;
    };
    for (Version version : {V1_5, V1_8, V2_0}) {
        Made made = makeVersion(version);
        // Rows just outside and just inside each bound.
        for (const Row& row : {Row{29, false}, Row{111, false}, Row{30, true}, Row{110, true}}) {
            SCOPED_TRACE(std::to_string(kRecordSize[version]) + " " + std::to_string(row.contrast));
            Bytes record(kRecordSize[version], 0);
            record[contrastAt[version]] = row.contrast;
            model->setSettings(record);
            LogCapture log;
            Tree tree;
            ASSERT_EQ(made.corvane()->loadSettings(tree), DEVICE_RESULT_OK);
            // Only an in-range value creates the contrast key.
            EXPECT_EQ(bool(tree.get_optional<int>("settings.device.display.contrast")), row.inRange);
            EXPECT_EQ(LogCapture::count("CorvaneDevice loadSetting: Got invalid contrast " +
                                        std::to_string(row.contrast) + " from device"),
                      row.inRange ? 0u : 1u);

            // The same raw value is put back before the save, so the save sees the out-of-range
            // number itself.
            tree.put("settings.device.display.contrast", row.contrast);
            ASSERT_EQ(made.corvane()->saveSettings(tree), DEVICE_RESULT_OK);
            // An out-of-range contrast is corrected to 73 in the written record. An in-range one
            // is kept as given.
            EXPECT_EQ(model->settings()[contrastAt[version]], row.inRange ? row.contrast : 73);
            EXPECT_EQ(LogCapture::count("CorvaneDevice saveSettings: contrast corrected to: 73"),
                      row.inRange ? 0u : 1u);
        }
    }
}

// On save, the vertical speed unit is set to the altitude unit whatever the tree says. Here an
// altitude unit of 1 turns a vertical speed of 0 into 1.
TEST_F(CorvaneLegacyTest, VerticalSpeedUnitFollowsAltitudeUnit)
{
    // Offsets of the altitude and vertical speed unit bytes for each version.
    const std::size_t altitudeAt[] = {3, 3, 10}, verticalAt[] = {7, 7, 14};
    for (Version version : {V1_5, V1_8, V2_0}) {
        Made made = makeVersion(version);
        Tree tree;
        tree.put("settings.device.declination", 0.0);
        tree.put("settings.device.display.contrast", 50);
        // The two units disagree on purpose.
        tree.put("settings.device.units.altitude", 1);
        tree.put("settings.device.units.verticalspeed", 0);
        ASSERT_EQ(made.corvane()->saveSettings(tree), DEVICE_RESULT_OK);
        const Bytes written = model->settings();
        EXPECT_EQ(written[altitudeAt[version]], 1);
        // The vertical speed byte must equal the altitude unit, not the 0 from the tree.
        EXPECT_EQ(written[verticalAt[version]], 1) << kRecordSize[version];
    }
}

// In 2.0 the four-byte pairing id gains extra high bytes for certain slot and type pairs. Other
// pairs, a zero id and an id above 16 bits are written unchanged. The 1.8 record writes a two-byte
// id with nothing more.
TEST_F(CorvaneLegacyTest, PairingClassIsAddedOnlyIn2_0AndOnlyWhereDue)
{
    struct Row {
        int slot, type;
        uint32_t id, written;
    };
    // Expected four-byte values. Slots 1 to 3 with the listed types gain high bytes. Slot 4 with
    // type 2, slot 1 with type 3, id 0 and id 65536 stay as given.
    const Row rows[] = {
        {1, 2, 0x1234, 0x02041234}, {2, 1, 0xFFFF, 0x0203FFFF}, {3, 3, 1, 0x020B0001},
        {4, 2, 0x1234, 0x1234},     {1, 3, 0x1234, 0x1234},     {1, 2, 0, 0},
        {1, 2, 65536, 65536},
    };
    // One 2.0 device is reused for every row. Each save writes a whole record, and only the row's
    // id field is checked.
    Made made = makeVersion(V2_0);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.slot) + " " + std::to_string(row.type) + " " + std::to_string(row.id));
        Tree tree;
        tree.put("settings.device.declination", 0.0);
        tree.put("settings.device.display.contrast", 50);
        const std::string slot = "settings.pairing.device0" + std::to_string(row.slot);
        tree.put(slot + ".type", row.type);
        tree.put(slot + ".id", row.id);
        ASSERT_EQ(made.corvane()->saveSettings(tree), DEVICE_RESULT_OK);
        // Pairing slot n's id starts at 68 + 8*(n-1). For example, slot 2 starts at 76, as in
        // kFields.
        EXPECT_EQ(getRaw(model->settings(), 68 + 8 * (row.slot - 1), 4), row.written);
    }

    // The same kind of input on a 1.8 record, where the id is two bytes wide.
    Made older = makeVersion(V1_8);
    Tree tree;
    tree.put("settings.device.declination", 0.0);
    tree.put("settings.pairing.device01.type", 2);
    tree.put("settings.pairing.device01.id", 0x1234);
    // This tree has no contrast key. The 1.8 save still succeeds here.
    ASSERT_EQ(older.corvane()->saveSettings(tree), DEVICE_RESULT_OK);
    const Bytes written = model->settings();
    // Slot 1's id sits at 45..46 in the 70-byte record and holds exactly the given value.
    EXPECT_EQ(getRaw(written, 45, 2), 0x1234u);
    EXPECT_EQ(written[47], 0); // the next slot's type stays clear
}

// A short answer is a failed read on every older record; a longer one gives
// the record its own size.
TEST_F(CorvaneLegacyTest, ShortAnswerFailsTheReadAndALongOneFillsOnlyTheRecord)
{
    // For each version, answers shorter than the record must fail the load, add no settings node
    // and log both sizes. A later device load and save must then write nothing.
    for (Version version : {V1_5, V1_8, V2_0}) {
        SCOPED_TRACE(kRecordSize[version]);
        Made made = makeVersion(version);
        model->setSettings(Bytes(kRecordSize[version], 0));
        // Two short sizes: one far too short and one just a byte short. Both must fail the same
        // way.
        for (std::size_t size : {std::size_t(10), kRecordSize[version] - 1}) {
            model->setSettingsAnswerSize(size);
            LogCapture log;
            Tree tree;
            // A partial record is reported as invalid data, not as a transport error.
            EXPECT_EQ(made.corvane()->loadSettings(tree), DEVICE_RESULT_NOT_VALID_DATA);
            EXPECT_FALSE(tree.get_child_optional("settings"));
            EXPECT_TRUE(LogCapture::contains(made.corvane()->getClassName() +
                                             "::loadSettings: the device's settings record answer holds " +
                                             std::to_string(size) + " of its " +
                                             std::to_string(kRecordSize[version]) + " bytes"));
        }
        // A load that read no settings writes none back.
        EXPECT_EQ(made.corvane()->loadDevice(), DEVICE_RESULT_OK);
        // loadDevice itself reports OK, but it leaves the settings marked unread, so the following
        // save can refuse to write.
        EXPECT_TRUE(made.corvane()->settingsUnread());
        EXPECT_FALSE(made.corvane()->getTree().get_child_optional("settings"));
        made.corvane()->getTree().put("settings.device.declination", 0.0);
        // The save is refused because the settings were never read, even though the tree now has a
        // settings node with a declination.
        EXPECT_EQ(made.corvane()->saveDevice(), DEVICE_RESULT_ERROR);
        // Neither the settings record nor the waypoint store is touched by the refused save.
        EXPECT_EQ(model->settingsWrites(), 0u);
        EXPECT_EQ(model->waypointErases(), 0u);
    }

    // Separate case: an answer longer than the record.
    Made made = makeVersion(V1_8);
    Bytes record(70, 0);
    record[29] = 60; // contrast
    model->setSettings(record);
    model->setSettingsAnswerSize(500); // 0x5A past the record
    Tree longer;
    // The load succeeds and takes only the first 70 bytes. The contrast at offset 29 is read as
    // 60.
    ASSERT_EQ(made.corvane()->loadSettings(longer), DEVICE_RESULT_OK);
    EXPECT_EQ(longer.get<int>("settings.device.display.contrast"), 60);
}

// A whole answer of zeros is no older record either: nothing of it reaches
// the tree, and a load that read it writes no settings back.
TEST_F(CorvaneLegacyTest, ARecordOfZerosIsNoRead)
{
    // Every version's answer is the full record length but all zeros. It must be treated like a
    // short answer: invalid data, no settings node, and no write back later.
    for (Version version : {V1_5, V1_8, V2_0}) {
        SCOPED_TRACE(kRecordSize[version]);
        Made made = makeVersion(version);
        model->setSettings(Bytes(kRecordSize[version], 0));
        LogCapture log;
        Tree tree;
        // A correctly sized record of zeros is reported the same way as a short one.
        EXPECT_EQ(made.corvane()->loadSettings(tree), DEVICE_RESULT_NOT_VALID_DATA);
        EXPECT_FALSE(tree.get_child_optional("settings"));
        EXPECT_TRUE(LogCapture::contains(made.corvane()->getClassName() +
                                         "::loadSettings: the device's settings record answer holds nothing but "
                                         "zeros"));
        // As with the short answer, the device load still reports OK while keeping the settings
        // unread.
        EXPECT_EQ(made.corvane()->loadDevice(), DEVICE_RESULT_OK);
        EXPECT_TRUE(made.corvane()->settingsUnread());
        made.corvane()->getTree().put("settings.device.declination", 0.0);
        // The save refuses and no settings record is written.
        EXPECT_EQ(made.corvane()->saveDevice(), DEVICE_RESULT_ERROR);
        EXPECT_EQ(model->settingsWrites(), 0u);
    }
}

// saveSettings lets the property tree's bad-path exception reach the caller when the settings node
// or the declination is missing. No record is written in either case.
TEST_F(CorvaneLegacyTest, MissingSettingsOrDeclinationRaiseToTheCallerAndWriteNothing)
{
    Made made = makeVersion(V1_5);
    Tree noSettings;
    noSettings.put("waypoints", "");
    // A tree with no settings node at all.
    EXPECT_THROW(made.corvane()->saveSettings(noSettings), boost::property_tree::ptree_bad_path);
    Tree noDeclination;
    noDeclination.put("settings.device.display.contrast", 50);
    // Settings exist but the declination path does not, and the save throws before any write.
    EXPECT_THROW(made.corvane()->saveSettings(noDeclination), boost::property_tree::ptree_bad_path);
    EXPECT_EQ(model->settingsWrites(), 0u);
}

// The older firmware's save builds its record and waypoints before the
// first erase too: a waypoint that will not convert leaves the store as it
// was.
TEST_F(CorvaneLegacyTest, AWaypointThatWillNotConvertRefusesTheSaveBeforeAnyErase)
{
    // For each version, a waypoint whose latitude cannot be converted makes saveDevice return
    // invalid data. No application request is sent beforehand, so the store is not erased and no
    // settings are written.
    for (Version version : {V1_5, V1_8, V2_0}) {
        SCOPED_TRACE(kRecordSize[version]);
        Made made = makeVersion(version);
        Tree tree;
        tree.put("settings.device.declination", 0.0);
        Tree waypoint;
        waypoint.put("name", "Web");
        // The string "nan" parses as a double but is not a usable coordinate.
        waypoint.put("latitude", "nan");
        waypoint.put("longitude", 0.2);
        tree.add_child("waypoints.waypoint", waypoint);
        // saveDevice works from the device's own tree, so the tree is copied in.
        made.corvane()->getTree() = tree;
        const std::size_t before = appRequests();
        // The application request count, taken just before, must not change.
        EXPECT_EQ(made.corvane()->saveDevice(), DEVICE_RESULT_NOT_VALID_DATA);
        EXPECT_EQ(appRequests(), before);
        EXPECT_EQ(model->waypointErases(), 0u);
        EXPECT_EQ(model->settingsWrites(), 0u);
    }
}

// ---- what older firmware lacks ---------------------------------------------------------------

TEST_F(CorvaneLegacyTest, RulesAndRoutesTheFirmwareLacksSendNothing)
{
    // Each tree only needs to be non-empty. The classes refuse before looking at the contents.
    Tree rules, routes;
    rules.put("rule.name", "x");
    routes.put("route.name", "y");
    // makeLegacy reports version 1.0 for every key. isValid is never called, so the reported
    // version does not matter to these calls.
    for (const char* key : {"CorvaneDevice_Legacy_1_8", "CorvaneDevice_Legacy_1_5", "CorvaneDevice_Legacy_1_0"}) {
        SCOPED_TRACE(key);
        Made made = makeLegacy(key, 1, 0);
        const std::size_t before = sim->requests().size();
        LogCapture log;
        EXPECT_EQ(made.corvane()->saveRules(rules), DEVICE_RESULT_OK);
        EXPECT_EQ(LogCapture::count(std::string(key) + "::saveRules: not saving rules because they are not "
                                                       "supported by this device version."),
                  1u);
        // The 1.8 class is only checked for rules. The 1.5 and 1.0 classes also refuse routes.
        if (std::string(key) != "CorvaneDevice_Legacy_1_8") {
            EXPECT_EQ(made.corvane()->saveRoutes(routes), DEVICE_RESULT_OK);
            EXPECT_EQ(made.corvane()->clearRoutes(), DEVICE_RESULT_OK);
            // For the 1.0 key as well, the expected lines carry the 1.5 class name.
            EXPECT_TRUE(LogCapture::contains(
                "CorvaneDevice_Legacy_1_5::saveRoutes: not saving because routes not available in 1.5"));
            EXPECT_TRUE(LogCapture::contains(
                "CorvaneDevice_Legacy_1_5::clearRoutes: not clearing because routes not available in 1.5"));
        }
        // None of the refused operations sent any request to the simulator.
        EXPECT_EQ(sim->requests().size(), before);
    }
}

// ---- waypoints of 1.0 ----------------------------------------------------------------------

// A 34-byte record as a 1.0 device keeps it.
Bytes legacyWaypoint(const std::string& name, uint16_t year, uint8_t month, uint8_t day, uint8_t hour,
                     uint8_t minute, int32_t lat, int32_t lon, uint8_t type, uint8_t subtype, uint8_t flags)
{
    // The record is 34 bytes. Minute, hour, day, month sit at 0..3; the year is little-endian at
    // 4..5; the name fills 6..21; latitude and longitude are signed 32-bit at 22..25 and 26..29;
    // type and subtype are at 30..31; byte 32 stays zero; flags are at 33.
    Bytes r(34, 0);
    r[0] = minute;
    r[1] = hour;
    r[2] = day;
    r[3] = month;
    putRaw(r, 4, 2, year);
    // At most 16 name bytes are copied. A 16-byte name fills the field with no terminating zero.
    std::copy(name.begin(), name.begin() + std::min<std::size_t>(name.size(), 16), r.begin() + 6);
    // Negative coordinates are stored as their two's complement bit pattern.
    putRaw(r, 22, 4, uint32_t(lat));
    putRaw(r, 26, 4, uint32_t(lon));
    r[30] = type;
    r[31] = subtype;
    // Byte 32 is not set by this helper. The round-trip test reads the type index there from
    // records the device class writes.
    r[33] = flags;
    return r;
}

// Returns the record's name field as text.
std::string legacyName(const Bytes& record)
{
    const char* text = reinterpret_cast<const char*>(record.data() + 6);
    // strnlen stops at 16, so a full field without a terminator does not read on into the latitude
    // bytes.
    return std::string(text, strnlen(text, 16));
}

// Fixture for the 34-byte waypoint store: a model set to firmware 1.0 and a 1.0 class reporting
// 1.0.3.
class CorvaneLegacyWaypointTest : public CorvaneLegacyTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(CorvaneLegacyTest::SetUp());
        // The model's version is set before the class is created, so the device it simulates uses
        // the 1.0 waypoint store from the start.
        model->setFirmwareVersion(1, 0);
        made = makeLegacy("CorvaneDevice_Legacy_1_0", 1, 0, 3);
    }

    // Builds one tree waypoint. Coordinates are given in degrees and stored in radians, as the
    // tree expects.
    static Tree webWaypoint(const std::string& name, const std::string& time, double latDeg, double lonDeg, int type)
    {
        Tree point;
        point.put("name", name);
        point.put("timestamp", time);
        // For example, 60 degrees is stored as about 1.0472 radians.
        point.put("latitude", latDeg * M_PI / 180);
        point.put("longitude", lonDeg * M_PI / 180);
        point.put("type", type);
        return point;
    }

    Made made;
};

// Waypoints written from a tree replace what the device held. They are stored oldest first as
// 34-byte records with converted names, coordinates, types and flags, and they load back as the
// same tree values.
TEST_F(CorvaneLegacyWaypointTest, RecordsRoundTripThroughTheDevice)
{
    // Web type, device type/subtype, name as stored, type index, flags.
    struct Row {
        const char* name;
        const char* time;
        double lat, lon;
        int type;
        bool sync;
        const char* stored; // ISO-8859-1 bytes on the device
        uint8_t deviceType, deviceSubtype, typeIndex;
    };
    // Row 1 checks that UTF-8 "ä" is stored as the single byte 0xE4. Row 2 fills all sixteen name
    // bytes. Row 3 checks that an unknown web type 99 is stored as 255/255 and that a
    // twenty-character name is cut.
    const Row rows[] = {
        {"Cabin", "2015-03-02T13:45:00", 60.0, 25.0, 4, false, "Cabin", 2, 0, 0},
        {"K\xC3\xA4rkk\xC3\xA4 7", "2014-12-31T23:59:00", -33.5, -70.25, 17, true, "K\xE4rkk\xE4 7", 12, 1, 7},
        // Sixteen characters fill the field with no terminating zero.
        {"ABCDEFGHIJKLMNOP", "2016-01-01T00:00:00", 0.0001, 179.9, 26, false, "ABCDEFGHIJKLMNOP", 17, 0, 0},
        // Longer names are cut to sixteen bytes.
        {"Twentycharacters1234", "2016-01-01T00:01:00", 1, 2, 99, false, "Twentycharacters", 255, 255, 0},
    };
    // The list order differs from the time order on purpose.
    Tree list;
    for (const Row& row : rows) {
        Tree point = webWaypoint(row.name, row.time, row.lat, row.lon, row.type);
        if (row.sync)
            point.put("sync_to_pathova", "");
        list.add_child("waypoint", point);
    }
    // The device starts with one record, which the save must erase.
    model->setWaypoints({legacyWaypoint("Gone", 2010, 1, 1, 0, 0, 0, 0, 0, 0, 0)});
    const std::size_t before = appRequests();
    ASSERT_EQ(made.corvane()->saveWaypoints(list), DEVICE_RESULT_OK);
    EXPECT_EQ(model->waypointErases(), 1u);
    // Exactly one request beyond one per waypoint is expected, here 1 + 4.
    EXPECT_EQ(appRequests(), before + 1 + std::size(rows)); // no route store is touched
    // Nothing goes through the raw memory writes. Waypoints reach the device only through
    // application requests.
    EXPECT_TRUE(family->rawWrites().empty());

    // Oldest first: rows 1, 0, 2, 3.
    const std::vector<Bytes> stored = model->waypoints();
    // Exactly one record per tree waypoint. The old record is gone.
    ASSERT_EQ(stored.size(), std::size(rows));
    // The row indices sorted by timestamp: 2014, 2015, then the two 2016 times a minute apart.
    const std::size_t order[] = {1, 0, 2, 3};
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const Row& row = rows[order[i]];
        const Bytes& r = stored[i];
        SCOPED_TRACE(row.name);
        ASSERT_EQ(r.size(), 34u);
        // Compares exactly the expected stored bytes, which for row 1 are the ISO-8859-1 form.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 6), std::strlen(row.stored)), row.stored);
        // A name shorter than sixteen bytes must end with a zero byte.
        if (std::strlen(row.stored) < 16) {
            EXPECT_EQ(r[6 + std::strlen(row.stored)], 0);
        }
        // Coordinates are stored as degrees times 1e7, rounded. For example, -33.5 becomes
        // -335000000.
        EXPECT_EQ(int32_t(getRaw(r, 22, 4)), int32_t(std::lround(row.lat * 1e7)));
        EXPECT_EQ(int32_t(getRaw(r, 26, 4)), int32_t(std::lround(row.lon * 1e7)));
        EXPECT_EQ(r[30], row.deviceType);
        EXPECT_EQ(r[31], row.deviceSubtype);
        EXPECT_EQ(r[32], row.typeIndex);
        // A waypoint marked for sync sets flag byte 1. Any other waypoint leaves it at 0.
        EXPECT_EQ(r[33], row.sync ? 1 : 0);
        char time[32];
        // The stored date and time are rebuilt from bytes 0..5. Seconds are not stored, so they
        // are always printed as 00.
        std::snprintf(time, sizeof time, "%04u-%02u-%02uT%02u:%02u:00", unsigned(getRaw(r, 4, 2)), unsigned(r[3]),
                      unsigned(r[2]), unsigned(r[1]), unsigned(r[0]));
        EXPECT_EQ(std::string(time), row.time);
    }

    // Reading back returns the records in stored order.
    const Tree back = made.corvane()->loadWaypoints();
    ASSERT_EQ(back.size(), std::size(rows));
    std::size_t i = 0;
    for (const auto& [key, point] : back) {
        const Row& row = rows[order[i++]];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(key, "waypoint");
        // The cut name comes back cut. Every other row's name, including the converted one, comes
        // back as the original UTF-8.
        const std::string name = row.type == 99 ? "Twentycharacters" : row.name;
        EXPECT_EQ(point.get<std::string>("name"), name);
        EXPECT_EQ(point.get<std::string>("timestamp"), row.time);
        EXPECT_NEAR(point.get<double>("latitude"), row.lat * M_PI / 180, 1e-8);
        EXPECT_NEAR(point.get<double>("longitude"), row.lon * M_PI / 180, 1e-8);
        // Type 99 was stored as 255/255 and loads back as type 0.
        EXPECT_EQ(point.get<int>("type"), row.type == 99 ? 0 : row.type);
        // A sync flag loads back as action "new". A waypoint without it gets no action.
        EXPECT_EQ(point.get<std::string>("action", ""), row.sync ? "new" : "");
        EXPECT_FALSE(point.get_child_optional("routename"));
    }
    // A complete read clears the unread mark on the waypoints.
    EXPECT_FALSE(made.corvane()->waypointsUnread());
}

// Records are written in timestamp order, and equal timestamps are ordered by the bytes of their
// sixteen-byte names.
TEST_F(CorvaneLegacyWaypointTest, WrittenOldestFirstThenByNameOnSixteenBytes)
{
    Tree list;
    list.add_child("waypoint", webWaypoint("Beta", "2016-04-05T06:07:00", 1, 1, 4));
    list.add_child("waypoint", webWaypoint("Alpha", "2016-04-05T06:07:00", 1, 1, 4));
    list.add_child("waypoint", webWaypoint("Zulu", "2016-04-05T06:06:00", 1, 1, 4));
    list.add_child("waypoint", webWaypoint("Alpha", "2015-12-31T23:59:00", 1, 1, 4));
    // Equal in the first fifteen bytes: the sixteenth decides.
    list.add_child("waypoint", webWaypoint("MMMMMMMMMMMMMMMZ", "2017-01-01T00:00:00", 1, 1, 4));
    list.add_child("waypoint", webWaypoint("MMMMMMMMMMMMMMMA", "2017-01-01T00:00:00", 1, 1, 4));
    // Zulu at 06:06 comes before Alpha and Beta at 06:07. The two names that differ only in their
    // sixteenth byte are ordered by that byte.
    ASSERT_EQ(made.corvane()->saveWaypoints(list), DEVICE_RESULT_OK);
    std::vector<std::string> names;
    for (const Bytes& r : model->waypoints())
        names.push_back(legacyName(r) + "@" + std::to_string(getRaw(r, 4, 2)));
    // Each entry is the stored name plus the stored year, so two Alphas can be told apart.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha@2015", "Zulu@2016", "Alpha@2016", "Beta@2016",
                                               "MMMMMMMMMMMMMMMA@2017", "MMMMMMMMMMMMMMMZ@2017"}));
}

// Flag and type bytes of device records become actions, web types and subtypes. An impossible date
// gives the invalid timestamp text.
TEST_F(CorvaneLegacyWaypointTest, DeviceRecordsLoadWithActionsAndFallbackTime)
{
    // The four records, in order: flag 0x01 with a valid date; flags 0x03; 30 February; and a
    // sixteen-byte name with nonzero latitude bytes right after it.
    model->setWaypoints({
        legacyWaypoint("New one", 2016, 2, 29, 10, 30, 610000000, 240000000, 2, 0, 0x01),
        legacyWaypoint("Deleted", 2016, 3, 1, 0, 0, 0, 0, 12, 1, 0x03),
        legacyWaypoint("Bad date", 2016, 2, 30, 0, 0, 0, 0, 0, 0, 0),
        // Sixteen name bytes followed by the latitude: the name stops at 16.
        legacyWaypoint("SIXTEENCHARSLONG", 2016, 3, 1, 0, 0, 0x41414141, 0, 0, 0, 0),
    });
    LogCapture log;
    const Tree list = made.corvane()->loadWaypoints();
    // All four records load, including the one with the impossible date.
    ASSERT_EQ(list.size(), 4u);
    auto it = list.begin();
    EXPECT_EQ(it->second.get<std::string>("action"), "new");
    EXPECT_EQ(it->second.get<std::string>("timestamp"), "2016-02-29T10:30:00");
    // Device type 2, subtype 0 loads as web type 4, the reverse of the first round-trip row.
    EXPECT_EQ(it->second.get<int>("type"), 4);
    // 610000000 is 61 degrees times 1e7, loaded in radians.
    EXPECT_NEAR(it->second.get<double>("latitude"), 61 * M_PI / 180, 1e-9);
    ++it;
    EXPECT_EQ(it->second.get<std::string>("action"), "delete");
    // Device type 12, subtype 1 loads as web type 17, and the subtype is kept in the tree.
    EXPECT_EQ(it->second.get<int>("type"), 17);
    EXPECT_EQ(it->second.get<int>("subtype"), 1);
    ++it;
    // A record with no flags gets no action key at all.
    EXPECT_FALSE(it->second.get_child_optional("action"));
    // February 30 cannot be converted, so the invalid timestamp text is used rather than failing
    // the load.
    EXPECT_EQ(it->second.get<std::string>("timestamp"), Util::kInvalidDateTimeText);
    ++it;
    EXPECT_EQ(it->second.get<std::string>("name"), "SIXTEENCHARSLONG");
    EXPECT_TRUE(LogCapture::contains("Waypoint <Deleted> marked for deletion"));
    EXPECT_TRUE(LogCapture::contains("New waypoint <New one>"));
    EXPECT_TRUE(LogCapture::contains("No action required for waypoint <Bad date>"));

    // An empty store still yields a waypoints node, with no children.
    model->setWaypoints({});
    Tree tree;
    ASSERT_EQ(made.corvane()->loadSettings(tree), DEVICE_RESULT_OK);
    ASSERT_TRUE(tree.get_child_optional("waypoints"));
    EXPECT_TRUE(tree.get_child("waypoints").empty());
}

// A waypoint whose read fails is left out of the loaded list. The store is then kept marked
// unread, so later saves must neither erase nor rewrite it.
TEST_F(CorvaneLegacyWaypointTest, FailedReadLeavesThatWaypointOutAndTheStoreUntouched)
{
    model->setWaypoints({legacyWaypoint("A", 2016, 1, 1, 0, 0, 0, 0, 0, 0, 0),
                         legacyWaypoint("B", 2016, 1, 1, 0, 1, 0, 0, 0, 0, 0),
                         legacyWaypoint("C", 2016, 1, 1, 0, 2, 0, 0, 0, 0, 0)});
    // Only the second record, index 1, fails to read.
    model->setFailingWaypointReads({1});
    Tree tree;
    ASSERT_EQ(made.corvane()->loadSettings(tree), DEVICE_RESULT_OK);
    std::vector<std::string> names;
    for (const auto& [key, point] : tree.get_child("waypoints"))
        names.push_back(point.get<std::string>("name"));
    // The remaining records keep their order.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "C"}));
    // One failed record is enough to keep the store unread.
    EXPECT_TRUE(made.corvane()->waypointsUnread());

    // The next save writes the settings but neither erases nor writes the
    // device's waypoints: the list is not the device's.
    tree.put("settings.device.declination", 0.0);
    // A new waypoint is added to a list that is known not to match the device.
    tree.get_child("waypoints").add_child("waypoint", webWaypoint("Web", "2016-01-02T00:00:00", 1, 1, 4));
    const std::size_t before = appRequests();
    ASSERT_EQ(made.corvane()->saveSettings(tree), DEVICE_RESULT_OK);
    // The settings save sends exactly one request, the settings record, and no waypoint request.
    EXPECT_EQ(appRequests(), before + 1);
    EXPECT_EQ(model->waypointErases(), 0u);
    EXPECT_EQ(model->waypoints().size(), 3u);
    // A direct waypoint save reports OK but still does not erase the store.
    EXPECT_EQ(made.corvane()->saveWaypoints(tree.get_child("waypoints")), DEVICE_RESULT_OK);
    EXPECT_EQ(model->waypointErases(), 0u);

    // A load that reads them all lets the next save write again.
    model->setFailingWaypointReads({});
    // A complete read clears the unread state, so later saves may replace the store again.
    ASSERT_EQ(made.corvane()->loadWaypoints().size(), 3u);
    EXPECT_FALSE(made.corvane()->waypointsUnread());
}

// A waypoint missing its name, timestamp, latitude or longitude makes each save path fail before
// any erase. The one record on the device stays.
TEST_F(CorvaneLegacyWaypointTest, MissingFieldRaisesBadPathAndWritesNothing)
{
    model->setWaypoints({legacyWaypoint("Kept", 2016, 1, 1, 0, 0, 0, 0, 0, 0, 0)});
    for (const char* key : {"name", "timestamp", "latitude", "longitude"}) {
        SCOPED_TRACE(key);
        Tree list;
        list.add_child("waypoint", webWaypoint("Fine", "2016-01-01T00:00:00", 1, 1, 4));
        Tree broken = webWaypoint("Broken", "2016-01-01T00:00:00", 1, 1, 4);
        // Removes one required key from the second waypoint. The first stays valid.
        broken.erase(key);
        list.add_child("waypoint", broken);
        const std::size_t before = appRequests();
        // A direct waypoint save throws the tree's bad-path exception and sends no request.
        EXPECT_THROW(made.corvane()->saveWaypoints(list), boost::property_tree::ptree_bad_path);
        EXPECT_EQ(appRequests(), before);
        Tree tree;
        tree.put("settings.device.declination", 0.0);
        tree.put_child("waypoints", list);
        // saveSettings also throws when it reaches the broken waypoint.
        EXPECT_THROW(made.corvane()->saveSettings(tree), boost::property_tree::ptree_bad_path);

        // The whole save checks the list before its first erase: nothing
        // erased, nothing written.
        made.corvane()->getTree() = tree;
        const uint32_t writes = model->settingsWrites();
        LogCapture log;
        // saveDevice returns invalid data rather than throwing. The settings write count must not
        // change either.
        EXPECT_EQ(made.corvane()->saveDevice(), DEVICE_RESULT_NOT_VALID_DATA);
        EXPECT_EQ(model->settingsWrites(), writes);
        // The log numbers the waypoint 1, the second in the list, so the numbering starts at zero.
        EXPECT_TRUE(LogCapture::contains("CorvaneDevice_Legacy_1_0: saveDevice: waypoint 1 ("));
        EXPECT_TRUE(LogCapture::contains(std::string(") has no \"") + key + "\"; nothing is erased or written"));
    }
    // Across all four keys the store was never erased, and its single record is still there.
    EXPECT_EQ(model->waypointErases(), 0u);
    EXPECT_EQ(model->waypoints().size(), 1u);
}

// If the waypoint count cannot be read, the waypoint load throws and the store stays unread. A
// settings load still fills the settings but returns an error.
TEST_F(CorvaneLegacyWaypointTest, FailedCountRaisesAndTheSettingsStay)
{
    // Fails every custom application request with sub id 2. The expected log line ties this to the
    // count query.
    sim->setResponder(DIZ_MSG_ID_APP_CUSTOM, 2, [](const DizPacket&) {
        TestSupport::DizSimulator::Reply reply;
        reply.errorFlags = DIZ_ERROR_FLAG_FAILED;
        return std::optional<TestSupport::DizSimulator::Reply>(reply);
    });
    // The count failure reaches the caller as a device exception.
    EXPECT_THROW(made.corvane()->loadWaypoints(), Tarvo::DeviceException);
    // Nothing of the store is known: no save erases it.
    EXPECT_TRUE(made.corvane()->waypointsUnread());
    LogCapture log;
    Tree tree;
    // The settings load carries on after the waypoint failure. It keeps the settings node and
    // reports an error.
    EXPECT_EQ(made.corvane()->loadSettings(tree), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(tree.get_child_optional("settings"));
    EXPECT_TRUE(LogCapture::contains("Corvane: loadwaypoints exception: Failed to get waypoint amount"));
}

// ---- custom modes and satellite file of 1.8 and older ----------------------------------------

TEST_F(CorvaneLegacyTest, SatelliteFileGoesFromAddressZeroThenIsActivated)
{
    // 3000 bytes, so the write needs more than one piece.
    Bytes sgee(3000);
    // Each byte depends on its index, so a piece that is swapped, dropped or placed at the wrong
    // address changes the image compared below.
    for (std::size_t i = 0; i < sgee.size(); ++i)
        sgee[i] = uint8_t(i * 7);
    // The same satellite file sequence is expected from each class of 1.8 and older.
    for (const char* key : {"CorvaneDevice_Legacy_1_8", "CorvaneDevice_Legacy_1_5", "CorvaneDevice_Legacy_1_0"}) {
        SCOPED_TRACE(key);
        // Only the commands sent after this point are looked at.
        Made made = makeLegacy(key, 1, 0);
        const std::size_t commandsBefore = model->legacyCommands().size();
        LogCapture log;
        ASSERT_EQ(made.corvane()->updateSgee(sgee.data(), uint32_t(sgee.size())), DEVICE_RESULT_OK);
        EXPECT_EQ(model->sgeeImage(), sgee);
        EXPECT_TRUE(model->sgeeActivated());
        const std::vector<uint8_t> all = model->legacyCommands();
        const std::vector<uint8_t> commands(all.begin() + commandsBefore, all.end());
        // At least two writes plus the activation.
        ASSERT_GE(commands.size(), 3u); // more than one piece
        // Every command except the last is command 18, one per piece.
        EXPECT_EQ(std::count(commands.begin(), commands.end(), 18), long(commands.size() - 1));
        EXPECT_EQ(commands.back(), 20);
        // Each piece sets its own 30-second timeout.
        EXPECT_EQ(LogCapture::count("DizTaskWriteSgee: setting timeout 30000"), commands.size() - 1);
        EXPECT_EQ(LogCapture::count(std::string(key) + "::updateSgee: updating sgee succeeded."), 1u);
        // The older classes do not use the raw memory write path for the satellite file.
        EXPECT_TRUE(family->rawWrites().empty()); // nothing into the log memory
    }
}

// A failing piece write stops the sequence before activation. A failing activation returns an
// error and leaves the file inactive.
TEST_F(CorvaneLegacyTest, SatelliteFileFailuresStopTheSequence)
{
    const Bytes sgee(100, 3);
    Made made = makeLegacy("CorvaneDevice_Legacy_1_8", 1, 7);
    LogCapture log;
    // The model fails every piece write from now on.
    model->setFailingCommand(18);
    EXPECT_NE(made.corvane()->updateSgee(sgee.data(), uint32_t(sgee.size())), DEVICE_RESULT_OK);
    const std::vector<uint8_t> sent = model->legacyCommands();
    // Activation (command 20) is never sent after a failed write.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 20), 0);
    EXPECT_TRUE(LogCapture::contains("CorvaneDevice_Legacy_1_8::updateSgee: writing sgee failed with"));
    // The writes now succeed and only the activation fails.
    model->setFailingCommand(20);
    // A failed activation is reported as a general error.
    EXPECT_EQ(made.corvane()->updateSgee(sgee.data(), uint32_t(sgee.size())), DEVICE_RESULT_ERROR);
    EXPECT_FALSE(model->sgeeActivated());
    EXPECT_TRUE(LogCapture::contains("CorvaneDevice_Legacy_1_8::updateSgee: activating sgee failed with"));
}

// Custom modes are sent as an erase, one or more writes and a validation, in that order. The
// validated image is kept on the model.
TEST_F(CorvaneLegacyTest, CustomModesAreErasedWrittenFromAddressZeroAndValidated)
{
    Tree tree;
    // An empty custom_modes node is enough to build an image, as the non-empty image checked below
    // shows.
    tree.put("custom_modes", "");
    for (const char* key : {"CorvaneDevice_Legacy_1_8", "CorvaneDevice_Legacy_1_5", "CorvaneDevice_Legacy_1_0"}) {
        SCOPED_TRACE(key);
        Made made = makeLegacy(key, 1, 0);
        const std::size_t before = model->legacyCommands().size();
        LogCapture log;
        ASSERT_EQ(made.corvane()->saveCustomModes(tree), DEVICE_RESULT_OK);
        const std::vector<uint8_t> all = model->legacyCommands();
        const std::vector<uint8_t> commands(all.begin() + before, all.end());
        ASSERT_GE(commands.size(), 3u);
        // The first command is the erase (15) and the last is the validation (17). Everything in
        // between is writes (16).
        EXPECT_EQ(commands.front(), 15);
        EXPECT_EQ(commands.back(), 17);
        // Writes make up every command between the first and the last.
        EXPECT_EQ(std::count(commands.begin(), commands.end(), 16), long(commands.size() - 2));
        EXPECT_FALSE(model->customModeImage().empty());
        EXPECT_TRUE(model->customModesValidated());
        EXPECT_EQ(LogCapture::count(std::string(key) + "::saveCustomModes: Validation ok, saving custom modes done."),
                  1u);
        EXPECT_TRUE(family->rawWrites().empty());
    }
}

// A failure at any step stops the sequence. After a failed write or validation the image is erased
// again, so no partial or unvalidated image remains.
TEST_F(CorvaneLegacyTest, CustomModeFailuresStopTheSequence)
{
    Tree tree;
    tree.put("custom_modes", "");
    Made made = makeLegacy("CorvaneDevice_Legacy_1_8", 1, 7);
    // The failing command, the distinct commands expected in order, and a log fragment.
    struct Row {
        uint8_t failing;
        std::vector<uint8_t> sent; // the distinct commands, in order
        const char* line;
    };
    // An image not written whole or not validated is erased again.
    const Row rows[] = {{15, {15}, "CorvaneDevice_Legacy_1_8::saveCustomModes: EraseCustomModes::Error:"},
                        {16, {15, 16, 15}, "WriteCustomModes::Error:"},
                        {17, {15, 16, 17, 15}, "ValidateCustomModes::Error:"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.failing));
        model->setFailingCommand(row.failing);
        const std::size_t before = model->legacyCommands().size();
        LogCapture log;
        const DeviceResult result = made.corvane()->saveCustomModes(tree);
        // Only a failed validation is reported as invalid data. The other failures only need to be
        // non-OK.
        if (row.failing == 17)
            EXPECT_EQ(result, DEVICE_RESULT_NOT_VALID_DATA);
        else
            EXPECT_NE(result, DEVICE_RESULT_OK);
        const std::vector<uint8_t> all = model->legacyCommands();
        std::vector<uint8_t> sent(all.begin() + before, all.end());
        // Repeated write commands are collapsed, so the comparison sees the order of the steps and
        // ignores how many pieces there were.
        sent.erase(std::unique(sent.begin(), sent.end()), sent.end());
        EXPECT_EQ(sent, row.sent);
        EXPECT_TRUE(LogCapture::contains(row.line));
        EXPECT_FALSE(model->customModesValidated());
        // Every failure leaves the model's image empty and unvalidated.
        EXPECT_TRUE(model->customModeImage().empty());
    }
}

// The 2.0 class sends the satellite file through raw memory writes starting at the current class's
// address, instead of the legacy command sequence.
TEST_F(CorvaneLegacyTest, Firmware2_0WritesSatelliteFileAsTheCurrentClass)
{
    const Bytes sgee(100, 3);
    Made made = makeVersion(V2_0);
    ASSERT_EQ(made.corvane()->updateSgee(sgee.data(), uint32_t(sgee.size())), DEVICE_RESULT_OK);
    // No legacy command is sent at all.
    EXPECT_TRUE(model->legacyCommands().empty());
    ASSERT_FALSE(family->rawWrites().empty());
    // The first raw write goes to the address the current class uses.
    EXPECT_EQ(family->rawWrites().front().address, CorvaneDevice::kSgeeAddress);
}

} // namespace
} // namespace tests_Wrist_test_corvane_legacy
