// The home page as data: each state of the notification area with and
// without a device, the maintenance state until the next state is set,
// "{0}" in the notices, the instructions with the application page, the
// version text and the links it handles itself.

#include "src/GUI/Zembrin2/InstructionsView.h"

#include <gtest/gtest.h>

#include "DesktopTestSupport.h"
#include "PageTestSupport.h"
#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/Utils.h"

namespace tests_Desktop_test_desktop_instructions_view {
using namespace Zembrin;
using DesktopTest::linksOf;

namespace {

// Only the English texts the view uses. Several carry "{0}" so the tests can see where a value is
// put in and where the mark stays as written.
const char* const kTable = R"(<?xml version="1.0" encoding="UTF-8"?>
<Localization>
  <Language name="English" ascii_name="English" pv_name="en-US">
    <NEW_VERSION_NOTIFICATION>New version.</NEW_VERSION_NOTIFICATION>
    <SETTINGS_CHANGED_NOTIFY>Settings of {0} changed.</SETTINGS_CHANGED_NOTIFY>
    <RECONNECTED_DEVICE_TO_SEND_MOVES>Reconnect {0}.</RECONNECTED_DEVICE_TO_SEND_MOVES>
    <INFO_MOVES_PENDING>{0} pending.</INFO_MOVES_PENDING>
    <INFO_ONE_MOVE_PENDING>{0} pending move.</INFO_ONE_MOVE_PENDING>
    <INFO_NOT_YET_SENT>Not sent ({0}).</INFO_NOT_YET_SENT>
    <INFO_NO_INTERNET_CONNECTION>Offline, {0} kept.</INFO_NO_INTERNET_CONNECTION>
    <BUTTON_SEND_NOW>Send now</BUTTON_SEND_NOW>
    <UNDER_MAINTENANCE_HEADER>Maintenance</UNDER_MAINTENANCE_HEADER>
    <UNDER_MAINTENANCE_TEXT>Back soon.</UNDER_MAINTENANCE_TEXT>
    <SERVICE_UNREACHABLE_HEADER>Unreachable</SERVICE_UNREACHABLE_HEADER>
    <SERVICE_UNREACHABLE_TEXT>Check the network.</SERVICE_UNREACHABLE_TEXT>
    <INSTRUCTION_TEXT1>Plug in.</INSTRUCTION_TEXT1>
    <INSTRUCTION_TEXT2>We sync.</INSTRUCTION_TEXT2>
    <HOW_DO_I_DO_THIS>How?</HOW_DO_I_DO_THIS>
    <ZEMBRIN_VERSION>Version</ZEMBRIN_VERSION>
  </Language>
</Localization>
)";

// Records the force flag of each sync request and counts update starts. It answers the environment
// question with whatever server holds.
class RecordingHost : public InstructionsViewHost {
public:
    void startSync(bool force) override { syncs.push_back(force); }
    bool startUpdate() override
    {
        ++updates;
        // Always reports the update as started.
        return true;
    }
    int serverEnvironment() override { return server; }

    std::vector<bool> syncs;
    int updates = 0;
    int server = 0;
};

// Members are built in declaration order, so texts and host exist when view is built with them.
// The table itself is loaded only after the view exists.
class InstructionsViewTest : public ::testing::Test {
protected:
    InstructionsViewTest() : view(texts, host)
    {
        texts.loadText(kTable);
        record.deviceName = "Vaskel Veko";
    }

    // Lives for the whole test, ahead of the other members.
    DesktopTest::TempHome home; // no site address set
    Localization texts;
    RecordingHost host;
    InstructionsView view;
    Synchronization record;
};

} // namespace

