#include "Tarvo/Common/SecretMask.h"

#include "Tarvo/Common/StringUtils.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

namespace Tarvo {

namespace {

constexpr const char* kMask = "***";
constexpr std::size_t kMaskSize = 3;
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

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isSpace(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

char lower(char c)
{
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool startsWithNoCase(std::string_view s, std::size_t pos, std::string_view word)
{
    if (pos > s.size() || s.size() - pos < word.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower(s[pos + i]) != lower(word[i]))
            return false;
    return true;
}

void replaceEvery(std::string& text, const std::string& what)
{
    if (what.empty())
        return;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + kMaskSize))
        text.replace(at, what.size(), kMask);
}

// A value as it stands, and percent-encoded once and twice (a query built
// from an already encoded value), in either hex case.
void maskValue(std::string& text, const std::string& value)
{
    if (value.size() < kMinSecretLength)
        return;
    replaceEvery(text, value);
    for (bool upper : {true, false}) {
        const std::string once = Util::percentEncode(value, upper);
        replaceEvery(text, once);
        replaceEvery(text, Util::percentEncode(once, upper));
    }
}

// The size of a percent-encoded character `hex` ("%XX", "%25XX", "%2525XX",
// ...: encoded once or more) at `at`, or 0.
std::size_t encodedCharAt(std::string_view text, std::size_t at, std::string_view hex)
{
    if (at >= text.size() || text[at] != '%')
        return 0;
    std::size_t p = at + 1;
    while (text.compare(p, 2, "25") == 0 && !startsWithNoCase(text, p, hex))
        p += 2;
    return startsWithNoCase(text, p, hex) ? p + 2 - at : 0;
}

bool isNameChar(char c)
{
    return isAlnum(c) || c == '_';
}

// A name's words, folded: split at "_" and "-" and where a lower-case
// letter meets a capital ("clientSecret", "X-User-Key", "user_key").
std::vector<std::string> nameWords(std::string_view name)
{
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '_' || c == '-') {
            if (!words.back().empty())
                words.emplace_back();
            continue;
        }
        if (i > 0 && std::isupper(static_cast<unsigned char>(c)) && std::islower(static_cast<unsigned char>(name[i - 1])) &&
            !words.back().empty())
            words.emplace_back();
        words.back() += lower(c);
    }
    if (words.back().empty())
        words.pop_back();
    // "X-" marks a header of the program's own, not a word of the name.
    if (words.size() > 1 && words.front() == "x")
        words.erase(words.begin());
    return words;
}

// What a credential is, by the word a name ends with: a key of a user or an
// application, a token, a secret, a password, an e-mail address, an
// authorization. A lone "key" or "code" is an ordinary word outside an
// address (isAddressParameter); "mykey" and "monkey" are one word each.
bool isCredentialName(std::string_view name)
{
    const std::vector<std::string> words = nameWords(name);
    if (words.empty())
        return false;
    std::string joined;
    for (const std::string& w : words)
        joined += w;
    const std::string& last = words.back();
    for (const char* whole : {"appkey", "userkey", "apikey", "email", "pwd", "authorization", "credential",
                              "credentials"})
        if (joined == whole || last == whole)
            return true;
    if (words.size() > 1 && last == "key")
        return true;
    // Odd casing ("uSeRkEy") splits a name into pieces: the words it ends
    // with are judged joined too.
    const auto endsWith = [](const std::string& s, std::string_view end) {
        return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
    };
    for (std::string_view end : {"token", "secret", "password", "passwd", "passphrase"})
        if (endsWith(joined, end))
            return true;
    return false;
}

// Where a name that starts at `at` ends: letters, digits and "_", words
// joined by single "-".
std::size_t nameEnd(std::string_view text, std::size_t at)
{
    std::size_t end = at;
    while (end < text.size()) {
        if (isNameChar(text[end]))
            ++end;
        else if (text[end] == '-' && end + 1 < text.size() && isAlnum(text[end + 1]) && end > at)
            ++end;
        else
            break;
    }
    return end;
}

// Characters that end an unquoted "name=value" value.
bool endsQueryValue(char c)
{
    return c == '&' || c == '#' || c == ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\r' ||
           c == '\n' || c == '\t' || c == ';' || c == ',';
}

// Where a query value that starts at `at` ends; inside an encoded address
// ("...%3Fuserkey%3Dvalue%26x%3D1") also at an encoded "&" or "#".
std::size_t queryValueEnd(std::string_view text, std::size_t at)
{
    while (at < text.size() && !endsQueryValue(text[at]) && !encodedCharAt(text, at, "26") &&
           !encodedCharAt(text, at, "23"))
        ++at;
    return at;
}

// The quote that opens a string at `at`, with the backslashes that escape
// it when the string sits inside another (a JSON text carried as a JSON
// string value: \"name\"); 0 when there is none.
std::size_t quoteMarkAt(std::string_view text, std::size_t at)
{
    std::size_t e = at;
    while (e < text.size() && text[e] == '\\')
        ++e;
    return e < text.size() && (text[e] == '"' || text[e] == '\'') ? e + 1 - at : 0;
}

