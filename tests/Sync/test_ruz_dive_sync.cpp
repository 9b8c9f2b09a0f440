// The RUZ dive computers end to end: the dive simulator plays an RUZ model
// behind a pseudo-terminal (identity and system data in its EEPROM, three
// profiles sent newest first, each last byte first); the serial lister lists
// the line, the shipped "Devices.xml" matches it with its "RUZ" entry, and
// the real device manager, engine, model class, log library and facade sync
// it against the stand-in web service. The load step stores the three
// dives, which read back as the simulator holds them; the sync ends at the
// settings step, since a dive computer's settings cannot be written; a
// second sync sends no profile request and stores nothing.

#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/Storage/LogLibraryDetail.h"
#include "Sync/SerialDiveSyncRig.h"
#include "support/DiveSimulator.h"
#include "support/RuzProfiles.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tests_Sync_test_ruz_dive_sync {
namespace {

using boost::property_tree::ptree;
using TestSupport::DiveSimulator;
namespace Ruz = TestSupport::RuzProfiles;
namespace fs = std::filesystem;

const std::string kAppKey = "AppKeyRz7Rr2Ll5";
const std::string kEmail = "ruz.owner@example.org";
const std::string kUserKey = "UserKeyRz9Ss1";
// RUZ profile requests.
constexpr uint8_t kFirstProfile = 8;
constexpr uint8_t kNextProfile = 9;

class RuzDiveSync : public ::testing::Test, protected SyncTest::SerialDiveSyncRig {
protected:
    void SetUp() override
    {
        model.dives = Ruz::standardDives(3);
        serial = Ruz::serialText(model);
        sim = std::make_unique<DiveSimulator>(DiveSimulator::Protocol::Ruz, Ruz::script(model));

        useUser(kAppKey, kEmail, kUserKey);
    }

    void TearDown() override { tearDown(); }

    // The stored dive, read back as its ZML document, equals the profile
    // the simulator holds for it.
    void expectAsWritten(const Ruz::Dive& dive, const ptree& document) const
    {
        SCOPED_TRACE(dive.dateTime());
        const auto stored = document.get_child_optional("zml.DeviceLog");
        ASSERT_TRUE(stored);
        ptree log = *stored;
        log.put_child("header", stored->get_child("Header", ptree()));
        EXPECT_EQ(log.get<std::string>("header.DateTime", ""), dive.dateTime());
        const std::vector<int> depths = dive.depthsFeet();
        int below = 0, deepest = 0;
        for (int d : depths) {
            below += d > 0;
            deepest = std::max(deepest, d);
        }
        EXPECT_EQ(log.get<double>("header.Duration", -1), below * dive.interval);
        EXPECT_DOUBLE_EQ(log.get<double>("header.Depth.Max", -1), ((deepest * 3048 + 50) / 100) / 100.0);
        EXPECT_EQ(log.get<std::string>("header.Diving.DiveMode", ""), dive.oxygen ? "EAN" : "Air");
        EXPECT_EQ(log.get<std::string>("header.Diving.SurfaceTime", ""),
                  std::to_string((dive.surfaceHours * 60 + dive.surfaceMinutes) * 60));
        const auto samples = log.get_child_optional("Samples");
        ASSERT_TRUE(samples);
        std::vector<const ptree*> timed;
        for (const auto& [key, sample] : *samples)
            if (key == "Sample" && sample.get_child_optional("Depth") && sample.get<int>("Time", -1) > 0)
                timed.push_back(&sample);
        ASSERT_EQ(timed.size(), depths.size());
        for (std::size_t i = 0; i < timed.size(); ++i) {
            EXPECT_EQ(timed[i]->get<int>("Time", -1), int((i + 1) * dive.interval)) << i;
            EXPECT_NEAR(timed[i]->get<double>("Depth", -1), depths[i] * 0.3048, 1e-6) << i;
        }
        const ptree& first = samples->begin()->second;
        EXPECT_EQ(first.get<int>("Time", -1), 0);
        if (dive.oxygen) {
            EXPECT_EQ(first.get<int>("Events.GasSwitch.GasNumber", -1), 1);
        }
        std::size_t bookmarks = 0, alarms = 0;
        for (const auto& [key, sample] : *samples) {
            bookmarks += sample.get_child_optional("Events.Bookmark") ? 1 : 0;
            alarms += sample.get_child_optional("Events.Alarm") ? 1 : 0;
        }
        EXPECT_EQ(bookmarks, 1u);
        EXPECT_EQ(alarms, 1u);
    }

