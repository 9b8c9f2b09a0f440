// The web service facade against the stand-in over https with the test CA and
// the shipped "ServiceAdapter.xml": the direct requests, the inputs each
// chain-running operation hands its chain (seen by recording chains
// registered through the chain registry), and two threads on one facade.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "AdapterTestSupport.h"
#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/REST/ChainRegistry.h"
#include "Tarvo/REST/CompressedText.h"
#include "Tarvo/REST/PVConn.h"
#include "Tarvo/REST/OrbelService.h"
#include "Tarvo/REST/PathovaService.h"
#include "WebTestSupport.h"
#include "support/WebStandIn.h"

namespace tests_Web_test_pathova_service {
using namespace std::chrono_literals;
using boost::property_tree::ptree;
using Ridodu::PathovaService;
using Ridodu::PSContextData;
using TestSupport::RecordedRequest;
using TestSupport::StandInReply;
using TestSupport::WebStandIn;

namespace {

// The chain names that recordChains registers and TearDown clears again. Each chain-running
// operation of the facade looks up its chain under one of these names. A name with nothing
// registered makes its operation fail with code 3, as WithoutAChainTheOperationFailsNamingIt
// shows.
const std::vector<std::string> kChainNames = {
    "SyncDeviceSettingsContext", "GetDeviceSettingsContext", "CreateDeviceContext",
    "SyncDeviceMovesContext",    "GetSgeeFileContext",       "GetUserDeviceContext",
    "GetRulesContext",           "PostRuleContext",          "DeleteRuleContext",
    "FirmwareServiceContext",    "TimelinePostServiceContext", "TimelineGetServiceContext",
    "SyncDeviceWaypointsContext"};

// The reply a route gives, changed by the test between requests. The server's
// threads copy it under the lock and never reach into the test's own data.
class ScriptedReply {
public:
    // Replaces the whole reply under the lock, so a server thread answering at the same moment
    // copies either the old reply or the new one, never a mix.
    void set(const StandInReply& reply)
    {
        std::lock_guard<std::mutex> lock(mLock);
        mReply = reply;
    }
    // The handler captures the shared_ptr, so the ScriptedReply lives as long as the server holds
    // the handler. Each request gets a copy of the current reply, taken under the same lock set
    // uses.
    static WebStandIn::Handler handler(const std::shared_ptr<ScriptedReply>& self)
    {
        return [self](const RecordedRequest&) {
            std::lock_guard<std::mutex> lock(self->mLock);
            return self->mReply;
        };
    }

private:
    std::mutex mLock;
    StandInReply mReply;
};

// What a recording chain saw on the blackboard of its call.
struct Seen {
    std::string chain;
    std::string model, softwareVersion, serial, satelliteFile, ruleFilter, ruleUri, userTag;
    bool full = false;
    bool zmlPresent = false;
    bool moveArchive = false;
    // Defaults to true, so a false reading can only come from the blackboard.
    bool lapMarkState = true;
    // The blackboard's pointer as given, compared by address with the caller's counter.
    int* movesSynced = nullptr;
    // Only the address, compared with the caller's tree to show the blackboard points at that tree
    // rather than at a copy.
    ptree* tree = nullptr;
    // A copy taken during the call, because postRule changes "Source" on the tree for the chain
    // and restores it afterwards.
    ptree treeCopy;
    // Holding the client keeps it alive past the call, so a test can compare the clients of two
    // calls and read their parameters.
    std::shared_ptr<Ridodu::PVConn> connection;
    // Weak, so the record does not keep the blackboard alive; expired() after the call shows the
    // facade kept no reference either.
    std::weak_ptr<StateMachine::ActivityContextData> board;
};

// A chain stand-in: records its blackboard, then does what the test asks.
class RecordingChain : public StateMachine::Operation {
public:
    using Action = std::function<void(PSContextData&)>;
    // seen and lock point at fixture members shared by every chain the fixture registers. action
    // may be empty.
    RecordingChain(std::string name, std::vector<Seen>* seen, std::mutex* lock, Action action)
        : mName(std::move(name)), mSeen(seen), mLock(lock), mAction(std::move(action))
    {
    }
    std::string getID() const override { return mName; }
    // Records the inputs before the action runs, so a record shows what the facade set, not what
    // the action left behind. The push is locked because two threads may run chains at once.
    // serviceCode is set to 0 before the action, so a chain without an action reports success, and
    // an action may overwrite it.
    Ridodu::ReturnCode run(StateMachine::ContextDataPtr data) override
    {
        auto board = std::dynamic_pointer_cast<PSContextData>(data);
        // A blackboard of another type ends the run with an exception, which the facade turns into
        // code 3 (see AChainThatThrowsEndsWithCodeThree).
        if (!board)
            throw std::logic_error("not a PSContextData");
        Seen s;
        s.chain = mName;
        s.model = board->model;
        s.softwareVersion = board->softwareVersion;
        s.serial = board->serial;
        s.satelliteFile = board->satelliteFile;
        s.ruleFilter = board->ruleFilter;
        s.ruleUri = board->ruleUri;
        s.userTag = board->userTag;
        s.full = board->full;
        s.zmlPresent = board->zmlPresent;
        s.moveArchive = board->moveArchive;
        s.lapMarkState = board->lapMarkState;
        s.movesSynced = board->syncedMoveCounter;
        s.tree = board->deviceTree;
        // Operations that take no device tree leave this pointer null, so the tree is copied only
        // when it is set.
        if (board->deviceTree)
            s.treeCopy = *board->deviceTree;
        s.connection = board->getPVConnection();
        s.board = data;
        {
            std::lock_guard<std::mutex> lock(*mLock);
            mSeen->push_back(s);
        }
        board->serviceCode = 0;
        if (mAction)
            mAction(*board);
        // Always OK. The result the caller sees comes from serviceCode, which is why the actions
        // below can make an operation return 10.
        return Ridodu::OK;
    }
    Ridodu::ReturnCode response(StateMachine::ContextDataPtr, Ridodu::ReturnCode code, const std::string&,
                                const std::string&) override
    {
        return code;
    }

private:
    std::string mName;
    std::vector<Seen>* mSeen;
    std::mutex* mLock;
    Action mAction;
};

class FacadeTest : public WebTest::TracedTest {
protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        Ridodu::TransportLimits limits;
        limits.inactivity = 2s;
        Ridodu::WebConnection::setLimits(limits);
        Ridodu::WebConnection::setCaFile(WebStandIn::caFile());
        ASSERT_TRUE(ServiceAdapterFactory::appInstance().initFromFile(WebTest::shippedDefinitionsPath()));
        server.setCredentials(WebTest::kAppKey, WebTest::kUserKey, WebTest::kEmail);
        facade = std::make_unique<PathovaService>(Pathova::Testing);
        facade->setUrl(server.baseUrl());
        facade->setAppkey(WebTest::kAppKey);
        facade->setUser(WebTest::kEmail);
        facade->setUserkey(WebTest::kUserKey);
    }
    // Every chain name is cleared, since a registered factory captures this fixture and would
    // outlive it in the registry. The definitions are reloaded because
    // MissingTreeAdapterFailsTheFirmwareOperations replaces them with a minimal set.
    void TearDown() override
    {
        for (const std::string& name : kChainNames)
            Ridodu::registerChain(name, nullptr);
        ServiceAdapterFactory::appInstance().initFromFile(WebTest::shippedDefinitionsPath());
        TracedTest::TearDown();
    }