// Each row prepares a new view, refreshes it with a record or with none, and checks the
// notification text, its links, its icon and the border. It also checks that the instructions stay
// in place. From the rows, showMovesPending takes a count, an offline flag and an update flag.
TEST_F(InstructionsViewTest, StateTable)
{
    // A named null, so rows can say "no device" in the same pointer type as &record.
    const Synchronization* const none = nullptr;
    const struct {
        const char* what;
        std::function<void(InstructionsView&)> prepare;
        const Synchronization* record;
        std::string notification;
        std::vector<std::string> links;
        std::string icon;
    } rows[] = {
        {"plain", [](InstructionsView& v) { v.showMovesPending(0, false, false); }, &record, "", {}, ""},
        {"plain without device", [](InstructionsView& v) { v.showMovesPending(0, false, false); }, none, "", {}, ""},
        {"update", [](InstructionsView& v) { v.showMovesPending(0, false, true); }, &record, "New version.\n",
         {"update"}, "icon_notok"},
        {"pending with device", [](InstructionsView& v) { v.showMovesPending(3, false, false); }, &record,
         "3 pending. Not sent (3). Send now", {"sync"}, "icon_notok"},
        {"pending without device", [](InstructionsView& v) { v.showMovesPending(3, false, false); }, none,
         "3 pending. Not sent (3). Reconnect {0}.", {}, "icon_notok"},
        {"pending offline", [](InstructionsView& v) { v.showMovesPending(12, true, false); }, &record,
         "Offline, 12 kept.\n\n12 pending. Not sent (12). Send now", {"sync"}, "icon_notok"},
        {"update found while away keeps the count",
         [](InstructionsView& v) {
             v.showMovesPending(3, false, false);
             v.noteUpdateAvailable();
         },
         &record, "New version.\n3 pending. Not sent (3). Send now", {"update", "sync"}, "icon_notok"},
        {"update and pending", [](InstructionsView& v) { v.showMovesPending(1, false, true); }, &record,
         "New version.\n1 pending move. Not sent (1). Send now", {"update", "sync"}, "icon_notok"},
        {"settings changed wins over pending",
         [](InstructionsView& v) {
             v.showMovesPending(4, false, false);
             v.showSettingsChangedNotification("Vaskel Quillon");
         },
         &record, "Settings of Vaskel Quillon changed.\nReconnect Vaskel Quillon.", {}, "icon_notok"},
        {"update and settings changed",
         [](InstructionsView& v) {
             v.showMovesPending(4, false, true);
             v.showSettingsChangedNotification("Veko {0}");
         },
         none, "New version.\nSettings of Veko {0} changed.\nReconnect Veko {0}.", {"update"}, "icon_notok"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A new view per row keeps notification state from carrying between rows. The host is
        // shared, but no row makes it record anything.
        InstructionsView fresh(texts, host);
        row.prepare(fresh);
        fresh.updateView(row.record);
        EXPECT_EQ(fresh.notificationText().text(), row.notification);
        // Links come out in text order, so the update link always comes before the sync link.
        EXPECT_EQ(linksOf(fresh.notificationText()), row.links);
        EXPECT_EQ(fresh.notificationText().statusIconName(), row.icon);
        EXPECT_FALSE(fresh.notificationText().centerIcon());
        // The border shows only when there is a notice, and its colour is the same in all these
        // states.
        EXPECT_EQ(fresh.borderVisible(), !row.notification.empty());
        EXPECT_EQ(fresh.border().bgColor(), 0);
        for (const auto& run : fresh.notificationText().runs())
            EXPECT_EQ(run.fontSize, ColorsAndFonts::mediumFontSize());
        // The instructions and the picture show in every state but one.
        EXPECT_TRUE(fresh.imageVisible());
        EXPECT_EQ(fresh.instructions1().text(), "1.");
        EXPECT_EQ(fresh.instructions2().text(), "2.");
        EXPECT_EQ(fresh.instructionsText1().text(), "Plug in.");
        EXPECT_EQ(fresh.instructionsText2().text(), "We sync. How?");
    }
}

// showServerDown drops the pending count and the update flag. Refreshes with or without a record
// keep the maintenance notice until a settings change or a pending state replaces it.
TEST_F(InstructionsViewTest, MaintenanceUntilTheNextPendingState)
{
    view.showMovesPending(7, true, true);
    view.showServerDown();
    EXPECT_EQ(view.pendingMoveCount(), 0);
    EXPECT_FALSE(view.updateAvailable());
    // The first pass refreshes with the record and the second without, and both must show the same
    // maintenance page.
    for (int refresh = 0; refresh < 2; ++refresh) {
        // Refreshes (activation, language, unplugging) keep the state.
        view.updateView(refresh == 0 ? &record : nullptr);
        EXPECT_EQ(view.notificationText().text(), "Maintenance\nBack soon.");
        const auto& runs = view.notificationText().runs();
        // Two runs: a header in the big font and a body in the small font.
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[0].fontSize, ColorsAndFonts::bigFontSize());
        EXPECT_EQ(runs[1].fontSize, ColorsAndFonts::smallFontSize());
        EXPECT_EQ(view.notificationText().statusIconName(), "under_maintenance");
        EXPECT_TRUE(view.borderVisible());
        EXPECT_EQ(view.border().bgColor(), 3);
        // The maintenance border has its own colour and neither fill nor frame.
        EXPECT_FALSE(view.border().style().fill);
        EXPECT_FALSE(view.border().style().frame);
        EXPECT_FALSE(view.imageVisible());
        // While under maintenance the picture and all four instruction texts are hidden or
        // emptied, but the version text still shows.
        for (const CustomTextView* text : {&view.instructions1(), &view.instructions2(), &view.instructionsText1(),
                                           &view.instructionsText2()})
            EXPECT_EQ(text->text(), "");
        EXPECT_FALSE(view.versionText().text().empty());
    }

    // A settings change for an unplugged device also ends it.
    view.showSettingsChangedNotification("Vaskel Veko");
    view.updateView(nullptr);
    EXPECT_EQ(view.notificationText().text(), "Settings of Vaskel Veko changed.\nReconnect Vaskel Veko.");
    EXPECT_TRUE(view.imageVisible());

    view.showServerDown();
    view.updateView(&record);
    // A pending state with no moves, offline flag or update ends maintenance and leaves no notice
    // at all.
    view.showMovesPending(0, false, false);
    view.updateView(&record);
    EXPECT_EQ(view.notificationText().text(), "");
    // No notice: neither the frame nor the last notice's icon shows.
    EXPECT_EQ(view.notificationText().statusIconName(), "");
    // With no notice, no status icon is made, here asked for at size 60.
    EXPECT_FALSE(view.notificationText().statusIcon(60.0f));
    EXPECT_FALSE(view.borderVisible());
    EXPECT_EQ(view.border().bgColor(), 0);
    EXPECT_TRUE(view.imageVisible());
    EXPECT_EQ(view.instructionsText1().text(), "Plug in.");
    EXPECT_EQ(view.instructionsText1().runs().at(0).fontSize, ColorsAndFonts::mediumFontSize());
}

