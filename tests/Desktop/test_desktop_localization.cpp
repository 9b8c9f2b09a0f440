// The localization table: fall-back to English and then to the key, the
// language list and names, and the shipped table.

#include "src/GUI/Zembrin2/Localization.h"

#include <gtest/gtest.h>

#include <cctype>

#include "DesktopTestSupport.h"
#include "src/GUI/Zembrin2/Utils.h"

namespace tests_Desktop_test_desktop_localization {
using namespace Zembrin;

namespace {

// Edge cases in one table. Suomi lacks ONLY_ENGLISH. Deutsch appears twice with no ascii_name.
// Ascii has ascii_name both as an attribute and as an element. One language has no name, and Bare
// has no pv_name.
const char* const kTable = R"(<?xml version="1.0" encoding="UTF-8"?>
<Localization>
  <Language name="English" ascii_name="English" pv_name="en-US">
    <HELLO>Hello {0}</HELLO>
    <ONLY_ENGLISH>English only</ONLY_ENGLISH>
  </Language>
  <Language name="suomi" ascii_name="Suomi" pv_name="fi-FI">
    <HELLO>Hei {0}</HELLO>
  </Language>
  <Language name="Deutsch" pv_name="de-DE"><HELLO>Alt</HELLO></Language>
  <Language name="Deutsch" pv_name="de-DE"><HELLO>Hallo {0}</HELLO></Language>
  <Language name="Ascii" ascii_name="Attr"><ascii_name>Element</ascii_name></Language>
  <Language ascii_name="Nameless"><HELLO>lost</HELLO></Language>
  <Language name="Bare"><HELLO>Bare</HELLO></Language>
</Localization>
)";

} // namespace

TEST(DesktopLocalization, LookupAndFallBack)
{
    Localization table;
    table.loadText(kTable);
    // After loading, English is current without a call to setCurrentLanguage.
    EXPECT_EQ(table.current(), "English");
    EXPECT_EQ(table.localizedString("HELLO"), "Hello {0}");

    table.setCurrentLanguage("suomi");
    EXPECT_EQ(table.current(), "suomi");
    EXPECT_EQ(table.localizedString("HELLO"), "Hei {0}");
    // A key missing from the current language falls back to English, and one missing there too
    // returns the key itself.
    EXPECT_EQ(table.localizedString("ONLY_ENGLISH"), "English only");
    EXPECT_EQ(table.localizedString("NO_SUCH_KEY"), "NO_SUCH_KEY");
    EXPECT_EQ(table.currentLanguageAsAscii(), "Suomi");
    EXPECT_EQ(table.currentLanguagePathovaName(), "fi-FI");
    // determineUserLanguage keeps the part of "fi-FI" before the dash.
    EXPECT_EQ(determineUserLanguage(table.currentLanguagePathovaName()), "fi");

    // A later language of the same name replaces the earlier one.
    table.setCurrentLanguage("Deutsch");
    EXPECT_EQ(table.localizedString("HELLO"), "Hallo {0}");
    // Deutsch has no ascii_name, so its name is returned instead.
    EXPECT_EQ(table.currentLanguageAsAscii(), "Deutsch");

    // A text element named like an attribute replaces its value.
    table.setCurrentLanguage("Ascii");
    EXPECT_EQ(table.currentLanguageAsAscii(), "Element");

    // No web service code: no language part, an empty scoreboard code.
    table.setCurrentLanguage("Bare");
    EXPECT_EQ(table.currentLanguagePathovaName(), "");
    // With no web service code, the scoreboard address ends in an empty "c=" parameter.
    EXPECT_EQ(scoreboardUrl(2, table.currentLanguagePathovaName()), "https://www.pathova.invalid/go?u=scoreboard&c=");

    // An unknown name (case matters) makes English current.
    table.setCurrentLanguage("Suomi");
    // "Suomi" differs from "suomi" only in case, and it still falls back to English, as does "".
    EXPECT_EQ(table.current(), "English");
    table.setCurrentLanguage("");
    EXPECT_EQ(table.current(), "English");

    // The language without a name is left out; the list is in collator order.
    EXPECT_EQ(table.languages(), (std::vector<std::string>{"Ascii", "Bare", "Deutsch", "English", "suomi"}));
}