    // Registers a recording chain under every chain name.
    void recordChains(RecordingChain::Action action = nullptr)
    {
        for (const std::string& name : kChainNames)
            Ridodu::registerChain(name, [this, name, action] {
                return std::make_shared<RecordingChain>(name, &seen, &seenLock, action);
            });
    }
    // Returns a copy under the lock, or a default Seen when no chain has run. A test reading it
    // after a failed call then gets empty strings instead of reading past an empty vector.
    Seen lastSeen()
    {
        std::lock_guard<std::mutex> lock(seenLock);
        return seen.empty() ? Seen() : seen.back();
    }

    // The smallest device tree the operations read: model, software and hardware version, and a
    // serial unless it is empty. An empty serial is how FullFlagAndDeviceInputs makes the required
    // serial read throw.
    static ptree deviceTree(const std::string& serial = "SN1")
    {
        ptree t;
        t.put("device.model", "Mirel");
        t.put("device.version.software", "2.0.1");
        t.put("device.version.hardware", "B2");
        if (!serial.empty())
            t.put("device.serial", serial);
        return t;
    }

    WebStandIn server{WebStandIn::Tls::Good};
    std::unique_ptr<PathovaService> facade;
    std::mutex seenLock;
    std::vector<Seen> seen;
};

// A facade built for a service type starts at that type's server url, while the fixture's facade
// reports the url set on it. createUrl adds the appkey query only when its flag is true: with
// true, "/sgee.7d" becomes base + "/sgee.7d?appkey=" + key.
TEST_F(FacadeTest, AccessorsAndUrls)
{
    PathovaService production(Pathova::Production);
    EXPECT_EQ(production.getServiceTypeStr(), "production");
    EXPECT_EQ(production.getServerUrl(), Pathova::getServerUrl(Pathova::Production));
    EXPECT_EQ(production.getUrl(), Pathova::getServerUrl(Pathova::Production));
    EXPECT_EQ(PathovaService::getServerUrl(Pathova::China), Pathova::getServerUrl(Pathova::China));

    EXPECT_EQ(facade->getUrl(), server.baseUrl());
    EXPECT_EQ(facade->getAppKey(), WebTest::kAppKey);
    EXPECT_EQ(facade->getUserkey(), WebTest::kUserKey);
    EXPECT_EQ(facade->createUrl("/sgee.7d", true), server.baseUrl() + "/sgee.7d?appkey=" + WebTest::kAppKey);
    EXPECT_EQ(facade->createUrl("/sgee.7d", false), server.baseUrl() + "/sgee.7d");
}

// Without a factory, create builds a PathovaService of the asked type. With one installed, a
// non-relay request gets the factory's object, and create still sets the app key on it.
TEST_F(FacadeTest, CreateBuildsTheFacadeUnlessAFactoryIsInstalled)
{
    std::unique_ptr<Ridodu::WebService> made = Ridodu::WebService::create(WebTest::kAppKey, Pathova::Production, false);
    ASSERT_NE(dynamic_cast<PathovaService*>(made.get()), nullptr);
    EXPECT_EQ(made->getServiceTypeStr(), "production");
    EXPECT_EQ(made->getAppKey(), WebTest::kAppKey);

    // The factory ignores the asked type and always builds Localhost, so a "localhost" reading
    // below proves its object was used.
    Ridodu::WebService::setFactory([](Pathova::ServiceType) {
        auto s = std::make_unique<PathovaService>(Pathova::Localhost);
        return std::unique_ptr<Ridodu::WebService>(std::move(s));
    });
    std::unique_ptr<Ridodu::WebService> installed = Ridodu::WebService::create("K123", Pathova::Production, false);
    EXPECT_EQ(installed->getServiceTypeStr(), "localhost");
    EXPECT_EQ(installed->getAppKey(), "K123") << "the key is set on what the factory builds";
    // A relay request is not the factory's: it gets the relay client.
    std::unique_ptr<Ridodu::WebService> relayed = Ridodu::WebService::create("K123", Pathova::Testing, true);
    ASSERT_NE(dynamic_cast<Ridodu::OrbelService*>(relayed.get()), nullptr);
    EXPECT_EQ(relayed->getServiceTypeStr(), "testing");
    EXPECT_EQ(relayed->getAppKey(), "K123");
    // Passing nullptr uninstalls the factory, and the last check shows create falls back to
    // building the asked type.
    Ridodu::WebService::setFactory(nullptr);
    EXPECT_EQ(Ridodu::WebService::create("K123", Pathova::Production, false)->getServiceTypeStr(), "production");
}

// The mapping of every direct request: OK gives 0, UNAUTHORIZED 2, UNAVAILABLE 8, and each other
// listed code 3.
TEST_F(FacadeTest, DirectCodeMapping)
{
    const std::map<Ridodu::ReturnCode, int32_t> expected = {
        {Ridodu::OK, 0},          {Ridodu::FORBIDDEN, 3}, {Ridodu::NOT_FOUND, 3},   {Ridodu::GENERAL_ERROR, 3},
        {Ridodu::UNAUTHORIZED, 2}, {Ridodu::TIMEOUT, 3},  {Ridodu::CONFLICT, 3},    {Ridodu::PENDING, 3},
        {Ridodu::BAD_REQUEST, 3}, {Ridodu::UNAVAILABLE, 8}, {Ridodu::ACCEPTED, 3}};
    for (const auto& row : expected)
        EXPECT_EQ(PathovaService::toServiceCode(row.first), row.second) << "return code " << row.first;
}

// The route requires only the app key, so the request succeeds without user credentials. The
// answer's LatestFirmware fields reach hardware.firmware.version and hardware.firmware.uri through
// the adapter.
TEST_F(FacadeTest, FirmwareVersionAsksWithTheAppKeyOnlyAndConverts)
{
    server.onPrefix("GET", "/devices/",
                    [](const RecordedRequest&) {
                        return StandInReply::text(
                            200, R"({"LatestFirmware":{"Version":"2.1.0","FirmwareUri":"/devices/Mirel/B2/2.1.0"}})");
                    },
                    WebStandIn::kAppKey);
    ptree out;
    ASSERT_EQ(facade->getFirmwareVersion(out, deviceTree(), 5s), 0);
    EXPECT_EQ(out.get<std::string>("hardware.firmware.version"), "2.1.0");
    EXPECT_EQ(out.get<std::string>("hardware.firmware.uri"), "/devices/Mirel/B2/2.1.0");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].tls);
    // The path comes from the tree: model "Mirel" and hardware "B2" give /devices/Mirel/B2,
    // followed by the appkey and maxfirmwareversion=9.
    EXPECT_EQ(requests[0].target, "/devices/Mirel/B2?appkey=" + WebTest::kAppKey + "&maxfirmwareversion=9");

    ptree noModel;
    noModel.put("device.version.hardware", "B2");
    // Without device.model the read throws before any request is sent, so the count stays at the
    // one request made above.
    EXPECT_THROW(facade->getFirmwareVersion(out, noModel, 5s), boost::property_tree::ptree_bad_path);
    EXPECT_EQ(server.requestCount(), 1u);
}

