/*
 * Judges each navigation of the embedded sign-in web page. decideNavigation lets it load, declines
 * it, sends the user back to the connect step, opens it in the user's browser, or hands over the
 * email and user key read from its address. signInSites builds, for one server, the lists it
 * compares against: the sign-in site, the helper sites, the prefixes of addresses that end a
 * sign-in, and the refusal addresses. The helpers take addresses apart strictly. schemeOf and
 * webOriginOf normalize scheme, host and port, addressParts adds the path and decoded query
 * parameters, and readSignInRedirect takes no value that is repeated, malformed or holds control
 * characters.
 */
#include "src/GUI/Zembrin2/SignInNavigation.h"

#include "src/GUI/Zembrin2/Utils.h"

#include <algorithm>

namespace Zembrin {

namespace {

// The production web site, whose scoreboard and refusal addresses count in
// every environment, and the further test host whose refusal address does.
constexpr const char* kProductionHost = "www.pathova.invalid";
constexpr const char* kExternalTestHost = "www.exttest.pathova.invalid";
// Ends in "email=", so as a prefix it only matches a scoreboard address whose query begins with
// the email.
constexpr const char* kScoreboardPath = "/scoreboard?email=";
constexpr const char* kRefusedHome = "/?home&error=access_denied";
constexpr const char* kAppScheme = "pathova://";
// The refusal that comes back through the application's own scheme rather than a web page.
constexpr const char* kRefusedRedirect = "pathova://authorized?error=access_denied";

// A text shorter than the prefix compares unequal, because compare takes only the characters the
// text holds.
bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Only ASCII capitals change; any other byte, UTF-8 included, passes through.
char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Returns -1 for anything but 0-9, a-f and A-F, which percentDecode reads as malformed.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = lowerAscii(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Strict: "%" must be followed by two hex digits; "+" stays "+", as an
// address may hold one.
std::optional<std::string> percentDecode(const std::string& text)
{
    // Example: "a%40b" gives "a@b", while "%4", "%G1" and a trailing "%" give none. Decoded bytes
    // may be anything, NUL included, so callers check the result.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Two more characters are needed after the '%': for "%41" (size 3) at i = 0, 2 >= 3 fails
        // and decoding goes on.
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

bool isUtf8(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        unsigned long code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
            code = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            code = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // The sequence must end inside the text. A lead byte with too few bytes after it is no
        // UTF-8.
        if (i + extra >= text.size())
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, "é".
            code = (code << 6) | (next & 0x3f);
        }
        // Overlong forms, surrogates and values past the last code point.
        if ((extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) || (code >= 0xd800 && code <= 0xdfff) ||
            code > 0x10ffff)
            return false;
        i += extra + 1;
    }
    return true;
}

// Finds C0 control bytes and DEL. Bytes from 0x80 upward pass, so UTF-8 letters in an address are
// kept.
bool hasControl(const std::string& text)
{
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            return true;
    }
    return false;
}

// Accepts only visible ASCII with no space. The key is never percent-decoded, so a '%' in it stays
// as it is.
bool isKeyText(const std::string& text)
{
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f)
            return false;
    }
    return true;
}

// Both forms of a site's address, so that a page served over either
// scheme counts.
std::vector<std::string> overHttpAndHttps(const std::string& site, const std::string& path)
{
    std::string rest;
    if (startsWith(site, "http://"))
        rest = site.substr(7);
    else if (startsWith(site, "https://"))
        rest = site.substr(8);
    else
        return {site + path};
    return {"http://" + rest + path, "https://" + rest + path};
}

// The sites the sign-in page may take the top-level page to besides its
// own: the production web site, where the accounts are kept (its password
// and account pages), whatever environment signs in.
const char* const kSignInHelperSites[] = {"https://www.pathova.invalid"};

// Addresses the page is never let to: local files and addresses whose
// content is the address itself.
const char* const kRefusedSchemes[] = {"file", "data", "javascript"};