// The mark of the quote that ends right before `at`, or empty.
std::string_view quoteMarkBefore(std::string_view text, std::size_t at)
{
    if (at == 0 || (text[at - 1] != '"' && text[at - 1] != '\''))
        return {};
    std::size_t b = at - 1;
    while (b > 0 && text[b - 1] == '\\')
        --b;
    return text.substr(b, at - b);
}

// Where a line's scan for the end of a quoted value stops: the quote that
// carries the value's own escape level, or the line's end.
std::size_t quotedEndOnLine(std::string_view text, std::size_t from, std::string_view mark)
{
    const char quote = mark.back();
    const std::size_t escapes = mark.size() - 1;
    std::size_t e = from;
    while (e < text.size() && text[e] != '\n') {
        if (text[e] == '\\') {
            std::size_t q = e;
            while (q < text.size() && text[q] == '\\')
                ++q;
            if (q < text.size() && text[q] == quote && q - e == escapes)
                return e;
            // An escaped character of this level or deeper belongs to the value.
            e = q < text.size() && text[q] != '\n' ? q + 1 : q;
            continue;
        }
        if (escapes == 0 && text[e] == quote)
            return e;
        ++e;
    }
    return e;
}

// Where a quoted value that starts at `open` (its quote mark) ends: its
// closing quote, which may be on the next line when a writer broke the
// value in two, or the end of the first line when it has none.
std::size_t quotedEnd(std::string_view text, std::size_t open)
{
    const std::string_view mark = text.substr(open, quoteMarkAt(text, open));
    const std::size_t e = quotedEndOnLine(text, open + mark.size(), mark);
    if (e >= text.size() || text[e] != '\n')
        return e;
    // The rest of a broken value holds no markup: a quote that closes only
    // after a tag or an attribute's "=" belongs to them, not to this value.
    const std::size_t next = quotedEndOnLine(text, e + 1, mark);
    const bool rest = next < text.size() && text[next] != '\n' &&
                      text.substr(e + 1, next - e - 1).find_first_of("<>=") == std::string_view::npos;
    return rest ? next : (e > open && text[e - 1] == '\r' ? e - 1 : e);
}

// The start tag that runs from `open` ('<') to `close` ('>') opens an
// element of a credential: a start tag (not an end tag, not empty) of a
// credential name, with or without a namespace prefix and attributes.
bool isCredentialStartTag(std::string_view text, std::size_t open, std::size_t close)
{
    if (close < open + 2 || text[close - 1] == '/')
        return false;
    std::size_t end = open + 1;
    while (end < close && (isNameChar(text[end]) || text[end] == '-' || text[end] == '.' || text[end] == ':'))
        ++end;
    if (end == open + 1 || (end < close && !isSpace(text[end])))
        return false;
    std::string_view name = text.substr(open + 1, end - open - 1);
    const std::size_t prefix = name.rfind(':');
    if (prefix != std::string_view::npos)
        name.remove_prefix(prefix + 1);
    return isCredentialName(name);
}

// The content of a credential's element that starts at `at`: [from, to) is
// the value, `next` where copying goes on. Text runs to the next tag (across
// lines); a CDATA section holds the value whatever it contains.
struct Span {
    std::size_t from;
    std::size_t to;
    std::size_t next;
};

Span elementValue(std::string_view text, std::size_t at)
{
    static constexpr std::string_view kCdataOpen = "<![CDATA[";
    std::size_t p = at;
    while (p < text.size() && isSpace(text[p]))
        ++p;
    if (text.compare(p, kCdataOpen.size(), kCdataOpen) == 0) {
        const std::size_t from = p + kCdataOpen.size();
        const std::size_t close = text.find("]]>", from);
        const std::size_t to = close == std::string_view::npos ? text.size() : close;
        return {from, to, to};
    }
    std::size_t e = at;
    while (e < text.size() && text[e] != '<')
        ++e;
    return p < e ? Span{at, e, e} : Span{at, at, at};
}

// Whether a percent-encoded character, encoded once or more ("%3F",
// "%253F"), ends right before `at`.
bool followsEncodedChar(std::string_view text, std::size_t at)
{
    const auto hex = [&](std::size_t p) { return std::isxdigit(static_cast<unsigned char>(text[p])) != 0; };
    if (at < 3 || !hex(at - 1) || !hex(at - 2))
        return false;
    for (std::size_t pair = at - 2; pair >= 1;) {
        if (text[pair - 1] == '%')
            return true;
        if (pair < 2 || text.compare(pair - 2, 2, "25") != 0)
            return false;
        pair -= 2;
    }
    return false;
}

// Whether the letter at `at` continues a word rather than starting a name;
// one right after a percent-encoded character ("%3Fuserkey") starts one.
bool continuesWord(std::string_view text, std::size_t at)
{
    return at > 0 && (isNameChar(text[at - 1]) || text[at - 1] == '-') && !followsEncodedChar(text, at);
}

