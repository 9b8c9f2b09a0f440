// The Marlo-upgrade dive computers end to end: the dive simulator plays each
// model behind a pseudo-terminal (identity answer, a 64 KiB memory whose log
// ring holds three dives with the model's own headers); the serial lister
// lists the line, the shipped "Devices.xml" matches it, and the real device
// manager, engine, model class, log library and facade sync it against the
// stand-in web service. The load step stores the three dives, which read back
// as the simulator wrote them; the sync ends at the settings step, since a
// dive computer's settings cannot be written yet; a second sync reads no
// memory and stores nothing.

#include "Tarvo/Storage/LogLibrary.h"
#include "Sync/SerialDiveSyncRig.h"
#include "support/DiveSimulator.h"
#include "support/MarloDiveImage.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tests_Sync_test_marlo_dive_sync {
namespace {

using boost::property_tree::ptree;
using TestSupport::DiveSimulator;
namespace Marlo = TestSupport::MarloDives;
namespace fs = std::filesystem;

// The Ulvo and RimoX header decoders come with their own change; until it
// is merged their dives are left out, and these rows are skipped. Set to
// true with that merge.
constexpr bool kUlvoAndRimoXHeadersDecoded = true;

const std::string kAppKey = "AppKeyMa7Rr2Ll5";
const std::string kEmail = "marlo.owner@example.org";
const std::string kUserKey = "UserKeyMa9Ss1";
const uint8_t kSerialBytes[4] = {12, 34, 56, 78};
const std::string kSerial = "12345678";
// CSP memory read of the EEPROM.
constexpr uint8_t kEepromRead = 5;

class MarloDiveSync : public ::testing::TestWithParam<const char*>, protected SyncTest::SerialDiveSyncRig {
protected:
    void SetUp() override
    {
        model = Marlo::findModel(GetParam());
        ASSERT_NE(model, nullptr);
        if ((model->model == Marlo::Model::Ulvo || model->model == Marlo::Model::RimoX) &&
            !kUlvoAndRimoXHeadersDecoded)
            GTEST_SKIP() << model->key << ": its header decoder is not merged yet";
        dives = Marlo::standardDives(model->model, 3);
        DiveSimulator::Script script;
        script.modelCode = model->code;
        script.eeprom = Marlo::memoryImage(model->model, dives, kSerialBytes);
        sim = std::make_unique<DiveSimulator>(DiveSimulator::Protocol::Csp, script);
        // Ten times the cable's speed: the memory read lasts over half a
        // second, so the load step reports its progress on the way.
        sim->setThrottle(10 * DiveSimulator::kRate115200);

        useUser(kAppKey, kEmail, kUserKey);
    }

    void TearDown() override { tearDown(); }

    // One bookmark, with its own sample between two stored depths.
    static void oneBookmark(const Marlo::Dive&, const ptree& samples)
    {
        std::size_t bookmarks = 0;
        for (const auto& [key, sample] : samples)
            bookmarks += sample.get_child_optional("Events.Bookmark") ? 1 : 0;
        EXPECT_EQ(bookmarks, 1u);
    }

    const Marlo::ModelInfo* model = nullptr;
    std::vector<Marlo::Dive> dives;
};

TEST_P(MarloDiveSync, ThreeDivesStoredOnceAndTheSyncEndsAtTheSettingsStep)
{
    ASSERT_NO_FATAL_FAILURE(startAndConnectAs(model->entry));

    // Load step OK with its progress; the settings step fails on the
    // device's side and ends the sync.
    ASSERT_NO_FATAL_FAILURE(expectSyncEndsAtTheSettingsStep());
    expectProgressPartway();
    EXPECT_NE(SyncTest::readFile(data / "vaskelapp.log").find("saveToDevice failed"), std::string::npos);

    // The whole memory read once, in pieces of at most 240 bytes, and
    // dumped.
    const auto reads = sim->requests(kEepromRead);
    std::size_t read = 0;
    for (const auto& request : reads)
        read += request.frame[5];
    EXPECT_GE(read, 65536u);
    EXPECT_EQ(fs::file_size(data / "dumpee.bin"), 65536u);

    expectDivesStored(
        kSerial, dives, [](const Marlo::Dive& dive) { return StoredAs{double(dive.durationS()), dive.startGas + 1}; },
        oneBookmark);

    // A second sync of the same device: no memory read, nothing new.
    expectSecondSyncStoresNothing(kSerial, {kEepromRead}, reads.size(), dives.size());
}

INSTANTIATE_TEST_SUITE_P(Models, MarloDiveSync,
                         ::testing::Values("SelvaXDevice", "NuvexTDevice", "UlvoDevice", "RimoXDevice"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The device pulled out in the middle of the memory read: the load step
// says the device is gone (not that it failed), and so does the sync.
TEST_P(MarloDiveSync, ADevicePulledOutDuringTheMemoryReadIsReportedLost)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(client.log.waitFor("deviceConnected", 1, std::chrono::seconds(20)));
    sim->strikeAt(100, DiveSimulator::Strike::Lost);
    ASSERT_NE(sync(), -1) << SyncTest::readFile(data / "vaskelapp.log");
    EXPECT_EQ(steps(), (std::vector<std::string>{"0|4|0"}));
    EXPECT_EQ(storedFiles(), 0u);
}

// An index that counts more dives than the ring holds up to its newest one
// (its checksum agreeing): the load stores the dives there are and says the
// index is damaged, at every sync, instead of counting dives that are not
// there as not read, to be tried again.
class MarloDamagedIndex : public MarloDiveSync {};

TEST_P(MarloDamagedIndex, IsSaidToBeDamagedNotDivesLeftOut)
{
    DiveSimulator::Script script;
    script.modelCode = model->code;
    script.eeprom = Marlo::memoryImage(model->model, dives, kSerialBytes);
    const uint32_t index = Marlo::kLogStart;
    script.eeprom[index + 2] = uint8_t(200);
    script.eeprom[index + 3] = 0;
    const uint16_t sum = TestSupport::DiveRingImage::indexChecksum(&script.eeprom[index], Marlo::kLogStart);
    script.eeprom[index + 8] = uint8_t(sum);
    script.eeprom[index + 9] = uint8_t(sum >> 8);
    sim = std::make_unique<DiveSimulator>(DiveSimulator::Protocol::Csp, script);
    sim->setThrottle(10 * DiveSimulator::kRate115200);
    mapOnly(model->entry);

    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(client.log.waitFor("deviceConnected", 1, std::chrono::seconds(20)));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        client.log.clear();
        ASSERT_EQ(sync(), Tarvo::SYNC_RESULT_FAILED);
        const std::vector<std::string> done = steps();
        ASSERT_FALSE(done.empty());
        EXPECT_EQ(done.front(), "0|2|0");
        const std::string log = SyncTest::readFile(data / "vaskelapp.log");
        std::size_t said = 0;
        for (auto at = log.find("The log index is damaged: it counts 200 dives"); at != std::string::npos;
             at = log.find("The log index is damaged: it counts 200 dives", at + 1))
            ++said;
        EXPECT_EQ(said, std::size_t(round + 1));
        EXPECT_EQ(log.find("could not be read"), std::string::npos);
        EXPECT_EQ(storedFiles(), dives.size());
    }
}

INSTANTIATE_TEST_SUITE_P(NuvexT, MarloDamagedIndex, ::testing::Values("NuvexTDevice"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

} // namespace
} // namespace tests_Sync_test_marlo_dive_sync
