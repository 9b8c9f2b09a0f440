// Server environments and the point-of-interest name check.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "WebTestSupport.h"

#include "Tarvo/REST/OrbelService.h"
#include "Tarvo/REST/Pathova.h"
#include "Tarvo/REST/WebService.h"

namespace tests_Web_test_environments {
namespace {

TEST(Environments, TextsUrlsAndWords)
{
    struct Case {
        int value;
        const char* text;
    };
    const Case cases[] = {{0, "nightly"},   {1, "testing"}, {2, "production"}, {3, "partner"},
                          {4, "preprod"},   {5, "localhost"}, {6, "exttest"},  {7, "dev"},
                          {8, "unknown"},   {9, "china"},   {10, "unknown"},   {12, "unknown"},
                          {-1, "unknown"}};
    for (const Case& c : cases) {
        const auto type = static_cast<Pathova::ServiceType>(c.value);
        EXPECT_EQ(Pathova::getServiceTypeStr(type), c.text) << c.value;
        std::ostringstream out;
        out << type;
        EXPECT_EQ(out.str(), c.text) << c.value;
        const std::string url = Pathova::getServerUrl(type);
        if (c.value < 0 || c.value > 9) {
            EXPECT_EQ(url, "") << c.value;
        } else if (c.value == 5) {
            EXPECT_EQ(url, "http://127.0.0.1:1417");
        } else {
            // Every installation but the local server is reached over TLS.
            EXPECT_EQ(url.rfind("https://", 0), 0u) << c.value;
            EXPECT_EQ(url.find('/', 8), std::string::npos) << c.value;
        }
    }
    const std::string partner = Pathova::getServerUrl(Pathova::Partner);
    EXPECT_EQ(partner.substr(partner.size() - 5), ":4443");

    struct Word {
        const char* word;
        Pathova::ServiceType expected;
    };
    const Word words[] = {
        {"production", Pathova::Production}, {"preprod", Pathova::Preprod}, {"china", Pathova::China},
        {"nightly", Pathova::Nightly},       {"testing", Pathova::Testing}, {"partner", Pathova::Partner},
        {"localhost", Pathova::Localhost},   {"exttest", Pathova::ExternalTest}, {"dev", Pathova::Development},
        {"Production", Pathova::Unknown},    {"fieldtest", Pathova::Unknown}, {"unknown", Pathova::Unknown},
        {"", Pathova::Unknown},
    };
    for (const Word& w : words) {
        std::istringstream in(w.word);
        Pathova::ServiceType type = Pathova::Production;
        in >> type;
        EXPECT_EQ(type, w.expected) << w.word;
    }
    std::istringstream two("dev china");
    Pathova::ServiceType first = Pathova::Unknown, second = Pathova::Unknown;
    two >> first >> second;
    EXPECT_EQ(first, Pathova::Development);
    EXPECT_EQ(second, Pathova::China);
}

// The user's address setting: a file in the configuration directory, and
// environment variables that win over it; every environment, Production
// included, then talks to the address set.
TEST(Environments, AddressSettingReplacesEveryEnvironmentsOwn)
{
    namespace fs = std::filesystem;
    const fs::path config = fs::path(::testing::TempDir()) / ("address_setting_" + std::to_string(::getpid()));
    fs::create_directories(config);
    ::unsetenv(Pathova::kWebUrlVariable);
    ::unsetenv(Pathova::kRelayUrlVariable);
    std::ofstream(config / Pathova::kServiceAddressFile) << "# our installation\n"
                                                         << "web = https://web.example.org/\n"
                                                         << "  relay=https://relay.example.org/orbel  # the relay\n";
    const Pathova::ServiceAddresses loaded = Pathova::loadServiceAddresses(config.string());
    EXPECT_EQ(loaded.web, "https://web.example.org");
    EXPECT_EQ(loaded.relay, "https://relay.example.org/orbel");
    for (Pathova::ServiceType type : {Pathova::Production, Pathova::Testing, Pathova::Partner})
        EXPECT_EQ(Pathova::getServerUrl(type), "https://web.example.org") << type;
    EXPECT_EQ(Ridodu::WebService::create("K", Pathova::Production, false)->getServerUrl(), "https://web.example.org");
    Ridodu::OrbelService relay("K", Pathova::Production);
    EXPECT_EQ(relay.getServerUrl(), "https://relay.example.org/orbel");
    EXPECT_EQ(relay.getUrl(), "https://relay.example.org/orbel");

    ::setenv(Pathova::kWebUrlVariable, "http://127.0.0.1:8080", 1);
    ::setenv(Pathova::kRelayUrlVariable, "http://127.0.0.1:8081/orbel/", 1);
    EXPECT_EQ(Pathova::getServerUrl(Pathova::Production), "http://127.0.0.1:8080");
    EXPECT_EQ(Ridodu::OrbelService("K", Pathova::Production).getUrl(), "http://127.0.0.1:8081/orbel");
    ::unsetenv(Pathova::kWebUrlVariable);
    ::unsetenv(Pathova::kRelayUrlVariable);

    // Without the file each environment has its own address again.
    fs::remove_all(config);
    const Pathova::ServiceAddresses none = Pathova::loadServiceAddresses(config.string());
    EXPECT_TRUE(none.web.empty());
    EXPECT_TRUE(none.relay.empty());
    EXPECT_EQ(Pathova::getServerUrl(Pathova::Localhost), "http://127.0.0.1:1417");
}

// Requests carry the user's key in their query: a plain http address is
// named in a WARNING at start, and refused where the host is one that a
// built-in environment reaches over https.
TEST(Environments, PlainHttpAddressesAreNamedAndRefusedForBuiltInHosts)
{
    namespace fs = std::filesystem;
    const fs::path config = fs::path(::testing::TempDir()) / ("plain_address_" + std::to_string(::getpid()));
    fs::create_directories(config);
    ::unsetenv(Pathova::kWebUrlVariable);
    ::unsetenv(Pathova::kRelayUrlVariable);
    const std::string production = Pathova::getServerUrl(Pathova::Production);
    const std::string productionRelay = Ridodu::OrbelService::relayUrl(Pathova::Production);
    const std::string productionHost = production.substr(std::string("https://").size());
    const std::string relayHost = productionRelay.substr(8, productionRelay.find('/', 8) - 8);
    ASSERT_EQ(production.rfind("https://", 0), 0u);
    ASSERT_EQ(productionRelay.rfind("https://", 0), 0u);

    struct Case {
        const char* name;
        std::string web;
        std::string relay;
        std::string webInForce;   // for Production
        std::string relayInForce; // for Production
        std::vector<std::string> lines; // each in some log line
    };
    const std::vector<Case> cases = {
        {"plain http to an own server: taken, with a warning that names it without secrets",
         "http://tester:Pa55word@192.0.2.7:8080/api?userkey=KEY12345", "http://192.0.2.8/orbel",
         "http://tester:Pa55word@192.0.2.7:8080/api?userkey=KEY12345", "http://192.0.2.8/orbel",
         {"WARNING: the web service address http://192.0.2.7:8080/api is plain http",
          "WARNING: the relay address http://192.0.2.8/orbel is plain http"}},
        {"plain http to a built-in host: refused", "http://" + productionHost + "/",
         "HTTP://" + relayHost + "/orbel-prod", production, productionRelay,
         {"the web service address http://" + productionHost + " is refused",
          "the relay address HTTP://" + relayHost + "/orbel-prod is refused"}},
        {"one slash, as the transport reads it: http all the same", "http:/" + productionHost,
         "http:/192.0.2.9/orbel", production, "http:/192.0.2.9/orbel",
         {"the web service address http:/" + productionHost + " is refused",
          "WARNING: the relay address http:/192.0.2.9/orbel is plain http"}},
        {"no slash at all: judged by the host it names, and nothing can be sent to it", "http:" + productionHost,
         "http:192.0.2.9/orbel", production, productionRelay,
         {"the web service address http:" + productionHost + " is refused",
          "the relay address http:192.0.2.9/orbel is refused: nothing can be sent to it"}},
        {"the same host over https: taken silently", "https://" + productionHost + "/v2", "", "https://" + productionHost + "/v2",
         productionRelay, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(config / Pathova::kServiceAddressFile) << "web = " << c.web << "\n"
                                                             << (c.relay.empty() ? "" : "relay = " + c.relay + "\n");
        WebTest::LogCapture::instance().start();
        Pathova::loadServiceAddresses(config.string());
        EXPECT_EQ(Pathova::getServerUrl(Pathova::Production), c.webInForce);
        EXPECT_EQ(Ridodu::OrbelService("K", Pathova::Production).getUrl(), c.relayInForce);
        const std::vector<std::string> lines = WebTest::LogCapture::instance().lines();
        WebTest::LogCapture::instance().stop();
        for (const std::string& expected : c.lines)
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.find(expected) != std::string::npos; }),
                      1)
                << expected;
        std::size_t warnings = 0;
        for (const std::string& l : lines) {
            EXPECT_EQ(l.find("Pa55word"), std::string::npos) << l;
            EXPECT_EQ(l.find("KEY12345"), std::string::npos) << l;
            warnings += l.find("WARNING") != std::string::npos ? 1 : 0;
        }
        if (c.lines.empty()) {
            EXPECT_EQ(warnings, 0u);
        }
    }