// "key" and "code" (also "access_code", "auth_key") are ordinary words,
// except as a parameter of an address's query or fragment ("?key=",
// "#code=", "?state=1&code="), where a service or a sign-in hands its
// secret over.
bool isAddressParameter(std::string_view text, std::size_t at, std::size_t end)
{
    const std::vector<std::string> words = nameWords(text.substr(at, end - at));
    if (at == 0 || words.empty() || (words.back() != "key" && words.back() != "code"))
        return false;
    if (text[at - 1] == '#' || text[at - 1] == '?')
        return true;
    if (text[at - 1] != '&')
        return false;
    for (std::size_t b = at - 1; b > 0 && !isSpace(text[b - 1]) && text[b - 1] != '"' && text[b - 1] != '\''; --b)
        if (text[b - 1] == '#' || text[b - 1] == '?')
            return true;
    return false;
}

// The schemes an authorization value starts with: the credential is the
// word after it.
bool isAuthorizationScheme(std::string_view word)
{
    for (const char* scheme : {"basic", "bearer", "digest", "negotiate", "token", "ntlm", "hoba", "mutual"})
        if (word.size() == std::strlen(scheme) && startsWithNoCase(word, 0, scheme))
            return true;
    return false;
}

// Where a line break ("\n" or "\r\n") at `at` ends, or `at` when there is
// none.
std::size_t lineBreakEnd(std::string_view text, std::size_t at)
{
    if (at < text.size() && text[at] == '\n')
        return at + 1;
    if (at + 1 < text.size() && text[at] == '\r' && text[at + 1] == '\n')
        return at + 2;
    return at;
}

// The values a form holds, as ranges of the text to mask.
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// A start or empty tag of a credential's element ("<Password value=...>"):
// its "value" attribute holds the credential, as its content would; the
// other attributes ("type") say what it is.
void credentialTagValues(std::string_view text, std::size_t open, Ranges& ranges)
{
    const std::size_t close = text.find('>', open);
    std::size_t end = open + 1;
    while (end < text.size() && (isNameChar(text[end]) || text[end] == '-' || text[end] == '.' || text[end] == ':'))
        ++end;
    if (close == std::string_view::npos || end == open + 1 || end >= close || !isSpace(text[end]))
        return;
    std::string_view name = text.substr(open + 1, end - open - 1);
    if (const std::size_t prefix = name.rfind(':'); prefix != std::string_view::npos)
        name.remove_prefix(prefix + 1);
    if (!isCredentialName(name))
        return;
    for (std::size_t i = end; i < close; ++i) {
        if (text[i] != '=')
            continue;
        std::size_t attribute = i;
        while (attribute > end && isBlank(text[attribute - 1]))
            --attribute;
        const bool value = attribute >= end + 5 && startsWithNoCase(text, attribute - 5, "value") &&
                           isSpace(text[attribute - 6]);
        std::size_t q = i + 1;
        while (q < close && isBlank(text[q]))
            ++q;
        if (q >= close || (text[q] != '"' && text[q] != '\''))
            continue;
        const std::size_t valueEnd = text.find(text[q], q + 1);
        if (valueEnd == std::string_view::npos || valueEnd > close)
            return;
        if (value)
            ranges.emplace_back(q + 1, valueEnd);
        i = valueEnd;
    }
}

// The text with every range replaced by one mask; ranges that overlap or
// touch make one.
std::string maskRanges(std::string_view text, Ranges ranges)
{
    std::sort(ranges.begin(), ranges.end());
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t r = 0; r < ranges.size();) {
        std::size_t from = std::max(ranges[r].first, copied);
        std::size_t to = ranges[r].second;
        for (++r; r < ranges.size() && ranges[r].first <= to; ++r)
            to = std::max(to, ranges[r].second);
        if (to <= from)
            continue;
        out.append(text, copied, from - copied);
        out += kMask;
        copied = to;
    }
    out.append(text, copied, std::string_view::npos);
    return out;
}

void authorizationValues(std::string_view text, Ranges& ranges);

// A character that shows as another, or as nothing, and so carries a form
// past a reader of the plain one: a fullwidth or small "=", ":", "@" or
// letter, a space that is not a blank, a zero-width break, a joiner.
// Each is read as what it shows: the plain character, a blank, or nothing
// (a joiner, a soft hyphen and a direction mark join the letters around
// them). Other text stays as it is.
struct LookAlike {
    std::size_t size; // bytes of its UTF-8 sequence; 0 when none is here
    char plain;       // what it reads as; 0 for nothing
};

LookAlike lookAlikeAt(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const auto continuation = [&](std::size_t k) { return at + k < text.size() && (byte(k) & 0xC0) == 0x80; };
    if (at >= text.size() || byte(0) < 0xC2)
        return {0, 0};
    if (byte(0) < 0xE0) {
        if (!continuation(1))
            return {0, 0};
        const unsigned cp = ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
        if (cp == 0xA0)
            return {2, ' '};
        if (cp == 0xAD)
            return {2, 0};
        return {0, 0};
    }
    if (byte(0) >= 0xF0 || !continuation(1) || !continuation(2))
        return {0, 0};
    const unsigned cp = ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    if (cp >= 0xFF01 && cp <= 0xFF5E)
        return {3, static_cast<char>(cp - 0xFF01 + 0x21)};
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200B) || cp == 0x202F || cp == 0x205F || cp == 0x3000 ||
        cp == 0x180E)
        return {3, ' '};
    if ((cp >= 0x200C && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2069) ||
        cp == 0xFEFF)
        return {3, 0};
    switch (cp) {
    case 0x207C: // superscript and subscript equals
    case 0x208C:
    case 0xFE66: // small forms
        return {3, '='};
    case 0x2236: // ratio
    case 0xA789: // modifier letter colon
    case 0xFE13: // vertical colon
    case 0xFE55:
        return {3, ':'};
    case 0xFE6B:
        return {3, '@'};
    case 0xFE52:
        return {3, '.'};
    case 0xFE56:
        return {3, '?'};
    case 0xFE5F:
        return {3, '#'};
    case 0xFE60:
        return {3, '&'};
    case 0xFE6A:
        return {3, '%'};
    default:
        return {0, 0};
    }
}