// Covers a table without English, where a missing key answers itself, and broken or missing input,
// where the load leaves no languages.
TEST(DesktopLocalization, TablesWithoutEnglishOrBroken)
{
    Localization table;
    // The root element's name is not checked; "L" works like "Localization".
    table.loadText(R"(<L><Language name="Suomi"><HELLO>Hei</HELLO></Language></L>)");
    table.setCurrentLanguage("Suomi");
    EXPECT_EQ(table.localizedString("HELLO"), "Hei");
    EXPECT_EQ(table.localizedString("BYE"), "BYE");
    // English is current but missing: every key answers itself.
    table.setCurrentLanguage("English");
    EXPECT_EQ(table.current(), "English");
    // Even a key that Suomi has answers itself, because lookups use only the current language and
    // English.
    EXPECT_EQ(table.localizedString("HELLO"), "HELLO");
    EXPECT_EQ(table.currentLanguageAsAscii(), "English");
    EXPECT_EQ(table.currentLanguagePathovaName(), "");

    // An empty text, an unclosed Language element and two root elements each leave no languages.
    // The Suomi table loaded before is gone after the first of them.
    for (const char* broken : {"", "<L><Language name=\"English\"><HELLO>x</HELLO></L>", "<L/><L/>"}) {
        table.loadText(broken);
        EXPECT_TRUE(table.languages().empty()) << broken;
        EXPECT_EQ(table.localizedString("HELLO"), "HELLO");
    }
    // A missing file also leaves the table empty rather than keeping the last load.
    table.loadFile("/nonexistent/Localization.xml");
    EXPECT_TRUE(table.languages().empty());
}

