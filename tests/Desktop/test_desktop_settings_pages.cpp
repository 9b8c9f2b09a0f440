// The settings and diagnostics pages as data: the device list's entries
// and geometry, the options reaching the settings, the login entry and the
// engine, removal, and the diagnostics page's send link with its notice.

#include "src/GUI/Zembrin2/SettingsPages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/Utils.h"
#include "tests/Desktop/DesktopTestSupport.h"

namespace tests_Desktop_test_desktop_settings_pages {
using namespace Zembrin;

namespace {

// Localization table loaded by the fixture. The page texts the tests expect ("Back", "Clock",
// "Send logs", and so on) come from these entries, so a changed entry changes the expected
// strings.
const char* const kTable = R"(<?xml version="1.0" encoding="UTF-8"?>
<Localization>
  <Language name="English" ascii_name="English" pv_name="en-US">
    <LINK_BACK>Back</LINK_BACK>
    <DIAGNOSTICS_TITLE>Diagnostics</DIAGNOSTICS_TITLE>
    <MAIN_MENU_SETTINGS>SETTINGS ÄÖ</MAIN_MENU_SETTINGS>
    <MAIN_MENU_OPTION_OPENPATHOVA>Open</MAIN_MENU_OPTION_OPENPATHOVA>
    <MAIN_MENU_OPTION_AUTOSTART>Autostart</MAIN_MENU_OPTION_AUTOSTART>
    <MAIN_MENU_OPTION_SYNC_TIME>Clock</MAIN_MENU_OPTION_SYNC_TIME>
    <DEVICE_CONNECTED_TO_USER>User</DEVICE_CONNECTED_TO_USER>
    <LAST_SYNC_DATE>Synced</LAST_SYNC_DATE>
    <COMMAND_REMOVE>Remove</COMMAND_REMOVE>
    <ZEMBRIN_VERSION>Version</ZEMBRIN_VERSION>
    <RELEASE_NOTES>Notes</RELEASE_NOTES>
    <DIAGNOSTICS_BUTTON_TITLE>Send logs</DIAGNOSTICS_BUTTON_TITLE>
    <DIAGNOSTICS_INSTRUCTIONS>Send them.</DIAGNOSTICS_INSTRUCTIONS>
    <DIAGNOSTICS_CONFIRMATION_TITLE>Sure?</DIAGNOSTICS_CONFIRMATION_TITLE>
    <DIAGNOSTIC_CONFIRMATION_YES_BUTTON>Yes</DIAGNOSTIC_CONFIRMATION_YES_BUTTON>
    <DIAGNOSTIC_CONFIRMATION_NO_BUTTON>No</DIAGNOSTIC_CONFIRMATION_NO_BUTTON>
    <DIAGNOSTIC_NOEMAIL_FOUND_MESSAGE1>No user.</DIAGNOSTIC_NOEMAIL_FOUND_MESSAGE1>
    <DIAGNOSTIC_NOEMAIL_FOUND_MESSAGE2>Sign in</DIAGNOSTIC_NOEMAIL_FOUND_MESSAGE2>
  </Language>
</Localization>
)";

// Settings-page host double. It records each request as a readable string in calls, so a test can
// compare the whole order of host requests with one vector. sending and answerYes script the
// answers the diagnostics page gets.
class RecordingHost : public SettingsPagesHost {
public:
    explicit RecordingHost(Settings& settings) : mSettings(settings) {}
    void showPreviousView() override { calls.push_back("previous view"); }
    void showDiagnostics() override { calls.push_back("diagnostics"); }
    void showSettingsNoPrev() override { calls.push_back("settings, previous kept"); }
    void setSyncDeviceTime(bool on) override { calls.push_back(on ? "clock on" : "clock off"); }
    // As the delegate does: the settings lose the entry and are written.
    void removeUserDevice(const std::string& serial) override
    {
        // Recorded before the settings change, so the removal shows in calls even when the serial
        // matches no device.
        calls.push_back("remove " + serial);
        mSettings.removeUserDevice(serial);
        // This write is what makes the settings file exist after a removal. Option changes do not
        // pass through here and leave no file.
        mSettings.serialize();
    }
    // DiagnosticsView asks this after the confirmation. With true, the send link reports itself
    // unhandled and no send is made.
    bool stillSendingLogs() override { return sending; }
    void sendLogs() override { calls.push_back("send logs"); }
    bool confirm(const std::string& message, const std::string& first, const std::string& second) override
    {
        calls.push_back("ask " + message + " " + first + "/" + second);
        return answerYes;
    }

