// The timeline chains through the web service facade against the stand-in's
// timeline resources: a post-and-get round trip, the schema taken from the
// "timeline" adapter (dotted keys, nodes without key or attributes), fields
// the attribute writer refuses, requests that cannot become a document, the
// answers a download meets, and 401 and 503.

#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "AdapterTestSupport.h"
#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/REST/ChainRegistry.h"
#include "Tarvo/REST/PathovaService.h"
#include "Tarvo/REST/PathovaServiceTimeline.h"
#include "Tarvo/REST/WebSyncChain.h"
#include "WebTestSupport.h"
#include "support/TimelineResources.h"
#include "support/WebStandIn.h"

namespace tests_Web_test_timeline_chains {
using boost::property_tree::ptree;
using nlohmann::json;
using TestSupport::StandInReply;
using TestSupport::WebStandIn;

namespace {

// Runs timeline uploads and downloads through the web service facade against a WebStandIn whose
// TimelineResources keep posted samples per user. Before each test the TimelineChains fixture
// loads the shipped definitions into the process-wide ServiceAdapterFactory and registers the sync
// chains; afterwards it undoes both, since some tests replace the definitions with a small
// timeline tree built by definitions. Samples are built as property trees by sample and request,
// and what the facade sent is read back as JSON from the server's recorded requests. Each call
// returns a number and reports an HTTP status in error, which the tests compare through http.
const std::string kSerial = "0230400517";

// Wraps a status in urdl's HTTP error category, the form in which the facade reports the service's
// answer.
std::error_code http(int status)
{
    return std::error_code(status, urdl::http::error_category());
}

// A sample as this system posts it, with one field more than the schema and
// the events.
ptree sample(const std::string& time, const std::string& note)
{
    // Serial, Source and TimeISO8601 match schema nodes and Events and Note do not, so the upload
    // folds those two into Attributes.
    ptree s;
    s.put("Serial", kSerial);
    s.put("Source", kSerial);
    s.put("TimeISO8601", time);
    s.put("Events.Event.Type", "2");
    s.put("Events.Event.Value", "5");
    s.put("Note", note);
    return s;
}

// An empty list still yields a Samples node with no children, which the upload treats differently
// from a tree without Samples.
ptree request(const std::vector<ptree>& samples)
{
    ptree r;
    ptree& list = r.add_child("Samples", ptree());
    for (const ptree& s : samples)
        list.add_child("Sample", s);
    return r;
}

// The "timeline" adapter with the given nodes (after the three schema
// strings and "Attributes").
std::string definitions(const std::string& extraNodes)
{
    // Each key is also its own target, and Attributes defaults to "". extraNodes follow these four
    // nodes in the tree.
    return R"(<adapters><adapter name="Pathova"><tree name="timeline">)"
           R"(<node key="Serial" target="Serial" type="string"/>)"
           R"(<node key="Source" target="Source" type="string"/>)"
           R"(<node key="TimeISO8601" target="TimeISO8601" type="string"/>)"
           R"(<node key="Attributes" target="Attributes" type="string" default=""/>)" +
           extraNodes + "</tree></adapter></adapters>";
}

class TimelineChains : public WebTest::TracedTest {
protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        // Tests may replace the process-wide definitions, so each test starts from the shipped
        // file.
        ASSERT_TRUE(ServiceAdapterFactory::appInstance().initFromFile(WebTest::shippedDefinitionsPath()));
        Ridodu::registerWebSyncChains();
        // The server and the facade get the same app key, user key and email, so the credentials
        // match unless a reply is scripted.
        server.setCredentials(WebTest::kAppKey, WebTest::kUserKey, WebTest::kEmail);
        facade.setUrl(server.baseUrl());
        facade.setAppkey(WebTest::kAppKey);
        facade.setUser(WebTest::kEmail);
        facade.setUserkey(WebTest::kUserKey);
    }
    void TearDown() override
    {
        // Each registered chain is replaced by nullptr and the shipped definitions are reloaded,
        // so no test's chains or definitions carry over to the next test.
        for (const std::string& name : Ridodu::registeredChains())
            Ridodu::registerChain(name, nullptr);
        ServiceAdapterFactory::appInstance().initFromFile(WebTest::shippedDefinitionsPath());
        TracedTest::TearDown();
    }