// The text as a reader sees it, and where each of its bytes stands in the
// text (one more entry for the end). Empty when nothing looks alike.
struct Folded {
    std::string text;
    std::vector<std::size_t> origin;
};

Folded foldLookAlikes(std::string_view text)
{
    Folded folded;
    std::size_t i = 0;
    while (i < text.size()) {
        const LookAlike look = lookAlikeAt(text, i);
        if (look.size == 0) {
            if (!folded.origin.empty()) {
                folded.text += text[i];
                folded.origin.push_back(i);
            }
            ++i;
            continue;
        }
        if (folded.origin.empty()) {
            folded.text.assign(text.substr(0, i));
            for (std::size_t k = 0; k < i; ++k)
                folded.origin.push_back(k);
        }
        if (look.plain) {
            folded.text += look.plain;
            folded.origin.push_back(i);
        }
        i += look.size;
    }
    if (!folded.origin.empty())
        folded.origin.push_back(text.size());
    return folded;
}

// The text with the ranges `find` gives for it as a reader sees it masked.
template <typename Find>
std::string maskAsRead(std::string_view text, Find find)
{
    const Folded folded = foldLookAlikes(text);
    if (folded.origin.empty())
        return maskRanges(text, find(text));
    Ranges ranges = find(std::string_view(folded.text));
    for (auto& range : ranges)
        range = {folded.origin[range.first], folded.origin[range.second]};
    return maskRanges(text, std::move(ranges));
}

// Characters a key, a token or a piece of one is written with.
bool isWordOfValue(char c)
{
    return isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '+' || c == '/' || c == '%';
}

// A value of one word that ends a line at `to` and that a writer broke
// there (a header cut after its first half, a token wrapped at a width):
// the lines after it that hold one word of a value and nothing else go on
// with it. A line with blanks in it, a form of its own ("Host: h", "x=1")
// or markup is text of its own. Returns where the value ends.
std::size_t brokenValueEnd(std::string_view text, std::size_t from, std::size_t to)
{
    std::size_t last = to;
    while (last > from && (text[last - 1] == '\r' || isBlank(text[last - 1])))
        --last;
    if (last == from || std::any_of(text.begin() + from, text.begin() + last, isBlank))
        return to;
    std::size_t end = to;
    std::size_t lineBreak = to;
    for (std::size_t next = lineBreakEnd(text, lineBreak); next > lineBreak;
         next = lineBreakEnd(text, lineBreak)) {
        std::size_t p = next;
        while (p < text.size() && isBlank(text[p]))
            ++p;
        std::size_t q = p;
        while (q < text.size() && isWordOfValue(text[q]))
            ++q;
        // Base64 padding ends a piece; an "=" inside one makes a form.
        while (q < text.size() && text[q] == '=')
            ++q;
        std::size_t b = q;
        while (b < text.size() && isBlank(text[b]))
            ++b;
        if (q == p || (b < text.size() && lineBreakEnd(text, b) == b))
            break;
        end = q;
        lineBreak = b;
    }
    return end;
}

// Whether the line at `at` goes on with a value the line before broke off:
// it starts with a character of one, and not with a form of its own
// ("Cookie: ...", "x=1").
bool continuesValue(std::string_view text, std::size_t at)
{
    if (at >= text.size() || isSpace(text[at]) || endsQueryValue(text[at]))
        return false;
    const std::size_t end = nameEnd(text, at);
    return end == at || end >= text.size() || (text[end] != ':' && text[end] != '=');
}

