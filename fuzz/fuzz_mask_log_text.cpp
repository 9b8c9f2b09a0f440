// The masking of the diagnostic archive's log copies: a credential planted
// in any of the forms the program's own files, its log lines and the web
// answers use, amid arbitrary text, never survives maskLogText, whether or
// not it is the signed-in user's.
//
// Input: the secret's characters up to the first 0 byte (each byte picks a
// letter or digit; the secret must hold both and be 6 to 40 long), then
// plants of three bytes and a filler: the form, whether the secret is the
// signed-in user's (bit 0; only the first plant's counts), the filler's
// length, then the filler's bytes (any). Each plant stands on a line of its
// own, after its filler. A filler that itself holds the secret ends the
// run: the secret must then appear only where it was planted.
#include "FuzzTarget.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/SyncService/DiagnosticArchive.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz_mask_log_text {
namespace {

struct Form {
    const char* before;
    const char* after;
};

// The value goes between the two texts.
const Form kForms[] = {
    {"<UserKey>", "</UserKey>"},
    {"\t\t<Email>", "</Email>"},
    {"<Password>", "</Password>"},
    {"<ns:UserKey type=\"t\">", "</ns:UserKey>"},
    {"userkey:", ""},
    {"UserKey: ", " (stored)"},
    {"Password: ", " and more"},
    {"refresh_token: ", ""},
    {"user_key=", "&serial=1"},
    {"pwd=", "&"},
    {"passwd=", ""},
    {"GET /p?userkey=", "#frag"},
    {"<input appkey=\"", "\">"},
    {"{\"refresh_token\": \"", "\", \"expires_in\": 3600}"},
    {"{\"password\":\"", "\"}"},
    {"\"email\" : ", ","},
    {"contact ", "@mail.example now"},
    {"email=", "%40mail.example&x=1"},
    {"sent to ", "%2540mail.example"},
    {"mailto:", "%252540mail.example"},
    {"Authorization: Bearer ", ""},
    {"access_token=", ""},
    {"{\"accessToken\":\"", "\\\"q\"}"},
};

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
    bool signedIn = false;
    bool first = true;
    while (at + 3 <= size) {
        const Form& form = kForms[data[at] % (sizeof kForms / sizeof kForms[0])];
        if (first)
            signedIn = (data[at + 1] & 1) != 0;
        first = false;
        std::size_t length = data[at + 2];
        at += 3;
        if (length > size - at)
            length = size - at;
        const std::string filler(reinterpret_cast<const char*>(data + at), length);
        at += length;
        const std::string before = filler + "\n" + form.before;
        const std::string after = std::string(form.after) + "\n";
        text += before + secret + after;
        baseline += before + "*" + after;
    }
    if (text.empty() || baseline.find(secret) != std::string::npos)
        return 0;

    const std::vector<std::string> secrets =
        signedIn ? std::vector<std::string>{secret} : std::vector<std::string>{"someone.else@mail.example"};
    const std::string masked = Tarvo::maskLogText(text, secrets);
    if (masked.find(secret) != std::string::npos)
        std::abort();
    return 0;
}
} // namespace fuzz_mask_log_text
