// A sync process killed (SIGKILL) at random moments, again and again, then
// left to finish: the log library's index on disk always reads, never names
// a log twice or a file that is gone, and a move whose upload mark was on
// disk never goes up again; in the end every exercise is stored once,
// uploaded at least once and marked in the index and on the device.
//
// The wrist computer (simulator with a log book) and the stand-in web service
// live in this process across the runs; each run of the application is the
// helper program SYNC_CRASH_CHILD on the same data directory. Before each
// killed run the device gains a few exercises, and the kill falls anywhere
// in a sync's time after the device was found (or before it).

#include "support/DizDeviceScript.h"
#include "support/DizSimulator.h"
#include "support/LinkMapping.h"
#include "support/MirelFamilyScript.h"
#include "support/MirelLogBook.h"
#include "support/MoveResources.h"
#include "support/SyncTestEnv.h"
#include "support/UserDeviceStore.h"
#include "support/WebStandIn.h"
#include "Tarvo/Device/Dravik/DravikDevice.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "support/TreeChildren.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tests_SyncCrash_test_sync_crash_loop {
namespace {

using boost::property_tree::ptree;
namespace fs = std::filesystem;

const std::string kAppKey = "AppKeyCr4Ss9Kk2";
const std::string kEmail = "crash.owner@example.org";
const std::string kUserKey = "UserKeyCr8Ll1";
const std::string kSerial = "MS00000000000077";
constexpr std::size_t kExercises = 8;
// Exercises the device gains before each killed run.
constexpr std::size_t kNewPerRun = 3;

// The start of the exercises added before the n-th killed run: a day each.
std::string newExerciseDay(int n)
{
    std::tm day{};
    day.tm_year = 2016 - 1900;
    day.tm_mon = 3;
    day.tm_mday = n;
    day.tm_hour = 8;
    const std::time_t t = ::timegm(&day);
    std::tm out{};
    ::gmtime_r(&t, &out);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &out);
    return text;
}

// The first 19 characters ("YYYY-MM-DDThh:mm:ss") of a time text.
std::string second(const std::string& time)
{
    return time.substr(0, 19);
}

// One run of the application. With a `killAt` fraction, it is killed that
// fraction of `syncTime` after it reported the device found (at once when
// negative). Gives how long its sync took from that report to its end, or a
// negative time when it did not end by itself with a result line.
double runApplication(const std::vector<std::string>& args, double killAt = 2, double syncTime = 0)
{
    int out[2];
    if (::pipe(out) != 0)
        return -1;
    // Built before the fork: the child of a threaded process may only exec.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return -1;
    }
    using Clock = std::chrono::steady_clock;
    std::string text;
    Clock::time_point connected;
    Clock::time_point killTime = Clock::time_point::max();
    bool killed = false;
    if (killAt < 0) {
        ::kill(pid, SIGKILL);
        killed = true;
    }
    for (;;) {
        if (!killed && Clock::now() >= killTime) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        pollfd poll{out[0], POLLIN, 0};
        if (::poll(&poll, 1, 1) <= 0)
            continue;
        char buffer[256];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, std::size_t(n));
        if (connected == Clock::time_point() && text.find("connected\n") != std::string::npos) {
            connected = Clock::now();
            if (killAt <= 1)
                killTime = connected + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(killAt * syncTime));
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (killed || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.find("done ") == std::string::npos)
        return -1;
    return std::chrono::duration<double>(Clock::now() - connected).count();
}

// What the index on disk says of each log (by its start second).
struct OnDisk {
    std::map<std::string, int> entries;  // how often each log is named
    std::set<std::string> marked;        // with an upload mark
    std::set<std::string> markPending;   // "MarkedToDevice" false
    std::vector<std::string> missingFiles;
    std::vector<std::string> sources;    // logs that still name their source
};

