// The library's version, written into the log header, device log documents
// and the web client's user agent.
#include "Tarvo/Common/Logging.h"

#include <cstdio>

namespace {
constexpr int kVersionMajor = 2;
constexpr int kVersionMinor = 4;
constexpr int kVersionPatch = 89;
// Fixed rather than the compiler's __DATE__/__TIME__: the released build's
// stamp, and builds stay reproducible.
constexpr const char* kBuildDate = "Oct 12 2016";
constexpr const char* kBuildTime = "14:49:45";
constexpr double kBuildNumber = 204089.0;
} // namespace

namespace Tarvo {

std::string getVersionString()
{
    char text[40];
    std::snprintf(text, sizeof text, "%d.%d.%d", kVersionMajor, kVersionMinor, kVersionPatch);
    return text;
}

int getVersionMajor() { return kVersionMajor; }
int getVersionMinor() { return kVersionMinor; }
int getVersionPatch() { return kVersionPatch; }

std::string getBuildDate()
{
    return std::string(kBuildDate) + " " + kBuildTime;
}

double getBuildNumber() { return kBuildNumber; }

} // namespace Tarvo
