// The 32 KiB CSP dive computers end to end, one model of each family (Selva,
// Rimo, Nerith, Kestrum3): the dive simulator plays the model behind a
// pseudo-terminal (identity answer, a memory whose log ring holds three
// dives with the model's own headers); the serial lister lists the line, the
// shipped "Devices.xml" matches it at 9600 baud, and the real device
// manager, engine, model class, log library and facade sync it against the
// stand-in web service. The load step reads the 32 KiB in 120-byte packets
// and stores the three dives, which read back as the simulator wrote them;
// the sync ends at the settings step; a second sync reads no memory and
// stores nothing.
//
// The line's pause hook is the test's: the turn-around pauses the entry asks
// for (700 ms after every request on the "RUZ2" lines) are recorded, not
// slept, so they cost the test nothing.

#include "Tarvo/Storage/LogLibrary.h"
#include "Sync/SerialDiveSyncRig.h"
#include "support/DiveSimulator.h"
#include "support/FirstGenDiveImage.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tests_Sync_test_first_gen_dive_sync {
namespace {

using boost::property_tree::ptree;
using TestSupport::DiveSimulator;
namespace FirstGen = TestSupport::FirstGenDives;
namespace fs = std::filesystem;

const std::string kAppKey = "AppKeyFg3Tt8Hh2";
const std::string kEmail = "first.gen.owner@example.org";
const std::string kUserKey = "UserKeyFg4Kk6";
const uint8_t kSerialBytes[4] = {12, 34, 56, 78};
const std::string kSerial = "12345678";
// CSP memory read of the EEPROM.
constexpr uint8_t kEepromRead = 5;
// The RUZ2 rest after each request.
constexpr unsigned kRuz2Rest = 700;

class FirstGenDiveSync : public ::testing::TestWithParam<const char*>, protected SyncTest::SerialDiveSyncRig {
protected:
    void SetUp() override
    {
        model = FirstGen::findModel(GetParam());
        ASSERT_NE(model, nullptr);
        dives = FirstGen::standardDives(model->model, 3);
        DiveSimulator::Script script;
        script.modelCode = model->code;
        script.eeprom = FirstGen::memoryImage(model->model, dives, kSerialBytes);
        sim = std::make_unique<DiveSimulator>(DiveSimulator::Protocol::Csp, script);
        // Ten times the cable's 9600 baud: the memory read lasts seconds, so
        // the load step reports its progress on the way.
        sim->setThrottle(10 * FirstGen::kRate9600);

        useUser(kAppKey, kEmail, kUserKey);
        recordLinePauses();
    }

    void TearDown() override { tearDown(); }

    std::size_t restsTaken()
    {
        std::lock_guard<std::mutex> guard(pauseLock);
        return std::size_t(std::count(pauses.begin(), pauses.end(), kRuz2Rest));
    }

    StoredAs storedAs(const FirstGen::Dive& dive) const
    {
        return {double(FirstGen::storedDurationS(model->model, dive)), FirstGen::startGasNumber(model->model, dive)};
    }

    // The bookmark 3 s and the ascent alarm 5 s after sample 60, the
    // alarm's end 2 s after sample 120.
    static void bookmarkAndAscentAlarm(const FirstGen::Dive& dive, const ptree& samples)
    {
        std::vector<std::string> events;
        for (const auto& [key, sample] : samples) {
            const int time = sample.get<int>("Time", -1);
            if (sample.get_child_optional("Events.Bookmark"))
                events.push_back(std::to_string(time) + " bookmark");
            const auto sampleEvents = sample.get_child_optional("Events");
            if (!sampleEvents)
                continue;
            for (const auto& [kind, event] : *sampleEvents)
                if (kind == "Alarm")
                    events.push_back(std::to_string(time) + " " + event.get<std::string>("Type", "") + " " +
                                     event.get<std::string>("Active", ""));
        }
        const int t60 = 60 * dive.interval, t120 = 120 * dive.interval;
        EXPECT_EQ(events, (std::vector<std::string>{std::to_string(t60 + 3) + " bookmark",
                                                    std::to_string(t60 + 5) + " Ascent Speed true",
                                                    std::to_string(t120 + 2) + " Ascent Speed false"}));
    }

    const FirstGen::ModelInfo* model = nullptr;
    std::vector<FirstGen::Dive> dives;
};

TEST_P(FirstGenDiveSync, ThreeDivesStoredOnceAndTheSyncEndsAtTheSettingsStep)
{
    ASSERT_NO_FATAL_FAILURE(startAndConnectAs(model->entry));

    // From here on the sync's own requests and pauses only.
    sim->clearRequests();
    {
        std::lock_guard<std::mutex> guard(pauseLock);
        pauses.clear();
    }

    // Load step OK with its progress; the settings step fails on the
    // device's side and ends the sync.
    ASSERT_NO_FATAL_FAILURE(expectSyncEndsAtTheSettingsStep());
    expectProgressPartway();

    // The 32 KiB read once, in 120-byte packets from address 0 on; no dump
    // file.
    const auto reads = sim->requests(kEepromRead);
    std::size_t read = 0;
    for (const auto& request : reads) {
        EXPECT_EQ((request.frame[3] << 8) | request.frame[4], int(read));
        EXPECT_LE(request.frame[5], FirstGen::kPacket);
        read += request.frame[5];
    }
    EXPECT_EQ(read, FirstGen::kMemorySize);
    EXPECT_EQ(reads.size(), 274u);
    EXPECT_FALSE(fs::exists(data / "dumpee.bin"));
    // The entry's turn-around: a 700 ms rest behind every request on the
    // RUZ2 lines, none on the others.
    if (model->ruz2)
        EXPECT_GE(restsTaken(), reads.size());
    else
        EXPECT_EQ(restsTaken(), 0u);

    expectDivesStored(
        kSerial, dives, [this](const FirstGen::Dive& dive) { return storedAs(dive); }, bookmarkAndAscentAlarm);

    // A second sync of the same device: no memory read, nothing new.
    expectSecondSyncStoresNothing(kSerial, {kEepromRead}, reads.size(), dives.size());
}

INSTANTIATE_TEST_SUITE_P(Models, FirstGenDiveSync, ::testing::Values("Selva", "Rimo", "Nerith", "Kestrum3"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

} // namespace
} // namespace tests_Sync_test_first_gen_dive_sync
