#include "Tarvo/SyncService/DiagnosticArchive.h"

#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/SecretMask.h"
#include "Tarvo/REST/OrbelService.h"

#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <pwd.h>
#include <sstream>
#include <string_view>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Tarvo {
namespace {

constexpr std::size_t kMinSecretLength = 4;
constexpr const char* kMask = "***";

void replaceEvery(std::string& text, const std::string& what)
{
    if (what.empty())
        return;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + std::char_traits<char>::length(kMask)))
        text.replace(at, what.size(), kMask);
}

// Query form of a value: every byte outside the unreserved set as %XX.
std::string percentEncoded(const std::string& value, bool upperHex)
{
    const char* digits = upperHex ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
    }
    return out;
}

bool isNameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// The names under which the program's own files, its log lines and the web
// service's answers carry a credential: the settings file's elements, query
// and form parameters, JSON members and "name: value" texts.
bool isCredentialName(std::string_view name)
{
    std::string lower;
    for (char c : name)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* known : {"appkey", "userkey", "user_key", "email", "password", "passwd", "pwd"})
        if (lower == known)
            return true;
    return lower.size() >= 5 && lower.compare(lower.size() - 5, 5, "token") == 0;
}

// Characters that end an unquoted "name=value" value.
bool endsQueryValue(char c)
{
    return c == '&' || c == '#' || c == ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\r' ||
           c == '\n' || c == '\t' || c == ';' || c == ',';
}

// Where a quoted value that starts at `open` (the quote) ends: its closing
// quote, or the end of the line when it has none.
std::size_t quotedEnd(const std::string& text, std::size_t open)
{
    const char quote = text[open];
    std::size_t e = open + 1;
    while (e < text.size() && text[e] != quote && text[e] != '\n') {
        if (text[e] == '\\' && e + 1 < text.size() && text[e + 1] != '\n')
            ++e;
        ++e;
    }
    return e;
}

// The element whose start tag runs from `open` ('<') to `close` ('>') holds a
// credential: a start tag (not an end tag, not empty) of a credential name,
// with or without a namespace prefix and attributes.
bool isCredentialStartTag(const std::string& text, std::size_t open, std::size_t close)
{
    if (close < open + 2 || text[close - 1] == '/')
        return false;
    std::size_t end = open + 1;
    while (end < close && (isNameChar(text[end]) || text[end] == '-' || text[end] == '.' || text[end] == ':'))
        ++end;
    if (end == open + 1 || (end < close && !std::isspace(static_cast<unsigned char>(text[end]))))
        return false;
    std::string_view name(text.data() + open + 1, end - open - 1);
    const std::size_t prefix = name.rfind(':');
    if (prefix != std::string_view::npos)
        name.remove_prefix(prefix + 1);
    return isCredentialName(name);
}

// The value of every credential name in each form the program's files and
// the web answers use: "<UserKey>v</UserKey>" (to the next tag, across
// lines), "name=v" and name="v", "\"name\": \"v\"" and "name: v" (to the
// end of the line when the name is not quoted). Whose credential it is does
// not matter: the signed-in user's values are masked besides.
std::string maskCredentialForms(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t tagOpen = std::string::npos;
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == '<') {
            tagOpen = i;
            out += c;
            ++i;
            continue;
        }
        if (c == '>') {
            out += c;
            ++i;
            if (tagOpen != std::string::npos && isCredentialStartTag(text, tagOpen, i - 1)) {
                std::size_t e = i;
                bool blank = true;
                while (e < n && text[e] != '<') {
                    blank = blank && std::isspace(static_cast<unsigned char>(text[e]));
                    ++e;
                }
                if (!blank) {
                    out += kMask;
                    i = e;
                }
            }
            tagOpen = std::string::npos;
            continue;
        }
        if (!std::isalpha(static_cast<unsigned char>(c)) || (i > 0 && isNameChar(text[i - 1]))) {
            out += c;
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < n && isNameChar(text[end]))
            ++end;
        if (!isCredentialName(std::string_view(text.data() + i, end - i))) {
            out.append(text, i, end - i);
            i = end;
            continue;
        }
        std::size_t p = end;
        const bool quotedName = i > 0 && (text[i - 1] == '"' || text[i - 1] == '\'') && p < n && text[p] == text[i - 1];
        if (quotedName)
            ++p;
        const std::size_t beforeBlanks = p;
        while (p < n && (text[p] == ' ' || text[p] == '\t'))
            ++p;
        const bool equals = p < n && text[p] == '=';
        const bool colon = p < n && text[p] == ':' && (p + 1 >= n || text[p + 1] != ':');
        if (!equals && !colon) {
            out.append(text, i, end - i);
            i = end;
            continue;
        }
        std::size_t v = p + 1;
        // "name=value" of a query starts its value at once; the other forms
        // may set it off with blanks.
        if (colon || quotedName || p > beforeBlanks)
            while (v < n && (text[v] == ' ' || text[v] == '\t'))
                ++v;
        std::size_t from = v;
        std::size_t to = v;
        if (v < n && (text[v] == '"' || text[v] == '\'')) {
            from = v + 1;
            to = quotedEnd(text, v);
        } else if (equals) {
            while (to < n && !endsQueryValue(text[to]))
                ++to;
        } else if (quotedName) {
            // A JSON member whose value is no string.
            while (to < n && text[to] != ',' && text[to] != '}' && text[to] != ']' &&
                   !std::isspace(static_cast<unsigned char>(text[to])))
                ++to;
        } else {
            while (to < n && text[to] != '\r' && text[to] != '\n')
                ++to;
        }
        out.append(text, i, from - i);
        if (to > from)
            out += kMask;
        i = to;
    }
    return out;
}