    std::vector<std::string> calls;
    bool sending = false;
    bool answerYes = true;

private:
    Settings& mSettings;
};

// Date formatter handed to the view: "t" followed by whole seconds since the epoch, so entry texts
// are predictable. For example, 1700000000 s gives "t1700000000".
std::string formatDate(SystemTime time)
{
    return "t" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
}

// Members are built in declaration order. home's temporary path therefore exists before Settings
// and the login entry take paths under it, and host and view are built after the objects they hold
// references to.
class SettingsPagesTest : public ::testing::Test {
protected:
    SettingsPagesTest()
        : settings(home.path + "/Settings.xml"),
          loginItems("zembrin", home.path + "/bin/zembrin2"),
          host(settings),
          view(texts, settings, loginItems, host, formatDate)
    {
        // The table is loaded after the view is built, but before any test asks the view to build
        // its texts.
        texts.loadText(kTable);
    }

    // Registers a device under its own user, with a key derived from the e-mail, and sets its last
    // sync to the given seconds since the epoch. formatDate then shows that date as "t<seconds>".
    void addDevice(const std::string& serial, const std::string& name, const std::string& email, long seconds)
    {
        settings.addUserDevice(serial, name, email, "user", "key-" + email, false);
        settings.updateLastSyncDate(serial, SystemTime(std::chrono::seconds(seconds)));
    }

    DesktopTest::TempHome home;
    Localization texts;
    Settings settings;
    AutostartLoginItems loginItems;
    RecordingHost host;
    SettingsView view;
};

} // namespace

TEST_F(SettingsPagesTest, DeviceListGeometryByCount)
{
    struct Case {
        int devices;
        float listHeight;
        float scrollHeight;
        bool scrolled;
    };
    // Entries are 74 high and 80 apart, so a list of n entries is 80 * (n - 1) + 74 high: 74, 154
    // and 234 for one to three. The scroll area follows the list only up to 158, so with three
    // devices it is capped at 158 and the view starts scrolled to the top.
    const Case cases[] = {{0, 0, 0, false}, {1, 74, 74, false}, {2, 154, 154, false}, {3, 234, 158, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.devices);
        // The fixture is shared by every case in the loop, so each case first empties the device
        // list.
        settings.clearUserDevices();
        for (int i = 0; i < c.devices; ++i)
            addDevice("S" + std::to_string(i), "Watch " + std::to_string(i), "u" + std::to_string(i) + "@x.invalid",
                      1000 + i);
        // Rebuilds the entries from the settings; no sync record is passed.
        view.updateView(nullptr);
        ASSERT_EQ(view.devices().size(), std::size_t(c.devices));
        EXPECT_EQ(view.listHeight(), c.listHeight);
        EXPECT_EQ(view.scrollHeight(), c.scrollHeight);
        EXPECT_EQ(view.scrolledToTop(), c.scrolled);
        for (int i = 0; i < c.devices; ++i) {
            const auto& entry = view.devices()[std::size_t(i)];
            // Boxes are laid out from y 0 in list order, one every 80 points, all 310 wide.
            EXPECT_EQ(entry.box.y, 80.0f * float(i));
            EXPECT_EQ(entry.box.width, 310);
            EXPECT_EQ(entry.box.height, 74);
        }
        // The first device stands lowest, the last at the top.
        if (c.devices > 0) {
            EXPECT_EQ(view.entryTopFromListTop(view.devices().back()), 0);
            // Measured from the list's top the order flips: with three devices the last entry's
            // top is 0 and the first one's is 234 - 74 = 160.
            EXPECT_EQ(view.entryTopFromListTop(view.devices().front()), c.listHeight - 74);
        }
    }
}

