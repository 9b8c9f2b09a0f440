// The stand-in web service program (tools/web_standin) as a manual session
// runs it: with --relay, the relay's resources sit below their own base
// address, apart from the web service's resources of the same names, and
// check the relay's keys.

#include <cstdio>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "Tarvo/REST/OrbelService.h"
#include "Tarvo/REST/PVConn.h"
#include "WebTestSupport.h"

extern char** environ;

namespace tests_Web_test_web_standin_tool {
namespace {

using boost::property_tree::ptree;

// The program with its standard input and output on pipes; closing the
// input ends it.
class StandInProgram {
public:
    explicit StandInProgram(const std::vector<std::string>& args)
    {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> all{WEB_STANDIN_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&mPid, WEB_STANDIN_PROGRAM, &actions, nullptr, argv.data(), environ) != 0)
            mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        mInput = in[1];
        mOutput = ::fdopen(out[0], "r");
    }
    ~StandInProgram()
    {
        if (mInput >= 0)
            ::close(mInput);
        if (mPid > 0) {
            int status = 0;
            ::waitpid(mPid, &status, 0);
        }
        if (mOutput)
            std::fclose(mOutput);
    }
    // Closes its standard input: it prints its last line and ends.
    void finish()
    {
        if (mInput >= 0)
            ::close(mInput);
        mInput = -1;
    }
    // The next line it printed, without the line break; empty at its end.
    std::string line()
    {
        char buffer[4096];
        if (!mOutput || !std::fgets(buffer, sizeof buffer, mOutput))
            return std::string();
        std::string text = buffer;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

private:
    pid_t mPid = -1;
    int mInput = -1;
    std::FILE* mOutput = nullptr;
};

class StandInToolTest : public WebTest::TracedTest {};

TEST_F(StandInToolTest, RelayResourcesHaveTheirOwnAddressAndCheckTheRelaysKeys)
{
    StandInProgram program({"--relay", "--appkey", WebTest::kAppKey, "--user", WebTest::kEmail, WebTest::kUserKey});
    const std::string first = program.line();
    ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
    const std::string base = "http://127.0.0.1:" + first.substr(5);
    const std::string relayBase = base + "/orbel";

    auto relayClient = [&](const std::string& userkey) {
        auto relay = std::make_unique<Ridodu::OrbelService>(WebTest::kAppKey, Pathova::Testing);
        relay->setUrl(relayBase);
        relay->setUser(WebTest::kEmail);
        relay->setUserkey(userkey);
        return relay;
    };
    auto relay = relayClient(WebTest::kUserKey);

    // The relay's own user-device, rules and timeline resources answer, not
    // the web service's of the same names.
    ptree device;
    EXPECT_EQ(relay->getUserDevice(device, "SN-1", "", ""), 0);
    ptree rule;
    rule.put("Source", "print(1)");
    EXPECT_EQ(relay->postRule(rule), 0);
    EXPECT_EQ(rule.get<int>("RuleId", 0), 7);
    ptree timeline;
    std::error_code http;
    EXPECT_EQ(relay->getTimeline(timeline, http), 0);

    // The relay's keys: the user's key, and the device's serial where the
    // client names the device.
    EXPECT_EQ(relayClient("WrongUserKey")->getUserDevice(device, "SN-1", "", ""), 2);
    ptree settings;
    settings.put("device.model", "Mirel");
    settings.put("zml.DeviceSettings.Units", "metric");
    EXPECT_EQ(relay->syncZMLSettings(settings, false), 3) << "no serial";
    settings.put("device.serial", "SN-1");
    EXPECT_EQ(relay->syncZMLSettings(settings, false), 0);

    // The web service's user-device store is still the web service's.
    Ridodu::PVConn web(base);
    web.setAppkey(WebTest::kAppKey);
    web.setUserkey(WebTest::kUserKey);
    web.setUser(WebTest::kEmail);
    std::string answer;
    EXPECT_EQ(web.getUserdevice("SN-1", "", "", answer, true, false), Ridodu::NOT_FOUND);
}

// The diagnostic archive reaches the program's own upload route (which
// prints its entries), not the relay's resource of the same name, which
// would want the user's key the upload never carries.
TEST_F(StandInToolTest, DiagnosticUploadIsTakenAndItsEntriesPrinted)
{
    StandInProgram program({"--relay", "--appkey", WebTest::kAppKey, "--demo", "SN-1"});
    const std::string first = program.line();
    ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
    const std::string relayBase = "http://127.0.0.1:" + first.substr(5) + "/orbel";

    char dataPattern[] = "/tmp/tarvo-upload-data-XXXXXX";
    char tmpPattern[] = "/tmp/tarvo-upload-tmp-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dataPattern));
    ASSERT_TRUE(::mkdtemp(tmpPattern));
    {
        std::FILE* log = std::fopen((std::string(dataPattern) + "/vaskelapp.log").c_str(), "w");
        ASSERT_TRUE(log);
        std::fputs("INFO started\n", log);
        std::fclose(log);
    }
    Ridodu::OrbelService relay(WebTest::kAppKey, Pathova::Testing);
    relay.setUrl(relayBase);
    relay.setUser("demo@example.org");
    relay.setUserkey("DemoUserKey0001");
    EXPECT_EQ(relay.sendLogs(tmpPattern, dataPattern, nullptr), 0);

    // Everything it printed, up to its end.
    program.finish();
    std::vector<std::string> lines;
    bool entry = false;
    for (std::string line = program.line(); !line.empty(); line = program.line()) {
        lines.push_back(line);
        entry = entry || line.rfind("archive entry vaskelapp.log", 0) == 0;
    }
    std::string seen;
    for (const std::string& line : lines)
        seen += line + "\n";
    EXPECT_TRUE(entry) << seen;
    std::remove((std::string(dataPattern) + "/vaskelapp.log").c_str());
    ::rmdir(dataPattern);
    ::rmdir(tmpPattern);
}

} // namespace
} // namespace tests_Web_test_web_standin_tool