// Each failure maps through toServiceCode. 401 gives 2 and 503 gives 8. A 404, an array body, a
// non-JSON body and a timed-out request give 3. In every case out keeps its "kept" entry and gets
// no "hardware" child.
TEST_F(FacadeTest, FirmwareVersionFailures)
{
    struct Case {
        const char* name;
        StandInReply reply;
        int32_t code;
        std::chrono::milliseconds limit;
    };
    // Only the time limit can end the stalled request well before its
    // answer: the inactivity limit is as long as the stall. The answers
    // that come at once have a limit no loaded machine reaches.
    Ridodu::TransportLimits limits = Ridodu::WebConnection::limits();
    // With inactivity at 60s, the 400ms per-call limit is the only thing that can end the stalled
    // case early. The next test's SetUp sets 2s again.
    limits.inactivity = 60s;
    Ridodu::WebConnection::setLimits(limits);
    StandInReply stalled = StandInReply::text(200, R"({"LatestFirmware":{"Version":"2.1.0"}})");
    stalled.stallBeforeHeader = 60s;
    const std::vector<Case> cases = {
        {"401", StandInReply::text(401, "{}"), 2, 30s},
        {"503", StandInReply::text(503, "{}"), 8, 30s},
        {"404", StandInReply::text(404, "{}"), 3, 30s},
        {"array body", StandInReply::text(200, "[1,2]"), 3, 30s},
        {"text body", StandInReply::text(200, "firmware 2.1.0", "text/plain"), 3, 30s},
        {"stalled", stalled, 3, 400ms},
    };
    auto scripted = std::make_shared<ScriptedReply>();
    server.setFallback(ScriptedReply::handler(scripted));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scripted->set(c.reply);
        ptree out;
        out.put("kept", "yes");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(facade->getFirmwareVersion(out, deviceTree(), c.limit), c.code);
        // 20s is far below the 60s stall, so passing shows the call's own limit ended the stalled
        // request.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the time limit ends the request";
        EXPECT_EQ(out.get<std::string>("kept"), "yes");
        EXPECT_FALSE(out.get_child_optional("hardware"));
    }

    // A connection to this port is refused, and the facade reports that as 8, the same code as a
    // 503.
    TestSupport::RefusedPort refused;
    facade->setUrl("https://127.0.0.1:" + std::to_string(refused.port()));
    ptree out;
    EXPECT_EQ(facade->getFirmwareVersion(out, deviceTree(), 2s), 8);
}

