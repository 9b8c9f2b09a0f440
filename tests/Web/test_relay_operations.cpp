// The relay client's own operations against the stand-in's relay resources:
// what each request carries, how answers come back into the tree, how return
// codes become service codes, and what bad area answers can and cannot do to
// the data directory. The web service factory is checked here too.

#include <set>

#include <nlohmann/json.hpp>

#include "RelayTestSupport.h"
#include "Tarvo/REST/PathovaService.h"

namespace tests_Web_test_relay_operations {
using namespace std::chrono_literals;
using boost::property_tree::ptree;
using nlohmann::json;
using Ridodu::OrbelService;
using TestSupport::RecordedRequest;
using TestSupport::StandInReply;
using namespace RelayTest;

namespace {

// The expected request targets below spell this serial out literally as SN-0042, so changing it
// means changing those strings too.
const std::string kSerial = "SN-0042";

std::string credentials()
{
    // The credential query comes first in every expected target, before any parameter of the
    // resource's own, so each expectation is built as the resource plus "?" plus this string.
    return WebTest::credentialQuery();
}

ptree deviceTree()
{
    // A minimal device description. The firmware search body takes the model and hardware version
    // from it, and the area search body takes the model and both versions.
    ptree tree;
    tree.put("device.serial", kSerial);
    tree.put("device.model", "Mirel");
    tree.put("device.version.software", "1.2.3");
    tree.put("device.version.hardware", "64.1.0");
    return tree;
}

// A relay area record's content: gzip by zlib itself, then Base64.
std::string areaContent(const std::string& plain)
{
    return TestSupport::base64Encode(TestSupport::zlibGzip(plain));
}

ptree area(const std::string& name, const std::string& address, const std::string& size,
           const std::string& checksum)
{
    // Every field is stored as a string, as a device reports it. An empty name leaves Name out
    // entirely, which is why the nameless area is sent with Name "" and stored as NoName.bin.
    ptree a;
    if (!name.empty())
        a.put("Name", name);
    a.put("Address", address);
    a.put("Size", size);
    a.put("Checksum", checksum);
    return a;
}

// Every file under the temporary root, so that a test can see that nothing
// landed outside the data directory.
std::set<std::string> filesUnder(const fs::path& root)
{
    // Paths are kept relative to the root so that a before-and-after comparison shows any file
    // that was added or removed anywhere below it, including beside the data directory.
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files.insert(fs::relative(entry.path(), root).string());
    return files;
}

// RelayFixture supplies orbel, server, relay, data, requestsTo and the file helpers used here;
// this fixture adds nothing of its own.
class RelayOperationsTest : public RelayFixture {};

TEST_F(RelayOperationsTest, FactoryBuildsTheRelayOrTheFacadeWithTheKey)
{
    // Clearing any installed factory makes create build the real services, so the dynamic_casts
    // below see the concrete types.
    Ridodu::WebService::setFactory(nullptr);
    // With the relay flag set and the Testing service type, the result must be an OrbelService
    // aimed at that type's relay URL, still holding the key it was given.
    std::unique_ptr<Ridodu::WebService> relayed = Ridodu::WebService::create(WebTest::kAppKey, Pathova::Testing, true);
    auto* asRelay = dynamic_cast<OrbelService*>(relayed.get());
    ASSERT_NE(asRelay, nullptr);
    EXPECT_EQ(asRelay->getUrl(), OrbelService::relayUrl(Pathova::Testing));
    EXPECT_EQ(relayed->getAppKey(), WebTest::kAppKey);

    std::unique_ptr<Ridodu::WebService> direct = Ridodu::WebService::create(WebTest::kAppKey, Pathova::Production, false);
    // The relay type is ruled out before the facade cast, so a false flag that still produced a
    // relay would fail here.
    ASSERT_EQ(dynamic_cast<OrbelService*>(direct.get()), nullptr);
    auto* asFacade = dynamic_cast<Ridodu::PathovaService*>(direct.get());
    ASSERT_NE(asFacade, nullptr);
    EXPECT_EQ(asFacade->getUrl(), Ridodu::PathovaService::getServerUrl(Pathova::Production));
    EXPECT_EQ(direct->getAppKey(), WebTest::kAppKey);

    // The key itself never reaches the log (the fixture checks every line).
    EXPECT_EQ(WebTest::LogCapture::instance().count("WebService::create. appKey=***, serviceType=1, thruOrbel=1"), 1u);
    EXPECT_EQ(WebTest::LogCapture::instance().count("WebService::create. appKey=***, serviceType=2, thruOrbel=0"), 1u);
}

TEST_F(RelayOperationsTest, RequestsCarryTheirResourceQueryAndBody)
{
    std::string answer;
    ASSERT_EQ(orbel->getStatus(answer), 0);
    EXPECT_EQ(json::parse(answer), json({{"Status", "OK"}}));
    ASSERT_EQ(orbel->getBinarySettings(answer, kSerial, "{\"x\":\"1\"}"), 0);
    ptree user;
    ASSERT_EQ(orbel->getUserDevice(user, kSerial, "Mirel", "1.2.3"), 0);
    // An empty model and version drop model and eswversion from the query, while
    // includeallcustommodes=false is still sent.
    ASSERT_EQ(orbel->getUserDevice(user, kSerial, "", ""), 0);
    ASSERT_EQ(orbel->getRules(user, "app"), 0);
    // An empty type drops the type parameter altogether.
    ASSERT_EQ(orbel->getRules(user, ""), 0);
    ptree rule;
    rule.put("Name", "r");
    rule.put("Source", "print(1)");
    // The relay's default answer gives RuleId 7 and SelfURI /rules/7, and these are written back
    // into the caller's tree, as checked below.
    ASSERT_EQ(orbel->postRule(rule), 0);
    // The id is percent-encoded as one path segment, so its slashes become %2F rather than walking
    // the path: /Rules/42%2F..%2Fx.
    ASSERT_EQ(orbel->deleteRule("42/../x"), 0);
    std::error_code http;
    ptree timeline;
    timeline.put("Source", kSerial);
    // Source and StartDate go into the query as lowercase source and startdate, not into a body.
    timeline.put("StartDate", "2015-01-01");
    ASSERT_EQ(orbel->getTimeline(timeline, http), 0);
    ptree samples;
    samples.put("Samples.Sample.Source", kSerial);
    // The samples tree goes out as the JSON body of a POST to /timeline/, with the trailing slash.
    ASSERT_EQ(orbel->postTimeline(samples, http), 0);

    const std::string q = credentials();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"GET", "/status?" + q},
        {"SEARCH", "/Area?" + q + "&serial=SN-0042"},
        {"GET", "/userdevices/SN-0042?" + q + "&includeallcustommodes=false&model=Mirel&eswversion=1.2.3"},
        {"GET", "/userdevices/SN-0042?" + q + "&includeallcustommodes=false"},
        {"GET", "/rules/private?" + q + "&type=app"},
        {"GET", "/rules/private?" + q},
        {"POST", "/Rules?" + q},
        {"DELETE", "/Rules/42%2F..%2Fx?" + q},
        {"GET", "/timeline/private?" + q + "&source=SN-0042&startdate=2015-01-01"},
        {"POST", "/timeline/?" + q},
    };
    const std::vector<RecordedRequest> requests = server.requests();
    // The count is checked first so that the indexed loop cannot read past the recorded requests.
    ASSERT_EQ(requests.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(requests[i].method, expected[i].first) << i;
        EXPECT_EQ(requests[i].target, expected[i].second) << i;
    }
    // getBinarySettings sends the given JSON text unchanged as the body of a SEARCH on /Area, with
    // a JSON content type.
    EXPECT_EQ(requests[1].body, "{\"x\":\"1\"}");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    // Compact JSON, every value a string; the source goes Base64-encoded.
    EXPECT_EQ(requests[6].body, "{\"Name\":\"r\",\"Source\":\"cHJpbnQoMSk=\"}");
    // Only the request carries the encoded source; the caller's tree keeps the plain text.
    EXPECT_EQ(rule.get<std::string>("Source"), "print(1)") << "the caller keeps the plain source";
    EXPECT_EQ(rule.get<std::string>("RuleId"), "7");
    EXPECT_EQ(rule.get<std::string>("SelfURI"), "/rules/7");
    // Nested tree nodes become nested JSON objects in the posted body.
    EXPECT_EQ(json::parse(requests[9].body), json({{"Samples", {{"Sample", {{"Source", kSerial}}}}}}));
}