// Every key the program uses must be in the shipped English table with a non-empty text, and the
// table must hold no other keys.
TEST(DesktopLocalization, ShippedTableHasEveryKeyInEnglish)
{
    const char* const keys[] = {
        "BALLOON_DEVICE_FOUND", "BALLOON_LOGS_SENT", "BALLOON_LOGS_SENT_FAILED", "BUTTON_HELP", "BUTTON_SEND_NOW",
        "BUTTON_VIEW_MOVES_IN_PATHOVA", "CHARGING", "COMMAND_REMOVE", "CONNECT_BUTTON_CONNECT",
        "CONNECT_KEY_REFUSED", "CONNECT_UPDATE_AVAILABLE", "CONNECT_UPDATE_AVAILABLE_NOTE", "CONNECT_WHY_TO_CONNECT_TEXT1",
        "CONNECT_WHY_TO_CONNECT_TEXT2", "CONNECT_WHY_TO_CONNECT_TEXT3", "DATA_DIRECTORY_IN_USE", "DATA_DIRECTORY_UNUSABLE",
        "DEVICE_CONNECTED_TO_USER",
        "DIAGNOSTICS_BUTTON_TITLE", "DIAGNOSTICS_CONFIRMATION_TITLE", "DIAGNOSTICS_INSTRUCTIONS", "DIAGNOSTICS_TITLE",
        "DIAGNOSTIC_CONFIRMATION_NO_BUTTON", "DIAGNOSTIC_CONFIRMATION_YES_BUTTON", "DIAGNOSTIC_NOEMAIL_FOUND_MESSAGE1",
        "DIAGNOSTIC_NOEMAIL_FOUND_MESSAGE2", "EMAILADDRESSVIEW_CONNECTTOPATHOVA_BUTTON_NOINTERNETCONNECTION_TOOLTIP",
        "EMAILADDRESSVIEW_HEADER", "ESW_ZEMBRIN_UPDATE_NOTIFICATION", "FULLY_CHARGED", "FWUPDATE_VERSION",
        "FWUPDATE_WHATS_NEW", "FW_RECOVERY_AVAILABLE_NOTE", "FW_RECOVERY_FAILED", "FW_RECOVERY_NEEDED",
        "FW_UPDATE_COMPLETED", "FW_UPDATE_FAILED", "FW_UPDATE_FAILED_TEXT1", "FW_UPDATE_FAILED_TEXT2",
        "FW_UPDATE_MANDATORY", "FW_UPDATE_RESTORE_FAILED", "FW_UPDATE_SETTINGS_RESTORED_LATER", "FW_VERSION", "GET_SATELLITEDATA_LINK", "HOW_DO_I_DO_THIS",
        "INFO_MOVES_PENDING", "INFO_NOT_YET_SENT", "INFO_NO_INTERNET_CONNECTION", "INFO_N_MOVES_STORED",
        "INFO_ONE_MOVE_PENDING", "INFO_ONE_MOVE_STORED",
        "INSTRUCTION_TEXT1", "INSTRUCTION_TEXT2", "LAST_SYNC_DATE", "LINK_BACK", "MAIN_MENU_FORCE_FW_UPDATE",
        "MAIN_MENU_OPENINSTRUCTIONS", "MAIN_MENU_OPTION_AUTOSTART", "MAIN_MENU_OPTION_OPENPATHOVA",
        "MAIN_MENU_OPTION_SYNCHRONIZE", "MAIN_MENU_OPTION_SYNC_TIME", "MAIN_MENU_QUIT", "MAIN_MENU_SETTINGS",
        "ZEMBRIN_VERSION", "NEW_VERSION_NOTIFICATION", "RECONNECTED_DEVICE_TO_SEND_MOVES", "RELEASE_NOTES",
        "SENDING_LOGS_INFORMATIVE_ERROR_TEXT", "SERVICE_UNREACHABLE_HEADER", "SERVICE_UNREACHABLE_TEXT",
        "SETTINGS_CHANGED_NOTIFY", "SIGN_IN_HANDOVER_INCOMPLETE", "SIGN_IN_HANDOVER_NOT_FROM_PAGE",
        "SIGN_IN_PAGE_UNAVAILABLE", "TRANSFER_FAILED",
        "TRANSFER_FAILED_1", "TRANSFER_FAILED_2", "TRANSFER_FAILED_3", "TRANSFER_FAILED_DATA_WILL_BE_SENT_LATER", "TRANSFER_INFO_1", "TRANSFER_INFO_2", "TRANSFER_INFO_3",
        "TRANSFER_INFO_4", "TRANSFER_INFO_DONT_REMOVE_DEVICE", "TRANSFER_INFO_REMOVE_DEVICE", "TRANSFER_LOG_LEFT_OUT",
        "TRANSFER_LOGS_LEFT_OUT", "TRANSFER_LOG_NOT_STORED_DISK_FULL", "TRANSFER_LOGS_NOT_STORED_DISK_FULL",
        "TRANSFER_LOGS_STAY_LOCAL", "TRANSFER_N_LOGS_STORED", "TRANSFER_ONE_LOG_STORED", "TRANSFER_OK",
        "TRANSFER_NOT_FOR_DEVICE",
        "UNDER_MAINTENANCE_HEADER", "UNDER_MAINTENANCE_TEXT", "UPDATEWITHOUTSAVE_BUTTON_BACK",
        "UPDATEWITHOUTSAVE_BUTTON_CONTINUE", "UPDATEWITHOUTSAVE_WARNING", "UPDATE_NOW",
    };
    // Guards the list's length, which the size check further down depends on.
    ASSERT_EQ(sizeof keys / sizeof keys[0], 100u);
    // The folder is set before this test's first use of shared().
    Localization::setSharedResourceFolder(std::string(TARVO_SOURCE_DIR) + "/src/GUI/resources");
    Localization& shipped = Localization::shared();
    // shared() returns the same object each time.
    EXPECT_EQ(&shipped, &Localization::shared());
    ASSERT_EQ(shipped.languageStrings().count("English"), 1u);
    const Localization::Strings& english = shipped.languageStrings().at("English");
    for (const char* key : keys) {
        const auto it = english.find(key);
        ASSERT_NE(it, english.end()) << key;
        EXPECT_FALSE(it->second.empty()) << key;
    }
    // Nothing else but the two attribute entries.
    EXPECT_EQ(english.size(), sizeof keys / sizeof keys[0] + 2u);
    EXPECT_EQ(shipped.currentLanguagePathovaName(), "en-US");
}

