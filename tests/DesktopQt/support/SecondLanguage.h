#pragma once

// The program's own table with a second language beside English, for the
// shots of pages drawn with texts longer than the English ones: the
// test-only German table in tests/DesktopQt/data. A key it lacks falls back
// to English, as with any language of the table.

#include "src/GUI/Zembrin2/Localization.h"

#include <fstream>
#include <iterator>
#include <string>

namespace DesktopQtTest {

inline constexpr const char* kSecondLanguage = "Deutsch";

inline std::string readWhole(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The shipped table with the German language element added; empty when
// either file cannot be read or has no language element.
inline std::string tableWithSecondLanguage()
{
    std::string shipped = readWhole(std::string(TARVO_SOURCE_DIR) + "/src/GUI/resources/Localization.xml");
    const std::string german = readWhole(std::string(TARVO_SOURCE_DIR) + "/tests/DesktopQt/data/Localization_Deutsch.xml");
    const std::size_t end = shipped.rfind("</Localization>");
    const std::size_t from = german.find("<Language ");
    const std::size_t to = german.rfind("</Language>");
    if (end == std::string::npos || from == std::string::npos || to == std::string::npos)
        return {};
    shipped.insert(end, german.substr(from, to + std::string("</Language>").size() - from) + "\n");
    return shipped;
}

// `texts` holds both languages, with the second one current.
inline bool loadSecondLanguage(Zembrin::Localization& texts)
{
    const std::string table = tableWithSecondLanguage();
    if (table.empty())
        return false;
    texts.loadText(table);
    texts.setCurrentLanguage(kSecondLanguage);
    return texts.current() == kSecondLanguage;
}

} // namespace DesktopQtTest
