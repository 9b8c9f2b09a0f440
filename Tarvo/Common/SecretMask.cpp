#include "Tarvo/Common/SecretMask.h"

#include "Tarvo/Common/StringUtils.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace Tarvo {

namespace {

constexpr const char* kMask = "***";
constexpr std::size_t kMinSecretLength = 4;

std::mutex& secretsMutex()
{
    static std::mutex m;
    return m;
}

std::set<std::string>& secrets()
{
    static std::set<std::string> s;
    return s;
}

bool isAlnum(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

char lower(char c)
{
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool startsWithNoCase(const std::string& s, std::size_t pos, const char* word)
{
    const std::size_t n = std::strlen(word);
    if (pos + n > s.size())
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (lower(s[pos + i]) != lower(word[i]))
            return false;
    return true;
}

void replaceAll(std::string& text, const std::string& what)
{
    if (what.empty())
        return;
    std::size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) {
        text.replace(pos, what.size(), kMask);
        pos += 3;
    }
}

bool isSecretName(const std::string& name)
{
    std::string n;
    for (char c : name)
        n.push_back(lower(c));
    if (n == "appkey" || n == "userkey" || n == "email" || n == "password")
        return true;
    return n.size() >= 5 && n.compare(n.size() - 5, 5, "token") == 0;
}

// Characters that end a parameter value in a URL, a form or a log line.
bool endsValue(char c)
{
    return c == '&' || c == '#' || c == ' ' || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == '\r' || c == '\n' || c == '\t' || c == ';' || c == ',';
}

// "name=value" and "\"name\": \"value\"" where name is a secret's name.
std::string maskNamedValues(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // A name begins at a letter that does not continue another word.
        if (std::isalpha(static_cast<unsigned char>(text[i])) && (i == 0 || !(isAlnum(text[i - 1]) || text[i - 1] == '_'))) {
            std::size_t end = i;
            while (end < text.size() && (isAlnum(text[end]) || text[end] == '_'))
                ++end;
            const std::string name = text.substr(i, end - i);
            if (isSecretName(name)) {
                // Query or form: name=value.
                if (end < text.size() && text[end] == '=') {
                    std::size_t v = end + 1;
                    while (v < text.size() && !endsValue(text[v]))
                        ++v;
                    out.append(text, i, end + 1 - i);
                    if (v > end + 1)
                        out += kMask;
                    i = v;
                    continue;
                }
                // JSON: "name" : "value" (the quote before the name is already out).
                if (i > 0 && text[i - 1] == '"' && end < text.size() && text[end] == '"') {
                    std::size_t p = end + 1;
                    while (p < text.size() && (text[p] == ' ' || text[p] == '\t'))
                        ++p;
                    if (p < text.size() && text[p] == ':') {
                        ++p;
                        while (p < text.size() && (text[p] == ' ' || text[p] == '\t'))
                            ++p;
                        if (p < text.size() && text[p] == '"') {
                            std::size_t v = p + 1;
                            while (v < text.size() && text[v] != '"') {
                                if (text[v] == '\\' && v + 1 < text.size())
                                    ++v;
                                ++v;
                            }
                            out.append(text, i, p + 1 - i);
                            out += kMask;
                            i = v; // the closing quote is copied next
                            continue;
                        }
                    }
                }
            }
            out.append(text, i, end - i);
            i = end;
            continue;
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

// "Authorization: ..." and "Bearer ..." up to the end of the line.
std::string maskAuthorization(const std::string& text)
{
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t skip = 0;
        if (startsWithNoCase(text, i, "authorization:"))
            skip = std::strlen("authorization:");
        else if (startsWithNoCase(text, i, "bearer "))
            skip = std::strlen("bearer ");
        if (skip) {
            out.append(text, i, skip);
            std::size_t v = i + skip;
            while (v < text.size() && text[v] == ' ')
                out.push_back(text[v++]);
            std::size_t e = v;
            while (e < text.size() && text[e] != '\r' && text[e] != '\n')
                ++e;
            if (e > v)
                out += kMask;
            i = e;
            continue;
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

bool isLocalChar(char c)
{
    return isAlnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}

bool isDomainChar(char c)
{
    return isAlnum(c) || c == '.' || c == '-';
}

// Anything shaped like local@domain.tld, or local%40domain.tld.
std::string maskEmails(const std::string& text)
{
    std::string out;
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t sepLen = 0;
        if (text[i] == '@')
            sepLen = 1;
        else if (text[i] == '%' && i + 2 < text.size() && text[i + 1] == '4' && text[i + 2] == '0')
            sepLen = 3;
        if (!sepLen) {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (start > copied && isLocalChar(text[start - 1]))
            --start;
        std::size_t end = i + sepLen;
        while (end < text.size() && isDomainChar(text[end]))
            ++end;
        const std::string domain = text.substr(i + sepLen, end - i - sepLen);
        const bool looksLikeDomain = domain.find('.') != std::string::npos && domain.front() != '.' &&
                                     domain.back() != '.';
        if (start < i && looksLikeDomain) {
            out.append(text, copied, start - copied);
            out += kMask;
            copied = end;
            i = end;
        } else {
            i += sepLen;
        }
    }
    out.append(text, copied, std::string::npos);
    return out;
}

} // namespace

std::string maskSecrets(const std::string& text)
{
    std::string out = text;
    {
        std::lock_guard<std::mutex> lock(secretsMutex());
        // Longest first, so a secret that contains another is masked whole.
        std::vector<std::string> values(secrets().begin(), secrets().end());
        std::sort(values.begin(), values.end(),
                  [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
        for (const std::string& value : values) {
            replaceAll(out, value);
            replaceAll(out, Util::percentEncode(value, true));
            replaceAll(out, Util::percentEncode(value, false));
        }
    }
    out = maskNamedValues(out);
    out = maskAuthorization(out);
    out = maskEmails(out);
    return out;
}

void registerSecret(const std::string& value)
{
    if (value.size() < kMinSecretLength)
        return;
    std::lock_guard<std::mutex> lock(secretsMutex());
    secrets().insert(value);
}

void clearRegisteredSecrets()
{
    std::lock_guard<std::mutex> lock(secretsMutex());
    secrets().clear();
}

} // namespace Tarvo