TEST_F(RelayOperationsTest, ResultMappings)
{
    // An inactivity limit of 300 ms turns a reply stalled 3 s before its header into a time-out,
    // without waiting out the whole stall.
    Ridodu::TransportLimits limits;
    limits.inactivity = 300ms;
    Ridodu::WebConnection::setLimits(limits);
    StandInReply stalled = StandInReply::text(200, "{}");
    stalled.stallBeforeHeader = 3s;
    // Each row is one scripted reply and the code that each family of calls must give for it. The
    // families differ: a 404 gives 3 for getStatus but 10 for deleteRule and postRule.
    struct Row {
        const char* name;
        StandInReply reply;
        int32_t common;   // getStatus
        int32_t relay;    // deleteRule, postRule
        int32_t firmware; // getFirmwareInfo
    };
    // For example, 409 maps to 0 for the relay calls but to 3 for getStatus. A 202 is not 200, so
    // it takes the general 3 everywhere. The firmware calls fold every failure into 3, including
    // 401 and the time-out.
    const std::vector<Row> rows = {
        {"200", StandInReply::text(200, "{}"), 0, 0, 0},
        {"401", StandInReply::text(401, "{}"), 2, 2, 3},
        {"404", StandInReply::text(404, "{}"), 3, 10, 3},
        {"409", StandInReply::text(409, "{}"), 3, 0, 3},
        {"400", StandInReply::text(400, "{}"), 3, 6, 3},
        {"403", StandInReply::text(403, "{}"), 3, 3, 3},
        {"500", StandInReply::text(500, "{}"), 3, 3, 3},
        {"503", StandInReply::text(503, "{}"), 3, 8, 3},
        {"202", StandInReply::text(202, "{}"), 3, 3, 3},
        {"time-out", stalled, 4, 4, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A time-out costs a second of the transport's: one per mapping.
        const bool timeOut = row.reply.stallBeforeHeader.count() > 0;
        // All three resources are scripted before any call, so each call meets this row's reply;
        // the next row scripts them again.
        relay.script("GET", "/status", row.reply);
        relay.script("DELETE", "/Rules/1", row.reply);
        relay.script("SEARCH", "/fwservice", row.reply);
        std::string answer;
        EXPECT_EQ(orbel->getStatus(answer), row.common);
        EXPECT_EQ(orbel->deleteRule("1"), row.relay);
        // postRule is left out for the time-out row, which spares the loop one more stall.
        if (!timeOut) {
            relay.script("POST", "/Rules", row.reply);
            ptree rule;
            rule.put("Source", "x");
            EXPECT_EQ(orbel->postRule(rule), row.relay);
            // Even a 409, which maps to 0, must leave RuleId unset.
            EXPECT_FALSE(rule.get_child_optional("RuleId")) << "only a 200 answer is read";
        }
        ptree info;
        EXPECT_EQ(orbel->getFirmwareInfo(info, "/firmware/1"), row.firmware);
    }

    // Documents that cannot be written (text that is not UTF-8) and answers
    // that cannot be read.
    ptree bad;
    bad.put("Source", "x");
    // This value cannot be written as JSON, so postRule and postTimeline must report 6.
    bad.put("Name", std::string("\xff\xfe"));
    EXPECT_EQ(orbel->postRule(bad), 6);
    std::error_code http;
    EXPECT_EQ(orbel->postTimeline(bad, http), 6);
    // A uri that cannot be written gives 6 even though no output pointers are passed.
    EXPECT_EQ(orbel->downloadFirmware(std::string("\xff"), nullptr, nullptr), 6);
    ptree device = deviceTree();
    device.put("zml.DeviceSettings.Name", std::string("\xff"));
    // The same unwritable settings give 3 through syncZMLSettings, not the 6 the other calls give.
    EXPECT_EQ(orbel->syncZMLSettings(device, false), 3);
    // The requests recorded so far are dropped before the unreadable-answer checks.
    server.clearRequests();

    // Each of these answers has status 200 but cannot be parsed: plain text, a cut-off object, a
    // cut-off array, and XML.
    relay.script("GET", "/rules/private", StandInReply::text(200, "not json"));
    relay.script("GET", "/userdevices/SN", StandInReply::text(200, "{\"a\":"));
    relay.script("GET", "/timeline/private", StandInReply::text(200, "[1,"));
    relay.script("SEARCH", "/fwservice", StandInReply::text(200, "<xml/>"));
    ptree kept;
    kept.put("keep", "me");
    // All four calls share one tree, so each must leave it untouched for the next: a failure here
    // must not clear the tree or merge into it.
    EXPECT_EQ(orbel->getRules(kept, ""), 3);
    EXPECT_EQ(orbel->getUserDevice(kept, "SN", "", ""), 3);
    EXPECT_EQ(orbel->getTimeline(kept, http), 3);
    EXPECT_EQ(orbel->getFirmwareInfo(kept, "/f"), 3);
    EXPECT_EQ(kept.get<std::string>("keep"), "me");
    EXPECT_EQ(kept.size(), 1u) << "an unreadable answer leaves the tree";
}

TEST_F(RelayOperationsTest, AnswersComeBackIntoTheTree)
{
    // This sets the body the relay returns for the userdevices resource.
    relay.setUserDevice({{"SerialNumber", kSerial}, {"Settings", {{"Units", "metric"}}}});
    ptree user;
    user.put("old", "gone");
    // The old key must disappear: getUserDevice replaces the tree rather than merging into it.
    ASSERT_EQ(orbel->getUserDevice(user, kSerial, "", ""), 0);
    EXPECT_FALSE(user.get_child_optional("old")) << "the answer replaces the whole tree";
    EXPECT_EQ(user.get<std::string>("Settings.Units"), "metric");

    // Only Rules.Rule.Source is Base64-decoded. A Source under any other child name comes back
    // exactly as the relay sent it.
    relay.setRules({{"Rules",
                     {{"Rule", {{"Name", "a"}, {"Source", TestSupport::base64Encode("if (x) y;")}}},
                      {"Other", {{"Source", "bm90IGRlY29kZWQ="}}}}}});
    ptree rules;
    ASSERT_EQ(orbel->getRules(rules, ""), 0);
    EXPECT_EQ(rules.get<std::string>("Rules.Rule.Source"), "if (x) y;");
    EXPECT_EQ(rules.get<std::string>("Rules.Other.Source"), "bm90IGRlY29kZWQ=");

    // This answer has RuleURI and no RuleId. SelfURI takes RuleURI's value, and RuleId stays
    // absent.
    relay.script("POST", "/Rules", StandInReply::text(200, "{\"RuleURI\":\"/rules/9\"}"));
    ptree rule;
    rule.put("Source", "s");
    ASSERT_EQ(orbel->postRule(rule), 0);
    EXPECT_FALSE(rule.get_child_optional("RuleId"));
    EXPECT_EQ(rule.get<std::string>("SelfURI"), "/rules/9");

    relay.setTimelineSamples(json::array({{{"TimeISO8601", "2016-01-01T00:00:00Z"}}}));
    ptree timeline;
    std::error_code http;
    ASSERT_EQ(orbel->getTimeline(timeline, http), 0);
    // Two calls into the same tree leave two Samples children. Timeline answers are added to the
    // tree, unlike getUserDevice, which replaces it.
    ASSERT_EQ(orbel->getTimeline(timeline, http), 0);
    EXPECT_EQ(timeline.count("Samples"), 2u);
    // http holds the HTTP status of the last call.
    EXPECT_EQ(http.value(), 200);

    // The firmware service: a version, its information and its image.
    ptree firmware;
    // The version answer lands under firmware.version. The request carries only the model and
    // hardware version, as searches[0] shows below.
    ASSERT_EQ(orbel->getFirmwareVersion(firmware, deviceTree(), 0ms), 0);
    EXPECT_EQ(firmware.get<std::string>("firmware.version"), "2.1.0");
    // The info answer supplies binaryUri, and that uri is then used to download the image.
    ASSERT_EQ(orbel->getFirmwareInfo(firmware, "/firmware/2.1.0"), 0);
    EXPECT_EQ(firmware.get<std::string>("firmware.binaryUri"), "/firmware/2.1.0/image");
    // The image contains a zero byte and bytes above 0x7f, and it is built with an explicit
    // length, so a copy that stopped at the first zero would show up as a wrong length.
    relay.setFirmwareImage(std::string("\x00\x01\xfe\xff", 4));
    unsigned char* image = nullptr;
    unsigned int length = 0;
    // downloadFirmware allocates the buffer and hands it to the caller, who must release it with
    // delete[], as done below.
    ASSERT_EQ(orbel->downloadFirmware("/firmware/2.1.0/image", &image, &length), 0);
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(image), length), std::string("\x00\x01\xfe\xff", 4));
    delete[] image;
    // All three firmware calls are SEARCH requests on /fwservice; only the service field in the
    // body tells them apart.
    const std::vector<RecordedRequest> searches = requestsTo("/fwservice");
    ASSERT_EQ(searches.size(), 3u);
    EXPECT_EQ(json::parse(searches[0].body),
              json({{"service", "version"}, {"device", {{"model", "Mirel"}, {"version", {{"hardware", "64.1.0"}}}}}}));
    EXPECT_EQ(json::parse(searches[1].body), json({{"service", "info"}, {"uri", "/firmware/2.1.0"}}));
    EXPECT_EQ(json::parse(searches[2].body), json({{"service", "image"}, {"uri", "/firmware/2.1.0/image"}}));
    ptree noModel;
    noModel.put("device.version.hardware", "1");
    // A device tree without a model makes getFirmwareVersion throw ptree_bad_path rather than
    // return a code.
    EXPECT_THROW(orbel->getFirmwareVersion(firmware, noModel, 0ms), boost::property_tree::ptree_bad_path);

    // What the relay does not carry sends nothing.
    server.clearRequests();
    ptree device = deviceTree();
    // The cast picks the const-reference overload. Through the relay, createDevice returns 5 and
    // sends nothing.
    EXPECT_EQ(orbel->createDevice(static_cast<const ptree&>(device)), 5);
    EXPECT_FALSE(orbel->settingsChangedInServer(kSerial));
    // syncDeviceWaypoints reports 0 even though no request goes out.
    EXPECT_EQ(orbel->syncDeviceWaypoints(device), 0);
    EXPECT_EQ(server.requestCount(), 0u);
}