// An address taken apart far enough to compare two of them.
struct AddressParts {
    std::string scheme;
    std::string host;
    // 0 for schemes other than http and https, whose authority is kept whole in `host`.
    unsigned port = 0;
    std::string path;
    // Whole "name=value" pieces, each percent-decoded, in the order written.
    std::vector<std::string> parameters;
};

// Splits on '&' and skips empty pieces, as in "a&&b". A piece that does not decode is kept as
// written, so it can still match a refusal entry.
std::vector<std::string> queryParameters(const std::string& query)
{
    std::vector<std::string> parameters;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = query.find('&', start);
        std::string part = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty()) {
            const std::optional<std::string> decoded = percentDecode(part);
            parameters.push_back(decoded ? *decoded : part);
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return parameters;
}

// Scheme, authority, path and query of an address of the form
// "scheme://authority/path?query#fragment"; none for anything else.
std::optional<AddressParts> addressParts(const std::string& address)
{
    AddressParts parts;
    parts.scheme = schemeOf(address);
    // Rejects "about:blank", "mailto:x" and any other address without "//" after the scheme.
    if (parts.scheme.empty() || address.compare(parts.scheme.size(), 3, "://") != 0)
        return std::nullopt;
    const std::size_t start = parts.scheme.size() + 3;
    const std::size_t authorityEnd = address.find_first_of("/?#", start);
    if (parts.scheme == "http" || parts.scheme == "https") {
        const std::optional<WebOrigin> origin = webOriginOf(address);
        if (!origin)
            return std::nullopt;
        parts.host = origin->host;
        parts.port = origin->port;
    } else {
        for (char c : address.substr(start, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - start))
            parts.host.push_back(lowerAscii(c));
    }
    std::string rest = authorityEnd == std::string::npos ? std::string() : address.substr(authorityEnd);
    const std::size_t hash = rest.find('#');
    // The fragment is dropped first, so a '?' inside it does not start a query.
    if (hash != std::string::npos)
        rest.erase(hash);
    const std::size_t question = rest.find('?');
    parts.path = rest.substr(0, question);
    if (parts.path.empty() && (parts.scheme == "http" || parts.scheme == "https"))
        parts.path = "/";
    if (question != std::string::npos)
        parts.parameters = queryParameters(rest.substr(question + 1));
    return parts;
}

// `address` is the refusal `entry`: the same place, and every parameter of
// the entry's query among its own.
bool isRefusal(const std::optional<AddressParts>& address, const std::string& entry)
{
    const std::optional<AddressParts> refusal = addressParts(entry);
    if (!address || !refusal || address->scheme != refusal->scheme || address->host != refusal->host ||
        address->port != refusal->port || address->path != refusal->path)
        return false;
    for (const std::string& parameter : refusal->parameters)
        if (std::find(address->parameters.begin(), address->parameters.end(), parameter) == address->parameters.end())
            return false;
    return true;
}

} // namespace

// Follows the scheme syntax of addresses: a letter, then letters, digits, '+', '-' or '.', up to
// the first ':'. The result is lower-cased. Example: "Data:text" gives "data", while "1x:" or an
// address without a ':' gives an empty scheme.
std::string schemeOf(const std::string& address)
{
    std::string scheme;
    for (char c : address) {
        if (c == ':')
            return scheme;
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!letter && !(other && !scheme.empty()))
            return std::string();
        scheme.push_back(lowerAscii(c));
    }
    return std::string();
}

SignInRedirect readSignInRedirect(const std::string& address)
{
    SignInRedirect result;
    // Only the text after the first '?' is searched, so values in the path or the fragment are
    // never taken.
    const std::size_t question = address.find('?');
    if (question == std::string::npos)
        return result;
    std::string query = address.substr(question + 1);
    const std::size_t hash = query.find('#');
    if (hash != std::string::npos)
        query.erase(hash);

    int emails = 0;
    int keys = 0;
    std::optional<std::string> rawEmail;
    std::optional<std::string> rawKey;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = query.find('&', start);
        const std::string part = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::size_t equals = part.find('=');
        // Names are compared exactly: "Email=" or "userKey=" are not read. A piece without '='
        // leaves its value empty, and a lone value of that kind is not taken.
        const std::string name = part.substr(0, equals);
        std::optional<std::string> value;
        if (equals != std::string::npos)
            value = part.substr(equals + 1);
        if (name == "email") {
            ++emails;
            rawEmail = value;
        } else if (name == "userkey") {
            ++keys;
            rawKey = value;
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }

    // A repeated name leaves it open which value was meant: neither is.
    if (emails == 1 && rawEmail) {
        const std::optional<std::string> email = percentDecode(*rawEmail);
        if (email && isUtf8(*email) && !hasControl(*email))
            result.email = email;
    }
    if (keys == 1 && rawKey && isKeyText(*rawKey))
        result.userKey = rawKey;
    return result;
}