TEST_F(SettingsPagesTest, ATallerTextGrowsItsEntryAndPushesTheEntriesAbove)
{
    addDevice("S0", "Watch 0", "u0@x.invalid", 1000);
    addDevice("S1", "Watch 1", "a.long.address@x.invalid", 1001);
    addDevice("S2", "Watch 2", "u2@x.invalid", 1002);
    // The long address wraps onto two more lines; the other lines fit.
    view.setWrapGrowth([](const CustomTextView& text, float width) {
        EXPECT_EQ(width, SettingsView::kEntryText.width);
        return text.text().find("a.long.address@x.invalid") != std::string::npos ? 28.0f : 0.0f;
    });
    view.updateView(nullptr);
    ASSERT_EQ(view.devices().size(), 3u);
    // Growth pushes the later boxes down. Entry 1 is 74 + 28 = 102 high at y 80, so entry 2 starts
    // at 80 + 102 + 6 = 188, and the list is 188 + 74 = 262 high.
    const float boxY[] = {0, 80, 188};
    const float boxHeight[] = {74, 102, 74};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& entry = view.devices()[i];
        EXPECT_EQ(entry.box.y, boxY[i]);
        EXPECT_EQ(entry.box.height, boxHeight[i]);
        // The text frame stays 6 below its box's height and keeps the fixed top of kEntryText,
        // however tall the entry grows.
        EXPECT_EQ(entry.textFrame.height, boxHeight[i] - 6);
        EXPECT_EQ(entry.textFrame.y, SettingsView::kEntryText.y);
    }
    EXPECT_EQ(view.listHeight(), 262);
    // However tall the list grows, the scroll area stays at 158.
    EXPECT_EQ(view.scrollHeight(), 158);
    // Counted from the list's top, entry 1 begins at 262 - 80 - 102 = 80.
    EXPECT_EQ(view.entryTopFromListTop(view.devices()[1]), 262 - 80 - 102);
}

TEST_F(SettingsPagesTest, EntriesTextsAndPageTexts)
{
    // Added without a name or a sync date, yet it is listed first, ahead of B2.
    settings.addUserDevice("A1", "", "first@x.invalid", "one", "k1", false);
    addDevice("B2", "Vaskel Veko", "second@x.invalid", 1700000000);
    view.updateView(nullptr);
    ASSERT_EQ(view.devices().size(), 2u);

    const CustomTextView& nameless = view.devices()[0].text;
    // The nameless device is shown as "Vaskel Quillon". With no sync date, the "Synced " line ends
    // empty.
    EXPECT_EQ(nameless.text(), "Vaskel Quillon\n\nUser first@x.invalid\nSynced \nRemove");
    const CustomTextView& veko = view.devices()[1].text;
    EXPECT_EQ(veko.text(), "Vaskel Veko\n\nUser second@x.invalid\nSynced t1700000000\nRemove");
    // The runs are a bold, medium-size name run, then small plain runs, and finally the removal
    // link, whose target is the device's serial.
    const auto& runs = veko.runs();
    ASSERT_GE(runs.size(), 3u);
    EXPECT_TRUE(runs.front().bold);
    EXPECT_EQ(runs.front().fontSize, ColorsAndFonts::mediumFontSize());
    EXPECT_FALSE(runs[1].bold);
    EXPECT_EQ(runs[1].fontSize, ColorsAndFonts::smallFontSize());
    EXPECT_EQ(runs.back().link, std::optional<std::string>("B2"));
    for (const auto& run : runs)
        EXPECT_EQ(run.alignment, TextAlignment::Right);

    EXPECT_EQ(view.header(), "Zembrin settings äö");
    EXPECT_EQ(view.backTitle(), "Back");
    EXPECT_EQ(view.checkBoxBorder().bgColor(), 2);
    EXPECT_EQ(view.diagnosticsText().text(), "Diagnostics");
    // The diagnostics line is one link run whose target is the literal "diagnostics", which
    // clickedOnLink sends to the host.
    EXPECT_EQ(view.diagnosticsText().runs().front().link, std::optional<std::string>("diagnostics"));
    // The version line is getVersionText's result followed directly by the release-notes text,
    // with no separator.
    EXPECT_EQ(view.versionText().text(), getVersionText("Version", settings.server()) + "Notes");
    EXPECT_EQ(view.checkBox(SettingsView::Option::SyncTime).title, "Clock");
}