// The service forgets what was changed there as it takes the settings: a
// PUT that went out counts as taken unless the relay answered a refusal.
TEST_F(RelayOperationsTest, SettingsSentAreTakenUnlessTheRelayRefusedThem)
{
    // A reply that closes the connection counts as taken, as does a 500. Only the 400 refusal
    // leaves the settings untaken.
    StandInReply closed;
    closed.mode = StandInReply::Mode::Close;
    const std::pair<StandInReply, bool> cases[] = {
        {closed, true}, {StandInReply::text(500, "{}"), true}, {StandInReply::text(400, "{}"), false}};
    std::vector<std::string> taken;
    // The observer collects each serial the service reports as taken.
    orbel->setSettingsTakenObserver([&taken](const std::string& serial) { taken.push_back(serial); });
    for (const auto& [answer, isTaken] : cases) {
        SCOPED_TRACE(answer.status);
        taken.clear();
        ptree device = deviceTree();
        device.put("zml.DeviceSettings.Units", "imperial");
        relay.script("PUT", "/ZmlSettings", answer);
        // Every case ends the sync with a nonzero code, whether or not the settings count as
        // taken.
        EXPECT_NE(orbel->syncDeviceSettings(device, false), 0);
        EXPECT_EQ(taken, isTaken ? std::vector<std::string>{kSerial} : std::vector<std::string>{});
    }

    // A relay that refused the connection never saw the PUT.
    TestSupport::RefusedPort refused;
    // Pointing at a port that refuses connections means no PUT ever left, so nothing may be
    // reported as taken.
    orbel->setUrl("http://127.0.0.1:" + std::to_string(refused.port()));
    taken.clear();
    ptree device = deviceTree();
    device.put("zml.DeviceSettings.Units", "imperial");
    EXPECT_NE(orbel->syncDeviceSettings(device, false), 0);
    EXPECT_TRUE(taken.empty());
}

