#pragma once

// Every text the interface shows, looked up by key in the localization
// table "Localization.xml": one element per language, with the attributes
// "name" (shown in the menus, stored in the settings), "ascii_name" (picks
// the help page) and "pv_name" (the web service's code for the language),
// and one child element per text. A lookup answers the current language's
// text, else English's, else the key itself; it never fails.
//
// The table is read strictly: a document that is not well-formed gives an
// empty table (every lookup answers its key). A language element without a
// name is left out.
//
// Threads: loaded once; lookups and the language switch on the main thread.
// The shared instance is made once, safely against concurrent first use.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "src/GUI/Zembrin2/Platform.h"

namespace Zembrin {

class Localization {
public:
    using Strings = std::map<std::string, std::string>;

    Localization();

    // The process's table, read from the resource folder set before its
    // first use.
    static Localization& shared();
    static void setSharedResourceFolder(const std::string& folder);

    // Replaces the table with the file's (an unreadable file: empty).
    void loadFile(const std::string& path);
    void loadText(const std::string& text);
    // The collator that orders languages(); the default folds ASCII case.
    // It must outlive this object.
    void setCollator(const Collator* collator);

    std::string localizedString(const std::string& key) const;
    // The named language when the table has it, "English" otherwise.
    void setCurrentLanguage(const std::string& name);
    const std::string& current() const { return mCurrent; }
    std::vector<std::string> languages() const;
    std::string currentLanguageAsAscii() const;
    std::string currentLanguagePathovaName() const;
    const std::map<std::string, Strings>& languageStrings() const { return mLanguages; }
    // The keys asked for that no language of the table has (each answered
    // by the key itself), since the table was made: a table that lacks a
    // text some page shows.
    const std::set<std::string>& missingKeys() const { return mMissing; }

private:
    const Strings* currentStrings() const;

    std::string mCurrent = "English";
    std::map<std::string, Strings> mLanguages;
    CaseFoldCollator mDefaultCollator;
    const Collator* mCollator = &mDefaultCollator;
    mutable std::set<std::string> mMissing;
};

// The text with every "{0}" replaced by `value`; a "{0}" inside the value
// stays as it is.
std::string replacePlaceholder(std::string text, const std::string& value);

} // namespace Zembrin