    // The environment variable is checked as the file is.
    fs::remove_all(config);
    for (const char* scheme : {"http://", "http:/", "http:", " http://"}) {
        ::setenv(Pathova::kWebUrlVariable, (scheme + productionHost).c_str(), 1);
        EXPECT_EQ(Pathova::getServerUrl(Pathova::Production), production) << scheme;
    }
    ::unsetenv(Pathova::kWebUrlVariable);
    Pathova::loadServiceAddresses(config.string());
}

// An address the transport cannot send to would take every request of the
// user nowhere, with only "address set to" in the log: it is refused as the
// plain http spellings are, and the environment's own stays in force.
TEST(Environments, AnAddressNothingCanBeSentToIsRefused)
{
    namespace fs = std::filesystem;
    const fs::path config = fs::path(::testing::TempDir()) / ("unusable_address_" + std::to_string(::getpid()));
    fs::create_directories(config);
    ::unsetenv(Pathova::kWebUrlVariable);
    ::unsetenv(Pathova::kRelayUrlVariable);
    const std::string production = Pathova::getServerUrl(Pathova::Production);
    const std::string productionRelay = Ridodu::OrbelService::relayUrl(Pathova::Production);
    const struct {
        std::string address;
        bool refused;
    } rows[] = {
        {"https:192.0.2.7", true},        {"https:192.0.2.7:8443/api", true}, {"192.0.2.7:8080", true},
        {"ftp://192.0.2.7/api", true},    {"https:/192.0.2.7", false},
        {"https://192.0.2.7/api", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        std::ofstream(config / Pathova::kServiceAddressFile) << "web = " << row.address << "\nrelay = " << row.address
                                                             << "\n";
        WebTest::LogCapture::instance().start();
        const Pathova::ServiceAddresses set = Pathova::loadServiceAddresses(config.string());
        const std::string web = Pathova::getServerUrl(Pathova::Production);
        const std::string relay = Ridodu::OrbelService("K", Pathova::Production).getUrl();
        const std::vector<std::string> lines = WebTest::LogCapture::instance().lines();
        WebTest::LogCapture::instance().stop();
        const auto count = [&](const std::string& part) {
            return std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.find(part) != std::string::npos; });
        };
        EXPECT_EQ(web, row.refused ? production : row.address);
        EXPECT_EQ(set.web, row.refused ? "" : row.address);
        EXPECT_EQ(relay, row.refused ? productionRelay : row.address);
        EXPECT_EQ(count("the web service address " + row.address + " is refused"), row.refused ? 1 : 0);
        EXPECT_EQ(count("the relay address " + row.address + " is refused"), row.refused ? 1 : 0);
        EXPECT_EQ(count("web service address set to"), row.refused ? 0 : 1);
    }
    fs::remove_all(config);
    Pathova::loadServiceAddresses(config.string());
}

TEST(PoiNames, EveryByte)
{
    const std::string allowedSpecial = " !\"%'()+,-./:?";
    for (int b = 0; b < 256; ++b) {
        bool allowed = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                       (b > 0 && b < 128 && allowedSpecial.find(static_cast<char>(b)) != std::string::npos) ||
                       b == 140 || b == 156 || b == 159 || b == 176 ||
                       (b >= 192 && b != 208 && b != 214 && b != 215 && b != 222 && b != 240 && b != 247 &&
                        b != 254);
        const std::string name = std::string("Ab ") + static_cast<char>(b) + "1";
        EXPECT_EQ(Pathova::isValidPOIName(name), allowed) << b;
    }
    EXPECT_TRUE(Pathova::isValidPOIName(""));
    EXPECT_TRUE(Pathova::isValidPOIName("Hut (north) 2"));
    EXPECT_TRUE(Pathova::isValidPOIName(std::string(1, static_cast<char>(246))));
    EXPECT_FALSE(Pathova::isValidPOIName(std::string(1, static_cast<char>(214))));
    EXPECT_FALSE(Pathova::isValidPOIName("a_b"));
    EXPECT_FALSE(Pathova::isValidPOIName("a@b"));
}

} // namespace
} // namespace tests_Web_test_environments