// The replacement definitions hold only a device tree, so neither the hardware nor the firmware
// conversion has an adapter. Both operations return 3 and log the missing name.
TEST_F(FacadeTest, MissingTreeAdapterFailsTheFirmwareOperations)
{
    server.setFallback([](const RecordedRequest&) { return StandInReply::text(200, R"({"Version":"1"})"); });
    ASSERT_TRUE(ServiceAdapterFactory::appInstance().init(std::string(
        R"(<adapters><adapter name="Pathova"><tree name="device"/></adapter></adapters>)")));
    ptree out;
    EXPECT_EQ(facade->getFirmwareVersion(out, deviceTree(), 2s), 3);
    EXPECT_EQ(facade->getFirmwareInfo(out, "Mirel/B2/2.1.0"), 3);
    EXPECT_GE(WebTest::LogCapture::instance().count("\"hardware\""), 1u);
    EXPECT_GE(WebTest::LogCapture::instance().count("\"firmware\""), 1u);
}

// getFirmwareInfo fills firmware.binaryUri and firmware.version. downloadFirmware then fetches
// that uri into a buffer the caller frees with delete[].
TEST_F(FacadeTest, FirmwareInfoAndImage)
{
    const std::string image("\x01\x02\x00\xff image", 10);
    server.on("GET", "/devices/Mirel/B2/2.1.0",
              StandInReply::text(200, R"({"Version":"2.1.0","BinaryUri":"/binaries/fw-2.1.0.bin"})"),
              WebStandIn::kAppKey);
    server.on("GET", "/binaries/fw-2.1.0.bin", StandInReply::text(200, image, "application/octet-stream"),
              WebStandIn::kAppKey);

    ptree info;
    ASSERT_EQ(facade->getFirmwareInfo(info, "Mirel/B2/2.1.0"), 0);
    EXPECT_EQ(info.get<std::string>("firmware.binaryUri"), "/binaries/fw-2.1.0.bin");
    EXPECT_EQ(info.get<std::string>("firmware.version"), "2.1.0");

    unsigned char* buffer = nullptr;
    unsigned int length = 0;
    ASSERT_EQ(facade->downloadFirmware(info.get<std::string>("firmware.binaryUri"), &buffer, &length), 0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), image);
    delete[] buffer;

    EXPECT_EQ(facade->getFirmwareInfo(info, "Mirel/B2/9.9.9"), 3) << "404";

    // Names of many dots make a tree level of every dot: an answer of them
    // is refused as every answer too costly as a data tree is, and the
    // information stays as it was.
    std::string costly = R"({"BinaryUri":"/binaries/fw-2.2.0.bin","Version":"2.2.0")";
    // Each entry adds about 510 characters, and the loop stops once the text is within 600 of
    // AnswerCaps::kRecord. The body therefore stays below that size, so its refusal comes from the
    // tree cost.
    for (int i = 0; costly.size() + 600 < Ridodu::AnswerCaps::kRecord; ++i)
        costly += ",\"n" + std::to_string(i) + std::string(500, '.') + "\":0";
    server.on("GET", "/devices/Mirel/B2/2.2.0", StandInReply::text(200, costly + "}"), WebStandIn::kAppKey);
    EXPECT_EQ(facade->getFirmwareInfo(info, "Mirel/B2/2.2.0"), 3);
    // info still holds 2.1.0 from the first call, so a refused answer leaves the output as it was.
    EXPECT_EQ(info.get<std::string>("firmware.version"), "2.1.0");
}