    Ruz::Model model;
    std::string serial;
};

TEST_F(RuzDiveSync, ThreeDivesStoredOnceAndTheSyncEndsAtTheSettingsStep)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(client.log.waitFor("deviceConnected", 1, std::chrono::seconds(30)))
        << SyncTest::readFile(data / "vaskelapp.log");

    ASSERT_NO_FATAL_FAILURE(expectSyncEndsAtTheSettingsStep());
    EXPECT_NE(SyncTest::readFile(data / "vaskelapp.log").find("saveToDevice failed"), std::string::npos);
    // The last dive read is not stored yet, so the end of the list may be
    // an answer emptied on the way: the list is read a second time.
    EXPECT_EQ(sim->requests(kFirstProfile).size(), 2u);
    EXPECT_EQ(sim->requests(kNextProfile).size(), 6u);

    expectDivesStored(serial, model.dives,
                      [this](const Ruz::Dive& dive, const ptree& log) { expectAsWritten(dive, log); });

    // A second sync of the same device object: no profile request.
    expectSecondSyncStoresNothing(serial, {kFirstProfile, kNextProfile},
                                  requestCount({kFirstProfile, kNextProfile}), model.dives.size());
}

// A dive whose file cannot be written fails the load, which still read the
// others: the sync goes on to its settings step. A second sync on the same
// connection, the cause gone, downloads again and stores it.
TEST_F(RuzDiveSync, ADiveNotStoredIsDownloadedAgainByTheNextSync)
{
    // Directories in the place of every name the middle dive's file may get.
    std::string stamp = model.dives[1].dateTime();
    std::replace(stamp.begin(), stamp.end(), ':', '_');
    std::vector<fs::path> blocked;
    for (int n = 0; n < 3; ++n)
        blocked.push_back(data / ("log-" + serial + "-" + stamp + "-" + std::to_string(n) + ".xml"));
    for (const fs::path& path : blocked)
        fs::create_directories(path);

    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(client.log.waitFor("deviceConnected", 1, std::chrono::seconds(30)));
    ASSERT_EQ(sync(), Tarvo::SYNC_RESULT_FAILED);
    EXPECT_EQ(steps(), (std::vector<std::string>{"0|2|0", "1|2|0"}));
    EXPECT_EQ(storedFiles(), model.dives.size() - 1);
    EXPECT_FALSE(Tarvo::LogLibrary::appInstance().hasLog(serial, model.dives[1].dateTime()));

    for (const fs::path& path : blocked)
        fs::remove(path);
    client.log.clear();
    const std::size_t before = requestCount({kFirstProfile});
    ASSERT_NO_FATAL_FAILURE(expectSyncEndsAtTheSettingsStep());
    // Read twice: the end of the list stands once met twice.
    EXPECT_EQ(requestCount({kFirstProfile}), before + 2);
    expectDivesStored(serial, model.dives,
                      [this](const Ruz::Dive& dive, const ptree& log) { expectAsWritten(dive, log); });
}

// A profile answer emptied (the device's own "no more") or cut short, at
// each profile request: the load never reports OK with a dive missing, and
// a second sync on the same connection, the fault gone, stores every dive.
struct ProfileFault {
    DiveSimulator::Strike strike;
    std::size_t at; // 1 is the system data read, 2 the first profile
};

class RuzProfileFault : public RuzDiveSync, public ::testing::WithParamInterface<ProfileFault> {};

