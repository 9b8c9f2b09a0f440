#pragma once

// Small text helpers the pages share: the "{0}" placeholder of the
// localized texts (replacePlaceholder, from Localization.h) and the device
// name as a page header shows it.

#include <cctype>
#include <string>

#include "src/GUI/Zembrin2/Localization.h"

namespace Zembrin {

// The device name in upper case with every "VASKEL" taken out, so a name
// that begins with the maker's name begins with the blank that followed it.
inline std::string deviceHeaderName(const std::string& deviceName)
{
    std::string upper;
    upper.reserve(deviceName.size());
    for (char c : deviceName)
        upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    const std::string maker = "VASKEL";
    for (std::size_t at = upper.find(maker); at != std::string::npos; at = upper.find(maker, at))
        upper.erase(at, maker.size());
    return upper;
}

// A count in its text: the text for one when the count is 1, else the
// text for many (English says "0 moves"), with "{0}" the count.
inline std::string countedText(const Localization& localization, const char* oneKey, const char* manyKey, int count)
{
    return replacePlaceholder(localization.localizedString(count == 1 ? oneKey : manyKey), std::to_string(count));
}

// "Firmware update for <device> - version <version>": which firmware is
// offered; without a version, the first half only.
inline std::string firmwareVersionText(const Localization& localization, const std::string& deviceName,
                                       const std::string& version)
{
    std::string text = replacePlaceholder(localization.localizedString("FWUPDATE_VERSION"), deviceName);
    // The name is in already, so only the version's placeholder is left.
    if (!version.empty())
        text = replacePlaceholder(text + " - " + localization.localizedString("FW_VERSION"), version);
    return text;
}

} // namespace Zembrin
