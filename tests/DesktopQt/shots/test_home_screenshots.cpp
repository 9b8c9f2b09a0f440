// The home page and the connect page as the user sees them: home plain,
// with moves waiting and under maintenance; the connect page with the
// satellite-data link, with the firmware notice, and after a firmware
// update. Fixture texts and record; the charge level is fixed. The
// version text names the build, so it is left out of the pictures.

#include "DesktopQt/WindowTestSupport.h"
#include "DesktopQt/support/QuietHosts.h"
#include "DesktopQt/support/Screenshots.h"
#include "src/GUI/Qt/QtConnectPage.h"
#include "src/GUI/Qt/QtInstructionsPage.h"
#include "src/GUI/Qt/QtMainWindow.h"
#include "src/GUI/Qt/QtPlatform.h"
#include "src/GUI/Zembrin2/Localization.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tests_DesktopQt_shots_test_home_screenshots {
using namespace Zembrin;
using namespace DesktopQtTest;

namespace {

// The pages look these keys up in place of the program's own table, so the pictures change only
// when these entries do; an entry with {0} takes one value, such as the count of waiting moves or
// the device name.
const char* const kPageTexts = R"(<?xml version="1.0" encoding="UTF-8"?>
<Localization>
  <Language name="English" ascii_name="English" pv_name="en-US">
    <BUTTON_HELP>Help</BUTTON_HELP>
    <MAIN_MENU_SETTINGS>Settings</MAIN_MENU_SETTINGS>
    <CHARGING>CHARGING</CHARGING>
    <NEW_VERSION_NOTIFICATION>A new version is available.</NEW_VERSION_NOTIFICATION>
    <INFO_MOVES_PENDING>{0} moves are waiting to be sent.</INFO_MOVES_PENDING>
    <INFO_NOT_YET_SENT>Not yet sent</INFO_NOT_YET_SENT>
    <BUTTON_SEND_NOW>Send now</BUTTON_SEND_NOW>
    <RECONNECTED_DEVICE_TO_SEND_MOVES>Connect your device again to send its moves.</RECONNECTED_DEVICE_TO_SEND_MOVES>
    <UNDER_MAINTENANCE_HEADER>Pathova is under maintenance</UNDER_MAINTENANCE_HEADER>
    <UNDER_MAINTENANCE_TEXT>Your moves are kept and sent when Pathova is back.</UNDER_MAINTENANCE_TEXT>
    <INSTRUCTION_TEXT1>Connect your device to the computer.</INSTRUCTION_TEXT1>
    <INSTRUCTION_TEXT2>Zembrin sends your moves to Pathova.</INSTRUCTION_TEXT2>
    <HOW_DO_I_DO_THIS>How do I do this?</HOW_DO_I_DO_THIS>
    <ZEMBRIN_VERSION>Zembrin version</ZEMBRIN_VERSION>
    <EMAILADDRESSVIEW_HEADER>Connect to Pathova</EMAILADDRESSVIEW_HEADER>
    <CONNECT_BUTTON_CONNECT>Connect</CONNECT_BUTTON_CONNECT>
    <CONNECT_WHY_TO_CONNECT_TEXT1>Connect {0} to Pathova to keep your moves safe.</CONNECT_WHY_TO_CONNECT_TEXT1>
    <CONNECT_WHY_TO_CONNECT_TEXT2>Your moves are sent to Pathova each time you plug in your device.</CONNECT_WHY_TO_CONNECT_TEXT2>
    <CONNECT_WHY_TO_CONNECT_TEXT3>Settings you change in Pathova reach your device at the next sync.</CONNECT_WHY_TO_CONNECT_TEXT3>
    <CONNECT_UPDATE_AVAILABLE_NOTE>Update the firmware before you connect your device.</CONNECT_UPDATE_AVAILABLE_NOTE>
    <FWUPDATE_VERSION>Firmware update for {0}</FWUPDATE_VERSION>
    <FW_VERSION>version {0}</FW_VERSION>
    <UPDATEWITHOUTSAVE_BUTTON_CONTINUE>Continue</UPDATEWITHOUTSAVE_BUTTON_CONTINUE>
    <CONNECT_UPDATE_AVAILABLE>New firmware for {0}</CONNECT_UPDATE_AVAILABLE>
    <GET_SATELLITEDATA_LINK>Get satellite data</GET_SATELLITEDATA_LINK>
    <FW_UPDATE_COMPLETED>The firmware update is complete.</FW_UPDATE_COMPLETED>
    <FWUPDATE_WHATS_NEW>What's new</FWUPDATE_WHATS_NEW>
  </Language>
</Localization>)";