// The value of every credential name in each form the program's files, the
// web answers and the requests use: "<UserKey>v</UserKey>" and its CDATA
// section, "name=v" (an encoded "=" too, as in an address inside another)
// and name="v", "\"name\": \"v\"" (the value on a later line, too), and
// "name: v" (to the end of the line when the name is not quoted, as in a
// header). Whose credential it is does not matter.
Ranges credentialFormRanges(std::string_view text)
{
    // Every form is looked for wherever it stands, inside another's value
    // too: a value that runs on further than it should (a broken line, a
    // quote closed late) then never hides the form after it.
    Ranges ranges;
    const std::size_t n = text.size();
    std::size_t tagOpen = std::string::npos;
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == '<') {
            tagOpen = i;
            credentialTagValues(text, i, ranges);
            ++i;
            continue;
        }
        if (c == '>') {
            ++i;
            if (tagOpen != std::string::npos && isCredentialStartTag(text, tagOpen, i - 1)) {
                const Span value = elementValue(text, i);
                ranges.emplace_back(value.from, value.to);
            }
            tagOpen = std::string::npos;
            continue;
        }
        if (!std::isalpha(static_cast<unsigned char>(c)) || continuesWord(text, i)) {
            ++i;
            continue;
        }
        const std::size_t end = nameEnd(text, i);
        const bool fragment = isAddressParameter(text, i, end);
        if (!fragment && !isCredentialName(text.substr(i, end - i))) {
            i = end;
            continue;
        }
        std::size_t p = end;
        const std::string_view nameQuote = quoteMarkBefore(text, i);
        const bool quotedName = !nameQuote.empty() && text.compare(p, nameQuote.size(), nameQuote) == 0;
        if (quotedName)
            p += nameQuote.size();
        const std::size_t beforeBlanks = p;
        while (p < n && isBlank(text[p]))
            ++p;
        const std::size_t encodedEquals = encodedCharAt(text, p, "3D");
        const bool equals = (p < n && text[p] == '=') || encodedEquals > 0;
        const bool colon = p < n && text[p] == ':' && (p + 1 >= n || text[p + 1] != ':');
        const std::size_t separator = encodedEquals > 0 ? encodedEquals : 1;
        if ((!equals && !colon) || (fragment && !equals)) {
            i = end;
            continue;
        }
        std::size_t v = p + separator;
        // "name=value" of a query starts its value at once; the other forms
        // may set it off with blanks, a JSON member also with line breaks.
        if (quotedName)
            while (v < n && isSpace(text[v]))
                ++v;
        else if (colon || p > beforeBlanks)
            while (v < n && isBlank(text[v]))
                ++v;
        std::size_t from = v;
        std::size_t to = v;
        if (const std::size_t mark = v < n ? quoteMarkAt(text, v) : 0) {
            from = v + mark;
            to = quotedEnd(text, v);
        } else if (equals) {
            // A value a writer broke over lines goes on at the next line's
            // start, however many lines it takes.
            to = queryValueEnd(text, v);
            for (std::size_t next = lineBreakEnd(text, to); next > to && continuesValue(text, next);
                 next = lineBreakEnd(text, to))
                to = queryValueEnd(text, next);
        } else if (!quotedName && lineBreakEnd(text, v) > v) {
            // A header whose value stands on a line of its own below it.
            from = v;
            while (from < n && isSpace(text[from]))
                ++from;
            to = from;
            while (to < n && text[to] != '\r' && text[to] != '\n')
                ++to;
            to = brokenValueEnd(text, from, to);
        } else if (quotedName && text.find('\n', p) < v) {
            // No string on a later line: no value of this member's, but
            // text of its own, to be masked in its own right.
            i = end;
            continue;
        } else if (quotedName) {
            // A JSON member whose value is no string.
            while (to < n && text[to] != ',' && text[to] != '}' && text[to] != ']' && !isSpace(text[to]))
                ++to;
        } else {
            while (to < n && text[to] != '\r' && text[to] != '\n')
                ++to;
            to = brokenValueEnd(text, from, to);
        }
        // "Basic", "Bearer" and the like only name the scheme: the
        // credential is the word after it.
        if (to < n && text[to] == ' ' && from < to && isAuthorizationScheme(text.substr(from, to - from)) &&
            nameWords(text.substr(i, end - i)).back() == "authorization") {
            std::size_t after = to;
            while (after < n && isBlank(text[after]))
                ++after;
            to = queryValueEnd(text, after);
            if (to < n && (text[to] == '\r' || text[to] == '\n'))
                to = brokenValueEnd(text, after, to);
        }
        ranges.emplace_back(from, to);
        i = end;
    }
    authorizationValues(text, ranges);
    return ranges;
}

// As a reader sees the text: a look-alike of a letter, of "=" or ":", or
// an invisible break between a name and its value hides no form.
std::string maskCredentialForms(std::string_view text)
{
    return maskAsRead(text, credentialFormRanges);
}

// "Authorization: ...", "Bearer ..." and a cookie header (a session is as
// good as the key) up to the end of the line.
void authorizationValues(std::string_view text, Ranges& ranges)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        for (const char* head : {"authorization:", "bearer ", "set-cookie:", "cookie:"}) {
            if (!startsWithNoCase(text, i, head))
                continue;
            std::size_t v = i + std::strlen(head);
            while (v < text.size() && text[v] == ' ')
                ++v;
            std::size_t e = v;
            while (e < text.size() && text[e] != '\r' && text[e] != '\n')
                ++e;
            // A credential broken after its first half goes on below; a
            // scheme before it ("Bearer ") is no part of it.
            if (head[0] == 'b') {
                e = brokenValueEnd(text, v, e);
            } else if (head[0] == 'a') {
                std::size_t scheme = v;
                while (scheme < e && !isBlank(text[scheme]))
                    ++scheme;
                if (scheme < e && isAuthorizationScheme(text.substr(v, scheme - v))) {
                    while (scheme < e && isBlank(text[scheme]))
                        ++scheme;
                    e = brokenValueEnd(text, scheme, e);
                }
            }
            ranges.emplace_back(v, e);
            break;
        }
    }
}

