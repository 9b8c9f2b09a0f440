// The masking of the diagnostic archive's log copies: a credential planted
// in any form the program's own files, its log lines, the web answers and
// requests use, amid arbitrary text, never survives maskLogText, whether or
// not it is the signed-in user's. The forms are built, not listed: a name
// spelled in any case, its words joined or not, in a query (also inside an
// address inside another, encoded once or more), a JSON member (its value on
// a later line too, its name or value with a JSON escape), an element (CDATA
// too, or its value attribute), an attribute, a header (its value on the
// next line too), a query value wrapped over two or three lines, an
// authorization's scheme and its word, a parameter of an address's query or
// fragment; or an address whose "@" takes any of its forms, its domain in any
// script, escaped or not; or a base64 run of a user and a key.
//
// Input: the secret's characters up to the first 0 byte (each byte picks a
// letter or digit; the secret must hold both and be 6 to 40 long), then
// plants of four bytes and a filler: the form, the name's spelling, the
// form's variant (bit 0 of the first plant's: whether the secret is the
// signed-in user's), the filler's length, then the filler's bytes (any).
// Each plant stands on a line of its own, after its filler. A filler that
// itself holds the secret ends the run: the secret must then appear only
// where it was planted.
#include "FuzzTarget.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/SyncService/DiagnosticArchive.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz_mask_log_text {
namespace {

// How the secret stands between a form's two parts: as it is, inside a
// base64 run of the text that carries it, broken over two lines, broken
// over two or three lines at any point with "\n" or "\r\n" (a query value
// a writer wrapped), or with one of its characters written as a JSON escape.
enum class Kind { Plain, Base64, Broken, Wrapped, Escaped };

struct Form {
    Form(std::string b, std::string a, Kind k = Kind::Plain, std::string i = {})
        : before(std::move(b)), after(std::move(a)), kind(k), inner(std::move(i))
    {
    }
    std::string before;
    std::string after;
    Kind kind;
    std::string inner; // Base64: the text encoded, "%s" the secret
};

std::string base64(const std::string& text)
{
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        const std::size_t take = std::min<std::size_t>(3, text.size() - i);
        unsigned bits = 0;
        for (std::size_t k = 0; k < 3; ++k)
            bits = (bits << 8) | (k < take ? static_cast<unsigned char>(text[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k)
            out += k <= take ? kDigits[(bits >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

template <std::size_t N>
const char* pick(const char* const (&list)[N], unsigned byte)
{
    return list[byte % N];
}

// A credential's name: bits 0-2 the name, 3-4 how its words are joined,
// 5-6 their case, 7 an "X-" before it.
std::string credentialName(unsigned spelling)
{
    static const std::vector<std::vector<std::string>> kNames = {
        {"user", "key"}, {"app", "key"}, {"e", "mail"}, {"email"},
        {"password"},    {"passwd"},     {"refresh", "token"}, {"access", "token"},
        {"client", "secret"}, {"api", "key"}, {"pass", "phrase"}, {"authorization"},
    };
    const auto& words = kNames[spelling % kNames.size()];
    static const char* const kJoiners[] = {"", "_", "-", ""};
    const unsigned letterCase = (spelling >> 5) % 4;
    std::string name = (spelling & 0x80) ? "X-" : "";
    for (std::size_t w = 0; w < words.size(); ++w) {
        if (w > 0)
            name += pick(kJoiners, spelling >> 3);
        for (std::size_t i = 0; i < words[w].size(); ++i) {
            const char c = words[w][i];
            const bool upper = letterCase == 1 || (letterCase == 2 && i == 0) || (letterCase == 3 && i % 2 == 1);
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        }
    }
    return name;
}

// `c` percent-encoded `times` times.
std::string encoded(const char* hex, unsigned times)
{
    std::string out = "%";
    for (unsigned i = 1; i < times; ++i)
        out += "25";
    return out + hex;
}

// A name with one of its letters written as a JSON escape ("user\u006bey").
std::string escapedName(const std::string& name, unsigned variant)
{
    static const char kHex[] = "0123456789abcdef";
    const std::size_t at = variant % name.size();
    const unsigned char c = static_cast<unsigned char>(name[at]);
    if (!std::isalnum(c))
        return name;
    return name.substr(0, at) + "\\u00" + kHex[c >> 4] + kHex[c & 15] + name.substr(at + 1);
}

// `text` with each printable character written in its fullwidth form.
std::string fullwidth(const std::string& text)
{
    std::string out;
    for (char c : text) {
        const unsigned cp = 0xFF01 + static_cast<unsigned char>(c) - 0x21;
        if (c <= ' ' || c > '~') {
            out += c;
            continue;
        }
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Forms added after seeds were kept: they take the top of the form byte,
// so that the kept seeds keep theirs. A token known by its shape, an
// address's user and password, a header broken after its first half, and
// a name or a scheme set off from its value by a look-alike or an
// invisible character.
Form buildLaterForm(unsigned form, unsigned spelling, unsigned variant)
{
    const std::string name = credentialName(spelling);
    static const char* const kInvisible[] = {"\xE2\x80\x8B", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\x89",
                                             "\xE2\x80\xAF"};
    // Raw, or escaped as a query or a JSON string escapes it.
    static const char* const kEquals[] = {"\xEF\xBC\x9D", "\xEF\xB9\xA6", "\xE2\x81\xA0=", "=\xE2\x80\x8D",
                                          "\xE2\x81\xBC",  "%EF%BC%9D",      "\\uFF1D"};
    static const char* const kColons[] = {"\xEF\xBC\x9A", "\xEF\xB9\x95", "\xE2\x88\xB6", ":\xC2\xA0"};
    switch (form % 6) {
    case 0:
        // {"alg":"HS256","typ":"JWT"} . {"sub":"runner-42"} . the secret as its signature
        return {"detail eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJydW5uZXItNDIifQ.", variant & 2 ? "\"}" : " end"};
    case 1: {
        static const char* const kEscapedAt[] = {"%40", "@", "%2540"};
        if (variant & 8)
            return {"next=https%3A%2F%2Fbob%3Ap" + std::string(kEscapedAt[2]), "%40proxy%3A3128%2Fx&y=1"};
        return {std::string(variant & 2 ? "via http://bob:p" : "https_proxy=https://") + pick(kEscapedAt, variant >> 4),
                variant & 4 ? "@proxy.example:3128 ok" : "@proxy:3128/"};
    }
    case 2:
        // A header cut after its first half, the rest on the line below.
        return {name + (variant & 2 ? ": " : ":"), variant & 4 ? "\r" : "", Kind::Broken};
    case 3:
        return {std::string(variant & 2 ? "Bearer" : "Authorization: Bearer") + pick(kInvisible, variant >> 2),
                " sent"};
    case 4:
        return {(variant & 2 ? fullwidth(name) : name) + pick(kEquals, variant >> 2), "&x=1"};
    default:
        return {(variant & 2 ? fullwidth(name) : name) + pick(kColons, variant >> 2) + " ", ""};
    }
}

Form buildForm(unsigned form, unsigned spelling, unsigned variant)
{
    if (form >= 0xF0)
        return buildLaterForm(form - 0xF0, spelling, variant);
    const std::string name = credentialName(spelling);
    static const char* const kBreaks[] = {"", " ", "\n  ", "\r\n\t", "\n"};
    switch (form % 22) {
    case 0:
        return {"GET /p?serial=1&" + name + "=", "&x=1"};
    case 1: {
        // An address that carries the credential, inside another.
        const unsigned times = 1 + (variant >> 1) % 3;
        return {"next=https" + encoded("3A", times) + encoded("2F", times) + encoded("2F", times) + "h" +
                    encoded("2F", times) + "p" + encoded("3F", times) + name + encoded("3D", times),
                encoded("26", times) + "x" + encoded("3D", times) + "1"};
    }
    case 2:
        return {"{\"" + name + "\"" + (variant & 0x10 ? " " : "") + ":" + pick(kBreaks, variant >> 1) + "\"",
                "\", \"n\": 1}"};
    case 3:
        return {"{\"" + name + "\": ", ", \"n\": 1}"};
    case 4:
        return {"<" + name + ">" + pick(kBreaks, variant >> 1), "</" + name + ">"};
    case 5:
        return {"<" + name + "><![CDATA[", "]]></" + name + ">"};
    case 6:
        return {"<ns:" + name + " type=\"t\">", "</ns:" + name + ">"};
    case 7:
        return {"<input " + name + "=\"", "\">"};
    case 8:
        return {name + (variant & 2 ? ":" : ": "), variant & 4 ? "\r" : ""};
    case 10:
        // A JSON text carried as a JSON string value.
        return {"{\"data\":\"{\\\"" + name + "\\\":" + (variant & 2 ? " " : "") + "\\\"", "\\\",\\\"n\\\":1}\"}"};
    case 11: {
        static const char* const kParameters[] = {"code=", "key=", "access_code=", "auth_key="};
        return {std::string("https://h/cb") + (variant & 0x20 ? "?" : "#") + (variant & 2 ? "state=1&" : "") +
                    pick(kParameters, variant >> 2),
                variant & 0x10 ? "&x=1" : " done"};
    }
    case 12:
        return {variant & 2 ? "Set-Cookie: session=" : "Cookie: a=1; sid=", "; Path=/"};
    case 13: {
        static const char* const kPairs[] = {"someone.else@mail.example:%s", "someone:%s"};
        return {variant & 8 ? "authorization=Basic " : "auth ", " sent", Kind::Base64,
                variant & 2 ? "{\"" + name + "\":\"%s\"}" : std::string(pick(kPairs, variant >> 2))};
    }
    case 14:
        return {"{\"" + name + "\": \"", "\", \"n\": 1}", Kind::Broken};
    case 15:
        // A header whose value stands on the next line.
        return {name + ":" + pick(kBreaks, variant >> 1) + (variant & 0x10 ? "\n" : "\r\n  "), "\r\n"};
    case 16:
        return {"GET /p?serial=1&" + name + "=", variant & 2 ? "&x=1" : " done", Kind::Wrapped};
    case 17:
        return {"{\"" + escapedName(name, variant) + "\":" + pick(kBreaks, variant >> 3) + "\"", "\", \"n\": 1}"};
    case 18:
        return {"{\"" + name + "\": \"", "\", \"n\": 1}", Kind::Escaped};
    case 19:
        return {"<" + name + (variant & 2 ? " type=\"t\"" : "") + " value=" + (variant & 4 ? "'" : "\""),
                std::string(variant & 4 ? "'" : "\"") + (variant & 8 ? "/>" : "></" + name + ">")};
    case 20:
        return {std::string(variant & 2 ? "Authorization=Bearer " : "authorization: Bearer "), "&x=1"};
    default: {
        static const char* const kAtSigns[] = {"@",      "%40",    "%2540",   "%252540", "&#64;",
                                               "&#x40;", "&#X40;", "\\u0040", "\\x40"};
        static const char* const kDomains[] = {"mail.example", ("b\xc3\xbc" "cher.example"),
                                               "\xd0\xbf\xd0\xbe\xd1\x87\xd1\x82\xd0\xb0.example",
                                               "mail%2Eexample", "mail%252eexample"};
        return {"contact ", pick(kAtSigns, variant >> 1) + std::string(pick(kDomains, variant >> 4)) + " now"};
    }
    }
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

} // namespace

TARVO_FUZZ_TARGET(mask_log_text)
{
    static const bool quiet = [] {
        Tarvo::setDebugLevel(LOG_ERROR + 1);
        return true;
    }();
    (void)quiet;

    std::size_t at = 0;
    std::string secret;
    while (at < size && data[at] != 0 && secret.size() < 40)
        secret += kAlphabet[data[at++] % (sizeof kAlphabet - 1)];
    ++at;
    bool letter = false, digit = false;
    for (char c : secret) {
        letter = letter || std::isalpha(static_cast<unsigned char>(c));
        digit = digit || std::isdigit(static_cast<unsigned char>(c));
    }
    // A secret of letters alone could be a word of the forms themselves.
    if (secret.size() < 6 || !letter || !digit)
        return 0;

    std::string text;     // with the secret planted
    std::string baseline; // the same with "*" in its place
    std::vector<std::string> mustVanish; // none of these may survive
    bool signedIn = false;
    bool first = true;
    while (at + 4 <= size) {
        const Form form = buildForm(data[at], data[at + 1], data[at + 2]);
        const unsigned variant = data[at + 2];
        if (first)
            signedIn = (data[at + 2] & 1) != 0;
        first = false;
        std::size_t length = data[at + 3];
        at += 4;
        if (length > size - at)
            length = size - at;
        const std::string filler(reinterpret_cast<const char*>(data + at), length);
        at += length;
        const std::string before = filler + "\n" + form.before;
        const std::string after = form.after + "\n";
        std::string planted = secret;
        if (form.kind == Kind::Base64) {
            std::string inner = form.inner;
            inner.replace(inner.find("%s"), 2, secret);
            planted = base64(inner);
            // Its last digits are the secret's.
            mustVanish.push_back(planted.substr(planted.size() - 8));
        } else if (form.kind == Kind::Broken) {
            const std::size_t head = secret.size() / 2;
            planted = secret.substr(0, head) + "\n" + secret.substr(head);
            mustVanish.push_back(secret.substr(0, head));
            mustVanish.push_back(secret.substr(head));
        } else if (form.kind == Kind::Wrapped) {
            // Two or three pieces of at least three characters each.
            const std::size_t pieces = secret.size() >= 9 && (variant & 4) ? 3 : 2;
            const std::size_t first = 3 + (variant >> 4) % (secret.size() - 3 * pieces + 1);
            const std::size_t second = pieces == 3 ? first + (secret.size() - first) / 2 : secret.size();
            const char* lineBreak = variant & 8 ? "\r\n" : "\n";
            planted = secret.substr(0, first) + lineBreak + secret.substr(first, second - first);
            mustVanish.push_back(secret.substr(0, first));
            mustVanish.push_back(secret.substr(first, second - first));
            if (pieces == 3) {
                planted += lineBreak + secret.substr(second);
                mustVanish.push_back(secret.substr(second));
            }
        } else if (form.kind == Kind::Escaped) {
            static const char kHex[] = "0123456789abcdef";
            const std::size_t escaped = variant % secret.size();
            const unsigned char c = static_cast<unsigned char>(secret[escaped]);
            planted = secret.substr(0, escaped) + "\\u00" + kHex[c >> 4] + kHex[c & 15] + secret.substr(escaped + 1);
            if (escaped >= 3)
                mustVanish.push_back(secret.substr(0, escaped));
            if (secret.size() - escaped - 1 >= 3)
                mustVanish.push_back(secret.substr(escaped + 1));
        }
        text += before + planted + after;
        baseline += before + "*" + after;
    }
    mustVanish.push_back(secret);
    if (text.empty())
        return 0;
    for (const std::string& piece : mustVanish)
        if (baseline.find(piece) != std::string::npos)
            return 0;

    const std::vector<std::string> secrets =
        signedIn ? std::vector<std::string>{secret} : std::vector<std::string>{"someone.else@mail.example"};
    const std::string masked = Tarvo::maskLogText(text, secrets);
    for (const std::string& piece : mustVanish)
        if (masked.find(piece) != std::string::npos)
            std::abort();
    return 0;
}
} // namespace fuzz_mask_log_text