// Reads the shipped table into its own instance and checks the words the texts use, not their
// exact wording.
TEST(DesktopLocalization, ShippedTextsSayWhatTheyAreAbout)
{
    Localization shipped;
    shipped.loadFile(std::string(TARVO_SOURCE_DIR) + "/src/GUI/resources/Localization.xml");
    // Returns a lowercased copy. The unsigned char cast keeps std::tolower defined for bytes above
    // 127.
    const auto lower = [&](const std::string& key) {
        std::string text = shipped.localizedString(key);
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    // Each step's line and failure text name that step: 1 reads the
    // device, 2 merges and writes the settings, 3 sends the moves, 4 sends
    // the satellite data.
    const struct {
        int step;
        const char* word;
        const char* others[3];
    } steps[] = {
        {1, "reading", {"settings", "moves", "satellite"}},
        {2, "settings", {"reading", "moves", "satellite"}},
        {3, "moves", {"reading", "settings", "satellite"}},
        {4, "satellite", {"reading", "settings", "moves"}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        std::vector<std::string> texts{lower("TRANSFER_INFO_" + std::to_string(s.step))};
        // Only steps 1 to 3 have a failure text to check. Step 4 checks just its line.
        if (s.step <= 3)
            texts.push_back(lower("TRANSFER_FAILED_" + std::to_string(s.step)));
        for (const std::string& text : texts) {
            EXPECT_NE(text.find(s.word), std::string::npos) << text;
            // Besides naming its own step, no text may name any of the other three steps.
            for (const char* other : s.others)
                EXPECT_EQ(text.find(other), std::string::npos) << text;
        }
    }
    // Step 3's failure text gets no device name: it must not ask for one.
    EXPECT_EQ(lower("TRANSFER_FAILED_3").find("{0}"), std::string::npos);

    // A firmware update waiting for the device is about the firmware, not
    // about an update of this program, and names its version.
    for (const char* key : {"CONNECT_UPDATE_AVAILABLE", "CONNECT_UPDATE_AVAILABLE_NOTE", "FWUPDATE_VERSION"}) {
        EXPECT_NE(lower(key).find("firmware"), std::string::npos) << key;
        EXPECT_EQ(lower(key).find("zembrin"), std::string::npos) << key;
    }
    // Builds the version line as the pages do. The name goes into FWUPDATE_VERSION, " - " and
    // FW_VERSION follow, and the outer call puts "2.1.0" into any "{0}" still left.
    const std::string versionLine = Zembrin::replacePlaceholder(
        Zembrin::replacePlaceholder(shipped.localizedString("FWUPDATE_VERSION"), "Mirel") + " - " +
            shipped.localizedString("FW_VERSION"),
        "2.1.0");
    EXPECT_NE(versionLine.find("Mirel"), std::string::npos) << versionLine;
    EXPECT_NE(versionLine.find("2.1.0"), std::string::npos) << versionLine;
    // The device name must not come straight after the word "Version".
    EXPECT_EQ(versionLine.find("Version Mirel"), std::string::npos) << versionLine;
    // The note beside the update button is followed by ":".
    const std::string mandatory = shipped.localizedString("FW_UPDATE_MANDATORY");
    ASSERT_FALSE(mandatory.empty());
    // The note must not end in any of the four marks in ".:!?".
    EXPECT_EQ(std::string(".:!?").find(mandatory.back()), std::string::npos) << mandatory;
    // The notice for a service that cannot be reached is not its maintenance.
    EXPECT_EQ(lower("SERVICE_UNREACHABLE_HEADER").find("maintenance"), std::string::npos);
}

// Every "{0}" is replaced. A text without the mark is unchanged, a value that is itself "{0}" is
// not expanded again, and an empty value removes each mark.
TEST(DesktopLocalization, PlaceholderReplacedEverywhereButInsideTheValue)
{
    EXPECT_EQ(Zembrin::replacePlaceholder("{0} and {0}", "x"), "x and x");
    EXPECT_EQ(Zembrin::replacePlaceholder("no mark", "x"), "no mark");
    EXPECT_EQ(Zembrin::replacePlaceholder("{0}!", "{0}"), "{0}!");
    EXPECT_EQ(Zembrin::replacePlaceholder("{0}{0}", ""), "");
}
} // namespace tests_Desktop_test_desktop_localization