// Bytes of UTF-8 sequences count as letters: an address may be written in
// any script.
bool isLocalChar(char c)
{
    return isAlnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool isDomainChar(char c)
{
    return isAlnum(c) || c == '.' || c == '-' || static_cast<unsigned char>(c) >= 0x80;
}

// The size of the "@" of an address at `at`: as it stands, percent-encoded
// once or more, or as an XML character reference; 0 when there is none.
std::size_t atSignAt(std::string_view text, std::size_t at)
{
    if (text[at] == '@')
        return 1;
    if (const std::size_t encoded = encodedCharAt(text, at, "40"))
        return encoded;
    // A JSON or script escape of it too.
    for (std::string_view reference : {"&#64;", "&#x40;", "\\u0040", "\\x40"})
        if (startsWithNoCase(text, at, reference))
            return reference.size();
    return 0;
}

// The size of `hex` percent-encoded exactly `times` times at `at` ("%2F",
// "%252F", ...), or 0.
std::size_t encodedTimesAt(std::string_view text, std::size_t at, std::string_view hex, std::size_t times)
{
    if (at >= text.size() || text[at] != '%')
        return 0;
    std::size_t p = at + 1;
    for (std::size_t k = 1; k < times; ++k, p += 2)
        if (text.compare(p, 2, "25") != 0)
            return 0;
    return startsWithNoCase(text, p, hex) ? p + 2 - at : 0;
}

// Where "://" that starts at `at` ends, also when it is percent-encoded
// once or more (an address carried inside another), and how often it was
// encoded; {0, 0} when there is none.
std::pair<std::size_t, std::size_t> schemeSeparatorEnd(std::string_view text, std::size_t at)
{
    if (text.compare(at, 3, "://") == 0)
        return {at + 3, 0};
    for (std::size_t times = 1; times <= 4; ++times) {
        const std::size_t colon = encodedTimesAt(text, at, "3A", times);
        const std::size_t slash = colon ? encodedTimesAt(text, at + colon, "2F", times) : 0;
        const std::size_t second = slash ? encodedTimesAt(text, at + colon + slash, "2F", times) : 0;
        if (second)
            return {at + colon + slash + second, times};
    }
    return {0, 0};
}

// Whether the character at `at` ends the authority (what comes before an
// address's path) of an address encoded `times` times: its own "/", "?"
// or "#" encoded as often, or anything that ends the text around it. An
// escaped character (encoded once more) belongs to the authority.
bool endsAuthority(std::string_view text, std::size_t at, std::size_t times)
{
    const char c = text[at];
    if (isSpace(c) || c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
        c == '\\' || c == ',' || c == ';' || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' ||
        c == '|' || (c == '&' && !atSignAt(text, at)))
        return true;
    if (times == 0)
        return false;
    for (std::string_view hex : {"2F", "3F", "23", "26", "20"})
        if (encodedTimesAt(text, at, hex, times))
            return true;
    return false;
}

// The user and password an address carries before its host
// ("http://bob:p%40ss@proxy:3128/"): a password may hold an escaped "@",
// so the last "@" before the host ends them. The user goes with the
// password: a proxy's or a service's account is as much the user's own.
// Adds the "@" of each to `separators`.
void userinfoRanges(std::string_view text, Ranges& ranges, std::vector<std::size_t>& separators)
{
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (!isAlnum(text[i - 1]))
            continue;
        const auto [start, times] = schemeSeparatorEnd(text, i);
        if (!start)
            continue;
        std::size_t lastAt = std::string_view::npos;
        std::size_t e = start;
        while (e < text.size() && !endsAuthority(text, e, times)) {
            if (const std::size_t at = atSignAt(text, e)) {
                lastAt = e;
                e += at;
            } else {
                ++e;
            }
        }
        if (lastAt != std::string_view::npos && lastAt > start) {
            ranges.emplace_back(start, lastAt);
            separators.push_back(lastAt);
        }
        i = e;
    }
}

// Anything shaped like local@domain.tld, whatever form its "@" takes, and
// what an address carries before its host.
Ranges addressRanges(std::string_view text)
{
    Ranges ranges;
    std::vector<std::size_t> separators;
    userinfoRanges(text, ranges, separators);
    // Found in the order of the text, as the scan below goes.
    std::size_t nextSeparator = 0;
    std::size_t masked = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        while (nextSeparator < separators.size() && separators[nextSeparator] < i)
            ++nextSeparator;
        const std::size_t sepLen = atSignAt(text, i);
        if (!sepLen || (nextSeparator < separators.size() && separators[nextSeparator] == i)) {
            i += sepLen ? sepLen : 1;
            continue;
        }
        std::size_t start = i;
        while (start > masked && isLocalChar(text[start - 1]))
            --start;
        std::size_t end = i + sepLen;
        while (end < text.size() && isDomainChar(text[end]))
            ++end;
        const std::string_view domain = text.substr(i + sepLen, end - i - sepLen);
        const bool looksLikeDomain = domain.find('.') != std::string_view::npos && domain.front() != '.' &&
                                     domain.back() != '.';
        if (start < i && looksLikeDomain) {
            ranges.emplace_back(start, end);
            masked = end;
            i = end;
        } else {
            i += sepLen;
        }
    }
    return ranges;
}