OnDisk readIndex(const fs::path& data)
{
    OnDisk out;
    const fs::path path = data / "library.xml";
    if (!fs::exists(path))
        return out;
    ptree index;
    // Throws when the file does not parse: an index replaced in place.
    boost::property_tree::read_xml(path.string(), index, boost::property_tree::xml_parser::trim_whitespace);
    for (const auto& [key, device] : TestSupport::childrenOf(index, "Devices")) {
        for (const auto& [logKey, log] : TestSupport::childrenOf(device, "Logs")) {
            const std::string time = second(log.get<std::string>("LogTime", ""));
            ++out.entries[time];
            if (log.get_child_optional("PVSyncTime"))
                out.marked.insert(time);
            if (log.get<std::string>("MarkedToDevice", "") == "false")
                out.markPending.insert(time);
            const std::string file = log.get<std::string>("ZmlFilename", log.get<std::string>("Filename", ""));
            if (log.get_child_optional("Filename") && log.get_child_optional("ZmlFilename"))
                out.sources.push_back(time);
            if (file.empty() || !fs::is_regular_file(data / file))
                out.missingFiles.push_back(time + " " + file);
        }
    }
    return out;
}

// What the next start finds after a run: its load of the library (which
// takes over the logs a kill left before the index named them), then the
// files of the data directory that the index does not name. The
// application's own files besides the logs are not asked about.
std::vector<std::string> unnamedAfterStart(const fs::path& data, const fs::path& config)
{
    {
        Tarvo::LogLibrary library(data.string());
        library.setDevicesFile((config / "Devices.xml").string());
        library.setUtf8Test(DravikDevice::Utf8TestFunction(&DravikDevice::supportsUtf8Encoding));
        if (!library.load())
            return {"the index did not load"};
    }
    std::set<std::string> named;
    ptree index;
    boost::property_tree::read_xml((data / "library.xml").string(), index,
                                   boost::property_tree::xml_parser::trim_whitespace);
    for (const auto& [key, device] : TestSupport::childrenOf(index, "Devices"))
        for (const auto& [logKey, log] : TestSupport::childrenOf(device, "Logs"))
            for (const char* name : {"Filename", "ZmlFilename"})
                if (auto file = log.get_optional<std::string>(name))
                    named.insert(*file);
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(data)) {
        const std::string name = entry.path().filename().string();
        const bool own = name == "library.xml" || name == "library.xml.bak" ||
                         name == Tarvo::LogLibrary::kOwnerLockFileName ||
                         name == Tarvo::LogLibrary::kOwnerFileName || name == "ErrorLog.txt" ||
                         name == "BinaryAreas" ||
                         name.rfind("vaskelapp", 0) == 0 || name.rfind("descr+", 0) == 0 ||
                         name.find(".damaged-") != std::string::npos;
        if (!own && !named.count(name))
            out.push_back(name);
    }
    return out;
}

