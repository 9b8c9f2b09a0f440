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

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <istream>
#include <mutex>
#include <optional>
#include <ostream>

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/SecretMask.h"
#include "Tarvo/REST/WebConnection.h"

namespace Pathova {

namespace {

// One row per installation: the type, the name written for it, the word that reads back as it, and
// its base URL with no trailing slash.
struct Environment {
    ServiceType type;
    const char* text;   // what the library writes
    const char* word;   // what reads back as this environment; nullptr: none
    const char* baseUrl;
};

// find returns the first row with a matching type, so each type belongs in one row only. Every
// baseUrl here also goes through webBuiltIns to isRefusedPlainAddress, so an http override naming
// the host of any https row is refused.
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

// A linear scan of the table. A type with no row (Unknown, for one) gives nullptr, which each
// caller turns into an empty URL or "unknown".
const Environment* find(ServiceType type)
{
    for (const Environment& e : kEnvironments)
        if (e.type == type)
            return &e;
    return nullptr;
}

// Guards gFileAddresses only. The environment variables are never stored; each call reads them
// again.
std::mutex gAddressLock;
// The addresses from the last file read by loadServiceAddresses, before any environment override.
// It is empty until the first load.
ServiceAddresses gFileAddresses;

// Empty or all-blank text gives an empty string. For example "  a b \n" becomes "a b".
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

// An unset variable and one holding only blanks both give an empty string, which callers read as
// no override.
std::string fromEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? withoutTrailingSlash(trimmed(value)) : std::string();
}

std::vector<const char*> webBuiltIns()
{
    std::vector<const char*> urls;
    for (const Environment& e : kEnvironments)
        urls.push_back(e.baseUrl);
    return urls;
}

// An address as a person reads it. "http:host", without its slashes, is no
// address to the transfer library (nothing is sent to it), yet it names that
// host over plain http: judged by what it names, it gets the warning or the
// refusal that any other spelling of the same address gets.
std::optional<Ridodu::UrlParts> readAddress(const std::string& url)
{
    // A properly written address is returned as the transfer library parses it. Only otherwise is
    // the slashless spelling tried.
    if (std::optional<Ridodu::UrlParts> parts = Ridodu::parseUrl(url))
        return parts;
    const std::size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || url.compare(colon + 1, 1, "/") == 0)
        return std::nullopt;
    return Ridodu::parseUrl(url.substr(0, colon) + "://" + url.substr(colon + 1));
}

void reportPlainAddress(const char* what, const std::string& url)
{
    // https, unreadable and empty addresses pass silently; only http ones, slashless spellings
    // included, are logged.
    if (!isPlainHttpAddress(url))
        return;
    TLOG_INFO("Pathova: WARNING: the %s address %s is plain http: the user's key travels in the clear", what,
                 loggableAddress(url).c_str());
}

} // namespace

bool isPlainHttpAddress(const std::string& url)
{
    const std::optional<Ridodu::UrlParts> parts = readAddress(url);
    return parts && parts->scheme == "http";
}

std::string loggableAddress(const std::string& url)
{
    // Without "://" the user part is looked for from the start of the text.
    const std::size_t scheme = url.find("://");
    const std::size_t begin = scheme == std::string::npos ? 0 : scheme + 3;
    std::string text = url.substr(0, url.find_first_of("?#", begin));
    const std::size_t pathStart = text.find('/', begin);
    const std::size_t at = text.rfind('@', pathStart == std::string::npos ? std::string::npos : pathStart);
    if (at != std::string::npos && at >= begin)
        text.erase(begin, at + 1 - begin);
    return Tarvo::maskSecrets(text);
}

bool isUsableAddress(const std::string& url)
{
    // This uses the strict parser, so the slashless "http:host" that readAddress accepts is not
    // usable, and neither is an empty string.
    const std::optional<Ridodu::UrlParts> parts = Ridodu::parseUrl(url);
    return parts && (parts->scheme == "http" || parts->scheme == "https") && !parts->host.empty();
}