TEST_F(RelayOperationsTest, DeviceSettingsGoThroughSettingsAreasAndPois)
{
    ptree device = deviceTree();
    device.put("zml.DeviceSettings.Units", "imperial");
    device.put("zml.DeviceSettings.Personal.Weight", "70");
    // The credentials under Personal must be left out of the PUT body and must still be in the
    // tree after the sync.
    device.put("zml.DeviceSettings.Personal.PathovaCredentials.UserName", "someone");
    device.put("zml.DeviceSettings.Personal.PathovaCredentials.UserKey", "device-held-key");
    device.put("zml.DeviceSettings.Rules.Id", "1");
    // put_child returns a reference to the new node, so the areas can be added to it directly.
    ptree& areas = device.put_child("zml.BinaryDataAreas", ptree());
    areas.add_child("BinaryDataArea", area("Apps", "4096", "64", "AAAA"));
    areas.add_child("BinaryDataArea", area("CustomModes", "8192", "100", "BBBB"));
    // A child with a name other than BinaryDataArea is still searched; area() left out its Name,
    // so it is sent as "".
    areas.add_child("Other", area("", "12288", "16", "CCCC"));
    // A non-numeric Address and Size are sent as 0.
    areas.add_child("BinaryDataArea", area("Sport", "not a number", "x", "DDDD"));

    // The 40-byte apps content fits the Apps area's size of 64. The nameless content is exactly 16
    // bytes, its area's size.
    const std::string apps(40, 'a');
    const std::string nameless = "sixteen bytes!!!";
    // r1 and r3 both address 4096, r2 addresses 12288, and no record addresses 8192. The udids are
    // numbers in r1 and a string in r3.
    relay.setAreaAnswer(json({{"r1", {{"loc", "4096"}, {"Checksum", "A1"}, {"bin", areaContent("first")},
                                      {"udids", {11, 12}}}},
                              {"r2", {{"loc", "12288"}, {"Checksum", "C1"}, {"bin", areaContent(nameless)}}},
                              {"r3", {{"loc", "4096"}, {"Checksum", "A2"}, {"bin", areaContent(apps)},
                                      {"udids", json::array({"u-7"})}}}})
                            .dump());
    // The relay answers the settings with a change of its own.
    json changed = {{"device",
                     {{"serial", kSerial},
                      {"model", "Mirel"},
                      {"name", "Relay"},
                      {"version", {{"software", "1.2.3"}, {"hardware", "64.1.0"}}}}},
                    {"zml", {{"DeviceSettings", {{"Units", "metric"}, {"Personal", {{"Weight", "71"}}}, {"Rules", {{"Id", "1"}}}}}}}};
    // The answer differs from what was sent in Units, Weight and device.name, so the checks below
    // can see the tree take the relay's copy.
    relay.script("PUT", "/ZmlSettings", StandInReply::text(200, changed.dump()));

    // This one call issues three requests in order: the settings PUT, the area SEARCH and the
    // points-of-interest PUT.
    ASSERT_EQ(orbel->syncDeviceSettings(device, false), 0);

    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method + " " + requests[0].target, "PUT /ZmlSettings?" + credentials() + "&serial=SN-0042");
    EXPECT_EQ(requests[1].method + " " + requests[1].target, "SEARCH /Area?" + credentials() + "&serial=SN-0042");
    EXPECT_EQ(requests[2].method + " " + requests[2].target, "PUT /ZmlPois?" + credentials() + "&serial=SN-0042");

    const json settingsSent = json::parse(requests[0].body);
    EXPECT_EQ(settingsSent["zml"]["DeviceSettings"]["Personal"], json({{"Weight", "70"}}))
        << "the device's web-service credentials never go to the relay";
    // The device subtree travels with the settings.
    EXPECT_EQ(settingsSent["device"]["version"]["software"], "1.2.3");
    EXPECT_EQ(requests[0].body.find("device-held-key"), std::string::npos);

    // Addresses and sizes become JSON numbers, and the absent name becomes "".
    EXPECT_EQ(json::parse(requests[1].body),
              json({{"Data",
                     {{"BinaryDataArea",
                       {{{"Address", 4096}, {"Checksum", "AAAA"}, {"Name", "Apps"}, {"Size", 64}},
                        {{"Address", 8192}, {"Checksum", "BBBB"}, {"Name", "CustomModes"}, {"Size", 100}},
                        {{"Address", 12288}, {"Checksum", "CCCC"}, {"Name", ""}, {"Size", 16}},
                        {{"Address", 0}, {"Checksum", "DDDD"}, {"Name", "Sport"}, {"Size", 0}}}},
                      {"device", {{"model", "Mirel"}, {"version", {{"hardware", "64.1.0"}, {"software", "1.2.3"}}}}}}}}));
    // The points-of-interest PUT carries the device subtree from the relay's settings answer, plus
    // an empty WayPoints because the tree has none.
    EXPECT_EQ(json::parse(requests[2].body),
              json({{"device", changed["device"]}, {"zml", {{"WayPoints", ""}}}}));

    // Settings: the relay's copy replaced the tree's, the credentials stay.
    EXPECT_EQ(device.get<std::string>("zml.DeviceSettings.Units"), "metric");
    EXPECT_EQ(device.get<std::string>("zml.DeviceSettings.Personal.Weight"), "71");
    EXPECT_EQ(device.get<std::string>("zml.DeviceSettings.Personal.PathovaCredentials.UserKey"), "device-held-key");
    EXPECT_EQ(device.get<std::string>("device.name"), "Relay") << "the relay's device subtree replaced the tree's";

    // Areas: the later record for 4096 wins; the unmatched area keeps its
    // checksum as the device's; the nameless one is "NoName.bin".
    const ptree& stored = device.get_child("zml.BinaryDataAreas");
    auto it = stored.begin();
    // r3 comes after r1 for address 4096, so its checksum A2 and its content are the ones kept,
    // while the device checksum stays AAAA.
    EXPECT_EQ(it->second.get<std::string>("ChecksumDevice"), "AAAA");
    EXPECT_EQ(it->second.get<std::string>("ChecksumServer"), "A2");
    EXPECT_EQ(it->second.get<std::string>("PathToFile"), (data / "BinaryAreas" / "Apps.bin").string());
    ++it;
    // No record matched 8192, so the server checksum and path are empty and no file is written.
    EXPECT_EQ(it->second.get<std::string>("ChecksumDevice"), "BBBB");
    EXPECT_EQ(it->second.get<std::string>("ChecksumServer"), "");
    EXPECT_EQ(it->second.get<std::string>("PathToFile"), "");
    ++it;
    EXPECT_EQ(it->second.get<std::string>("PathToFile"), (data / "BinaryAreas" / "NoName.bin").string());
    EXPECT_EQ(readFile(data / "BinaryAreas" / "Apps.bin"), apps);
    EXPECT_EQ(readFile(data / "BinaryAreas" / "NoName.bin"), nameless);
    EXPECT_FALSE(fs::exists(data / "BinaryAreas" / "CustomModes.bin"));
    // The area images are the user's alone, as is their folder.
    EXPECT_EQ(fs::status(data / "BinaryAreas").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(data / "BinaryAreas" / "Apps.bin").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The apps area's rule ids: the winning record's.
    std::vector<std::string> ids;
    // The rule list becomes the udids of the winning record r3, so only u-7 is left and neither 11
    // nor 12 from r1 remains.
    for (const auto& id : device.get_child("zml.DeviceSettings.Rules"))
        ids.push_back(id.first + "=" + id.second.data());
    EXPECT_EQ(ids, (std::vector<std::string>{"Id=u-7"}));
}

