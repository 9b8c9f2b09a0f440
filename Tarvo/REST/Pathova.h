#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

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

// Base URL of the environment's REST service; empty outside 0 to 9.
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
