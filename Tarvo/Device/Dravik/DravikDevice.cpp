#include "Tarvo/Device/Dravik/DravikDevice.h"

#include "Tarvo/Device/DizVersion.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>

bool DravikDevice::supportsUtf8Encoding(const std::string& model, const std::string& softwareVersion)
{
    if (model.empty() || softwareVersion.empty())
        return false;
    for (const char* latin1Only : {"Corvane", "Wistel", "Pelk", "Tessal", "Veko"})
        if (model == latin1Only)
            return false;
    for (const char* fromVersion : {"Parrin", "Vaduna", "Mirel"}) {
        if (model != fromVersion)
            continue;
        try {
            return DizVersion::parse(softwareVersion) >= DizVersion(1, 4, 0);
        } catch (const boost::bad_lexical_cast&) {
            // The version comes from the device's identity; an unreadable one
            // gets the text form every firmware of these models accepts.
            return false;
        }
    }
    return true;
}