bool isRefusedPlainAddress(const std::string& url, const std::vector<const char*>& builtIn)
{
    const std::optional<Ridodu::UrlParts> parts = readAddress(url);
    if (!parts || parts->scheme != "http" || parts->host.empty())
        return false;
    for (const char* known : builtIn) {
        if (!known)
            continue;
        const std::optional<Ridodu::UrlParts> https = Ridodu::parseUrl(known);
        if (https && https->scheme == "https" && https->host == parts->host)
            return true;
    }
    return false;
}

// An unopenable file reads as no lines, so the stored file addresses become empty. Lines are
// "web=…" or "relay=…", and a later line overrides an earlier one.
ServiceAddresses loadServiceAddresses(const std::string& configDirectory)
{
    ServiceAddresses file;
    std::ifstream in(configDirectory + "/" + kServiceAddressFile);
    std::string line;
    while (in && std::getline(in, line)) {
        // Everything from the first '#' is dropped, so a '#' inside a URL cuts the URL short.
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
        // Only the file's values are stored, so serviceAddresses can apply whatever the
        // environment holds at each later call.
        gFileAddresses = file;
    }
    ServiceAddresses set = file;
    const std::string web = fromEnvironment(kWebUrlVariable);
    const std::string relay = fromEnvironment(kRelayUrlVariable);
    if (!web.empty())
        set.web = web;
    if (!relay.empty())
        set.relay = relay;
    // Checks are made in this order: refused (https-only host), then unusable, then the plain-http
    // warning. Only one message is logged per address.
    if (isRefusedPlainAddress(set.web, webBuiltIns()))
        TLOG_ERROR("Pathova: the web service address %s is refused: that installation is reached over https "
                   "only",
                   loggableAddress(set.web).c_str());
    else if (!set.web.empty() && !isUsableAddress(set.web))
        TLOG_ERROR("Pathova: the web service address %s is refused: nothing can be sent to it (it is written "
                   "http:// or https:// and a host)",
                   loggableAddress(set.web).c_str());
    else
        reportPlainAddress("web service", set.web);
    // The relay's own refusals are the relay client's (OrbelService).
    if (isUsableAddress(set.relay))
        reportPlainAddress("relay", set.relay);

    // The result is serviceAddresses(), so a web address logged above as refused comes back empty.
    // The relay address is returned unchecked.
    const ServiceAddresses now = serviceAddresses();
    if (!now.web.empty())
        TLOG_INFO("Pathova: web service address set to %s", loggableAddress(now.web).c_str());
    if (!now.relay.empty())
        TLOG_INFO("Pathova: relay address set to %s", loggableAddress(now.relay).c_str());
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
    // An empty web address also fails isUsableAddress, so it stays empty, which getServerUrl reads
    // as no override.
    if (isRefusedPlainAddress(addresses.web, webBuiltIns()) || !isUsableAddress(addresses.web))
        addresses.web.clear();
    return addresses;
}

std::string getServerUrl(ServiceType type)
{
    // A usable configured address wins for every type, whatever type is passed.
    const std::string set = serviceAddresses().web;
    if (!set.empty())
        return set;
    const Environment* e = find(type);
    return e ? e->baseUrl : std::string();
}

std::string getServiceTypeStr(ServiceType type)
{
    const Environment* e = find(type);
    // Both FieldTest, whose text is "unknown", and a type with no row come out as "unknown".
    return e ? e->text : "unknown";
}

std::ostream& operator<<(std::ostream& out, ServiceType type)
{
    return out << getServiceTypeStr(type);
}

std::istream& operator>>(std::istream& in, ServiceType& type)
{
    // One whitespace-delimited word is read, and matching is exact and case-sensitive. A failed
    // read leaves the word empty, which matches nothing.
    std::string word;
    in >> word;
    // No match gives Unknown, so "unknown" and any misspelling read back as Unknown; FieldTest can
    // never be read.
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
    // Bytes are judged one at a time against the listed set, so a multi-byte character passes only
    // when each of its bytes does. An empty name is valid.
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