TEST_F(SettingsPagesTest, OptionsReachSettingsLoginEntryAndEngine)
{
    view.updateView(nullptr);
    // The AutoStart box reads as on although no login entry file exists yet; the file only follows
    // a change of the box.
    EXPECT_TRUE(view.checkBox(SettingsView::Option::AutoStart).on);
    EXPECT_FALSE(std::filesystem::exists(loginItems.entryPath()));

    // Turning AutoStart on writes the login entry file, and turning it off deletes it; the setting
    // keeps the last value.
    view.checkBoxChanged(SettingsView::Option::AutoStart, true);
    EXPECT_TRUE(std::filesystem::exists(loginItems.entryPath()));
    view.checkBoxChanged(SettingsView::Option::AutoStart, false);
    EXPECT_FALSE(std::filesystem::exists(loginItems.entryPath()));
    EXPECT_FALSE(settings.autostart());

    view.checkBoxChanged(SettingsView::Option::SyncTime, false);
    view.checkBoxChanged(SettingsView::Option::OpenPathova, false);
    EXPECT_FALSE(settings.syncTime());
    EXPECT_FALSE(settings.openPathovaWhenMovesSent());
    // Of the three options only SyncTime reaches the host, as "clock off"; OpenPathova changes
    // only the setting.
    EXPECT_EQ(host.calls, std::vector<std::string>{"clock off"});
    // The options are written with the settings' next write, not here.
    EXPECT_FALSE(std::filesystem::exists(settings.filename()));

    // A rebuild reads the boxes back from the settings held in memory.
    view.updateView(nullptr);
    EXPECT_FALSE(view.checkBox(SettingsView::Option::SyncTime).on);
    EXPECT_FALSE(view.checkBox(SettingsView::Option::OpenPathova).on);
}

TEST_F(SettingsPagesTest, RemoveLinkTakesThatDeviceAndRebuilds)
{
    addDevice("S1", "Watch", "a@x.invalid", 1);
    addDevice("S2", "Pod", "b@x.invalid", 2);
    // S2 and S3 share a user, so removing S2 must keep S3.
    addDevice("S3", "Belt", "b@x.invalid", 3);
    view.updateView(nullptr);
    ASSERT_EQ(view.devices().size(), 3u);

    // A serial's link removes that device through the host and rebuilds the list at once: two
    // entries, 154 high, which fit without scrolling.
    EXPECT_TRUE(view.clickedOnLink("S2"));
    std::vector<std::string> left;
    for (const auto& entry : view.devices())
        left.push_back(entry.serial);
    EXPECT_EQ(left.size(), 2u);
    EXPECT_EQ(std::count(left.begin(), left.end(), "S2"), 0);
    EXPECT_EQ(view.listHeight(), 154);
    EXPECT_FALSE(view.scrolledToTop());
    // The file exists only because the host wrote the settings during the removal.
    EXPECT_TRUE(std::filesystem::exists(settings.filename()));

    // The "diagnostics" link and the back button also go to the host; the whole order of requests
    // is checked at the end.
    EXPECT_TRUE(view.clickedOnLink("diagnostics"));
    view.backButtonPressed();
    EXPECT_EQ(host.calls, (std::vector<std::string>{"remove S2", "diagnostics", "previous view"}));
}