// The server accepts only the other user's credentials, so a request made under the facade's own
// user would be refused. In these cases the answer counts as changed only when Settings holds a
// child besides CustomModes and CustomModeGroups.
TEST_F(FacadeTest, SettingsChangedInServerRunsAsTheGivenUser)
{
    const Ridodu::UserCredentials other{"other.user@example.net", "OthuxZjiEl8Zz5Sm1"};
    server.setCredentials(WebTest::kAppKey, other.userkey, other.email);
    struct Case {
        const char* name;
        StandInReply reply;
        bool changed;
    };
    const std::vector<Case> cases = {
        {"only the two groups",
         StandInReply::text(200, R"({"Settings":{"CustomModes":[{"Id":1}],"CustomModeGroups":[{"Id":2}]}})"), false},
        {"another child",
         StandInReply::text(200, R"({"Settings":{"CustomModes":[{"Id":1}],"General":{"Units":"metric"}}})"), true},
        {"no settings", StandInReply::text(200, R"({"Serial":"SN1"})"), false},
        {"not an object", StandInReply::text(200, R"(["Settings"])"), false},
        {"404", StandInReply::text(404, "{}"), false},
    };
    auto scripted = std::make_shared<ScriptedReply>();
    server.on("GET", "/userdevices/SN1", ScriptedReply::handler(scripted), WebStandIn::kAllCredentials);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        scripted->set(c.reply);
        // Each case must make exactly one request naming the given user, with onlychangedsettings
        // true and includeallcustommodes false.
        EXPECT_EQ(facade->settingsChangedInServer(other, "SN1", "", "", 5s), c.changed);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].queryValue("email"), other.email);
        EXPECT_EQ(requests[0].queryValue("onlychangedsettings"), "true");
        EXPECT_EQ(requests[0].queryValue("includeallcustommodes"), "false");
    }
    // The facade's own user is unchanged by the call.
    EXPECT_EQ(facade->getUserkey(), WebTest::kUserKey);
}

// With no chain registered, each operation returns 3, logs the chain's name once and sends nothing
// to the server.
TEST_F(FacadeTest, WithoutAChainTheOperationFailsNamingIt)
{
    ptree device = deviceTree();
    EXPECT_EQ(facade->syncDeviceSettings(device, false), 3);
    EXPECT_EQ(WebTest::LogCapture::instance().count("SyncDeviceSettingsContext"), 1u);
    std::error_code error;
    EXPECT_EQ(facade->getTimeline(device, error), 3);
    EXPECT_EQ(WebTest::LogCapture::instance().count("TimelineGetServiceContext"), 1u);
    EXPECT_EQ(server.requestCount(), 0u);
}

