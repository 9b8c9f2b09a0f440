// The one table of web service installations. Every environment but the
// local server is reached over https: requests carry the user's key, which
// must never cross a network in the clear.
//
// Hosts of installations whose address is not settled yet are names under
// the reserved ".invalid" domain: a request to them fails at name lookup
// (the client reports the service unavailable) and reaches no one else. A
// user points the application at a real installation with the address
// setting (Pathova.h).
#include "Tarvo/REST/Pathova.h"

#include <cstdlib>
#include <fstream>
#include <istream>
#include <mutex>
#include <ostream>

#include "Tarvo/Common/Logging.h"

namespace Pathova {

namespace {

struct Environment {
    ServiceType type;
    const char* text;   // what the library writes
    const char* word;   // what reads back as this environment; nullptr: none
    const char* baseUrl;
};

constexpr Environment kEnvironments[] = {
    {Nightly, "nightly", "nightly", "https://nightly.pathova.invalid"},
    {Testing, "testing", "testing", "https://testing.pathova.invalid"},
    {Production, "production", "production", "https://services.pathova.invalid"},
    {Partner, "partner", "partner", "https://partner.pathova.invalid:4443"},
    {Preprod, "preprod", "preprod", "https://preprod.pathova.invalid"},
    {Localhost, "localhost", "localhost", "http://127.0.0.1:1417"},
    {ExternalTest, "exttest", "exttest", "https://exttest.pathova.invalid"},
    {Development, "dev", "dev", "https://dev.pathova.invalid"},
    {FieldTest, "unknown", nullptr, "https://fieldtest.pathova.invalid"},
    {China, "china", "china", "https://china.pathova.invalid"},
};

// Words compared in this order when an environment is read back.
constexpr ServiceType kReadOrder[] = {Production, Preprod, China,     Nightly,    Testing,
                                      Partner,    Localhost, ExternalTest, Development};

const Environment* find(ServiceType type)
{
    for (const Environment& e : kEnvironments)
        if (e.type == type)
            return &e;
    return nullptr;
}

std::mutex gAddressLock;
ServiceAddresses gFileAddresses;

std::string trimmed(const std::string& text)
{
    const std::size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::string();
    const std::size_t e = text.find_last_not_of(" \t\r\n");
    return text.substr(b, e - b + 1);
}

std::string withoutTrailingSlash(std::string url)
{
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

std::string fromEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? withoutTrailingSlash(trimmed(value)) : std::string();
}

} // namespace

ServiceAddresses loadServiceAddresses(const std::string& configDirectory)
{
    ServiceAddresses file;
    std::ifstream in(configDirectory + "/" + kServiceAddressFile);
    std::string line;
    while (in && std::getline(in, line)) {
        const std::string text = trimmed(line.substr(0, line.find('#')));
        if (text.empty())
            continue;
        const std::size_t eq = text.find('=');
        const std::string key = eq == std::string::npos ? text : trimmed(text.substr(0, eq));
        const std::string value = eq == std::string::npos ? std::string() : withoutTrailingSlash(trimmed(text.substr(eq + 1)));
        if (key == "web" && !value.empty())
            file.web = value;
        else if (key == "relay" && !value.empty())
            file.relay = value;
        else
            TLOG_ERROR("Pathova: %s: line not understood: %s", kServiceAddressFile, text.c_str());
    }
    {
        std::lock_guard<std::mutex> lock(gAddressLock);
        gFileAddresses = file;
    }
    const ServiceAddresses now = serviceAddresses();
    if (!now.web.empty())
        TLOG_INFO("Pathova: web service address set to %s", now.web.c_str());
    if (!now.relay.empty())
        TLOG_INFO("Pathova: relay address set to %s", now.relay.c_str());
    return now;
}

ServiceAddresses serviceAddresses()
{
    ServiceAddresses addresses;
    {
        std::lock_guard<std::mutex> lock(gAddressLock);
        addresses = gFileAddresses;
    }
    const std::string web = fromEnvironment(kWebUrlVariable);
    const std::string relay = fromEnvironment(kRelayUrlVariable);
    if (!web.empty())
        addresses.web = web;
    if (!relay.empty())
        addresses.relay = relay;
    return addresses;
}

std::string getServerUrl(ServiceType type)
{
    const std::string set = serviceAddresses().web;
    if (!set.empty())
        return set;
    const Environment* e = find(type);
    return e ? e->baseUrl : std::string();
}

std::string getServiceTypeStr(ServiceType type)
{
    const Environment* e = find(type);
    return e ? e->text : "unknown";
}

std::ostream& operator<<(std::ostream& out, ServiceType type)
{
    return out << getServiceTypeStr(type);
}

std::istream& operator>>(std::istream& in, ServiceType& type)
{
    std::string word;
    in >> word;
    type = Unknown;
    for (ServiceType candidate : kReadOrder) {
        const Environment* e = find(candidate);
        if (e && e->word && word == e->word) {
            type = candidate;
            break;
        }
    }
    return in;
}

bool isValidPOIName(const std::string& name)
{
    for (unsigned char c : name) {
        const bool ok = (c >= 32 && c <= 34) || c == 37 || (c >= 39 && c <= 41) || (c >= 43 && c <= 58) ||
                        c == 63 || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c == 140 || c == 156 ||
                        c == 159 || c == 176 || (c >= 192 && c <= 207) || (c >= 209 && c <= 213) ||
                        (c >= 216 && c <= 221) || (c >= 223 && c <= 239) || (c >= 241 && c <= 246) ||
                        (c >= 248 && c <= 253) || c == 255;
        if (!ok)
            return false;
    }
    return true;
}

} // namespace Pathova
