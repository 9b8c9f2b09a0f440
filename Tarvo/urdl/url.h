#pragma once

// A URL value: protocol, user info, host, port, path, query and fragment,
// parsed and printed without any network access.

#include <cstdint>
#include <string>
#include <system_error>

namespace urdl {

class url {
public:
    enum components_type {
        protocol_component = 1,
        user_info_component = 2,
        host_component = 4,
        port_component = 8,
        path_component = 16,
        query_component = 32,
        fragment_component = 64,
        all_components = 127,
    };

    url() = default;
    // Throws std::system_error (errno 22) when the text does not parse.
    url(const char* s);
    url(const std::string& s);

    const std::string& protocol() const { return protocol_; }
    const std::string& user_info() const { return user_info_; }
    const std::string& host() const { return host_; }
    bool ipv6_host() const { return ipv6_host_; }
    // The port as written, else the protocol's well-known port, else 0.
    uint16_t port() const;
    // The path with its escapes decoded; a failed decode leaves what was
    // decoded so far.
    std::string path() const;
    const std::string& raw_path() const { return path_; }
    const std::string& query() const { return query_; }
    const std::string& fragment() const { return fragment_; }

    std::string to_string(int components = all_components) const;

    static url from_string(const char* s, std::error_code& ec);
    static url from_string(const std::string& s, std::error_code& ec);
    static url from_string(const char* s);
    static url from_string(const std::string& s);

    friend bool operator==(const url& a, const url& b);
    friend bool operator!=(const url& a, const url& b) { return !(a == b); }
    friend bool operator<(const url& a, const url& b);

    // Decodes %XX escapes of a path; false (with `out` holding what was
    // decoded so far) on a character outside the path set or a bad escape.
    static bool unescape_path(const std::string& in, std::string& out);

private:
    std::string protocol_;
    std::string user_info_;
    std::string host_;
    std::string port_;
    std::string path_;
    std::string query_;
    std::string fragment_;
    bool ipv6_host_ = false;
};

} // namespace urdl