// full is true when asked for, or when the tree has neither a settings child nor
// zml.DeviceSettings. zmlPresent follows zml.DeviceSettings, not zml alone, as the last case
// shows.
TEST_F(FacadeTest, FullFlagAndDeviceInputs)
{
    recordChains();
    struct Case {
        const char* name;
        const char* child; // nullptr: none
        bool fullArgument;
        bool full;
        bool zml;
    };
    const std::vector<Case> cases = {
        {"no settings", nullptr, false, true, false},
        {"settings", "settings.General", false, false, false},
        {"zml settings", "zml.DeviceSettings.Units", false, false, true},
        {"settings, asked for all", "settings.General", true, true, false},
        {"zml, asked for all", "zml.DeviceSettings.Units", true, true, true},
        {"zml without settings", "zml.DeviceLog.Header", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ptree device = deviceTree();
        if (c.child)
            device.put(c.child, "x");
        ASSERT_EQ(facade->syncDeviceSettings(device, c.fullArgument), 0);
        Seen s = lastSeen();
        EXPECT_EQ(s.chain, "SyncDeviceSettingsContext");
        EXPECT_EQ(s.full, c.full);
        EXPECT_EQ(s.zmlPresent, c.zml);
        EXPECT_EQ(s.model, "Mirel");
        EXPECT_EQ(s.softwareVersion, "2.0.1");
        EXPECT_EQ(s.serial, "SN1");
        // The blackboard points at the caller's tree itself, so a chain's changes reach the caller
        // directly.
        EXPECT_EQ(s.tree, &device);
        EXPECT_EQ(s.userTag, "***") << "the masked user";
        // The facade releases its blackboard before returning; Seen holds only a weak pointer, so
        // nothing else keeps it alive.
        EXPECT_TRUE(s.board.expired()) << "no blackboard is kept after the call";

        ASSERT_EQ(facade->getDeviceSettings(device, c.fullArgument), 0);
        EXPECT_EQ(lastSeen().chain, "GetDeviceSettingsContext");
        EXPECT_EQ(lastSeen().full, c.full);
        EXPECT_EQ(lastSeen().serial, "SN1");

        ASSERT_EQ(facade->createDevice(device), 0);
        EXPECT_EQ(lastSeen().chain, "CreateDeviceContext");
        EXPECT_EQ(lastSeen().zmlPresent, c.zml);
    }

    // Required paths raise to the caller; the waypoint sync runs without.
    ptree noSerial = deviceTree("");
    // The serial is required by these three operations. The missing-path exception reaches the
    // caller instead of becoming a code, and no chain record is added.
    EXPECT_THROW(facade->syncDeviceSettings(noSerial, false), boost::property_tree::ptree_bad_path);
    EXPECT_THROW(facade->getDeviceSettings(noSerial, false), boost::property_tree::ptree_bad_path);
    EXPECT_THROW(facade->createDevice(noSerial), boost::property_tree::ptree_bad_path);
    ptree bare;
    // An empty tree is enough for the waypoint sync. Its serial comes through empty, and full
    // stays false even though both flags are true.
    ASSERT_EQ(facade->syncDeviceWaypoints(bare, true, true), 0);
    EXPECT_EQ(lastSeen().chain, "SyncDeviceWaypointsContext");
    EXPECT_EQ(lastSeen().serial, "");
    EXPECT_FALSE(lastSeen().full);
}

TEST_F(FacadeTest, OtherOperationInputsAndOutputs)
{
    // The action sets every output the operations read back, and sets serviceCode to 10, so each
    // result below shows the facade returns the chain's code unchanged.
    recordChains([](PSContextData& board) {
        board.satelliteFile = board.satelliteFile + ".done";
        board.answerTree.put("Answer", "yes");
        // Only the moves sync sets syncedMoveCounter. newMoveSynced raises the caller's 4 to 5
        // through that pointer.
        if (board.syncedMoveCounter)
            board.newMoveSynced();
        if (board.firmwareImage) {
            *board.firmwareImage = new unsigned char[3]{1, 2, 3};
            *board.firmwareImageLength = 3;
        }
        // The 404 in the HTTP category is what postTimeline and getTimeline copy into the caller's
        // error_code.
        board.setHttpCode(std::error_code(404, urdl::http::error_category()), "not here");
        board.serviceCode = 10;
    });

    ptree log;
    log.put("zml.DeviceLog.Header.Duration", "10");
    int moves = 4;
    // The flags true and false reach the blackboard as moveArchive true and lapMarkState false,
    // and the zml child makes zmlPresent true.
    EXPECT_EQ(facade->syncDeviceMoves(log, &moves, true, false), 10);
    EXPECT_EQ(moves, 5);
    EXPECT_EQ(lastSeen().chain, "SyncDeviceMovesContext");
    EXPECT_TRUE(lastSeen().zmlPresent);
    EXPECT_TRUE(lastSeen().moveArchive);
    EXPECT_FALSE(lastSeen().lapMarkState);
    EXPECT_EQ(lastSeen().movesSynced, &moves);
    ptree plainLog;
    EXPECT_EQ(facade->syncDeviceMoves(plainLog, nullptr, false, false), 10);
    EXPECT_FALSE(lastSeen().zmlPresent);

    std::string sgee = "sgee.7d";
    EXPECT_EQ(facade->getSgeeFile(sgee), 10);
    EXPECT_EQ(lastSeen().satelliteFile, "sgee.7d");
    // The name is passed in and out: the chain sees "sgee.7d", and the caller gets what the chain
    // left in satelliteFile.
    EXPECT_EQ(sgee, "sgee.7d.done");

    ptree out;
    out.put("old", "gone");
    // out is replaced by the chain's answer tree, so the old entry is gone and full is set for
    // this lookup.
    EXPECT_EQ(facade->getUserDevice(out, "SN9", "Veko", "1.1.1"), 10);
    EXPECT_EQ(lastSeen().serial, "SN9");
    EXPECT_EQ(lastSeen().model, "Veko");
    EXPECT_EQ(lastSeen().softwareVersion, "1.1.1");
    EXPECT_TRUE(lastSeen().full);
    EXPECT_EQ(out.get<std::string>("Answer"), "yes");
    EXPECT_FALSE(out.get_child_optional("old"));

    EXPECT_EQ(facade->deleteRule("/rules/42"), 10);
    EXPECT_EQ(lastSeen().ruleUri, "/rules/42");

    ptree device = deviceTree();
    unsigned char* image = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(facade->downloadFirmware(device, &image, &length), 10);
    EXPECT_EQ(lastSeen().chain, "FirmwareServiceContext");
    ASSERT_EQ(length, 3u);
    EXPECT_EQ(image[2], 3);
    delete[] image;

    std::error_code error;
    ptree request;
    request.put("Source", "SN1");
    EXPECT_EQ(facade->postTimeline(request, error), 10);
    EXPECT_EQ(error.value(), 404);
    EXPECT_STREQ(error.category().name(), "HTTP");

    // "Samples" is added after any existing one, empty when the answer has none.
    request.add_child("Samples", ptree());
    EXPECT_EQ(facade->getTimeline(request, error), 10);
    // getTimeline adds a Samples child after the one already there instead of replacing it. The
    // answer here has no Samples, so the added child is empty and the count is 2.
    EXPECT_EQ(request.count("Samples"), 2u);
    EXPECT_EQ(error.value(), 404);
}

// When the answer holds Samples, that subtree becomes the request's Samples. error stays 0 because
// the chain set no HTTP code.
TEST_F(FacadeTest, TimelineSamplesComeFromTheAnswer)
{
    recordChains([](PSContextData& board) { board.answerTree.put("Samples.Sample.TimeISO8601", "2024-01-01"); });
    ptree request;
    std::error_code error;
    ASSERT_EQ(facade->getTimeline(request, error), 0);
    EXPECT_EQ(request.get<std::string>("Samples.Sample.TimeISO8601"), "2024-01-01");
    EXPECT_EQ(error.value(), 0);
}

// postRule base64-encodes Source for the chain and puts the plain text back afterwards. It copies
// RuleID as an int and RuleURI as SelfURI. getRules decodes each rule's Source and leaves rules
// without one alone.
TEST_F(FacadeTest, RuleSourcesTravelAsBase64)
{
    const std::string source = "if (x < 3) { say(\"h\xC3\xA9llo\"); }\n\x01";
    EXPECT_EQ(Ridodu::decodeBase64(Ridodu::encodeBase64(source)), source);
    // A known input and output pair pins the exact encoding, padding included.
    EXPECT_EQ(Ridodu::encodeBase64("any carnal pleas"), "YW55IGNhcm5hbCBwbGVhcw==");
    const std::string longText(200, 'r');
    // 200 characters form 67 groups of three, which encode to 268 characters, all on one line.
    EXPECT_EQ(Ridodu::encodeBase64(longText).find('\n'), std::string::npos) << "no line breaks";

    recordChains([](PSContextData& board) {
        board.answerTree.put("RuleID", "17");
        board.answerTree.put("RuleURI", "/rules/17");
    });
    ptree rule;
    rule.put("Name", "Counter");
    rule.put("Source", source);
    ASSERT_EQ(facade->postRule(rule), 0);
    EXPECT_EQ(lastSeen().chain, "PostRuleContext");
    // treeCopy holds the encoded text the chain saw, while rule holds plain text again after the
    // call.
    EXPECT_EQ(lastSeen().treeCopy.get<std::string>("Source"), Ridodu::encodeBase64(source));
    EXPECT_EQ(rule.get<std::string>("Source"), source);
    EXPECT_EQ(rule.get<int>("RuleID"), 17);
    EXPECT_EQ(rule.get<std::string>("SelfURI"), "/rules/17");

    // Without "Source" only the two answers change; an id that is no number
    // is not taken.
    recordChains([](PSContextData& board) { board.answerTree.put("RuleID", "seventeen"); });
    ptree bare;
    bare.put("Name", "NoSource");
    ASSERT_EQ(facade->postRule(bare), 0);
    EXPECT_FALSE(bare.get_child_optional("Source"));
    EXPECT_FALSE(bare.get_child_optional("RuleID"));
    EXPECT_FALSE(bare.get_child_optional("SelfURI"));

    recordChains([&source](PSContextData& board) {
        ptree one;
        one.put("Name", "A");
        one.put("Source", Ridodu::encodeBase64(source));
        ptree two;
        two.put("Name", "B");
        board.answerTree.add_child("Rules.Rule", one);
        board.answerTree.add_child("Rules.Rule", two);
    });
    ptree rules;
    ASSERT_EQ(facade->getRules(rules, "private"), 0);
    EXPECT_EQ(lastSeen().ruleFilter, "private");
    // The answer's Rules.Rule children arrive in order, so the first has its Source decoded and
    // the second stays without one.
    ASSERT_EQ(rules.get_child("Rules").count("Rule"), 2u);
    auto it = rules.get_child("Rules").begin();
    EXPECT_EQ(it->second.get<std::string>("Source"), source);
    ++it;
    EXPECT_FALSE(it->second.get_child_optional("Source"));
}

TEST_F(FacadeTest, AChainThatThrowsEndsWithCodeThree)
{
    // An exception from inside the chain becomes code 3, and its message is logged once.
    recordChains([](PSContextData&) { throw std::runtime_error("broken step"); });
    ptree device = deviceTree();
    EXPECT_EQ(facade->syncDeviceSettings(device, false), 3);
    EXPECT_EQ(WebTest::LogCapture::instance().count("broken step"), 1u);
}

// Each call has a client of its own, made from the settings when it starts:
// a setter changes later calls only.
TEST_F(FacadeTest, EachCallHasItsOwnClient)
{
    recordChains();
    ptree device = deviceTree();
    // Two calls with the same settings still get two different client objects.
    ASSERT_EQ(facade->syncDeviceSettings(device, false), 0);
    ASSERT_EQ(facade->syncDeviceSettings(device, false), 0);
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_TRUE(seen[0].connection);
    EXPECT_NE(seen[0].connection, seen[1].connection);
    EXPECT_EQ(seen[0].connection->baseUrl(), server.baseUrl());
    // The client carries the credential query the fixture set in SetUp.
    EXPECT_EQ(seen[0].connection->buildParameters(false), "?" + WebTest::credentialQuery());

    // The client of seen[1] was made before this setter and keeps the old key; only the client
    // made by the next call has the new one.
    facade->setUserkey("NewUserKey12345");
    ASSERT_EQ(facade->syncDeviceSettings(device, false), 0);
    EXPECT_EQ(seen[1].connection->buildParameters(false), "?" + WebTest::credentialQuery());
    EXPECT_NE(seen[2].connection->buildParameters(false).find("userkey=NewUserKey12345"), std::string::npos);
}

TEST_F(FacadeTest, CreateUserkeyDrawsFourteenCharactersOfTheAlphabet)
{
    // Keys are 14 characters drawn from these 62, and 20 draws in a row must all differ.
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
    std::set<std::string> keys;
    for (int i = 0; i < 20; ++i) {
        const std::string key = facade->createUserkey("ignored");
        ASSERT_EQ(key.size(), 14u);
        EXPECT_EQ(key.find_first_not_of(alphabet), std::string::npos) << key;
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), 20u) << "keys made in the same second differ";
}

