/*
 * Holds the interface texts per language and answers lookups, falling back to English and then to
 * the key itself. The XML table is read into a map from language name to a map from key to text.
 * loadFile and loadText replace the whole table and reset the current language to English, so
 * setCurrentLanguage must come after loading. The process-wide instance is built on the first call
 * to shared() from the folder set by setSharedResourceFolder; a later change of the folder does
 * not reload it. Keys that no language has are recorded in a set that the const lookups update.
 */
#include "src/GUI/Zembrin2/Localization.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "Tarvo/Common/FileUtils.h"
#include "src/GUI/Zembrin2/StrictXml.h"

namespace Zembrin {

namespace {

constexpr const char* kEnglish = "English";
constexpr const char* kAsciiName = "ascii_name";
constexpr const char* kPvName = "pv_name";
// A table is a few hundred kilobytes at most.
constexpr std::uintmax_t kMaxTableSize = 16u << 20;

// Guards the folder string, which may be set on one thread while shared() first reads it on
// another.
std::mutex gSharedFolderLock;
std::string gSharedFolder;

} // namespace

Localization::Localization() = default;

void Localization::setSharedResourceFolder(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(gSharedFolderLock);
    gSharedFolder = folder;
}

Localization& Localization::shared()
{
    // A function-local static is initialized once even when first calls run concurrently; the
    // folder is copied under the lock before the file is read.
    static Localization* instance = [] {
        auto* made = new Localization();
        std::string folder;
        {
            std::lock_guard<std::mutex> lock(gSharedFolderLock);
            folder = gSharedFolder;
        }
        made->loadFile((std::filesystem::path(folder) / "Localization.xml").string());
        return made;
    }();
    return *instance;
}

void Localization::loadFile(const std::string& path)
{
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    std::vector<std::uint8_t> bytes;
    // Any failure (size unknown, over 16 << 20 = 16,777,216 bytes, or an unreadable file) still
    // goes through loadText, which clears the previous table, so the result is an empty table
    // rather than the old one.
    if (error || size > kMaxTableSize || !Util::readFileToBuffer(path, bytes)) {
        loadText(std::string());
        return;
    }
    loadText(std::string(bytes.begin(), bytes.end()));
}

void Localization::loadText(const std::string& text)
{
    // Reset before parsing, so a failed parse leaves an empty table with English current and no
    // missing keys.
    mCurrent = kEnglish;
    mLanguages.clear();
    mMissing.clear();
    Xml::Document document;
    if (!document.parse(text))
        return;
    for (const Xml::Node* language : Xml::elements(document.root())) {
        const std::optional<std::string> name = Xml::attribute(language, "name");
        if (!name || name->empty())
            continue;
        Strings strings;
        // The two name attributes are stored as entries of the language's own map under their
        // attribute names; a child element of the same name, read after them, overwrites them.
        const std::optional<std::string> ascii = Xml::attribute(language, kAsciiName);
        if (ascii && !ascii->empty())
            strings[kAsciiName] = *ascii;
        const std::optional<std::string> pv = Xml::attribute(language, kPvName);
        if (pv && !pv->empty())
            strings[kPvName] = *pv;
        for (const Xml::Node* entry : Xml::elements(language))
            strings[Xml::name(entry)] = Xml::text(entry);
        // A later language of the same name replaces the earlier one.
        mLanguages[*name] = std::move(strings);
    }
}

void Localization::setCollator(const Collator* collator)
{
    // Null restores the built-in case-folding collator.
    mCollator = collator ? collator : &mDefaultCollator;
}

const Localization::Strings* Localization::currentStrings() const
{
    auto it = mLanguages.find(mCurrent);
    if (it == mLanguages.end())
        it = mLanguages.find(kEnglish);
    // Null when neither the current language nor English is in the table; localizedString then
    // answers the key.
    return it == mLanguages.end() ? nullptr : &it->second;
}

std::string Localization::localizedString(const std::string& key) const
{
    const Strings* strings = currentStrings();
    if (!strings) {
        mMissing.insert(key);
        return key;
    }
    auto found = strings->find(key);
    if (found != strings->end())
        return found->second;
    // The fallback is per key: with French current and only English having "BUTTON_SEND_NOW",
    // English's text is returned for that key.
    const auto english = mLanguages.find(kEnglish);
    if (english != mLanguages.end()) {
        found = english->second.find(key);
        if (found != english->second.end())
            return found->second;
    }
    mMissing.insert(key);
    return key;
}

void Localization::setCurrentLanguage(const std::string& name)
{
    // An unknown name selects English even when the table lacks English too; lookups then answer
    // their keys.
    mCurrent = mLanguages.count(name) ? name : kEnglish;
}

std::vector<std::string> Localization::languages() const
{
    std::vector<std::string> names;
    for (const auto& language : mLanguages)
        names.push_back(language.first);
    const Collator* collator = mCollator;
    // The map already yields names in byte order, and the stable sort keeps that order among names
    // the collator finds equal. With the case-folding default, "English", "Español", "deutsch" in
    // byte order become "deutsch", "English", "Español".
    std::stable_sort(names.begin(), names.end(), [collator](const std::string& a, const std::string& b) {
        return collator->compare(a, b) < 0;
    });
    return names;
}

std::string Localization::currentLanguageAsAscii() const
{
    const auto it = mLanguages.find(mCurrent);
    if (it != mLanguages.end()) {
        const auto ascii = it->second.find(kAsciiName);
        if (ascii != it->second.end())
            return ascii->second;
    }
    // Without an ascii_name, the language's own name is answered.
    return mCurrent;
}

std::string Localization::currentLanguagePathovaName() const
{
    const auto it = mLanguages.find(mCurrent);
    if (it != mLanguages.end()) {
        const auto pv = it->second.find(kPvName);
        if (pv != it->second.end())
            return pv->second;
    }
    // Empty when the current language has no pv_name or is not in the table.
    return std::string();
}

std::string replacePlaceholder(std::string text, const std::string& value)
{
    const std::string placeholder = "{0}";
    // The next search starts after the inserted value: for "{0} of {0}" with "3", the first
    // replacement gives "3 of {0}", the search resumes at index 1 and finds the second at 5,
    // giving "3 of 3".
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    return text;
}

} // namespace Zembrin
