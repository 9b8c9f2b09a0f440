#pragma once

#include <cstdint>

namespace Pathova {

// The installation of the web service that the application talks to, chosen
// once at start-up. The numbers are those the settings file stores.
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
};

} // namespace Pathova
