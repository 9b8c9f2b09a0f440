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

    // The stored dive, read back as its ZML document, equals what the
    // simulator holds for it.
    void expectAsWritten(const Marlo::Dive& dive, const ptree& document) const
    {
        SCOPED_TRACE(dive.dateTime());
        const auto stored = document.get_child_optional("zml.DeviceLog");
        ASSERT_TRUE(stored);
        ptree log = *stored;
        log.put_child("header", stored->get_child("Header", ptree()));
        EXPECT_EQ(log.get<std::string>("header.DateTime", ""), dive.dateTime());
        EXPECT_EQ(log.get<double>("header.Duration", -1), dive.durationS());
        EXPECT_DOUBLE_EQ(log.get<double>("header.Depth.Max", -1), dive.maxDepthCm() / 100.0);
        EXPECT_EQ(log.get<std::string>("header.Diving.DiveMode", ""), dive.mode == Marlo::kModeEan ? "EAN" : "Air");
        EXPECT_EQ(log.get<std::string>("header.Diving.SurfaceTime", ""),
                  std::to_string((dive.surfaceHours * 60 + dive.surfaceMinutes) * 60));
        const auto samples = log.get_child_optional("Samples");
        ASSERT_TRUE(samples);
        // The header's sample at 0, one per stored depth, and the bookmark's
        // own sample between two of them.
        std::vector<const ptree*> timed;
        for (const auto& [key, sample] : *samples)
            if (key == "Sample" && sample.get_child_optional("Depth"))
                timed.push_back(&sample);
        ASSERT_EQ(timed.size(), dive.depthsCm.size());
        for (std::size_t i = 1; i <= timed.size(); ++i) {
            const ptree& s = *timed[i - 1];
            ASSERT_EQ(s.get<int>("Time", -1), int(i * dive.interval)) << i;
            EXPECT_DOUBLE_EQ(s.get<double>("Depth", -1), dive.depthsCm[i - 1] / 100.0) << i;
            if (Marlo::Dive::hasTemperature(i))
                EXPECT_NEAR(s.get<double>("Temperature", -1), dive.temperatureC(i) + 273.15, 1e-9) << i;
            else
                EXPECT_FALSE(s.get_child_optional("Temperature")) << i;
        }
        const ptree& first = samples->begin()->second;
        EXPECT_EQ(first.get<int>("Time", -1), 0);
        if (dive.mode == Marlo::kModeEan) {
            EXPECT_EQ(first.get<int>("Events.GasSwitch.GasNumber", -1), dive.startGas + 1);
        }
        std::size_t bookmarks = 0;
        for (const auto& [key, sample] : *samples)
            bookmarks += sample.get_child_optional("Events.Bookmark") ? 1 : 0;
        EXPECT_EQ(bookmarks, 1u);
    }

    const Marlo::ModelInfo* model = nullptr;
    std::vector<Marlo::Dive> dives;
};

TEST_P(MarloDiveSync, ThreeDivesStoredOnceAndTheSyncEndsAtTheSettingsStep)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(client.log.waitFor("deviceConnected", 1, std::chrono::seconds(20)))
        << SyncTest::readFile(data / "vaskelapp.log");
    EXPECT_NE(client.log.calls().front().args.find(model->entry), std::string::npos)
        << client.log.calls().front().args;

    // Load step OK with its progress; the settings step fails on the
    // device's side and ends the sync.
    ASSERT_EQ(sync(), Tarvo::SYNC_RESULT_FAILED) << SyncTest::readFile(data / "vaskelapp.log");
    EXPECT_EQ(steps(), (std::vector<std::string>{"0|0|0", "1|2|0"}));
    bool partway = false;
    for (const SyncTest::Call& call : client.log.calls())
        if (call.name == "transferStepProgress")
            partway = partway || (std::stoi(call.args) > 0 && std::stoi(call.args) < 100);
    EXPECT_TRUE(partway) << "no progress between 0 and 100 %";
    EXPECT_NE(SyncTest::readFile(data / "vaskelapp.log").find("saveToDevice failed"), std::string::npos);

    // The whole memory read once, in pieces of at most 240 bytes, and
    // dumped.
    const auto reads = sim->requests(kEepromRead);
    std::size_t read = 0;
    for (const auto& request : reads)
        read += request.frame[5];
    EXPECT_GE(read, 65536u);
    EXPECT_EQ(fs::file_size(data / "dumpee.bin"), 65536u);

    auto& library = Tarvo::LogLibrary::appInstance();
    std::size_t entries = 0;
    for (const auto& [key, entry] : library.getDeviceLogs(kSerial))
        if (key == "Log") {
            ++entries;
            EXPECT_EQ(entry.get<std::string>("LogType", ""), "dive");
            EXPECT_FALSE(entry.get<std::string>("ZmlFilename", "").empty());
        }
    EXPECT_EQ(entries, dives.size());
    EXPECT_EQ(storedFiles(), dives.size());
    for (const Marlo::Dive& dive : dives) {
        ptree log;
        ASSERT_TRUE(library.loadLog(kSerial, dive.dateTime(), log)) << dive.dateTime();
        expectAsWritten(dive, log);
    }

    // A second sync of the same device: no memory read, nothing new.
    client.log.clear();
    ASSERT_EQ(sync(), Tarvo::SYNC_RESULT_FAILED);
    EXPECT_EQ(steps(), (std::vector<std::string>{"0|0|0", "1|2|0"}));
    EXPECT_EQ(sim->requests(kEepromRead).size(), reads.size());
    EXPECT_EQ(storedFiles(), dives.size());
    entries = 0;
    for (const auto& [key, entry] : library.getDeviceLogs(kSerial))
        entries += key == "Log";
    EXPECT_EQ(entries, dives.size());
}

INSTANTIATE_TEST_SUITE_P(Models, MarloDiveSync,
                         ::testing::Values("SelvaXDevice", "NuvexTDevice", "UlvoDevice", "RimoXDevice"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

} // namespace
