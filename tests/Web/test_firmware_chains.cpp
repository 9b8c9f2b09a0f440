// The firmware chains against the stand-in web service's firmware resources:
// the three requests and their queries, the image byte-equal, every outcome
// of each step, the answers the steps cannot use, the image size limit, and
// the same two image checks on the facade's direct download.

#include <chrono>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "AdapterTestSupport.h"
#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/REST/ChainRegistry.h"
#include "Tarvo/REST/PSContextData.h"
#include "Tarvo/REST/PVConn.h"
#include "Tarvo/REST/PathovaService.h"
#include "Tarvo/REST/WebSyncChain.h"
#include "WebTestSupport.h"
#include "support/FirmwareResources.h"
#include "support/WebStandIn.h"

namespace tests_Web_test_firmware_chains {
using namespace std::chrono_literals;
using boost::property_tree::ptree;
using TestSupport::FirmwareResources;
using TestSupport::StandInReply;
using TestSupport::WebStandIn;

namespace {

const std::string kModel = "Mirel";
const std::string kHardware = "B2";
const std::string kVersion = "2.1.0";

// What the caller's buffer and length hold before a call; a failed call
// leaves them so.
unsigned char gSentinel[1] = {0x5a};
constexpr uint32_t kSentinelLength = 12345;

struct Outcome {
    int32_t serviceCode = -1;
    std::error_code httpError;
    unsigned char* buffer = gSentinel;
    uint32_t length = kSentinelLength;
    std::weak_ptr<Ridodu::PSContextData> board;

    bool untouched() const { return buffer == gSentinel && length == kSentinelLength; }
    std::string image() const { return std::string(reinterpret_cast<const char*>(buffer), length); }
};

class FirmwareChains : public WebTest::TracedTest {
protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        Ridodu::TransportLimits limits;
        limits.inactivity = 1s;
        Ridodu::WebConnection::setLimits(limits);
        ASSERT_TRUE(ServiceAdapterFactory::appInstance().initFromFile(WebTest::shippedDefinitionsPath()));
        Ridodu::registerWebSyncChains();
        firmware.offer(kModel, kHardware, kVersion, image);
        facade.setUrl(server.baseUrl());
        facade.setAppkey(WebTest::kAppKey);
        facade.setUser(WebTest::kEmail);
        facade.setUserkey(WebTest::kUserKey);
    }
    void TearDown() override
    {
        for (const std::string& name : Ridodu::registeredChains())
            Ridodu::registerChain(name, nullptr);
        ServiceAdapterFactory::appInstance().initFromFile(WebTest::shippedDefinitionsPath());
        TracedTest::TearDown();
    }

    static ptree device()
    {
        ptree tree;
        tree.put("device.serial", "0230400517");
        tree.put("device.model", kModel);
        tree.put("device.version.hardware", kHardware);
        return tree;
    }

    // Runs the named chain as the facade does, with the user's credentials
    // on the client (which the chain must not send).
    Outcome run(const std::string& chain, ptree& tree, const std::string& baseUrl,
                const std::function<void(Ridodu::PSContextData&)>& fill = nullptr)
    {
        Outcome outcome;
        auto conn = std::make_shared<Ridodu::PVConn>(baseUrl);
        conn->setAppkey(WebTest::kAppKey);
        conn->setUserkey(WebTest::kUserKey);
        conn->setUser(WebTest::kEmail);
        conn->setLogTag("***");
        auto board = std::make_shared<Ridodu::PSContextData>(conn);
        board->userTag = "***";
        board->deviceTree = &tree;
        board->firmwareImage = &outcome.buffer;
        board->firmwareImageLength = &outcome.length;
        if (fill)
            fill(*board);
        Ridodu::ChainFactory factory = Ridodu::findChain(chain);
        if (!factory) {
            ADD_FAILURE() << "no chain " << chain;
            return outcome;
        }
        factory()->run(board);
        outcome.serviceCode = board->serviceCode;
        outcome.httpError = board->getHttpCode();
        outcome.board = board;
        return outcome;
    }
    Outcome run(ptree& tree) { return run("FirmwareServiceContext", tree, server.baseUrl()); }

    std::vector<std::string> targets() const
    {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            out.push_back(r.target);
        return out;
    }

    const std::string image = FirmwareResources::randomImage(300 * 1024, 7);
    WebStandIn server;
    FirmwareResources firmware{server, WebTest::kAppKey};
    Ridodu::PathovaService facade{Pathova::Testing};
};

TEST_F(FirmwareChains, TheFacadeFetchesVersionInformationAndImage)
{
    ptree tree = device();
    const ptree before = tree;
    unsigned char* buffer = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(facade.downloadFirmware(tree, &buffer, &length), 0);
    std::unique_ptr<unsigned char[]> owned(buffer);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(length, image.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), image);
    EXPECT_EQ(tree, before);