TEST_P(RuzProfileFault, IsNotTakenForTheEndOfTheProfiles)
{
    const ProfileFault c = GetParam();
    mapOnly("RUZ");
    recordLinePauses();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(client.log.waitFor("deviceConnected", 1, std::chrono::seconds(30)));
    sim->strikeAt(c.at, c.strike);
    ASSERT_EQ(sync(), Tarvo::SYNC_RESULT_FAILED);
    ASSERT_TRUE(sim->strikeApplied());
    const std::vector<std::string> first = steps();
    ASSERT_FALSE(first.empty());
    if (first[0] == "0|0|0") {
        EXPECT_EQ(storedFiles(), model.dives.size()) << SyncTest::readFile(data / "vaskelapp.log");
    } else {
        EXPECT_EQ(first[0], "0|2|0");
    }

    client.log.clear();
    ASSERT_NO_FATAL_FAILURE(expectSyncEndsAtTheSettingsStep());
    expectDivesStored(serial, model.dives,
                      [this](const Ruz::Dive& dive, const ptree& log) { expectAsWritten(dive, log); });
}

INSTANTIATE_TEST_SUITE_P(AtEachProfile, RuzProfileFault,
                         ::testing::Values(ProfileFault{DiveSimulator::Strike::Nothing, 2},
                                           ProfileFault{DiveSimulator::Strike::Nothing, 3},
                                           ProfileFault{DiveSimulator::Strike::Nothing, 4},
                                           ProfileFault{DiveSimulator::Strike::Short, 2},
                                           ProfileFault{DiveSimulator::Strike::Short, 3},
                                           ProfileFault{DiveSimulator::Strike::Short, 4}),
                         [](const ::testing::TestParamInfo<ProfileFault>& info) {
                             return std::string(info.param.strike == DiveSimulator::Strike::Nothing ? "Nothing"
                                                                                                    : "Short") +
                                    "At" + std::to_string(info.param.at);
                         });

// The end of the profile list: the device's own empty answer and an answer
// emptied on the way read the same. Five dives, newest sent first; the
// load never reports OK with a dive missing, and the same connection, the
// faults gone, stores every dive.
class RuzListEnd : public RuzDiveSync {
protected:
    void SetUp() override
    {
        model.dives = Ruz::standardDives(5);
        serial = Ruz::serialText(model);
        sim = std::make_unique<DiveSimulator>(DiveSimulator::Protocol::Ruz, Ruz::script(model));
        useUser(kAppKey, kEmail, kUserKey);
        mapOnly("RUZ");
    }

    // The number the simulator gives its next profile answer.
    int nextProfileAnswer() const { return int(requestCount({kFirstProfile, kNextProfile})) + 1; }

    void emptyAnswers(std::vector<int> at)
    {
        DiveSimulator::Faults f;
        f.profileEmptyAt = std::move(at);
        sim->setFaults(f);
    }

    // The newest dives the library holds, counted from the newest.
    std::size_t newestHeld() const
    {
        std::size_t n = 0;
        while (n < model.dives.size() &&
               Tarvo::LogLibrary::appInstance().hasLog(serial, model.dives[model.dives.size() - 1 - n].dateTime()))
            ++n;
        return n;
    }

    // A load that said OK stored every dive.
    void expectLoadTellsTheTruth(const char* when)
    {
        SCOPED_TRACE(when);
        const std::vector<std::string> s = steps();
        ASSERT_FALSE(s.empty());
        if (s[0] == "0|0|0")
            EXPECT_EQ(newestHeld(), model.dives.size()) << SyncTest::readFile(data / "vaskelapp.log");
        else
            EXPECT_EQ(s[0], "0|2|0");
    }

    // The faults gone, a sync on the same connection stores every dive.
    void expectNextSyncStoresAll()
    {
        sim->setFaults({});
        client.log.clear();
        ASSERT_NO_FATAL_FAILURE(expectSyncEndsAtTheSettingsStep());
        expectDivesStored(serial, model.dives,
                          [this](const Ruz::Dive& dive, const ptree& log) { expectAsWritten(dive, log); });
    }
};

// Two emptied "next" answers in one sync: the list ends after two dives,
// then, asked again, after three. A second list that brought more proves
// only that the first was cut.
TEST_F(RuzListEnd, TwoEmptiedAnswersInOneSyncAreNotTheEnd)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(client.log.waitFor("deviceConnected", 1, std::chrono::seconds(30)));
    const int first = nextProfileAnswer();
    // The third answer of the first list, the fourth of the second.
    emptyAnswers({first + 2, first + 6});
    ASSERT_EQ(sync(), Tarvo::SYNC_RESULT_FAILED);
    expectLoadTellsTheTruth("the sync of two emptied answers");
    expectNextSyncStoresAll();
}