TEST_F(SettingsPagesTest, DiagnosticsSendLinkByRecord)
{
    struct Case {
        const char* name;
        bool withRecord;
        const char* email;
        const char* key;
        bool answerYes;
        bool sending;
        bool notice;
        bool handled;
        std::vector<std::string> calls;
    };
    // The confirmation as the host records it: the title, then the yes and no button texts.
    const std::string ask = "ask Sure? Yes/No";
    // A record with an empty e-mail or key shows the notice, asks nothing and still counts as
    // handled. Without a record, sending is allowed. The answer No stops after the question. A
    // host still sending is asked first, then the link reports itself unhandled and nothing is
    // sent.
    const Case cases[] = {
        {"no device", false, "", "", true, false, false, true, {ask, "send logs"}},
        {"signed-in device", true, "a@x.invalid", "k", true, false, false, true, {ask, "send logs"}},
        {"device without user", true, "", "", true, false, true, true, {}},
        {"device without key", true, "a@x.invalid", "", true, false, true, true, {}},
        {"answered No", false, "", "", false, false, false, true, {ask}},
        {"still sending", false, "", "", true, true, false, false, {ask}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh host so calls and answers do not carry over, while the settings
        // stay shared.
        RecordingHost caseHost(settings);
        caseHost.answerYes = c.answerYes;
        caseHost.sending = c.sending;
        DiagnosticsView diagnostics(texts, settings, caseHost);
        // The record lives only through the case; a null pointer stands for no connected device.
        Synchronization record;
        record.userEmail = c.email;
        record.userKey = c.key;
        diagnostics.updateView(c.withRecord ? &record : nullptr);

        EXPECT_EQ(diagnostics.errorVisible(), c.notice);
        if (c.notice) {
            EXPECT_EQ(diagnostics.errorText().text(), "No user.\n\nSign in");
            // The notice's last run links to the application page of the configured server.
            EXPECT_EQ(diagnostics.errorText().runs().back().link,
                      std::optional<std::string>(applicationPageUrl(settings.server())));
        } else {
            EXPECT_EQ(diagnostics.errorText().text(), "");
        }
        EXPECT_EQ(diagnostics.clickedOnLink("sendLogs"), c.handled);
        EXPECT_EQ(caseHost.calls, c.calls);
    }
}

TEST_F(SettingsPagesTest, DiagnosticsKeepsTheLastRecordAndItsTexts)
{
    DiagnosticsView diagnostics(texts, settings, host);
    Synchronization record; // a device without a user
    diagnostics.updateView(&record);
    EXPECT_EQ(diagnostics.header(), "Send logs");
    EXPECT_EQ(diagnostics.backTitle(), "Back");
    EXPECT_EQ(diagnostics.border().bgColor(), 2);
    // The instructions end with the button title as a link run targeting "sendLogs".
    EXPECT_EQ(diagnostics.instructionsText().text(), "Send them.\n\nSend logs");
    EXPECT_EQ(diagnostics.instructionsText().runs().back().link, std::optional<std::string>("sendLogs"));

    // An unplug does not refresh the page: the link still sees that record.
    EXPECT_TRUE(diagnostics.clickedOnLink("sendLogs"));
    // A link target the page does not know is reported unhandled.
    EXPECT_FALSE(diagnostics.clickedOnLink("http://example.invalid/"));
    diagnostics.backButtonPressed();
    // Back from diagnostics asks the host for the settings page with the previous view kept.
    EXPECT_EQ(host.calls, std::vector<std::string>{"settings, previous kept"});
}

// The settings keep one registration per serial number: a file naming one
// under two users reads as the later user's. The list then shows it once,
// and its removal leaves the other devices.
TEST_F(SettingsPagesTest, SerialUnderTwoUsersInTheFileIsListedOnceAndRemovedOnce)
{
    // Raw settings file: S1 appears under both users with different names, and S2 only under the
    // first user.
    DesktopTest::writeText(settings.filename(), R"(<Settings><Users>
  <User><Email>a@x.invalid</Email><UserKey>KA</UserKey>
    <Devices><Device><Id>S1</Id><Name>Watch</Name></Device><Device><Id>S2</Id><Name>Pod</Name></Device></Devices></User>
  <User><Email>b@x.invalid</Email><UserKey>KB</UserKey>
    <Devices><Device><Id>S1</Id><Name>Watch B</Name></Device></Devices></User>
</Users></Settings>)");
    settings.deserialize();
    view.updateView(nullptr);
    std::vector<std::string> listed;
    for (const auto& entry : view.devices())
        listed.push_back(entry.serial + " " + entry.text.text().substr(0, entry.text.text().find('\n')));
    // S1 is listed once, under the later user's name, and after S2.
    EXPECT_EQ(listed, (std::vector<std::string>{"S2 Pod", "S1 Watch B"}));

    // Removing S1 takes it from the only user still holding it; S2 under the first user stays.
    EXPECT_TRUE(view.clickedOnLink("S1"));
    ASSERT_EQ(view.devices().size(), 1u);
    EXPECT_EQ(view.devices()[0].serial, "S2");
    EXPECT_EQ(view.listHeight(), 74);
    // A serial no user holds rewrites the file unchanged.
    const std::string written = DesktopTest::readText(settings.filename());
    // An unknown serial still counts as a handled link and still writes the file, byte for byte
    // the same.
    EXPECT_TRUE(view.clickedOnLink("S9"));
    EXPECT_EQ(DesktopTest::readText(settings.filename()), written);
    EXPECT_EQ(view.devices().size(), 1u);
}
} // namespace tests_Desktop_test_desktop_settings_pages