// A sync under one user on one thread and settings checks under another on a
// second thread: every request carries the key of the e-mail it names.
TEST_F(FacadeTest, TwoThreadsTwoUsersNoCrossedKeys)
{
    // Shared with the server's threads, which may outlive this body.
    struct Tally {
        // Filled before the handler is installed and only read afterwards, so the server threads
        // read it without a lock.
        std::map<std::string, std::string> keyOf;
        std::atomic<int> mismatches{0};
        std::atomic<int> syncRequests{0};
        std::atomic<int> checkRequests{0};
    };
    auto tally = std::make_shared<Tally>();
    tally->keyOf = {{WebTest::kEmail, WebTest::kUserKey}, {"second.user@example.net", "SeaoagAprSb2Lo2Zy4"}};
    // A request whose e-mail is unknown, whose key belongs to another e-mail, or whose app key is
    // wrong counts as a mismatch and gets 401. Any other request is counted by user and answered
    // with a Settings child other than the two groups, so the settings check returns true.
    server.setFallback([tally](const RecordedRequest& r) {
        const auto found = tally->keyOf.find(r.queryValue("email"));
        if (found == tally->keyOf.end() || found->second != r.queryValue("userkey") ||
            r.queryValue("appkey") != WebTest::kAppKey) {
            ++tally->mismatches;
            return StandInReply::text(401, "{}");
        }
        if (r.queryValue("email") == WebTest::kEmail)
            ++tally->syncRequests;
        else
            ++tally->checkRequests;
        return StandInReply::text(200, R"({"Settings":{"Units":"metric"}})");
    });
    // The sync's chain makes its requests through the call's own client.
    recordChains([](PSContextData& board) {
        std::string body;
        const Ridodu::ReturnCode rc =
            board.getPVConnection()->getUserdevice(board.serial, board.model, "", body, board.full, false);
        board.serviceCode = PathovaService::toServiceCode(rc);
    });

    // Each thread runs 15 rounds of one request each, so each per-user counter must end at exactly
    // 15.
    constexpr int kRounds = 15;
    std::atomic<int> syncFailures{0};
    std::atomic<int> checkFailures{0};
    std::thread syncer([&] {
        for (int i = 0; i < kRounds; ++i) {
            ptree device = deviceTree();
            if (facade->syncDeviceSettings(device, false) != 0)
                ++syncFailures;
        }
    });
    std::thread checker([&] {
        const Ridodu::UserCredentials second{"second.user@example.net", "SeaoagAprSb2Lo2Zy4"};
        for (int i = 0; i < kRounds; ++i)
            if (!facade->settingsChangedInServer(second, "SN2", "", "", 5s))
                ++checkFailures;
    });
    // Both threads are joined before any counter is read, so every request of both users has been
    // answered and counted.
    syncer.join();
    checker.join();
    EXPECT_EQ(tally->mismatches.load(), 0);
    EXPECT_EQ(syncFailures.load(), 0);
    EXPECT_EQ(checkFailures.load(), 0);
    EXPECT_EQ(tally->syncRequests.load(), kRounds);
    EXPECT_EQ(tally->checkRequests.load(), kRounds);
}

} // namespace
} // namespace tests_Web_test_pathova_service