bool isLocalChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '%' || c == '+' ||
           c == '-';
}

bool isDomainChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
}

// Addresses whose "@" was percent-encoded more than once ("%2540",
// "%252540"): a query built from an already encoded value.
std::string maskEncodedAddresses(const std::string& text)
{
    std::string out;
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t sep = 0;
        if (text[i] == '%') {
            std::size_t p = i + 1;
            while (text.compare(p, 2, "25") == 0)
                p += 2;
            if (p > i + 1 && text.compare(p, 2, "40") == 0)
                sep = p + 2 - i;
        }
        if (sep == 0) {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (start > copied && isLocalChar(text[start - 1]))
            --start;
        std::size_t end = i + sep;
        while (end < text.size() && isDomainChar(text[end]))
            ++end;
        const std::string_view domain(text.data() + i + sep, end - i - sep);
        if (start < i && domain.find('.') != std::string_view::npos && domain.front() != '.' &&
            domain.back() != '.') {
            out.append(text, copied, start - copied);
            out += kMask;
            copied = end;
            i = end;
        } else {
            i += sep;
        }
    }
    out.append(text, copied, std::string::npos);
    return out;
}

void addHome(std::vector<std::string>& homes, std::string home)
{
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    if (home.size() < 2 || home[0] != '/')
        return;
    if (std::find(homes.begin(), homes.end(), home) == homes.end())
        homes.push_back(home);
}

} // namespace

std::vector<std::string> homeDirectories()
{
    std::vector<std::string> named;
    if (const char* home = std::getenv("HOME"))
        addHome(named, home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? std::size_t(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        addHome(named, found->pw_dir);

    std::vector<std::string> homes = named;
    for (const std::string& home : named) {
        std::error_code error;
        const fs::path real = fs::canonical(home, error);
        if (!error)
            addHome(homes, real.string());
    }
    // A home inside another is masked whole before the shorter one cuts it.
    std::stable_sort(homes.begin(), homes.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return homes;
}

std::string maskLogText(const std::string& text, const std::vector<std::string>& secrets)
{
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool lastLine = end == std::string::npos;
        if (lastLine)
            end = text.size();
        out += maskSecrets(text.substr(start, end - start));
        if (!lastLine)
            out += '\n';
        start = end + 1;
    }
    out = maskEncodedAddresses(maskCredentialForms(out));
    for (const std::string& secret : secrets) {
        if (secret.size() < kMinSecretLength)
            continue;
        replaceEvery(out, secret);
        for (bool upper : {true, false}) {
            const std::string once = percentEncoded(secret, upper);
            replaceEvery(out, once);
            replaceEvery(out, percentEncoded(once, upper));
        }
    }
    return out;
}

bool stageMaskedLogFiles(const fs::path& dataDirectory, const fs::path& staging,
                         const std::vector<std::string>& secrets, std::size_t& copied)
{
    copied = 0;
    std::error_code error;
    if (!fs::is_directory(dataDirectory, error))
        return true;
    fs::directory_iterator it(dataDirectory, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!Ridodu::OrbelService::isLogFileName(name))
            continue;
        // The entry itself, not what a link points at.
        std::error_code statusError;
        const fs::file_status status = fs::symlink_status(it->path(), statusError);
        if (statusError || !fs::is_regular_file(status))
            continue;
        std::vector<uint8_t> bytes;
        if (!Util::readFileToBuffer(it->path(), bytes)) {
            TLOG_ERROR("SyncServiceImplementation::sendLogs: cannot read %s",
                       it->path().string().c_str());
            return false;
        }
        const std::string masked =
            maskLogText(std::string(bytes.begin(), bytes.end()), secrets);
        if (!Util::writeFileFromBuffer(staging / name, masked.data(), masked.size())) {
            TLOG_ERROR("SyncServiceImplementation::sendLogs: cannot write %s",
                       (staging / name).string().c_str());
            return false;
        }
        ++copied;
    }
    if (error) {
        TLOG_ERROR("SyncServiceImplementation::sendLogs: cannot list %s: %s",
                   dataDirectory.string().c_str(), error.message().c_str());
        return false;
    }
    return true;
}

std::string eventLogFileName(const std::string& serial)
{
    return "EventLog_" + Util::makeSafeFileName(serial) + ".txt";
}

std::string eventLogDocument(const boost::property_tree::ptree& log)
{
    std::ostringstream out;
    boost::property_tree::write_xml(
        out, log, boost::property_tree::xml_writer_make_settings<std::string>(' ', 2, "utf-8"));
    return out.str();
}

} // namespace Tarvo