std::string maskAddresses(const std::string& text)
{
    return maskAsRead(text, addressRanges);
}

bool isBase64Char(char c)
{
    return isAlnum(c) || c == '+' || c == '/' || c == '-' || c == '_';
}

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    return c == '+' || c == '-' ? 62 : 63;
}

std::string decodeBase64(std::string_view run)
{
    std::string out;
    unsigned bits = 0;
    int held = 0;
    for (char c : run) {
        bits = (bits << 6) | static_cast<unsigned>(base64Value(c));
        held += 6;
        if (held >= 8) {
            held -= 8;
            out += static_cast<char>((bits >> held) & 0xFF);
        }
    }
    return out;
}

// "user:key", the pair a basic sign-in encodes: printable, no blank, one
// ":" with a name before it and a key of four characters or more after it.
bool isUserAndKey(std::string_view decoded)
{
    const std::size_t colon = decoded.find(':');
    if (colon == std::string_view::npos || colon == 0 || decoded.size() - colon - 1 < kMinSecretLength ||
        decoded.find(':', colon + 1) != std::string_view::npos)
        return false;
    return std::all_of(decoded.begin(), decoded.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// A base64 run that decodes to a credential ("email:key" of a basic sign-in,
// a JSON text with a key) is masked whole, whatever it stands in. Runs
// shorter than an encoded "a@b.cc" cannot hold one.
std::string maskEncodedCredentials(const std::string& text, const std::vector<std::string>& values)
{
    constexpr std::size_t kShortest = 8;
    std::string out;
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!isBase64Char(text[i]) || (i > 0 && isBase64Char(text[i - 1]))) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && isBase64Char(text[end]))
            ++end;
        const std::size_t run = end - i;
        std::size_t padded = end;
        while (padded < text.size() && padded - end < 2 && text[padded] == '=')
            ++padded;
        if (run >= kShortest && run % 4 != 1) {
            const std::string decoded = decodeBase64(std::string_view(text).substr(i, run));
            bool secret = maskAddresses(decoded) != decoded || maskCredentialForms(decoded) != decoded ||
                          isUserAndKey(decoded);
            for (std::size_t v = 0; !secret && v < values.size(); ++v)
                secret = values[v].size() >= kMinSecretLength && decoded.find(values[v]) != std::string::npos;
            if (secret) {
                out.append(text, copied, i - copied);
                out += kMask;
                copied = padded;
            }
        }
        i = padded;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

bool isBase64UrlChar(char c)
{
    return isAlnum(c) || c == '-' || c == '_';
}

// Whether a base64 run decodes to a JSON object: "{", optional blanks and
// a member's quote, and "}" at its end.
bool decodesToJsonObject(std::string_view run)
{
    const std::string decoded = decodeBase64(run);
    const std::size_t first = decoded.find_first_not_of(" \t\r\n");
    const std::size_t last = decoded.find_last_not_of(" \t\r\n");
    if (first == std::string::npos || decoded[first] != '{' || decoded[last] != '}')
        return false;
    const std::size_t member = decoded.find_first_not_of(" \t\r\n", first + 1);
    return member != std::string::npos && decoded[member] == '"';
}

// A signed or encrypted web token, whatever it stands in or is called:
// three or more base64url parts joined by ".", the first a JSON object (its
// header). It is masked whole: its payload names the user, its signature
// makes it a key.
Ranges webTokenRanges(std::string_view text)
{
    // Shorter than any header ({"alg":"x"} takes 15).
    constexpr std::size_t kShortestHeader = 12;
    Ranges ranges;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!isBase64UrlChar(text[i]) || (i > 0 && (isBase64UrlChar(text[i - 1]) || text[i - 1] == '.'))) {
            ++i;
            continue;
        }
        std::size_t headerEnd = i;
        while (headerEnd < text.size() && isBase64UrlChar(text[headerEnd]))
            ++headerEnd;
        std::size_t parts = 1;
        std::size_t end = headerEnd;
        while (end < text.size() && text[end] == '.') {
            std::size_t next = end + 1;
            while (next < text.size() && isBase64UrlChar(text[next]))
                ++next;
            // An unsigned token ends with its "."; a sentence's full stop
            // after a token is no part of it.
            if (next == end + 1 && parts != 2)
                break;
            ++parts;
            end = next;
        }
        if (parts >= 3 && headerEnd - i >= kShortestHeader && decodesToJsonObject(text.substr(i, headerEnd - i)))
            ranges.emplace_back(i, end);
        i = std::max(end, i + 1);
    }
    return ranges;
}

// A known secret that a writer broke over lines ("AB\nCD", "AB\r\nC\nD"):
// masked whole, the breaks with it.
void maskBrokenValue(std::string& text, const std::string& value)
{
    if (value.size() < kMinSecretLength)
        return;
    for (std::size_t at = text.find(value[0]); at != std::string::npos; at = text.find(value[0], at + 1)) {
        std::size_t p = at;
        std::size_t k = 0;
        bool broken = false;
        while (k < value.size() && p < text.size()) {
            if (text[p] == value[k]) {
                ++p;
                ++k;
            } else if (const std::size_t next = k > 0 ? lineBreakEnd(text, p) : p; next > p) {
                p = next;
                broken = true;
            } else {
                break;
            }
        }
        if (k == value.size() && broken) {
            text.replace(at, p - at, kMask);
            at += kMaskSize - 1;
        }
    }
}

