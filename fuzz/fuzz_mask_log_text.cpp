// The masking of the diagnostic archive's log copies: a credential planted
// in any form the program's own files, its log lines, the web answers and
// requests use, amid arbitrary text, never survives maskLogText, whether or
// not it is the signed-in user's. The forms are built, not listed: a name
// spelled in any case, its words joined or not, in a query (also inside an
// address inside another, encoded once or more), a JSON member (its value on
// a later line too), an element (CDATA too), an attribute or a header; or an
// address whose "@" takes any of its forms, its domain in any script.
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
// base64 run of the text that carries it, or broken over two lines.
enum class Kind { Plain, Base64, Broken };

struct Form {
    std::string before;
    std::string after;
    Kind kind = Kind::Plain;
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

Form buildForm(unsigned form, unsigned spelling, unsigned variant)
{
    const std::string name = credentialName(spelling);
    static const char* const kBreaks[] = {"", " ", "\n  ", "\r\n\t", "\n"};
    switch (form % 15) {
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
    case 11:
        return {std::string("https://h/cb#") + (variant & 2 ? "state=1&" : "") + (variant & 4 ? "code=" : "key="),
                variant & 8 ? "&x=1" : " done"};
    case 12:
        return {variant & 2 ? "Set-Cookie: session=" : "Cookie: a=1; sid=", "; Path=/"};
    case 13:
        return {"auth ", " sent", Kind::Base64,
                variant & 2 ? "{\"" + name + "\":\"%s\"}" : std::string("someone.else@mail.example:%s")};
    case 14:
        return {"{\"" + name + "\": \"", "\", \"n\": 1}", Kind::Broken};
    default: {
        static const char* const kAtSigns[] = {"@",      "%40",    "%2540",   "%252540", "&#64;",
                                               "&#x40;", "&#X40;", "\\u0040", "\\x40"};
        static const char* const kDomains[] = {"mail.example", "b\xc3\xbc" "cher.example",
                                               "\xd0\xbf\xd0\xbe\xd1\x87\xd1\x82\xd0\xb0.example"};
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
