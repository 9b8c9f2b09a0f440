// The Marlo-upgrade models on real objects: identity and memory layout, the
// whole-memory fill, the gas change and bookmark blocks, and the dive log
// store on a real library directory.

#include "Dive/DiveModelRig.h"
#include "Dive/DiveTestModel.h"
#include "Dive/MarloRig.h"
#include "Tarvo/Device/DeviceFactory.h"
#include "Tarvo/Device/DeviceInfoCache.h"
#include "Tarvo/Device/DiveCsp/MarloModels.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/Vuduzudad/Protocol/CspHost.h"
#include "support/DiveRingImage.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <unistd.h>

namespace tests_Dive_test_marlo_models {
namespace {

using Tree = boost::property_tree::ptree;
using Bytes = std::vector<uint8_t>;
using MarloTest::host;
using MarloTest::xml;
using TestSupport::DiveRingImage;
namespace Blocks = TestSupport::DiveBlocks;
namespace fs = std::filesystem;

// Copies only the Samples subtree into a fresh tree and renders it, so the expected XML strings
// compare samples and events without the header entries that logWith adds. get_child throws if the
// log has no Samples child.
std::string samplesXml(const Tree& log)
{
    Tree t;
    t.add_child("Samples", log.get_child("Samples"));
    return xml(t);
}

// One expected model: the factory key, the class and family it must report, the config name, and
// the expected result of toDeviceAlarm(35), with -1 where no slot is expected.
struct ModelRow {
    const char* key;
    const char* className;
    const char* family;
    const char* configName;
    int alarm35;
};

TEST(MarloModels, IdentityLayoutAndAlarmSlots)
{
    // Runs before the factory is asked for any of the keys below.
    DiveRegistration::registerDeviceClasses();
    // Several keys build the same class: both Fennet keys give a RimoXDevice and HoldraBrisa a
    // SelvaXDevice. Each key is therefore checked on its own, not only each class.
    const ModelRow rows[] = {
        {"UlvoDevice", "UlvoDevice", "MARLO", "MARLO", 26},
        {"RimoXDevice", "RimoXDevice", "RimoX", "RimoX", -1},
        {"FennetBrisa", "RimoXDevice", "RimoX", "RimoX", -1},
        {"FennetBrisaRental", "RimoXDevice", "RimoX", "RimoX", -1},
        {"SelvaXDevice", "SelvaXDevice", "SelvaX", "SelvaX", -1},
        {"HoldraBrisa", "SelvaXDevice", "SelvaX", "SelvaX", -1},
        {"NuvexTDevice", "NuvexTDevice", "NuvexT", "NuvexT", -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        // A fresh cache per row, so one row's identification cannot carry over to the next.
        DeviceInfoCache cache;
        auto device = DeviceFactory::appInstance().create(row.key, host(), cache);
        ASSERT_TRUE(device);
        // Every key must give a MarloUpgradeDevice; all layout and alarm checks below go through
        // that base.
        auto* model = dynamic_cast<MarloUpgradeDevice*>(device.get());
        ASSERT_TRUE(model);
        EXPECT_EQ(model->getClassName(), row.className);
        EXPECT_EQ(model->getDeviceFamily(), row.family);
        EXPECT_TRUE(model->isValid());
        const DeviceConfig& config = model->GetDeviceConfig();
        EXPECT_STREQ(config.name, row.configName);
        // All seven rows share one layout: 64 KiB of memory, a log area of 60000 bytes from 400,
        // read in packets of 240 bytes. ringOf and the silent-piece address further down rely on
        // these numbers.
        EXPECT_EQ(config.memorySize, 65536u);
        EXPECT_EQ(config.logStart, 400);
        EXPECT_EQ(config.logSize, 60000);
        EXPECT_EQ(config.packetSize, 240);
        EXPECT_EQ(model->getRamSize(), 65536u);
        EXPECT_EQ(model->getEepromSize(), 65536u);
        EXPECT_EQ(model->getFlashSize(), 0u);
        EXPECT_EQ(model->getExtFlashSize(), 0u);
        EXPECT_EQ(model->saveDevice(), DEVICE_RESULT_NOT_IMPLEMENTED);
        // Settings are read from the device: without a line the read fails
        // and says so, with the document written all the same.
        Tree settings;
        const DeviceResult loaded = model->loadSettings(settings);
        EXPECT_NE(loaded, DEVICE_RESULT_OK);
        EXPECT_NE(loaded, DEVICE_RESULT_NOT_IMPLEMENTED);
        // The default "?" would come back if the path were absent. The empty string shows the
        // settings document was built although loading failed.
        EXPECT_EQ(settings.get<std::string>("zml.DeviceSettings.PersonalInfo", "?"), "");
        // Only alarm 35 differs between models, giving 26 on the Ulvo. The rest of the mapping is
        // shared, and 12 and 22 have no slot of their own although they are results for 13 and 23.
        EXPECT_EQ(model->toDeviceAlarm(35), row.alarm35);
        EXPECT_EQ(model->toDeviceAlarm(13), 12);
        EXPECT_EQ(model->toDeviceAlarm(23), 22);
        EXPECT_EQ(model->toDeviceAlarm(34), 21);
        EXPECT_EQ(model->toDeviceAlarm(12), -1);
        EXPECT_EQ(model->toDeviceAlarm(22), -1);
    }
    // A host of another kind gives no device.
    DeviceInfoCache cache;
    EXPECT_FALSE(DeviceFactory::appInstance().create("UlvoDevice", nullptr, cache));
}

using MarloLibraryTest = MarloTest::LibraryTest;

// ---- Memory fill ------------------------------------------------------------

TEST_F(MarloLibraryTest, SuppliedImageIsCopiedUpToItsLengthWithoutTrafficOrDump)
{
    // setExtFlash hands in an image instead of reading over the line, which is why neither traffic
    // nor a dump file is expected.
    NuvexTDevice device(host());
    Bytes image(100, 0x42);
    // Only the bytes handed in are read; the rest stay 0xFF.
    EXPECT_EQ(device.setExtFlash(image.data(), uint32_t(image.size())), DEVICE_RESULT_OK);
    ASSERT_TRUE(device.loadEeprom());
    // The same pointer is read again after the second load below.
    const uint8_t* memory = device.GetMemoryPointer();
    EXPECT_EQ(memory[0], 0x42);
    EXPECT_EQ(memory[99], 0x42);
    EXPECT_EQ(memory[100], 0xFF);
    EXPECT_EQ(memory[65535], 0xFF);
    EXPECT_FALSE(fs::exists(dir / "dumpee.bin"));
    // A second load rebuilds the same image.
    std::memset(device.GetMemoryPointer(), 0, 65536);
    ASSERT_TRUE(device.loadEeprom());
    EXPECT_EQ(memory[50], 0x42);
}

TEST_F(MarloLibraryTest, FailedDeviceReadIsReportedAndNothingIsStored)
{
    // The host has no port: the memory read fails, and with no line the
    // device is reported lost.
    UlvoDevice device(host());
    // With no port the result is DEVICE_LOST. In the midway test below there is a simulated line,
    // and the same read failure gives DEVICE_RESULT_ERROR.
    EXPECT_EQ(device.loadDevice(), DEVICE_RESULT_DEVICE_LOST);
    EXPECT_TRUE(log.contains("loadExerciseLogs: failed with exception: failed to read device memory"));
    // The device node is in the tree although no log was read.
    EXPECT_TRUE(device.getTree().get_child_optional("device"));
    EXPECT_FALSE(fs::exists(dir / "dumpee.bin"));
    // Still must-read: the next load tries the device again.
    EXPECT_FALSE(device.loadEeprom());
}

// ---- Gas change and bookmark ------------------------------------------------

using MarloTest::BlockRig;

// A minimal log: the dive mode the parser consults, and one sample at lastTime that new events are
// placed against.
Tree logWith(const char* mode, int lastTime)
{
    Tree log;
    log.put("header.Diving.DiveMode", mode);
    log.put("Samples.Sample.Time", lastTime);
    return log;
}

// Each row is one 5-byte block at offset 1000: a flags byte, two bytes, a PO2 byte and a time
// offset. Expected PO2 values are that byte times 10000, so 13 gives 130000.
TEST(MarloGasChange, UlvoRecordsAsEvents)
{
    struct Row {
        const char* mode;
        uint8_t flags;
        uint8_t po2;
        const char* samples;
    };
    // Current sample time 0, time offset 10.
    const Row rows[] = {
        {"Air", 0x03, 0, "<Samples><Sample><Time>0</Time></Sample><Sample><Time>10</Time><Events><GasSwitch>"
                         "<GasNumber>4</GasNumber></GasSwitch></Events></Sample></Samples>"},
        {"CCR", 0x02, 0, "<Samples><Sample><Time>0</Time></Sample><Sample><Time>10</Time><Events><GasSwitch>"
                         "<GasNumber>7</GasNumber></GasSwitch></Events></Sample></Samples>"},
        {"CCR", 0x81, 13,
         "<Samples><Sample><Time>0</Time></Sample><Sample><Time>10</Time><Events><GasSwitch><GasNumber>3"
         "</GasNumber></GasSwitch><SetPoint><Type/><Automatic>false</Automatic><PO2>130000</PO2></SetPoint>"
         "</Events></Sample></Samples>"},
        {"CCR", 0xD0, 7,
         "<Samples><Sample><Time>0</Time></Sample><Sample><Time>10</Time><Events><SetPoint><Type>Low</Type>"
         "<Automatic>true</Automatic><PO2>70000</PO2></SetPoint></Events></Sample></Samples>"},
        {"CCR", 0xF0, 9,
         "<Samples><Sample><Time>0</Time></Sample><Sample><Time>10</Time><Events><SetPoint><Type>Custom"
         "</Type><Automatic>false</Automatic><PO2>90000</PO2></SetPoint></Events></Sample></Samples>"},
        {"CCR", 0x10, 9, "<Samples><Sample><Time>0</Time></Sample></Samples>"},
    };
    for (const auto& row : rows) {
        // Rows are traced by their flags, the byte that differs most between them.
        SCOPED_TRACE(int(row.flags));
        UlvoDevice device(host());
        // Every row has the same tail, 1 and 2 and time offset 10, so each added event comes in a
        // new sample at time 10.
        BlockRig::load(device, 1000, {row.flags, 1, 2, row.po2, 10});
        Tree log = logWith(row.mode, 0);
        // The block length 5 is returned even for the last row, which adds nothing to the samples.
        EXPECT_EQ(device.ParseGasChange(1000, 5, log), 5);
        EXPECT_EQ(samplesXml(log), row.samples) << xml(log);
    }
    UlvoDevice device(host());
    BlockRig::load(device, 1000, {0x03, 0, 0, 0, 10});
    Tree log = logWith("Air", 0);
    // Four bytes left is less than one block, so nothing is consumed and 0 comes back.
    EXPECT_EQ(device.ParseGasChange(1000, 4, log), 0);
}

TEST(MarloGasChange, UlvoSetPointAtTheSameTimeReplacesTheHeldOne)
{
    UlvoDevice device(host());
    // Two blocks back to back, both at time offset 0: first a Low set point of 7 (70000), then a
    // PO2 byte of 12 (120000).
    BlockRig::load(device, 1000, {0xD0, 0, 0, 7, 0, 0xA0, 0, 0, 12, 0});
    Tree log = logWith("CCR", 0);
    // The second call starts at 1005, right behind the first 5-byte block.
    EXPECT_EQ(device.ParseGasChange(1000, 10, log), 5);
    EXPECT_EQ(device.ParseGasChange(1005, 5, log), 5);
    // The one sample at time 0 holds only the second set point. It replaced the first rather than
    // adding a second SetPoint or a new sample.
    EXPECT_EQ(samplesXml(log),
              "<Samples><Sample><Time>0</Time><Events><SetPoint><Type>High</Type><Automatic>false</Automatic>"
              "<PO2>120000</PO2></SetPoint></Events></Sample></Samples>");
}

// Exposes mHeaderV2, so a test can pick the block format without parsing a header first.
class SelvaXRig : public SelvaXDevice {
public:
    SelvaXRig() : SelvaXDevice(host()) {}
    void setV2(bool v2) { mHeaderV2 = v2; }
};

TEST(MarloGasChange, SelvaXVersion2AlwaysAddsASampleVersion1IsTheBaseBlock)
{
    SelvaXRig device;
    // Flags byte 0x12 with time offset 0 at offset 1000, read twice below under both header
    // versions.
    BlockRig::load(device, 1000, {0x12, 0, 0, 0, 0});
    Tree log = logWith("EAN", 0);
    device.setV2(true);
    // Version 2 consumes 5 bytes and adds a new sample even at the same time 0.
    EXPECT_EQ(device.ParseGasChange(1000, 5, log), 5);
    EXPECT_EQ(samplesXml(log),
              "<Samples><Sample><Time>0</Time></Sample><Sample><Time>0</Time><Events><GasSwitch><GasNumber>3"
              "</GasNumber></GasSwitch></Events></Sample></Samples>");
    Tree v1 = logWith("EAN", 0);
    device.setV2(false);
    // The base block: 4 bytes, gas byte + 1, time from byte 3.
    EXPECT_EQ(device.ParseGasChange(1000, 5, v1), 4);
    EXPECT_EQ(samplesXml(v1),
              "<Samples><Sample><Time>0</Time><Events><GasSwitch><GasNumber>19</GasNumber></GasSwitch></Events>"
              "</Sample></Samples>");
}

TEST(MarloBookmark, TwoDebugLinesAndAnEmptyBookmark)
{
    // Captures the debug lines the parser writes, checked below.
    DeviceTest::LogCapture lines;
    RimoXDevice device(host());
    // Bookmark number 3, 20 seconds, then two bytes expected as compass 272, which is 0x10 + 0x01
    // × 256. The compass is therefore read low byte first.
    BlockRig::load(device, 1000, {3, 20, 0x10, 0x01});
    // The last sample is already at 20, and the expected XML puts the empty Bookmark on it with no
    // new sample.
    Tree log = logWith("Air", 20);
    EXPECT_EQ(device.ParseBookmark(1000, 4, log), 4);
    EXPECT_EQ(samplesXml(log),
              "<Samples><Sample><Time>20</Time><Events><Bookmark/></Events></Sample></Samples>");
    EXPECT_TRUE(lines.contains("Bookmark nbr: 3, Compass: 272"));
    EXPECT_TRUE(lines.contains("Seconds from previous sample 20 s"));
    // Three bytes are too few for the 4-byte block.
    EXPECT_EQ(device.ParseBookmark(1000, 3, log), 0);
}

// ---- The store ----------------------------------------------------------------

// A SelvaX whose header block is the engine test model's (the model's own
// header decoder is not built yet); everything else is the real class.
class StoreRig : public SelvaXDevice {
public:
    StoreRig() : SelvaXDevice(host()) {}
    // Reads the test model's header: bytes 0-5 give the start (year 2000 + byte 0), byte 6 the
    // sample interval, byte 7 the parameter count, byte 8 the start flags with four bytes after
    // it, and then the descriptors follow.
    uint16_t ParseLogHeader(uint16_t offset, uint16_t left, Tree& log) override
    {
        const uint16_t size = DiveTest::DiveTestModel::kHeaderSize;
        // Too little left for a header, and 0 tells the caller no block was read.
        if (left < size)
            return 0;
        uint8_t h[size];
        ReadLog(h, offset, size);
        // 32 bytes hold the 19 characters of the date-time text with room to spare.
        char when[32];
        std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02d", 2000 + h[0], h[1], h[2], h[3], h[4],
                      h[5]);
        log.put("header.DateTime", when);
        // Seeds a first sample at time 0 for the samples to follow.
        log.put("Samples.Sample.Time", 0);
        setSampleInterval(h[6]);
        setParameterCount(h[7]);
        // The descriptors start size bytes after the header's own offset.
        uint16_t descriptors = offset;
        AddLogOffset(descriptors, size);
        const uint16_t used = ParseRecordConfig(descriptors, uint16_t(left - size));
        // Three bytes per parameter: with one parameter, used must be 3. Any other count rejects
        // the whole header.
        if (used != 3u * h[7])
            return 0;
        SetStartFlags(h[8], h + 9, 4, log);
        // Header plus descriptors, e.g. kHeaderSize + 3 for one parameter.
        return uint16_t(size + used);
    }
};

// One dive where only the start minute is set in the header, with one 'd' parameter and samples
// {10, lastDepth}. A different lastDepth gives a different dive with the same start.
Bytes dive(uint8_t minute, uint8_t lastDepth = 11)
{
    DiveTest::TestHeader h;
    h.minute = minute;
    return Blocks::join(
        {DiveTest::headerBlock(h, {{'d', 1, Blocks::flags(0, 0, false)}}), Blocks::samples(1, 2, {10, lastDepth})});
}

Bytes ringOf(const std::vector<Bytes>& dives)
{
    // Log area from 400, 60000 bytes long, matching the config checked in the identity test.
    DiveRingImage ring(400, 60000);
    ring.layDives(20000, dives);
    return ring.image();
}

// Only the stored .zml names, sorted; the .xml files written on the way do not count.
std::vector<std::string> storedFiles(const fs::path& dir)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".zml")
            out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(MarloLibraryTest, NewDivesAreStoredOnceHeldOnesSkipped)
{
    StoreRig device;
    // Dives A, B, C and a twin of C, at minutes 1, 2, 3 and 3.
    const Bytes image = ringOf({dive(1), dive(2), dive(3), dive(3)});
    device.setExtFlash(image.data(), uint32_t(image.size()));
    // The serial names both the stored files and the library entries checked below.
    const std::string serial = device.getDeviceInfoTree().get("serial", "");
    auto& library = Tarvo::LogLibrary::appInstance();
    // B is held already.
    Tree held;
    // The same start as dive B at minute 2, so B counts as held.
    held.put("LogTime", "2024-06-01T10:02:00");
    held.put("Filename", "elsewhere.xml");
    held.put("LogType", "dive");
    library.addDeviceLog(device.getDeviceInfoTree(), held);

    EXPECT_EQ(device.loadDevice(), DEVICE_RESULT_OK);
    // Each new dive is written as its XML file (n counting the dives this
    // call stores), which the library turns into its stored form.
    const std::string prefix = "log-" + serial + "-";
    // The suffixes -0 and -1 number the dives this call stores: A first, then C.
    EXPECT_TRUE(log.contains(prefix + "2024-06-01T10_01_00-0.xml"));
    EXPECT_TRUE(log.contains(prefix + "2024-06-01T10_03_00-1.xml"));
    EXPECT_EQ(log.count("LogStore: saving log to"), 2u);
    // Both stored names end in -0, unlike the XML names above.
    EXPECT_EQ(storedFiles(dir), (std::vector<std::string>{serial + "-2024-06-01T10_01_00-0.zml",
                                                            serial + "-2024-06-01T10_03_00-0.zml"}));
    EXPECT_EQ(log.count("LogStore: log already in store, skipping"), 2u); // B and C's twin
    EXPECT_TRUE(library.hasLog(serial, "2024-06-01T10:01:00"));
    EXPECT_TRUE(library.hasLog(serial, "2024-06-01T10:03:00"));
    // The index was saved.
    std::ifstream index(dir / Tarvo::LogLibrary::kIndexFileName);
    std::string text((std::istreambuf_iterator<char>(index)), {});
    EXPECT_NE(text.find("2024-06-01T10:03:00"), std::string::npos);

    // A second load: the same image again, nothing new.
    log.clear();
    EXPECT_EQ(device.loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(storedFiles(dir).size(), 2u);
    EXPECT_EQ(log.count("LogStore: log already in store, skipping"), 4u);
    // The second load does not grow the device tree past one child.
    EXPECT_EQ(device.getTree().size(), 1u);
}

// Enough stored dives that the library answers from its lookup by time,
// not a walk: each stored dive is found as itself, and a dive of a stored
// start with other samples is not taken for the stored one.
TEST_F(MarloLibraryTest, StoredDivesAreFoundByTheirStartAndTheirOwnKey)
{
    // Minutes 0 to 33 give 34 distinct starts within the same hour.
    constexpr uint8_t kDives = 34;
    std::vector<Bytes> dives;
    for (uint8_t m = 0; m < kDives; ++m)
        dives.push_back(dive(m));
    // Each load builds a fresh device, so only the library remembers earlier loads.
    const auto load = [](const std::vector<Bytes>& ring) {
        StoreRig device;
        const Bytes image = ringOf(ring);
        device.setExtFlash(image.data(), uint32_t(image.size()));
        return device.loadDevice();
    };
    ASSERT_EQ(load(dives), DEVICE_RESULT_OK);
    // A fresh StoreRig reports the same serial as the devices built inside load.
    const std::string serial = StoreRig().getDeviceInfoTree().get("serial", "");
    auto& library = Tarvo::LogLibrary::appInstance();
    ASSERT_EQ(library.getDeviceLogs(serial).size(), std::size_t(kDives));
    const std::string start = "2024-06-01T10:20:00";
    const Tree stored = library.getDeviceLog(serial, start);
    EXPECT_EQ(stored.get("LogTime", ""), start);
    const std::string ownKey = stored.get("DiveKey", "");
    // The key begins with the start and a dash; the rest is not fixed here, only printed on
    // failure.
    EXPECT_EQ(ownKey.compare(0, start.size() + 1, start + "-"), 0) << ownKey;
    // One second off finds nothing, so the lookup needs the exact start.
    EXPECT_TRUE(library.getDeviceLog(serial, "2024-06-01T10:20:01").empty());

    log.clear();
    ASSERT_EQ(load(dives), DEVICE_RESULT_OK);
    EXPECT_EQ(log.count("LogStore: log already in store, skipping"), std::size_t(kDives));
    EXPECT_EQ(log.count("LogStore: saving log to"), 0u);

    // The dive of minute 20 with another last depth: a dive of its own.
    dives[20] = dive(20, 12);
    log.clear();
    ASSERT_EQ(load(dives), DEVICE_RESULT_OK);
    // 33 dives are skipped and one is saved: the changed dive is not matched to the stored dive of
    // its start.
    EXPECT_EQ(log.count("LogStore: log already in store, skipping"), std::size_t(kDives - 1));
    EXPECT_EQ(log.count("LogStore: saving log to"), 1u);
    EXPECT_EQ(library.getDeviceLogs(serial).size(), std::size_t(kDives + 1));
    // The dive stored first keeps its key.
    EXPECT_EQ(library.getDeviceLog(serial, start).get("DiveKey", ""), ownKey);
    const std::string other = library.getDeviceLogs(serial).back().second.get("LogTime", "");
    // The new entry's LogTime is the start plus a dash and more, unlike the first entry's plain
    // start.
    EXPECT_EQ(other.compare(0, start.size() + 1, start + "-"), 0) << other;
    EXPECT_NE(other, ownKey);
}

TEST_F(MarloLibraryTest, ReadFailingMidwayStoresNothingAndTheNextLoadReadsAgain)
{
    // The device stops answering halfway through its memory. Time stands
    // still until that piece is on the line, so the pieces before it are
    // answered however loaded the machine; then its time-outs pass.
    DiveModelTest::ModelRig<UlvoDevice> rig(28);
    // 136 × 240 = 32640, the address of the 137th packet of 240 bytes, about halfway through the
    // 65536 bytes.
    constexpr uint16_t kSilentPiece = 136 * 240;
    // Requests of kind 5 for that address get no answer.
    rig.sim.records().leaveUnanswered(5, kSilentPiece);
    rig.clock->setFactor(DiveModelTest::FastClock::kManual);
    // Counts kind-5 requests whose frame bytes 3 and 4, read high byte first, give address.
    auto piecesAt = [&](uint16_t address) {
        std::size_t n = 0;
        for (const auto& request : rig.sim.requests(5))
            n += ((request.frame[3] << 8) | request.frame[4]) == address;
        return n;
    };
    auto load = [&] {
        const std::size_t silentBefore = piecesAt(kSilentPiece);
        // The load runs on another thread, so this one can watch the requests and drive the clock.
        auto result = std::async(std::launch::async, [&] { return rig.device->loadDevice(); });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Waits up to 20 s of real time for the silent piece's request. Until then the clock
        // stands still, so no earlier request can time out.
        while (piecesAt(kSilentPiece) == silentBefore && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GT(piecesAt(kSilentPiece), silentBefore) << "the read never reached the silent piece";
        // After that, each 5 ms of real waiting moves the manual clock by 1000 until loadDevice
        // returns, letting the time-outs pass.
        while (result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
            rig.clock->advance(1000);
        return result.get();
    };

    // Identification may have read there already.
    const std::size_t startsBefore = piecesAt(0);
    EXPECT_EQ(load(), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(log.contains("loadExerciseLogs: failed with exception: failed to read device memory"));
    // Exactly one request for address 0 per load.
    EXPECT_EQ(piecesAt(0), startsBefore + 1);
    EXPECT_FALSE(fs::exists(dir / "dumpee.bin"));
    // Nothing from the half-read image reaches the library.
    EXPECT_EQ(storedFiles(dir), std::vector<std::string>());
    // The image half read is not taken: the next load asks from the start.
    EXPECT_EQ(load(), DEVICE_RESULT_ERROR);
    // A second request for address 0 shows the read began again from the start.
    EXPECT_EQ(piecesAt(0), startsBefore + 2);
    EXPECT_FALSE(fs::exists(dir / "dumpee.bin"));
}

TEST_F(MarloLibraryTest, UnwritableFileCostsThatDiveOnly)
{
    StoreRig device;
    const Bytes image = ringOf({dive(1), dive(2)});
    device.setExtFlash(image.data(), uint32_t(image.size()));
    const std::string serial = device.getDeviceInfoTree().get("serial", "");
    // A directory where the first file goes: tests run as root, so
    // permissions would not stop the write.
    fs::create_directories(dir / ("log-" + serial + "-2024-06-01T10_01_00-0.xml") / "x");
    // One dive that cannot be written turns the whole load's result into ERROR.
    EXPECT_EQ(device.loadDevice(), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(log.contains("LogStore: failed to write"));
    EXPECT_FALSE(Tarvo::LogLibrary::appInstance().hasLog(serial, "2024-06-01T10:01:00"));
    // The second dive is stored despite the first's failure.
    EXPECT_TRUE(Tarvo::LogLibrary::appInstance().hasLog(serial, "2024-06-01T10:02:00"));
    EXPECT_EQ(storedFiles(dir), (std::vector<std::string>{serial + "-2024-06-01T10_02_00-0.zml"}));
}

} // namespace

namespace {

// ---- Log headers of the SelvaX and NuvexT --------------------------------------

// A header block's payload of `size` bytes with its tag, a start of
// 2016-05-04 10:20:30, and one descriptor behind it.
struct HeaderBytes {
    // The payload bytes. Going by the constructor and the rows: tag at 0, pressure at 14, year at
    // 18, month to second at 20-24, surface time at 26-27, mode at 28, interval at 29,
    // conservatism at 32, altitude at 33, surface pressure at 34.
    Bytes b;
    // countAt is the byte holding the parameter count: 182 of 184, 106 or 112 of 114, 120 of 122.
    HeaderBytes(uint32_t tag, size_t size, int countAt) : b(size, 0)
    {
        put32(0, tag);
        put16(18, 2016);
        b[20] = 5, b[21] = 4, b[22] = 10, b[23] = 20, b[24] = 30;
        b[29] = 10;            // sample interval
        b[32] = 2;             // conservatism 0
        put16(14, 0xFFFF);     // no used pressure
        b[countAt] = 1;
    }
    // Low byte first; e.g. 2016 (0x07E0) is stored as 0xE0, 0x07.
    void put16(size_t at, uint16_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); }
    // The low 16 bits go first, each half itself low byte first.
    void put32(size_t at, uint32_t v) { put16(at, uint16_t(v)), put16(at + 2, uint16_t(v >> 16)); }
    // Appends the descriptor of the one parameter set at countAt. Its 3 bytes are why a 184-byte
    // header parses to 187.
    Bytes withDescriptor() const
    {
        Bytes out = b;
        const Bytes d = Blocks::descriptors({{'d', 1, Blocks::flags(0, 0, false)}});
        out.insert(out.end(), d.begin(), d.end());
        return out;
    }
};

constexpr uint32_t kTagV1 = 0x1871C062, kTagV1Three = 0x1871C063, kTagV2 = 0x18724062;

template <class Model>
uint16_t parseHeader(Model& device, const Bytes& payload, Tree& log, uint16_t left = 0)
{
    BlockRig::load(device, 1000, payload);
    // A left of 0 means the whole payload, so a test cannot pass 0 itself.
    return device.ParseLogHeader(1000, left ? left : uint16_t(payload.size()), log);
}

TEST(MarloHeaders, NuvexTDatesModesAndGases)
{
    struct Row {
        const char* what;
        std::function<void(HeaderBytes&)> change;
        const char* path;
        const char* value;
    };
    // Each row changes one field of the base header and checks one path. Surface 2:30 gives (2 ×
    // 60 + 30) × 60 = 9000, pressure 1013 gives 101300, conservatism is the byte minus 2, and the
    // bad dates in these rows give 1980-01-01.
    const Row rows[] = {
        {"start", [](HeaderBytes&) {}, "header.DateTime", "2016-05-04T10:20:30"},
        {"month 13", [](HeaderBytes& h) { h.b[20] = 13; }, "header.DateTime", "1980-01-01T10:20:30"},
        {"hour 24", [](HeaderBytes& h) { h.b[22] = 24; }, "header.DateTime", "2016-05-04T01:00:00"},
        {"year 2101", [](HeaderBytes& h) { h.put16(18, 2101); }, "header.DateTime", "1980-01-01T10:20:30"},
        {"conservatism 0", [](HeaderBytes& h) { h.b[32] = 0; }, "header.Diving.Conservatism", "-2"},
        {"conservatism 200", [](HeaderBytes& h) { h.b[32] = 200; }, "header.Diving.Conservatism", "198"},
        {"surface 2:30", [](HeaderBytes& h) { h.b[26] = 2, h.b[27] = 30; }, "header.Diving.SurfaceTime", "9000"},
        {"altitude 2", [](HeaderBytes& h) { h.b[33] = 2; }, "header.Diving.Altitude", "3000"},
        {"altitude 3", [](HeaderBytes& h) { h.b[33] = 3; }, "header.Diving.Altitude", "0"},
        {"pressure", [](HeaderBytes& h) { h.put16(34, 1013); }, "header.Diving.SurfacePressure", "101300"},
        {"air", [](HeaderBytes&) {}, "header.Diving.Gases.Gas.Oxygen", "0.210"},
        {"air mode", [](HeaderBytes&) {}, "header.Diving.DiveMode", "Air"},
        {"algorithm", [](HeaderBytes&) {}, "header.Diving.Algorithm", "Vaskel Technical BGM"},
        {"mixed", [](HeaderBytes& h) { h.b[28] = 4; }, "header.Diving.DiveMode", "Mixed"},
        {"mode 9", [](HeaderBytes& h) { h.b[28] = 9; }, "header.Diving.DiveMode", "Unknow"},
        {"start gas", [](HeaderBytes& h) { h.b[28] = 1, h.b[39] = 2; }, "Samples.Sample.Events.GasSwitch.GasNumber",
         "3"},
        // A state with no name.
        {"state 7", [](HeaderBytes& h) { h.b[28] = 1, h.b[134] = 7; }, "header.Diving.Gases.Gas.State", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A 184-byte header tagged kTagV1, with its parameter count at 182.
        HeaderBytes h(kTagV1, 184, 182);
        row.change(h);
        NuvexTDevice device(host());
        Tree log;
        // 184 header bytes plus 3 descriptor bytes.
        EXPECT_EQ(parseHeader(device, h.withDescriptor(), log), 187);
        EXPECT_EQ(log.get(row.path, std::string("<none>")), row.value) << xml(log);
    }
}

TEST(MarloHeaders, TagsLengthsAndVersions)
{
    DeviceTest::LogCapture lines;
    {
        // The NuvexT knows one tag.
        HeaderBytes h(kTagV2, 184, 182);
        NuvexTDevice device(host());
        Tree log;
        // The log line prints the tag read first.
        EXPECT_EQ(parseHeader(device, h.withDescriptor(), log), 0);
        EXPECT_TRUE(lines.contains("Invalid log tag: 18724062/1871c062"));
        HeaderBytes ok(kTagV1, 184, 182);
        Tree short_;
        // A left of 183 is one byte short of the 184-byte header, so the result is 0.
        EXPECT_EQ(parseHeader(device, ok.b, short_, 183), 0);
    }
    {
        SelvaXDevice device(host());
        Tree log;
        HeaderBytes v1(kTagV1, 114, 106);
        // A 108-byte header is still read as 114 bytes.
        EXPECT_EQ(parseHeader(device, v1.b, log, 111), 0);
        Tree v1log;
        Bytes v1bytes = v1.b;
        // Cut to 108 bytes, then the descriptor at 108-110 and padding to 120. The 114-byte read
        // now fits, and the result 111 is 108 + 3.
        v1bytes.resize(108);
        const Bytes d = Blocks::descriptors({{'d', 1, Blocks::flags(0, 0, false)}});
        v1bytes.insert(v1bytes.end(), d.begin(), d.end());
        v1bytes.resize(120, 0);
        EXPECT_EQ(parseHeader(device, v1bytes, v1log), 111);
        HeaderBytes three(kTagV1Three, 114, 112);
        Tree threeLog;
        // The count sits at 112, so 114 + 3 = 117.
        EXPECT_EQ(parseHeader(device, three.withDescriptor(), threeLog), 117);
        HeaderBytes other(0x12345678, 122, 120);
        Tree none;
        // An unknown tag gives 0 and an "Invalid log tag" line.
        EXPECT_EQ(parseHeader(device, other.withDescriptor(), none), 0);
        EXPECT_TRUE(lines.contains("Invalid log tag: 12345678/1871c063"));
    }
    // 2879 minutes is 2879 × 60 = 172740 seconds; at 2880 the field is left out.
    for (const auto& [minutes, value] : std::vector<std::pair<uint16_t, std::string>>{{2879, "172740"},
                                                                                      {2880, "<none>"}}) {
        HeaderBytes v2(kTagV2, 122, 120);
        // The minutes sit at bytes 46-47 of the 122-byte header.
        v2.put16(46, minutes);
        SelvaXDevice device(host());
        Tree log;
        // 122 header bytes plus 3 descriptor bytes.
        EXPECT_EQ(parseHeader(device, v2.withDescriptor(), log), 125);
        EXPECT_EQ(log.get("header.Diving.TimeFromReset", std::string("<none>")), value);
    }
}

} // namespace
} // namespace tests_Dive_test_marlo_models