std::optional<WebOrigin> webOriginOf(const std::string& address)
{
    // The scheme is what comes before the first "://", lower-cased. Only http and https are
    // origins, with the default ports 80 and 443.
    const std::size_t separator = address.find("://");
    if (separator == std::string::npos)
        return std::nullopt;
    WebOrigin origin;
    for (char c : address.substr(0, separator))
        origin.scheme.push_back(lowerAscii(c));
    if (origin.scheme == "http")
        origin.port = 80;
    else if (origin.scheme == "https")
        origin.port = 443;
    else
        return std::nullopt;

    const std::size_t start = separator + 3;
    const std::size_t end = address.find_first_of("/?#", start);
    const std::string authority = address.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An address with user information before the host is refused outright, rather than compared
    // by the host after the '@'.
    if (authority.find('@') != std::string::npos)
        return std::nullopt;

    std::string host;
    std::string port;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        // A bracketed IPv6 host keeps its brackets, and only a ':' may follow the closing one.
        host = authority.substr(0, close + 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return std::nullopt;
            port = after.substr(1);
            if (port.empty())
                return std::nullopt;
        }
    } else {
        const std::size_t colon = authority.find(':');
        // Without brackets, the first ':' starts the port. In "a:b:c", the port "b:c" is then
        // refused as not being digits.
        host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port = authority.substr(colon + 1);
            if (port.empty())
                return std::nullopt;
        }
    }
    if (host.empty())
        return std::nullopt;
    for (char c : host) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f)
            return std::nullopt;
        origin.host.push_back(lowerAscii(c));
    }
    if (!port.empty()) {
        // At most five digits, so `value` stays below 100000 and cannot overflow before the range
        // check. "00443" is read as 443.
        if (port.size() > 5)
            return std::nullopt;
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535)
            return std::nullopt;
        origin.port = value;
    }
    return origin;
}

// The sign-in site comes from the server's environment, but the production scoreboard and the
// production and external-test refusal pages count for every server.
SignInSites signInSites(int server)
{
    SignInSites sites;
    sites.signInSite = signInSite(server);
    for (const char* site : kSignInHelperSites)
        sites.signInHelperSites.push_back(site);
    sites.handOverPrefixes.push_back(kAppScheme);
    for (const std::string& prefix : overHttpAndHttps(std::string("https://") + kProductionHost, kScoreboardPath))
        sites.handOverPrefixes.push_back(prefix);
    for (const std::string& prefix : overHttpAndHttps(sites.signInSite, kScoreboardPath))
        sites.handOverPrefixes.push_back(prefix);
    sites.accessDenied.push_back(kRefusedRedirect);
    for (const char* host : {kProductionHost, kExternalTestHost})
        for (const std::string& address : overHttpAndHttps(std::string("https://") + host, kRefusedHome))
            sites.accessDenied.push_back(address);
    return sites;
}