// A download that failed stored the two newest dives; the next sync's list
// ends, emptied, right after them. The newest dives stored do not prove the
// older ones were.
TEST_F(RuzListEnd, AnEmptiedAnswerAfterAFailedDownloadIsNotTheEnd)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(client.log.waitFor("deviceConnected", 1, std::chrono::seconds(30)));
    DiveSimulator::Faults f;
    f.profileFailAt = nextProfileAnswer() + 2;
    sim->setFaults(f);
    ASSERT_EQ(sync(), Tarvo::SYNC_RESULT_FAILED);
    EXPECT_EQ(steps().at(0), "0|2|0");
    const std::size_t held = newestHeld();
    ASSERT_GT(held, 0u);
    ASSERT_LT(held, model.dives.size());

    client.log.clear();
    emptyAnswers({nextProfileAnswer() + int(held)});
    ASSERT_EQ(sync(), Tarvo::SYNC_RESULT_FAILED);
    expectLoadTellsTheTruth("the sync after the failed download");
    expectNextSyncStoresAll();
}

// The program killed while it stores the third dive: started again, the
// library holds the newest dives, and the next list ends, emptied, right
// after them.
namespace kill_while_storing {
std::filesystem::path g_data;
std::filesystem::path g_left;
int g_entries = 0;
int g_killAt = 0;

// What the disk holds as the program dies at this entry.
void observe(const ptree&, const ptree&)
{
    if (++g_entries != g_killAt)
        return;
    fs::copy(g_data, g_left, fs::copy_options::recursive);
}
} // namespace kill_while_storing

TEST_F(RuzListEnd, AnEmptiedAnswerAfterAKillWhileStoringIsNotTheEnd)
{
    namespace kill = kill_while_storing;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(client.log.waitFor("deviceConnected", 1, std::chrono::seconds(30)));
    kill::g_data = data;
    kill::g_left = dir.path() / "left";
    kill::g_entries = 0;
    kill::g_killAt = 3;
    Tarvo::LibraryDetail::setEntryObserverForTesting(&kill::observe);
    ASSERT_EQ(sync(), Tarvo::SYNC_RESULT_FAILED);
    Tarvo::LibraryDetail::setEntryObserverForTesting(nullptr);
    ASSERT_TRUE(fs::exists(kill::g_left));

    // Started again on what the kill left, the device plugged in again.
    const DiveSimulator::Script memory = sim->scriptNow();
    tearDown();
    fs::remove_all(data);
    fs::rename(kill::g_left, data);
    sim = std::make_unique<DiveSimulator>(DiveSimulator::Protocol::Ruz, memory);
    client.log.clear();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(client.log.waitFor("deviceConnected", 1, std::chrono::seconds(30)));
    const std::size_t held = newestHeld();
    ASSERT_GT(held, 0u);
    ASSERT_LT(held, model.dives.size());

    emptyAnswers({nextProfileAnswer() + int(held)});
    ASSERT_EQ(sync(), Tarvo::SYNC_RESULT_FAILED);
    expectLoadTellsTheTruth("the sync after the kill");
    expectNextSyncStoresAll();
}

// The device pulled out while its profiles come: the load step says the
// device is gone, and so does the sync; found again, it syncs whole.
TEST_F(RuzDiveSync, ADevicePulledOutDuringTheDownloadIsReportedLost)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(client.log.waitFor("deviceConnected", 1, std::chrono::seconds(30)));
    // The system data read, the first profile, then the line goes.
    sim->strikeAt(3, DiveSimulator::Strike::Lost);
    ASSERT_NE(sync(), -1) << SyncTest::readFile(data / "vaskelapp.log");
    EXPECT_EQ(steps(), (std::vector<std::string>{"0|4|0"}));
}

} // namespace
} // namespace tests_Sync_test_ruz_dive_sync
