// The firmware update, result and recovery pages drawn in the window, each
// in the state the delegate's calls leave it: the introduction (with and
// without an application update waiting), the progress, the confirmation,
// the failure, the success after a failed restore, the recovery offer and
// the contact box. Texts from the program's own table.

#include "Desktop/FirmwarePagesHostStandIn.h"
#include "DesktopQt/WindowTestSupport.h"
#include "DesktopQt/support/Screenshots.h"
#include "src/GUI/Qt/QtFirmwarePages.h"
#include "src/GUI/Qt/QtMainWindow.h"
#include "src/GUI/Qt/QtPlatform.h"
#include "src/GUI/Zembrin2/Localization.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tests_DesktopQt_shots_test_firmware_screenshots {
using namespace Zembrin;

namespace {

// The pages' host; the screenshots need only its answers.
using ShotHost = DesktopTest::RecordingFirmwareHost;

// The window with the firmware pages after `calls`, drawn.
QImage drawn(const std::function<void(QtMainWindow&, DesktopQtTest::FixedDelegate&, ShotHost&)>& calls,
             bool appUpdate = false)
{
    DesktopQtTest::useSourceImages();
    Localization texts;
    texts.loadFile(std::string(TARVO_SOURCE_DIR) + "/src/GUI/resources/Localization.xml");
    QtTimers timers;
    LocalNotificationCenter centre;
    DesktopQtTest::RecordingOpener opener;
    DesktopQtTest::FixedDelegate fixed;
    fixed.record = Synchronization{};
    fixed.record->deviceName = "Vaskel Quillon";
    fixed.record->deviceId = "1234567890";
    fixed.record->firmwareVersion = "2.4.1";
    fixed.record->storedMoveCount = 3;
    ShotHost host;
    host.appUpdate = appUpdate;
    QtMainWindow window(texts, timers, centre, opener);
    addFirmwarePages(window, texts, host, opener);
    window.attach(fixed);
    calls(window, fixed, host);
    window.show();
    QImage shot = Screenshots::renderWindow(window);
    window.detach();
    return shot;
}

} // namespace

TEST(DesktopQtScreenshots, FirmwarePages)
{
    struct Shot {
        const char* name;
        bool appUpdate;
        std::function<void(QtMainWindow&, DesktopQtTest::FixedDelegate&, ShotHost&)> calls;
    };
    const Shot shots[] = {
        {"firmware_introduction", false, [](QtMainWindow& w, auto&, auto&) { w.showFirmwareUpdateIntroView(false); }},
        {"firmware_introduction_application_update", true,
         [](QtMainWindow& w, auto&, auto&) { w.showFirmwareUpdateIntroView(false); }},
        {"firmware_progress", true,
         [](QtMainWindow& w, auto&, auto&) {
             w.showFirmwareUpdateIntroView(false);
             w.showFirmwareUpdateView();
             w.showFirmwareUpdateProgress(45);
         }},
        {"firmware_confirmation", false, [](QtMainWindow& w, auto&, auto&) { w.showFirmwareUpdateConfirmationView(); }},
        {"firmware_failed", false, [](QtMainWindow& w, auto&, auto&) { w.showFirmwareUpdateFailedView(); }},
        {"firmware_succeeded_restore_failed", false,
         [](QtMainWindow& w, DesktopQtTest::FixedDelegate& d, auto&) {
             d.record->syncFailed = true;
             w.showFirmwareUpdateSucceededView();
         }},
        {"firmware_succeeded_settings_restored_later", false,
         [](QtMainWindow& w, DesktopQtTest::FixedDelegate& d, auto&) {
             d.record->firmwareSettingsRestorePending = true;
             w.showFirmwareUpdateSucceededView();
         }},
        {"recovery_offer", false, [](QtMainWindow& w, auto&, auto&) { w.showDeviceRecoveryView(2); }},
        {"recovery_contact", false, [](QtMainWindow& w, auto&, auto&) { w.showDeviceRecoveryView(4); }},
    };
    for (const Shot& shot : shots) {
        SCOPED_TRACE(shot.name);
        EXPECT_TRUE(Screenshots::matchesGolden(drawn(shot.calls, shot.appUpdate), shot.name));
    }
}
} // namespace tests_DesktopQt_shots_test_firmware_screenshots
