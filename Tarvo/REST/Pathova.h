#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace Pathova {

// The installation of the web service that the application talks to, chosen
// once at start-up. The numbers are those the settings file stores; 10 is an
// environment read from a word that names none.
enum ServiceType : int32_t {
    Nightly = 0,
    Testing = 1,
    Production = 2,
    Partner = 3,
    Preprod = 4,
    Localhost = 5,
    ExternalTest = 6,
    Development = 7,
    FieldTest = 8,
    China = 9,
    Unknown = 10,
};

// The addresses a user set for the web service and the relay, each in place
// of every environment's own: in the file kServiceAddressFile of the
// configuration directory, as lines "web = URL" and "relay = URL" ("#"
// begins a comment), or in the environment variables kWebUrlVariable and
// kRelayUrlVariable, which win over the file. A trailing "/" is dropped.
constexpr const char* kServiceAddressFile = "ServiceAddress.conf";
constexpr const char* kWebUrlVariable = "TARVO_WEB_URL";
constexpr const char* kRelayUrlVariable = "TARVO_RELAY_URL";
struct ServiceAddresses {
    std::string web;   // empty: the environment's own
    std::string relay; // empty: the environment's own
};
// Requests carry the user's key in their query, so a plain "http://"
// address sends it in the clear: loading one logs a WARNING naming it, and
// one whose host a built-in environment reaches over https is refused (the
// environment's own address stays in force). So is one that the transport
// cannot send to at all ("https:host", without its slashes).
// Reads the file of the configuration directory (the engine does so when it
// starts); a missing file sets nothing. Returns what is in force now.
ServiceAddresses loadServiceAddresses(const std::string& configDirectory);
// What is in force: the environment variables, else the file last loaded,
// less a refused web address.
ServiceAddresses serviceAddresses();
// True for an address that the transport sends as plain http, however its
// scheme is written ("HTTP://", "http:/host").
bool isPlainHttpAddress(const std::string& url);
// True for an address a request can be sent to: http or https, as the
// transport reads it, with a host.
bool isUsableAddress(const std::string& url);
// True for a plain http address (as above) to the host of one of
// `builtIn`'s https addresses (host names compared without regard to case).
// Empty entries of `builtIn` are skipped.
bool isRefusedPlainAddress(const std::string& url, const std::vector<const char*>& builtIn);
// The address as it may be logged: scheme, host, port and path, without
// user information, query or fragment.
std::string loggableAddress(const std::string& url);

// Base URL of the environment's REST service, or the web address set above;
// empty outside 0 to 9 when none is set.
std::string getServerUrl(ServiceType type);
// "nightly", "testing", "production", "partner", "preprod", "localhost",
// "exttest", "dev", "unknown" (for 8 and every value outside 0 to 9), "china".
std::string getServiceTypeStr(ServiceType type);
std::ostream& operator<<(std::ostream& out, ServiceType type);
// Reads one word; a word that names no environment gives Unknown.
std::istream& operator>>(std::istream& in, ServiceType& type);

// True when every byte of a point-of-interest name (the device's single-byte
// character set) is one the device can show; the empty name is valid.
bool isValidPOIName(const std::string& name);

} // namespace Pathova