    // The samples of the last POST.
    json posted() const
    {
        // Parses the body of a recorded POST and returns its Samples; the result is a null json
        // when no POST was recorded.
        for (const auto& r : server.requests())
            if (r.method == "POST")
                return json::parse(r.body)["Samples"];
        return json();
    }
    std::size_t posts() const
    {
        std::size_t n = 0;
        for (const auto& r : server.requests())
            n += r.method == "POST" ? 1 : 0;
        return n;
    }

    // Declared before timeline, which is built from it, and before facade: members are constructed
    // in declaration order.
    WebStandIn server;
    TestSupport::TimelineResources timeline{server};
    Ridodu::PathovaService facade{Pathova::Testing};
};

TEST_F(TimelineChains, PostedSamplesComeBackWithTheirAttributes)
{
    ptree up = request({sample("2015-01-01T10:00:00", "first"), sample("2015-01-02T11:30:00", "second"),
                        sample("2015-03-01T08:00:00", "later")});
    std::error_code error;
    // A successful upload returns 0, with the service's 201 in error.
    ASSERT_EQ(facade.postTimeline(up, error), 0);
    EXPECT_EQ(error, http(201));

    const json sent = posted();
    ASSERT_EQ(sent.size(), 3u);
    // Attributes holds the non-schema fields, here Events and Note, as JSON text indented by four
    // spaces with a trailing newline, while the schema fields stay at the top level.
    EXPECT_EQ(sent[0], (json{{"Serial", kSerial},
                             {"Source", kSerial},
                             {"TimeISO8601", "2015-01-01T10:00:00"},
                             {"Attributes", "{\n"
                                            "    \"Events\": {\n"
                                            "        \"Event\": {\n"
                                            "            \"Type\": \"2\",\n"
                                            "            \"Value\": \"5\"\n"
                                            "        }\n"
                                            "    },\n"
                                            "    \"Note\": \"first\"\n"
                                            "}\n"}}));
    // All three samples are stored for the user, although the range asked for below covers only
    // the first two.
    EXPECT_EQ(timeline.samples(WebTest::kEmail).size(), 3u);

    ptree down;
    down.put("Source", kSerial);
    down.put("StartDate", "2015-01-01");
    down.put("EndDate", "2015-01-31");
    ASSERT_EQ(facade.getTimeline(down, error), 0);
    EXPECT_EQ(error, http(200));
    // The query puts the credentials first, then source, startdate and enddate taken from the
    // request tree, with lowercase names.
    EXPECT_EQ(server.requests().back().target, "/timeline/private?" + WebTest::credentialQuery() + "&source=" +
                                                   kSerial + "&startdate=2015-01-01&enddate=2015-01-31");

    // Attribute fields first (as the attribute text orders them), then the
    // schema fields.
    std::vector<ptree> expected;
    for (const auto& [time, note] : {std::pair<std::string, std::string>{"2015-01-01T10:00:00", "first"},
                                     {"2015-01-02T11:30:00", "second"}}) {
        ptree s;
        s.put("Events.Event.Type", "2");
        s.put("Events.Event.Value", "5");
        s.put("Note", note);
        s.put("Serial", kSerial);
        s.put("Source", kSerial);
        s.put("TimeISO8601", time);
        expected.push_back(s);
    }
    // The third sample lies after EndDate, so two samples come back, each with its Attributes
    // unfolded into fields and the Attributes member itself removed.
    const ptree& got = down.get_child("Samples");
    ASSERT_EQ(got.size(), 2u);
    auto it = got.begin();
    for (const ptree& s : expected) {
        EXPECT_EQ(it->first, "Sample");
        // ptree equality compares children in order, which is why expected puts the attribute
        // fields first.
        EXPECT_EQ(it->second, s);
        ++it;
    }
}

TEST_F(TimelineChains, SchemaKeysFollowTheAdapter)
{
    // Adds a dotted key, a second node that reads Serial, and a node without a key.
    ASSERT_TRUE(ServiceAdapterFactory::appInstance().init(
        definitions(R"(<node key="Events.Count" target="EventCount" type="uint16"/>)"
                    R"(<node key="Serial" target="Again" type="string"/>)"
                    R"(<node target="Kind" type="string"/>)")));
    // schemaKeys keeps the first segment of each key, once each and in node order. Events.Count
    // gives Events, the second Serial adds nothing, and the keyless node gives "".
    EXPECT_EQ(Ridodu::PostTimeline().schemaKeys(),
              (std::vector<std::string>{"Serial", "Source", "TimeISO8601", "Attributes", "Events", ""}));

    // The dotted key makes all of "Events" a schema field: only its count
    // reaches the web service, and never inside "Attributes".
    ptree s = sample("2015-01-01T10:00:00", "kept");
    s.put("Events.Count", "3");
    ptree up = request({s});
    std::error_code error;
    ASSERT_EQ(facade.postTimeline(up, error), 0);
    const json sent = posted();
    ASSERT_EQ(sent.size(), 1u);
    // EventCount arrives as the number 3 because its node is uint16, Again repeats Serial under
    // its own target, and the keyless Kind node sends nothing.
    EXPECT_EQ(sent[0]["EventCount"], 3);
    EXPECT_EQ(sent[0]["Again"], kSerial);
    EXPECT_EQ(sent[0]["Attributes"], "{\n    \"Note\": \"kept\"\n}\n");
    EXPECT_FALSE(sent[0].contains("Kind"));

    // A node without attributes is no schema entry, and no rule either: the
    // upload stops before anything is sent.
    server.clearRequests();
    // A bare <node/> has neither key nor target, so it drops out of schemaKeys and leaves the
    // definitions unusable for upload.
    ASSERT_TRUE(ServiceAdapterFactory::appInstance().init(definitions("<node/>")));
    EXPECT_EQ(Ridodu::PostTimeline().schemaKeys(),
              (std::vector<std::string>{"Serial", "Source", "TimeISO8601", "Attributes"}));
    EXPECT_EQ(WebTest::LogCapture::instance().count("PostTimeline: Invalid timeline schema entry"), 1u);
    // With such definitions the upload returns 3 with 400 before any request; the single log line
    // came from the schemaKeys call above.
    EXPECT_EQ(facade.postTimeline(up, error), 3);
    EXPECT_EQ(error, http(400));
    EXPECT_EQ(posts(), 0u);
}

TEST_F(TimelineChains, AFieldWithValueAndChildrenLeavesItsSampleWithoutAttributes)
{
    ptree odd = sample("2015-01-01T10:00:00", "both");
    // Note now has both the value "both" and a Detail child, which the attribute writer refuses.
    odd.put("Note.Detail", "child");
    // The third sample has only schema fields.
    ptree schemaOnly = sample("2015-01-03T10:00:00", "x");
    // Without Events and Note, nothing is left to go into Attributes.
    schemaOnly.erase("Events");
    schemaOnly.erase("Note");
    ptree up = request({odd, sample("2015-01-02T10:00:00", "plain"), schemaOnly});

    std::error_code error;
    ASSERT_EQ(facade.postTimeline(up, error), 0);
    const json sent = posted();
    ASSERT_EQ(sent.size(), 3u);
    // The refused sample still goes up with its schema fields, only without Attributes, and the
    // sample after it is unaffected; the refusal is logged once.
    EXPECT_FALSE(sent[0].contains("Attributes"));
    EXPECT_EQ(sent[0]["Serial"], kSerial);
    EXPECT_TRUE(sent[1].contains("Attributes"));
    // A sample with only schema fields gets no Attributes member at all, not an empty one.
    EXPECT_FALSE(sent[2].contains("Attributes"));
    EXPECT_EQ(WebTest::LogCapture::instance().count("PostTimeline run Exception"), 1u);
}

TEST_F(TimelineChains, UploadOutcomes)
{
    struct Row {
        const char* name;
        std::function<ptree()> tree;
        StandInReply reply; // status 0: the resource's own answer
        int32_t code;
        int status;
        std::size_t posts;
    };
    // Rows with status 0 leave the POST to the resource itself, and only the other rows are
    // scripted.
    const StandInReply own = StandInReply::text(0, "");
    ptree noSerial = sample("2015-01-01T10:00:00", "n");
    noSerial.erase("Serial");
    // An empty Samples list is still posted and accepted. A missing Samples node, or a sample
    // without Serial, fails the whole upload with 3 and 400 and sends no request. 401 gives 3 and
    // 503 gives 8, each after one POST.
    const Row rows[] = {
        {"empty samples", [] { return request({}); }, own, 0, 201, 1},
        {"no samples", [] { return ptree(); }, own, 3, 400, 0},
        {"a sample without a schema string",
         [noSerial] { return request({sample("2015-01-01T10:00:00", "a"), noSerial}); }, own, 3, 400, 0},
        {"401", [] { return request({sample("2015-01-01T10:00:00", "a")}); },
         StandInReply::text(401, "{}"), 3, 401, 1},
        {"503", [] { return request({sample("2015-01-01T10:00:00", "a")}); },
         StandInReply::text(503, "{}"), 8, 503, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.clearRequests();
        if (row.reply.status != 0)
            timeline.script("POST", row.reply);
        ptree up = row.tree();
        std::error_code error;
        EXPECT_EQ(facade.postTimeline(up, error), row.code);
        EXPECT_EQ(error, http(row.status));
        EXPECT_EQ(posts(), row.posts);
    }
    // No row leaves a sample stored for the user.
    EXPECT_EQ(timeline.samples(WebTest::kEmail), json::array());
}

TEST_F(TimelineChains, DownloadOutcomes)
{
    // A complete sample whose Attributes text unfolds to a Note of "a", which the rows use to
    // check which samples were kept.
    const std::string good = R"({"Serial":"S1","Source":"S1","TimeISO8601":"2015-01-01","Attributes":"{\"Note\":\"a\"}"})";
    struct Row {
        const char* name;
        StandInReply reply;
        int32_t code;
        int status;
        std::size_t samples;
    };
    // Null entries are skipped. An Attributes text that holds an array stops the download with 3,
    // keeping the sample before it but not the one after.
    const Row rows[] = {
        // An answer that is no list is a failed read, not an empty list.
        {"an object", StandInReply::text(200, R"({"Serial":"S1"})"), 3, 200, 0},
        {"an empty array", StandInReply::text(200, "[]"), 0, 200, 0},
        {"no JSON", StandInReply::text(200, "samples follow", "text/plain"), 3, 200, 0},
        {"nulls", StandInReply::text(200, "[null," + good + ",null]"), 0, 200, 1},
        {"attributes that are an array", StandInReply::text(200, "[" + good + R"(,{"Attributes":"[1,2]"},)" + good + "]"),
         3, 200, 1},
        {"401", StandInReply::text(401, "{}"), 3, 401, 0},
        {"503", StandInReply::text(503, "{}"), 8, 503, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        timeline.script("GET", row.reply);
        ptree down;
        std::error_code error;
        EXPECT_EQ(facade.getTimeline(down, error), row.code);
        EXPECT_EQ(error, http(row.status));
        // Samples exists after every answer, failed ones included, and has children only when
        // samples were kept.
        ASSERT_EQ(down.count("Samples"), 1u);
        EXPECT_EQ(down.get_child("Samples").size(), row.samples);
        if (row.samples) {
            EXPECT_EQ(down.get<std::string>("Samples.Sample.Note"), "a");
        }
    }
    // The first request was made from an empty tree, so only the credentials are in its query.
    EXPECT_EQ(server.requests().front().target, "/timeline/private?" + WebTest::credentialQuery());

    // Small "Attributes" texts of names with many dots, each cheap alone,
    // would together take hundreds of times the answer: they spend its one
    // budget, and the download fails.
    std::string costly = "[";
    // Entries are added until the text reaches 256 KiB (256u << 10 = 262144 bytes). Each names a
    // key of "a" followed by 200 dots, which as a property tree path splits into 201 segments.
    for (int i = 0; costly.size() < (256u << 10); ++i)
        costly += std::string(i ? "," : "") + R"({"Serial":"S1","Attributes":"{\"a)" + std::string(200, '.') +
                  R"(\":0}"})";
    timeline.script("GET", StandInReply::text(200, costly + "]"));
    ptree refused;
    std::error_code refusedError;
    // The budget covers the whole answer, so the download fails with 3 even though the service
    // answered 200.
    EXPECT_EQ(facade.getTimeline(refused, refusedError), 3);
    EXPECT_EQ(refusedError, http(200));

    // An empty "Attributes" text stays as it is and unfolds nothing.
    timeline.script("GET", StandInReply::text(200, R"([{"Serial":"S1","Attributes":""}])"));
    ptree down;
    std::error_code error;
    ASSERT_EQ(facade.getTimeline(down, error), 0);
    ptree expected;
    expected.put("Serial", "S1");
    expected.put("Attributes", "");
    // An empty Attributes stays as an empty member and adds no fields.
    EXPECT_EQ(down.get_child("Samples.Sample"), expected);
}

} // namespace
} // namespace tests_Web_test_timeline_chains