    const std::string app = "?appkey=" + WebTest::kAppKey;
    EXPECT_EQ(targets(), (std::vector<std::string>{
                             FirmwareResources::versionPath(kModel, kHardware) + app + "&maxfirmwareversion=9",
                             FirmwareResources::infoPath(kModel, kHardware, kVersion) + app,
                             FirmwareResources::imagePath(kModel, kHardware, kVersion) + app,
                         }));
    EXPECT_EQ(firmware.userParameterRequests(), 0u);
}

TEST_F(FirmwareChains, WithoutModelOrHardwareNothingIsSent)
{
    for (const char* missing : {"model", "version"}) {
        SCOPED_TRACE(missing);
        ptree tree = device();
        tree.get_child("device").erase(missing);
        const Outcome outcome = run(tree);
        EXPECT_EQ(outcome.serviceCode, 6);
        EXPECT_EQ(outcome.httpError, std::error_code(400, urdl::http::error_category()));
        EXPECT_TRUE(outcome.untouched());
        EXPECT_TRUE(outcome.board.expired());
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(FirmwareChains, EachStepByOutcome)
{
    using Step = FirmwareResources::Step;
    enum class Kind { Own, Status, Refused, Closed, Stall, Empty, OverCap };
    struct Row {
        const char* name;
        Kind kind;
        int status;
        int32_t version, info, image; // service code when the outcome hits that step
    };
    const Row rows[] = {
        {"200", Kind::Own, 200, 0, 0, 0},
        {"400", Kind::Status, 400, 6, 3, 3},
        {"401", Kind::Status, 401, 2, 2, 2},
        {"404", Kind::Status, 404, 3, 3, 3},
        {"502", Kind::Status, 502, 3, 3, 3},
        {"refused", Kind::Refused, 0, 3, 3, 3},
        {"closed", Kind::Closed, 0, 3, 3, 3},
        {"stall", Kind::Stall, 0, 3, 3, 3},
        {"empty body", Kind::Empty, 200, 3, 3, 3},
        {"over the cap", Kind::OverCap, 200, 3, 3, 3},
    };
    const std::pair<Step, const char*> steps[] = {{Step::Version, "version"}, {Step::Info, "info"},
                                                  {Step::Image, "image"}};
    TestSupport::RefusedPort refused;
    for (const Row& row : rows) {
        for (std::size_t s = 0; s < 3; ++s) {
            const Step step = steps[s].first;
            // A refused connection can only be the first one: the later
            // requests go to the same server.
            if (row.kind == Kind::Refused && step != Step::Version)
                continue;
            SCOPED_TRACE(std::string(row.name) + " at " + steps[s].second);
            server.clearRequests();
            Ridodu::TransportLimits limits;
            limits.inactivity = 1s;
            StandInReply reply = StandInReply::text(row.status, "{}");
            switch (row.kind) {
            case Kind::Own:
            case Kind::Refused: break;
            case Kind::Status: firmware.script(step, reply); break;
            case Kind::Closed:
                reply.mode = StandInReply::Mode::Close;
                firmware.script(step, reply);
                break;
            case Kind::Stall:
                reply.stallBeforeHeader = 3s;
                firmware.script(step, reply);
                break;
            case Kind::Empty: firmware.script(step, StandInReply::text(200, "")); break;
            case Kind::OverCap:
                limits.textCap = 16 * 1024;
                limits.binaryCap = 16 * 1024;
                if (step != Step::Image)
                    firmware.script(step, StandInReply::text(200, "{\"Pad\":\"" + std::string(20000, 'x') + "\"}"));
                break;
            }
            Ridodu::WebConnection::setLimits(limits);

            ptree tree = device();
            const std::string base =
                row.kind == Kind::Refused ? "http://127.0.0.1:" + std::to_string(refused.port()) : server.baseUrl();
            const Outcome outcome = run("FirmwareServiceContext", tree, base);
            const int32_t expected = row.kind == Kind::Own ? 0 : (s == 0 ? row.version : s == 1 ? row.info : row.image);
            EXPECT_EQ(outcome.serviceCode, expected);
            const std::size_t requests = row.kind == Kind::Own ? 3 : row.kind == Kind::Refused ? 0 : s + 1;
            EXPECT_EQ(server.requestCount(), requests);
            if (expected == 0) {
                EXPECT_EQ(outcome.image(), image);
                delete[] outcome.buffer;
            } else {
                EXPECT_TRUE(outcome.untouched());
            }
            EXPECT_TRUE(outcome.board.expired());
        }
    }
    EXPECT_EQ(firmware.userParameterRequests(), 0u);
}

TEST_F(FirmwareChains, AnswersTheStepsCannotUse)
{
    using Step = FirmwareResources::Step;
    struct Row {
        const char* name;
        Step step;
        std::string body;
        std::size_t requests;
    };
    const Row rows[] = {
        {"version answer is an array", Step::Version, "[1,2]", 1},
        {"version answer is no JSON", Step::Version, "newest: 2.1.0", 1},
        {"version answer names no firmware", Step::Version, R"({"LatestFirmware":{"Version":"2.1.0"}})", 1},
        {"information answer without an image", Step::Info, R"({"Version":"2.1.0"})", 2},
        {"information answer is no object", Step::Info, "\"/firmware/images/x.bin\"", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.clearRequests();
        WebTest::LogCapture::instance().start();
        firmware.script(row.step, StandInReply::text(200, row.body));
        ptree tree = device();
        const Outcome outcome = run(tree);
        EXPECT_EQ(outcome.serviceCode, 3);
        EXPECT_EQ(server.requestCount(), row.requests);
        EXPECT_TRUE(outcome.untouched());
        EXPECT_EQ(outcome.httpError, std::error_code(500, urdl::http::error_category()));
        EXPECT_EQ(WebTest::LogCapture::instance().count(" Exception "), 1u);
    }
}

TEST_F(FirmwareChains, AMissingTreeAdapterEndsTheChain)
{
    ASSERT_TRUE(ServiceAdapterFactory::appInstance().init(std::string(
        R"(<adapters><adapter name="Pathova"><tree name="firmware"/></adapter></adapters>)")));
    ptree tree = device();
    const Outcome outcome = run(tree);
    EXPECT_EQ(outcome.serviceCode, 3);
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_TRUE(outcome.untouched());
    EXPECT_GE(WebTest::LogCapture::instance().count("\"hardware\""), 1u);
}

TEST_F(FirmwareChains, AnImageOverTheFirmwareLimitIsRefusedOnArrival)
{
    static_assert(Ridodu::PVConn::kMaxFirmwareImageBytes == 32u << 20, "32 MiB");
    // Announces one byte more than the limit and sends a few: the client
    // refuses on the header, without waiting for or holding the rest.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(Ridodu::PVConn::kMaxFirmwareImageBytes + 1) + "\r\n\r\nFWIMAGE";
    firmware.script(FirmwareResources::Step::Image, StandInReply::rawBytes(head));
    ptree tree = device();
    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome = run(tree);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms) << "refused before the inactivity limit";
    EXPECT_GE(WebTest::LogCapture::instance().count(std::make_error_code(std::errc::message_size).message()), 1u);
    EXPECT_EQ(outcome.serviceCode, 3);
    EXPECT_EQ(server.requestCount(), 3u);
    EXPECT_TRUE(outcome.untouched());
}

TEST_F(FirmwareChains, TheDirectDownloadTakesOnlyAWholeImageWithinTheLimit)
{
    const std::string uri = FirmwareResources::imagePath(kModel, kHardware, kVersion);
    unsigned char* buffer = gSentinel;
    unsigned int length = kSentinelLength;
    ASSERT_EQ(facade.downloadFirmware(uri, &buffer, &length), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), image);
    delete[] buffer;

    const std::string tooLong = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                std::to_string(Ridodu::PVConn::kMaxFirmwareImageBytes + 1) + "\r\n\r\nFW";
    WebTest::LogCapture::instance().start();
    firmware.script(FirmwareResources::Step::Image, StandInReply::text(200, "", "application/octet-stream"));
    firmware.script(FirmwareResources::Step::Image, StandInReply::rawBytes(tooLong));
    for (const char* name : {"empty", "over the limit"}) {
        SCOPED_TRACE(name);
        buffer = gSentinel;
        length = kSentinelLength;
        EXPECT_EQ(facade.downloadFirmware(uri, &buffer, &length), 3);
        EXPECT_EQ(buffer, gSentinel);
        EXPECT_EQ(length, kSentinelLength);
    }
    EXPECT_EQ(WebTest::LogCapture::instance().count("empty firmware image"), 1u);
    EXPECT_EQ(WebTest::LogCapture::instance().count(std::make_error_code(std::errc::message_size).message()), 1u);
}

TEST_F(FirmwareChains, OneStepChainsRunOneRequestEach)
{
    ptree tree = device();
    Outcome version = run("FirmwareVersionServiceContext", tree, server.baseUrl());
    EXPECT_EQ(version.serviceCode, 0);
    EXPECT_EQ(server.requestCount(), 1u);

    ptree found;
    Outcome info = run("FirmwareInfoServiceContext", tree, server.baseUrl(), [](Ridodu::PSContextData& board) {
        board.firmwareTree.put("hardware.firmware.uri", kModel + "/" + kHardware + "/" + kVersion);
    });
    EXPECT_EQ(info.serviceCode, 0);
    EXPECT_EQ(server.requestCount(), 2u);
    EXPECT_TRUE(info.untouched());

    Outcome image = run("FirmwareImageServiceContext", tree, server.baseUrl(), [](Ridodu::PSContextData& board) {
        board.firmwareUri = FirmwareResources::imagePath(kModel, kHardware, kVersion);
    });
    EXPECT_EQ(image.serviceCode, 0);
    EXPECT_EQ(image.image(), this->image);
    delete[] image.buffer;
    EXPECT_EQ(server.requestCount(), 3u);
    EXPECT_EQ(firmware.userParameterRequests(), 0u);
}

} // namespace
} // namespace tests_Web_test_firmware_chains