// gtest makes a fresh fixture for each test, so a record set in HomePage never reaches
// ConnectPage; within one test, delegate.record carries from one shot to the next, which is why
// HomePage resets it before the maintenance shot.
struct HomeShots : ::testing::Test {
    Localization texts;
    QtTimers timers;
    LocalNotificationCenter centre;
    RecordingOpener opener;
    FixedDelegate delegate;
    QuietPageHost host;
    NoProbe probe;
    NoRoute reachability;

    void SetUp() override
    {
        useSourceImages();
        texts.loadText(kPageTexts);
    }

    // Fills only the name, the update flag and the version: quillon(true) gives version "2.4.1",
    // while quillon(false) leaves the version empty and the flag false.
    Synchronization quillon(bool firmware)
    {
        Synchronization record;
        record.deviceName = "Vaskel Quillon 2";
        record.firmwareUpdateAvailable = firmware;
        record.firmwareVersion = firmware ? "2.4.1" : "";
        return record;
    }

    // Draws the window with both pages after `drive`.
    bool shot(const char* name, const std::function<void(QtMainWindow&)>& drive)
    {
        // A new window for each shot keeps page state from one shot out of the next; only the
        // fixture members are shared between shots.
        QtMainWindow window(texts, timers, centre, opener);
        // The pointer is kept so that the version text can be reached after drive has run.
        auto* home = new QtInstructionsPage(texts, host, opener);
        window.addPage(home);
        window.addPage(new QtConnectPage(texts, host, probe, reachability, timers, opener));
        // attach and detach bracket drive and the render, and detach also runs when the picture
        // does not match.
        window.attach(delegate);
        drive(window);
        // Hidden after drive and before show, so whatever drive's view call makes visible, the
        // build-dependent text is absent from the render.
        home->versionText().hide();
        window.show();
        // The result is held so detach still runs, and returned so the caller's EXPECT_TRUE names
        // the shot that failed.
        const bool same = Screenshots::matchesGolden(Screenshots::renderWindow(window), name);
        window.detach();
        return same;
    }
};

} // namespace

TEST_F(HomeShots, HomePage)
{
    // Runs with no record; home_pending sets one and passes 3 in place of 0.
    EXPECT_TRUE(shot("home_plain", [](QtMainWindow& w) { w.showInstructionsView(0, false, false); }));
    delegate.record = quillon(false);
    EXPECT_TRUE(shot("home_pending", [](QtMainWindow& w) { w.showInstructionsView(3, false, true); }));
    // Cleared so that the maintenance shot, like home_plain, runs without a record.
    delegate.record.reset();
    EXPECT_TRUE(shot("home_maintenance", [](QtMainWindow& w) { w.showPathovaUnderMaintenance(); }));
}

TEST_F(HomeShots, ConnectPage)
{
    // The three connect shots differ only in record and argument: the second has the update flag
    // and version "2.4.1", and the third goes back to a record without an update and passes true.
    delegate.record = quillon(false);
    EXPECT_TRUE(shot("connect_satellite_link", [](QtMainWindow& w) { w.showConnectToPathovaView(false); }));
    delegate.record = quillon(true);
    EXPECT_TRUE(shot("connect_firmware", [](QtMainWindow& w) { w.showConnectToPathovaView(false); }));
    delegate.record = quillon(false);
    EXPECT_TRUE(shot("connect_firmware_updated", [](QtMainWindow& w) { w.showConnectToPathovaView(true); }));
}
} // namespace tests_DesktopQt_shots_test_home_screenshots