NavigationDecision decideNavigation(const WebNavigation& navigation, const SignInSites& sites)
{
    using Effect = NavigationDecision::Effect;
    // A default decision is the decline: nothing loads.
    NavigationDecision decline;
    if (!navigation.hasActionInformation)
        return decline;
    const std::string& address = navigation.address;
    NavigationDecision allow;
    allow.allow = true;
    // An empty address is let through.
    if (address.empty())
        return allow;

    const std::string scheme = schemeOf(address);
    for (const char* refused : kRefusedSchemes)
        if (scheme == refused)
            return decline;

    bool handOverAddress = false;
    for (const std::string& prefix : sites.handOverPrefixes)
        handOverAddress = handOverAddress || startsWith(address, prefix);
    const std::optional<AddressParts> parts = addressParts(address);
    bool refused = false;
    for (const std::string& denied : sites.accessDenied)
        refused = refused || isRefusal(parts, denied);
    NavigationDecision back;
    back.effect = Effect::BackToConnect;
    // The sign-in site's origin; none when it cannot be read, and then no initiator or target can
    // match it.
    const std::optional<WebOrigin> site = webOriginOf(sites.signInSite);

    if (handOverAddress) {
        // Let on as far as its request, where it is decided with the
        // document that started it named; it is never loaded.
        if (navigation.mainFrame && navigation.initiatorAtRequest && (scheme == "http" || scheme == "https"))
            return allow;
        // Only the top-level page, led there by a document of the sign-in
        // site itself, ends a sign-in; from anywhere else such an address is
        // stopped and means nothing.
        const std::optional<WebOrigin> initiator = webOriginOf(navigation.initiator);
        NavigationDecision refusedHandOver;
        if (!navigation.mainFrame || !initiator || !site || !(*initiator == *site)) {
            refusedHandOver.refusal = NavigationDecision::Refusal::NotFromSignInPage;
            return refusedHandOver;
        }
        // A refusal wins over values in the same address.
        if (refused)
            return back;
        refusedHandOver.refusal = NavigationDecision::Refusal::MissingValues;
        // A quick check for both names anywhere in the address. readSignInRedirect then decides
        // whether the values are usable.
        if (contains(address, "userkey") && contains(address, "email")) {
            const SignInRedirect redirect = readSignInRedirect(address);
            // The names are there but a value is repeated, missing its '=' or unreadable: the
            // decision clears the values.
            if (!redirect.email || !redirect.userKey) {
                refusedHandOver.effect = Effect::ClearValues;
                return refusedHandOver;
            }
            // Example: "email=&userkey=K" decodes to an empty email and sends the user back to
            // connect rather than handing over.
            if (redirect.email->empty() || redirect.userKey->empty())
                return back;
            NavigationDecision handOver;
            handOver.effect = Effect::HandOver;
            handOver.email = *redirect.email;
            handOver.userKey = *redirect.userKey;
            return handOver;
        }
        // A hand-over address that lacks one of the two names is stopped, with no effect beyond
        // the refusal reason.
        return refusedHandOver;
    }
    if (refused)
        return back;
    // A frame of the page may well start out blank; only the page itself
    // turning blank ends the sign-in.
    std::string head;
    for (char c : address.substr(0, 11))
        head.push_back(lowerAscii(c));
    // Matches "about:blank" in any case, alone or followed by a query or a fragment, but not
    // "about:blankx". address[11] is only read once the first eleven characters have matched, so
    // the address is longer than eleven.
    const bool blank = head == "about:blank" && (address.size() == 11 || address[11] == '?' || address[11] == '#');
    if (blank)
        return navigation.mainFrame ? back : allow;
    // The page's frames (a check that the user is no robot, a font) come
    // from wherever the site takes them.
    if (!navigation.mainFrame)
        return allow;
    if (scheme == "http" || scheme == "https") {
        const std::optional<WebOrigin> target = webOriginOf(address);
        if (target && site && *target == *site)
            return allow;
        for (const std::string& helper : sites.signInHelperSites) {
            const std::optional<WebOrigin> helperOrigin = webOriginOf(helper);
            // The helper sites are matched by origin only, so any path on them loads.
            if (target && helperOrigin && *target == *helperOrigin)
                return allow;
        }
        // Elsewhere: the user's own browser shows it, with its address bar,
        // when the user asked for it by a click.
        if (navigation.linkClicked && target) {
            NavigationDecision browser;
            browser.effect = Effect::OpenInBrowser;
            browser.address = address;
            return browser;
        }
    }
    // Anything else in the top-level page, such as "mailto:" or an unknown site reached without a
    // click, is declined.
    return decline;
}

} // namespace Zembrin