TEST_F(RelayOperationsTest, PoisAloneAndTheirAnswer)
{
    ptree device = deviceTree();
    device.put("zml.WayPoints.WayPoint.Name", "Home");
    // The answer's device serial differs from the tree's, which shows that only WayPoints are
    // taken back.
    relay.script("PUT", "/ZmlPois",
                 StandInReply::text(200, "{\"zml\":{\"WayPoints\":{\"WayPoint\":{\"Name\":\"Hut\"}}},\"device\":{\"serial\":\"X\"}}"));
    // The true flag selects the path that sends the points of interest alone.
    ASSERT_EQ(orbel->syncDeviceSettings(device, true), 0);
    ASSERT_EQ(server.requestCount(), 1u) << "no settings and no areas: the points of interest only";
    // The body carries the tree's own WayPoints, as they were before the answer replaced them.
    EXPECT_EQ(json::parse(server.requests()[0].body)["zml"]["WayPoints"], json({{"WayPoint", {{"Name", "Home"}}}}));
    EXPECT_EQ(device.get<std::string>("zml.WayPoints.WayPoint.Name"), "Hut");
    EXPECT_EQ(device.get<std::string>("device.serial"), kSerial) << "only the points of interest come back";

    // A failing step ends the call before the next one.
    device.put("zml.DeviceSettings.Units", "metric");
    // A 401 on the settings PUT gives 2 and ends the call before the area search and the
    // points-of-interest PUT, so one request is recorded.
    relay.script("PUT", "/ZmlSettings", StandInReply::text(401, "{}"));
    server.clearRequests();
    EXPECT_EQ(orbel->syncDeviceSettings(device, false), 2);
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(RelayOperationsTest, BadAreaAnswersStoreNothingOutsideAndNoPartialFile)
{
    // The root is the data directory's parent, so a file written beside the data directory also
    // shows up.
    const fs::path root = data.parent_path();
    const std::string big(1000, 'z');
    struct Case {
        const char* name;
        std::string areaName;
        std::string size;
        std::string answer;
    };
    // Each answer holds one record at 4096, the address of the area under test, so the record
    // always matches.
    const auto record = [](const std::string& bin) {
        return json({{"r", {{"loc", "4096"}, {"Checksum", "S"}, {"bin", bin}}}}).dump();
    };
    // Every case must make getBinaryAreas return 3. The first three have names that escape through
    // ".." or a separator. "Grows past the size" has 1000 decompressed bytes against a size of
    // 999. The others have no size, damaged gzip, gzip cut after 20 bytes, content that is not
    // Base64, a missing bin or checksum, text that is not JSON, or a JSON array.
    const std::vector<Case> cases = {
        {"parent directory", "../evil", "64", record(areaContent("x"))},
        {"separator", "sub/evil", "64", record(areaContent("x"))},
        {"dot-dot", "..", "64", record(areaContent("x"))},
        {"grows past the size", "Apps", "999", record(areaContent(big))},
        {"no size", "Apps", "", record(areaContent("x"))},
        {"damaged gzip", "Apps", "64", record(TestSupport::base64Encode("\x1f\x8b\x08garbage"))},
        {"cut gzip", "Apps", "2000", record(TestSupport::base64Encode(TestSupport::zlibGzip(big).substr(0, 20)))},
        {"not Base64 of gzip", "Apps", "64", record("!!!")},
        {"no bin", "Apps", "64", json({{"r", {{"loc", "4096"}, {"Checksum", "S"}}}}).dump()},
        {"no checksum", "Apps", "64", json({{"r", {{"loc", "4096"}, {"bin", areaContent("x")}}}}).dump()},
        {"not json", "Apps", "64", "not json"},
        {"an array", "Apps", "64", "[1,2]"},
    };
    fs::create_directories(data / "BinaryAreas");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old file is rewritten each round, so a failed store must be seen to leave it as it
        // was.
        writeFile(data / "BinaryAreas" / "Apps.bin", "previous");
        const std::set<std::string> before = filesUnder(root);
        ptree device = deviceTree();
        device.put_child("zml.BinaryDataAreas.BinaryDataArea", area(c.areaName, "4096", c.size, "D"));
        relay.setAreaAnswer(c.answer);
        EXPECT_EQ(orbel->getBinaryAreas(device), 3);
        // The same set of files must exist before and after: nothing written outside the data
        // directory and no leftover partial file.
        EXPECT_EQ(filesUnder(root), before);
        EXPECT_EQ(readFile(data / "BinaryAreas" / "Apps.bin"), "previous") << "a failed store leaves the old file whole";
    }
    // Each of the three name cases logs a refusal at least once.
    EXPECT_GE(WebTest::LogCapture::instance().count("refused the area name"), 3u);

    // A tree without areas is caught as well.
    ptree none = deviceTree();
    // A tree with no BinaryDataAreas makes handleBinaryAreaResponse return false.
    EXPECT_FALSE(orbel->handleBinaryAreaResponse(none, "{}"));
    // An apps record without "udids" empties the rule list; without a rule
    // list none is made.
    ptree device = deviceTree();
    device.put("zml.DeviceSettings.Rules.Id", "5");
    device.put_child("zml.BinaryDataAreas.BinaryDataArea", area("Apps", "4096", "64", "D"));
    // The record has no udids, so the rule list, which held Id=5, is emptied but kept.
    EXPECT_TRUE(orbel->handleBinaryAreaResponse(device, record(areaContent("new"))));
    EXPECT_TRUE(device.get_child("zml.DeviceSettings.Rules").empty());
    EXPECT_EQ(readFile(data / "BinaryAreas" / "Apps.bin"), "new");
    ptree noRules = deviceTree();
    noRules.put_child("zml.BinaryDataAreas.BinaryDataArea", area("Apps", "4096", "64", "D"));
    EXPECT_TRUE(orbel->handleBinaryAreaResponse(noRules, record(areaContent("new"))));
    // With no rule list to start with, not even DeviceSettings is created.
    EXPECT_FALSE(noRules.get_child_optional("zml.DeviceSettings"));
}

} // namespace
} // namespace tests_Web_test_relay_operations
