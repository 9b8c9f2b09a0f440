#include "Tarvo/urdl/url.h"

#include <cctype>
#include <cstring>
#include <tuple>

namespace urdl {

namespace {

bool isPathChar(unsigned char c)
{
    if (std::isalnum(c))
        return true;
    // c != 0 keeps the string's terminator from counting as a path character.
    return std::strchr("!$&'()*+,-./:;=@_~", c) != nullptr && c != 0;
}

// Returns the value of one hex digit in either case, or -1.
int hexValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

url::url(const char* s) : url(from_string(s)) {}
url::url(const std::string& s) : url(from_string(s)) {}

// Decodes %XX escapes and otherwise admits only path characters: "/a%20b" becomes "/a b", while
// "/a b", a trailing "%4" or "%zz" fail. Decoded bytes may have any value, including 0.
bool url::unescape_path(const std::string& in, std::string& out)
{
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '%') {
            if (i + 2 >= in.size())
                return false;
            const int hi = hexValue(static_cast<unsigned char>(in[i + 1]));
            const int lo = hexValue(static_cast<unsigned char>(in[i + 2]));
            if (hi < 0 || lo < 0)
                return false;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (isPathChar(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            return false;
        }
    }
    return true;
}

uint16_t url::port() const
{
    if (!port_.empty()) {
        // Read into 16 bits, as the port field holds; longer texts wrap.
        uint16_t value = 0;
        // Example: "8080" gives 8080, and "70000" gives 4464.
        for (char c : port_)
            value = static_cast<uint16_t>(value * 10 + (c - '0'));
        return value;
    }
    if (protocol_ == "http")
        return 80;
    if (protocol_ == "https")
        return 443;
    if (protocol_ == "ftp")
        return 21;
    // Other protocols, "file" included, have no default port.
    return 0;
}

std::string url::path() const
{
    std::string out;
    unescape_path(path_, out);
    return out;
}

std::string url::to_string(int components) const
{
    std::string s;
    if ((components & protocol_component) && !protocol_.empty())
        s += protocol_ + "://";
    if ((components & user_info_component) && !user_info_.empty())
        s += user_info_ + "@";
    if (components & host_component) {
        // An IPv6 host gets its brackets back.
        if (ipv6_host_)
            s += "[" + host_ + "]";
        else
            s += host_;
    }
    if ((components & port_component) && !port_.empty())
        s += ":" + port_;
    if ((components & path_component) && !path_.empty())
        s += path_;
    if ((components & query_component) && !query_.empty())
        s += "?" + query_;
    if ((components & fragment_component) && !fragment_.empty())
        s += "#" + fragment_;
    return s;
}

url url::from_string(const std::string& s, std::error_code& ec)
{
    const std::error_code invalid = std::make_error_code(std::errc::invalid_argument);
    url u;
    std::size_t pos = s.find(':');
    // The protocol runs to the first ':', which must begin "://"; "mailto:x" and a null C string
    // fail.
    if (pos == std::string::npos || s.compare(pos, 3, "://") != 0) {
        ec = invalid;
        return url();
    }
    u.protocol_ = s.substr(0, pos);
    for (char& c : u.protocol_)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    pos += 3;

    // User info: an "@" before the host ends.
    {
        const std::size_t at = s.find('@', pos);
        const std::size_t stop = s.find_first_of("[/?#", pos);
        // An '@' counts as user info only when it comes before any of "[/?#"; ':' is not a stop,
        // so "u:p@h" gives user info "u:p".
        if (at != std::string::npos && (stop == std::string::npos || at < stop)) {
            u.user_info_ = s.substr(pos, at - pos);
            pos = at + 1;
        }
    }

    // Host.
    if (pos < s.size() && s[pos] == '[') {
        const std::size_t close = s.find(']', pos + 1);
        if (close == std::string::npos) {
            ec = invalid;
            return url();
        }
        u.host_ = s.substr(pos + 1, close - pos - 1);
        u.ipv6_host_ = true;
        pos = close + 1;
        // After "]" only a port, path, query, fragment or the end may follow.
        if (pos < s.size() && std::strchr(":/?#", s[pos]) == nullptr) {
            ec = invalid;
            return url();
        }
    } else {
        const std::size_t end = s.find_first_of(":/?#", pos);
        u.host_ = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? s.size() : end;
    }

    // Port.
    if (pos < s.size() && s[pos] == ':') {
        ++pos;
        const std::size_t end = s.find_first_of("/?#", pos);
        u.port_ = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (u.port_.empty()) {
            ec = invalid;
            return url();
        }
        // Only digits are accepted; port() reads the value later.
        for (char c : u.port_) {
            if (!std::isdigit(static_cast<unsigned char>(c))) {
                ec = invalid;
                return url();
            }
        }
        pos = end == std::string::npos ? s.size() : end;
    }

    // Path.
    if (pos < s.size() && s[pos] == '/') {
        const std::size_t end = s.find_first_of("?#", pos);
        u.path_ = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        std::string decoded;
        // The path is decoded only to validate it; the escaped form is kept.
        if (!unescape_path(u.path_, decoded)) {
            ec = invalid;
            return url();
        }
        pos = end == std::string::npos ? s.size() : end;
    } else {
        // A URL without a path gets "/", so a request always has a target.
        u.path_ = "/";
    }

    if (pos < s.size() && s[pos] == '?') {
        ++pos;
        const std::size_t end = s.find('#', pos);
        u.query_ = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? s.size() : end;
    }
    if (pos < s.size() && s[pos] == '#')
        u.fragment_ = s.substr(pos + 1);

    // ec is cleared on success, overwriting any previous error.
    ec.clear();
    return u;
}

url url::from_string(const char* s, std::error_code& ec)
{
    // A null pointer is read as an empty string, which fails as invalid_argument.
    return from_string(std::string(s ? s : ""), ec);
}

url url::from_string(const std::string& s)
{
    std::error_code ec;
    url u = from_string(s, ec);
    if (ec)
        throw std::system_error(ec);
    return u;
}

url url::from_string(const char* s)
{
    return from_string(std::string(s ? s : ""));
}

bool operator==(const url& a, const url& b)
{
    // The seven text parts are compared in order, protocol first; ipv6_host_ is not among them.
    return std::tie(a.protocol_, a.user_info_, a.host_, a.port_, a.path_, a.query_, a.fragment_) ==
           std::tie(b.protocol_, b.user_info_, b.host_, b.port_, b.path_, b.query_, b.fragment_);
}

bool operator<(const url& a, const url& b)
{
    return std::tie(a.protocol_, a.user_info_, a.host_, a.port_, a.path_, a.query_, a.fragment_) <
           std::tie(b.protocol_, b.user_info_, b.host_, b.port_, b.path_, b.query_, b.fragment_);
}

} // namespace urdl