TEST(SyncCrashLoop, KilledSyncsLoseNothingAndUploadNothingTwiceOnceMarked)
{
    const auto started = std::chrono::steady_clock::now();
    SyncTest::TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path config = dir.path() / "config";
    fs::create_directories(data);

    TestSupport::WebStandIn server;
    TestSupport::UserDeviceStore store{server};
    TestSupport::MoveStore moves{server, TestSupport::WebStandIn::kAllCredentials};
    server.setCredentials(kAppKey, kUserKey, kEmail);
    store.setAppkey(kAppKey);
    store.addUser(kEmail, kUserKey);

    TestSupport::DizSimulator sim;
    TestSupport::DizDeviceScript::Identity id;
    id.name = "Mirel";
    id.serial = kSerial;
    id.software[0] = 1;
    id.software[1] = 6;
    id.software[2] = 10;
    id.hardware[0] = 'B';
    TestSupport::DizDeviceScript identity(sim, id);
    TestSupport::MirelFamilyScript mirel(sim);
    mirel.setRealSerial(kSerial);
    ptree settings;
    settings.put("zml.DeviceSettings.Name", "Crash watch");
    mirel.setSettings(settings);
    TestSupport::MirelLogBook book(mirel);
    const std::vector<std::string> exercises = book.addExercises(kExercises, "2016-03-01T08:00:00", 20);
    std::set<std::string> expected;
    for (const std::string& time : exercises)
        expected.insert(second(time));

    SyncTest::writeMinimalConfig(config);
    std::ifstream shipped(fs::path(TARVO_SOURCE_DIR) / "config" / "Devices.xml");
    const std::string mapping = TestSupport::mappingOnLink(shipped, "Mirel", sim.port());
    ASSERT_FALSE(mapping.empty());
    SyncTest::writeFile(config / "Devices.xml", mapping);
    const std::vector<std::string> args = {SYNC_CRASH_CHILD, data.string(), config.string(),
                                           (dir.path() / "tmp").string(), server.baseUrl(), kAppKey,
                                           kEmail, kUserKey};

    // Posts of each move so far, by its start second.
    auto posts = [&]() {
        std::map<std::string, int> out;
        for (const TestSupport::ReceivedMove& move : moves.received())
            ++out[second(move.document.value("LocalStartTime", std::string()))];
        return out;
    };

    // The first run, left alone, tells how long a sync of a few new
    // exercises takes; each later run finds new ones on the device.
    const double syncTime = runApplication(args);
    ASSERT_GT(syncTime, 0);
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> moment(-0.05, 1.1);
    OnDisk before;
    ASSERT_NO_THROW(before = readIndex(data));
    std::map<std::string, int> postsBefore = posts();
    int runs = 0;
    // Bounded in time: as many kills as fit in 25 s, at most 30.
    while (runs < 30 && std::chrono::steady_clock::now() - started < std::chrono::seconds(25)) {
        ++runs;
        for (const std::string& time : book.addExercises(kNewPerRun, newExerciseDay(runs), 20))
            expected.insert(second(time));
        const double killAt = moment(random);
        SCOPED_TRACE("run " + std::to_string(runs) + " killed at " + std::to_string(killAt));
        runApplication(args, killAt, syncTime);
        // A kill leaves no file for good: the next start names or removes
        // every one, so the next sync stores no log twice.
        const std::vector<std::string> unnamed = unnamedAfterStart(data, config);
        EXPECT_TRUE(unnamed.empty()) << unnamed.front();
        OnDisk now;
        ASSERT_NO_THROW(now = readIndex(data));
        for (const auto& [time, count] : now.entries) {
            EXPECT_EQ(count, 1) << time;
            EXPECT_TRUE(expected.count(time)) << time;
        }
        EXPECT_TRUE(now.missingFiles.empty()) << now.missingFiles.front();
        // Nothing the index had is gone, no mark is taken back.
        for (const auto& [time, count] : before.entries)
            EXPECT_TRUE(now.entries.count(time)) << time;
        for (const std::string& time : before.marked)
            EXPECT_TRUE(now.marked.count(time)) << time;
        const std::map<std::string, int> postsNow = posts();
        for (const std::string& time : before.marked)
            EXPECT_EQ(postsNow.count(time) ? postsNow.at(time) : 0,
                      postsBefore.count(time) ? postsBefore.at(time) : 0)
                << "move " << time << " went up again after its mark was saved";
        before = now;
        postsBefore = postsNow;
        if (::testing::Test::HasFailure())
            return;
    }

    // Left alone, the application completes what the kills cut short; a
    // second run also writes the device marks a kill left pending.
    ASSERT_GT(runApplication(args), 0);
    ASSERT_GT(runApplication(args), 0);
    const OnDisk last = readIndex(data);
    std::set<std::string> stored;
    for (const auto& [time, count] : last.entries) {
        EXPECT_EQ(count, 1) << time;
        stored.insert(time);
    }
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(last.marked, expected);
    EXPECT_TRUE(last.markPending.empty());
    EXPECT_TRUE(last.missingFiles.empty());
    const std::map<std::string, int> postsLast = posts();
    for (const std::string& time : expected)
        EXPECT_GE(postsLast.count(time) ? postsLast.at(time) : 0, 1) << time;
    for (const std::string& time : before.marked)
        EXPECT_EQ(postsLast.at(time), postsBefore.at(time)) << time;
    EXPECT_EQ(moves.heldCount(), expected.size());
    for (const auto& entry : book.entries())
        EXPECT_TRUE(entry.synced.value_or(false)) << entry.time;
    // No log is left unconverted: the index names no source file of a
    // download any more.
    EXPECT_TRUE(last.sources.empty()) << last.sources.front();
    const std::vector<std::string> unnamed = unnamedAfterStart(data, config);
    EXPECT_TRUE(unnamed.empty()) << unnamed.front();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
    RecordProperty("runs", runs);
}

} // namespace
} // namespace tests_SyncCrash_test_sync_crash_loop
