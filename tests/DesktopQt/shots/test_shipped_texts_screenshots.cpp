// The pages whose other shots use fixture texts, drawn once more with the
// program's own table: the home page (plain, and the service that cannot be
// reached), the connect page (a firmware update waiting for a device of the
// demo family, and after the update) and the transfer page after a failed
// settings step and at the end of a dive computer's sync. The firmware, settings, diagnostics, sign-in and sync shots
// use the program's table already. The version text names the build, so it
// is left out of the pictures.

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

namespace tests_DesktopQt_shots_test_shipped_texts_screenshots {
using namespace Zembrin;
using namespace DesktopQtTest;

namespace {

struct ShippedTextShots : ::testing::Test {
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
        texts.loadFile(std::string(TARVO_DESKTOP_RESOURCES_DIR) + "/Localization.xml");
    }

    static Synchronization mirel(bool firmware)
    {
        Synchronization record;
        record.deviceName = "Mirel";
        record.deviceId = "MI0001";
        record.firmwareUpdateAvailable = firmware;
        record.firmwareVersion = firmware ? "2.1.0" : "";
        return record;
    }

    bool shot(const char* name, const std::function<void(QtMainWindow&)>& drive)
    {
        QtMainWindow window(texts, timers, centre, opener);
        auto* home = new QtInstructionsPage(texts, host, opener);
        window.addPage(home);
        window.addPage(new QtConnectPage(texts, host, probe, reachability, timers, opener));
        window.attach(delegate);
        drive(window);
        home->versionText().hide();
        window.show();
        const bool same = Screenshots::matchesGolden(Screenshots::renderWindow(window), name);
        window.detach();
        EXPECT_TRUE(texts.missingKeys().empty()) << name;
        return same;
    }
};

} // namespace

TEST_F(ShippedTextShots, HomePage)
{
    EXPECT_TRUE(shot("shipped_home", [](QtMainWindow& w) { w.showInstructionsView(0, false, false); }));
    EXPECT_TRUE(shot("shipped_home_unreachable", [](QtMainWindow& w) { w.showPathovaUnreachable(); }));
}

TEST_F(ShippedTextShots, ConnectPage)
{
    delegate.record = mirel(true);
    EXPECT_TRUE(shot("shipped_connect_firmware", [](QtMainWindow& w) { w.showConnectToPathovaView(false); }));
    delegate.record = mirel(false);
    EXPECT_TRUE(shot("shipped_connect_firmware_updated", [](QtMainWindow& w) { w.showConnectToPathovaView(true); }));
}

// Back on the connect page because the web service refused the key stored
// for the device: the page says so above its reasons.
TEST_F(ShippedTextShots, ConnectPageAfterARefusedKey)
{
    delegate.record = mirel(false);
    delegate.record->keyRefused = true;
    EXPECT_TRUE(shot("shipped_connect_key_refused", [](QtMainWindow& w) { w.showConnectToPathovaView(false); }));
}

// A device name too long for the header's line: the header ends in an
// ellipsis instead of at whatever letter the edge cuts.
TEST_F(ShippedTextShots, TransferPageOfADeviceWithAVeryLongName)
{
    delegate.record = mirel(false);
    delegate.record->deviceName = "Mirel of the trail runner who gave it the longest name of all";
    delegate.record->storedMoveCount = 1;
    EXPECT_TRUE(shot("shipped_transfer_long_name", [](QtMainWindow& w) {
        w.showTransferStep(0, true, false);
        w.showTransferStep(1, true, false);
        w.showTransferStep(2, true, false);
        w.showTransferStep(3, true, false);
        w.showTransferStep(4, true, false);
        w.showTransferEnded(false);
    }));
}

// The disk filled up as the load stored a log it had read: the page names
// the full disk, and the later steps still run.
TEST_F(ShippedTextShots, TransferPageAfterALoadTheFullDiskCut)
{
    delegate.record = mirel(false);
    delegate.record->storedMoveCount = 2;
    EXPECT_TRUE(shot("shipped_transfer_disk_full", [](QtMainWindow& w) {
        w.showTransferStep(0, true, false);
        w.showTransferLoadNotStored(1);
        w.showTransferStep(2, true, false);
        w.showTransferStep(3, true, false);
        w.showTransferStep(4, true, false);
        w.showTransferEnded(false);
    }));
}

// The settings step failed and the sync went on: the moves step runs and
// the device stays; at the end the moves it stored, and the device may go.
TEST_F(ShippedTextShots, TransferPageAfterAFailedSettingsStep)
{
    delegate.record = mirel(false);
    delegate.record->storedMoveCount = 3;
    EXPECT_TRUE(shot("shipped_transfer_settings_failed", [](QtMainWindow& w) {
        w.showTransferStep(0, true, false);
        w.showTransferStep(1, true, false);
        w.showTransferStep(2, false, false);
        w.showTransferStepProgress(33);
    }));
    EXPECT_TRUE(shot("shipped_transfer_settings_failed_ended", [](QtMainWindow& w) {
        w.showTransferStep(0, true, false);
        w.showTransferStep(1, true, false);
        w.showTransferStep(2, false, false);
        w.showTransferStep(3, true, false);
        w.showTransferStep(4, true, false);
        w.showTransferEnded(false);
    }));
}

// A dive computer's sync ends at its settings step: its dives stay on the
// computer, and the page says so instead of counting them as moves to send.
TEST_F(ShippedTextShots, TransferPageOfASyncThatKeepsItsLogsHere)
{
    delegate.record = mirel(false);
    delegate.record->deviceName = "Zaltor";
    EXPECT_TRUE(shot("shipped_transfer_logs_stay_local", [](QtMainWindow& w) {
        w.showTransferStep(0, true, false);
        w.showTransferStep(1, true, false);
        w.showTransferStep(2, false, false);
        w.showTransferEnded(true);
    }));
}

// The same sync as the engine tells its end: the settings step ended as the
// dive computer's always does, which no fault explains, and the page counts
// the logs the load stored here.
TEST_F(ShippedTextShots, TransferPageOfADiveComputersSyncAsDesigned)
{
    delegate.record = mirel(false);
    delegate.record->deviceName = "Vaskel Zaltor";
    EXPECT_TRUE(shot("shipped_transfer_dive_computer_done", [](QtMainWindow& w) {
        w.showTransferStep(0, true, false);
        w.showTransferStep(1, true, false);
        w.showTransferStep(2, false, false);
        TransferEnd end(true);
        end.settingsNotWritable = true;
        end.logsStored = 5;
        w.showTransferEnded(end);
    }));
}
} // namespace tests_DesktopQt_shots_test_shipped_texts_screenshots