// The unreachable notice has its own flag, text and icon. It never sets the maintenance flag, and
// each of the two states replaces the other.
TEST_F(InstructionsViewTest, UnreachableIsNotMaintenance)
{
    view.showMovesPending(7, true, true);
    view.showServerUnreachable();
    view.updateView(&record);
    EXPECT_TRUE(view.serverUnreachable());
    EXPECT_FALSE(view.underMaintenance());
    EXPECT_EQ(view.notificationText().text(), "Unreachable\nCheck the network.");
    EXPECT_EQ(view.notificationText().statusIconName(), "icon_notok");
    EXPECT_TRUE(view.borderVisible());
    // The maintenance answer that follows replaces it, and the other way.
    view.showServerDown();
    view.updateView(&record);
    EXPECT_EQ(view.notificationText().text(), "Maintenance\nBack soon.");
    // Unreachable and then a pending state: the pending state clears the unreachable flag and,
    // with no moves, shows nothing.
    view.showServerUnreachable();
    view.showMovesPending(0, false, false);
    view.updateView(&record);
    EXPECT_FALSE(view.serverUnreachable());
    EXPECT_EQ(view.notificationText().text(), "");
}

// A settings change keeps the count, the offline flag and the update flag it was given before, and
// stores the device name to show.
TEST_F(InstructionsViewTest, SettingsChangeKeepsCountAndUpdateFlag)
{
    view.showMovesPending(5, true, true);
    view.showSettingsChangedNotification("Vaskel Veko");
    EXPECT_EQ(view.pendingMoveCount(), 5);
    EXPECT_TRUE(view.noInternetConnection());
    EXPECT_TRUE(view.updateAvailable());
    EXPECT_EQ(view.disconnectedDeviceName(), "Vaskel Veko");

    // The next pending state ends it and shows the count given then.
    view.showMovesPending(2, false, false);
    view.updateView(nullptr);
    EXPECT_EQ(view.notificationText().text(), "2 pending. Not sent (2). Reconnect {0}.");
}

TEST_F(InstructionsViewTest, ApplicationPageAndVersionText)
{
    // For each environment, the link after "How?" is applicationPageUrl of that value and the
    // version text is getVersionText with the "Version" text.
    for (int server : {0, 2, 5}) {
        SCOPED_TRACE(server);
        host.server = server;
        view.showMovesPending(0, false, false);
        view.updateView(&record);
        EXPECT_EQ(linksOf(view.instructionsText2()), std::vector<std::string>{applicationPageUrl(server)});
        EXPECT_EQ(view.versionText().text(), getVersionText("Version", server));
        EXPECT_EQ(view.versionText().runs().at(0).fontSize, ColorsAndFonts::smallFontSize());
    }
    // After the loop the host answers 5, the last value, and the link for it is this local
    // address.
    EXPECT_EQ(linksOf(view.instructionsText2()).at(0), "http://127.0.0.1:5555/applications/zembrin");
}

// Only "sync" and "update" are handled here. "sync" asks for a sync without force and "update"
// starts one update. Every other link, the empty one included, returns false and calls nothing.
TEST_F(InstructionsViewTest, LinksItHandles)
{
    EXPECT_TRUE(view.linkClicked("sync"));
    EXPECT_EQ(host.syncs, std::vector<bool>{false});
    EXPECT_TRUE(view.linkClicked("update"));
    EXPECT_EQ(host.updates, 1);
    // Web addresses and anything else are the text view's to open.
    for (const char* other : {"http://127.0.0.1:5555/applications/zembrin", "https://www.pathova.invalid/", "sgee",
                              "zb_update", ""})
        EXPECT_FALSE(view.linkClicked(other)) << other;
    // The unhandled links added no sync and no update.
    EXPECT_EQ(host.syncs.size(), 1u);
    EXPECT_EQ(host.updates, 1);
}

// Each refresh of the home page redraws its charging display once.
TEST_F(InstructionsViewTest, HomePageHasAChargingBar)
{
    EXPECT_EQ(view.className(), "InstructionsView");
    EXPECT_TRUE(view.showsCharging());
    const unsigned before = view.chargingRedraws();
    view.updateView(&record);
    EXPECT_EQ(view.chargingRedraws(), before + 1);
}
} // namespace tests_Desktop_test_desktop_instructions_view