// Escapes that only spell a plain character another way: a JSON or script
// escape ("\u006b", "\x40", at any depth of quoting) and a percent-escape of
// a character an address never needs to escape ("%64", "%2E", "%252E").
// An escaped "@" stays: the address forms know each of its spellings.
// They are written plainly first, so that every form below sees a name, a
// key or an address as it is; escapes that carry meaning (a quote, "%2F",
// "%40") stay as they are.
bool isPlainCharacter(unsigned value)
{
    return value < 0x80 && (std::isalnum(static_cast<int>(value)) || value == '.' || value == '-' ||
                            value == '_' || value == '~');
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The value of `digits` hex digits at `at`, or -1.
long hexAt(std::string_view text, std::size_t at, std::size_t digits)
{
    if (at + digits > text.size())
        return -1;
    long value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const int d = hexValue(text[at + i]);
        if (d < 0)
            return -1;
        value = value * 16 + d;
    }
    return value;
}

// The UTF-8 bytes of a code point below 0x10000.
std::string utf8Of(unsigned cp)
{
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// A look-alike written as the percent-encoded bytes of its UTF-8 sequence
// at `at` ("%EF%BC%9D", each byte encoded as often), as the character
// itself; `size` is what it took of the text. Empty when there is none.
std::string encodedLookAlikeAt(std::string_view text, std::size_t at, std::size_t& size)
{
    std::size_t p = at + 1;
    while (text.compare(p, 2, "25") == 0 && hexAt(text, p + 2, 2) >= 0)
        p += 2;
    const std::size_t prefix = p - at; // "%", "%25", ...
    std::string bytes;
    for (std::size_t q = at; bytes.size() < 3 && q + prefix + 2 <= text.size() &&
                             text.compare(q, prefix, text.substr(at, prefix)) == 0 && hexAt(text, q + prefix, 2) >= 0;
         q += prefix + 2) {
        bytes += static_cast<char>(hexAt(text, q + prefix, 2));
        if (const LookAlike look = lookAlikeAt(bytes, 0); look.size == bytes.size()) {
            size = bytes.size() * (prefix + 2);
            return bytes;
        }
    }
    return std::string();
}

std::string writePlainly(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\\') {
            std::size_t e = i;
            while (e < text.size() && text[e] == '\\')
                ++e;
            const bool u = e < text.size() && text[e] == 'u';
            const bool x = e < text.size() && text[e] == 'x';
            const long value = u ? hexAt(text, e + 1, 4) : x ? hexAt(text, e + 1, 2) : -1;
            if (value >= 0 && isPlainCharacter(static_cast<unsigned>(value))) {
                out += static_cast<char>(value);
                i = e + 1 + (u ? 4 : 2);
                continue;
            }
            // A look-alike ("\uff1d") as the character itself, which the
            // forms then read as what it shows.
            if (u && value >= 0x80) {
                const std::string character = utf8Of(static_cast<unsigned>(value));
                if (lookAlikeAt(character, 0).size == character.size()) {
                    out += character;
                    i = e + 5;
                    continue;
                }
            }
            out.append(text, i, e - i);
            i = e;
            continue;
        }
        if (text[i] == '%') {
            std::size_t p = i + 1;
            while (text.compare(p, 2, "25") == 0 && hexAt(text, p + 2, 2) >= 0)
                p += 2;
            const long value = hexAt(text, p, 2);
            if (value >= 0 && isPlainCharacter(static_cast<unsigned>(value))) {
                out += static_cast<char>(value);
                i = p + 2;
                continue;
            }
            std::size_t size = 0;
            if (const std::string character = encodedLookAlikeAt(text, i, size); !character.empty()) {
                out += character;
                i += size;
                continue;
            }
        }
        out += text[i];
        ++i;
    }
    return out;
}

} // namespace

std::string maskSecrets(const std::string& text)
{
    return maskSecrets(text, {});
}

std::string maskSecrets(const std::string& text, const std::vector<std::string>& values)
{
    std::vector<std::string> all;
    {
        std::lock_guard<std::mutex> lock(secretsMutex());
        all.assign(secrets().begin(), secrets().end());
    }
    all.insert(all.end(), values.begin(), values.end());
    // Longest first, so a secret that contains another is masked whole.
    std::stable_sort(all.begin(), all.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    // Before anything else is masked: the masks would cut the runs.
    // Before base64 runs are judged: a token's parts, one by one, need not
    // look like a credential.
    std::string out = writePlainly(text);
    out = maskRanges(out, webTokenRanges(out));
    out = maskEncodedCredentials(out, all);
    for (const std::string& value : all) {
        maskValue(out, value);
        maskBrokenValue(out, value);
    }
    // Addresses first: a form's value ends at a "&" that may belong to an
    // address's "&#64;".
    out = maskAddresses(out);
    return maskCredentialForms(out);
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
