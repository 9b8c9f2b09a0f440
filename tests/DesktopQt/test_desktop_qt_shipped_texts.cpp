// The program's own localization table against every page the window shows:
// each page is driven through the states the delegate puts it in, and no
// key a page asks for may be missing from the table (a missing one would be
// shown as its key).

#include "Desktop/FirmwarePagesHostStandIn.h"
#include "DesktopQt/WindowTestSupport.h"
#include "DesktopQt/support/QuietHosts.h"
#include "src/GUI/Qt/QtConnectPage.h"
#include "src/GUI/Qt/QtFirmwarePages.h"
#include "src/GUI/Qt/QtInstructionsPage.h"
#include "src/GUI/Qt/QtMainMenu.h"
#include "src/GUI/Qt/QtMainWindow.h"
#include "src/GUI/Qt/QtPlatform.h"
#include "src/GUI/Qt/QtSettingsPages.h"
#include "src/GUI/Zembrin2/Localization.h"

#include <gtest/gtest.h>

#include <QDir>

#include <functional>
#include <string>

namespace tests_DesktopQt_test_desktop_qt_shipped_texts {
using namespace Zembrin;
using namespace DesktopQtTest;

namespace {

// Checks that the program's own localization table holds every key its pages and menu ask for. The
// first test builds a window with every page, the menu and its hosts, then drives each page
// through its states so each one looks up its texts. Finally it reads the keys the table could not
// supply. QuietHost and NoLoginItems only make that construction possible: their methods do
// nothing or return fixed values, and the test flips `applicationUpdate` to reach the notices that
// depend on it. The second test checks how the lookup falls back and how it records missing keys.
class QuietHost : public InstructionsViewHost, public ConnectViewHost, public SettingsPagesHost, public MainMenuHost {
public:
    void startSync(bool) override {}
    bool startUpdate() override { return false; }
    int serverEnvironment() override { return 0; }
    // Returns the flag the test sets around one connect-page call, so the notice for an available
    // application update is drawn once and the others are not.
    bool updateAvailable() override { return applicationUpdate; }
    void startSgeeSync() override {}
    void showFirmwareUpdateConfirmation() override {}
    void showPathovaAuthenticationView() override {}
    std::string signInUrl() override { return "http://127.0.0.1:9/auth"; }
    void showPreviousView() override {}
    void showDiagnostics() override {}
    void showSettingsNoPrev() override {}
    void setSyncDeviceTime(bool) override {}
    void removeUserDevice(const std::string&) override {}
    bool stillSendingLogs() override { return false; }
    void sendLogs() override {}
    bool confirm(const std::string&, const std::string&, const std::string&) override { return false; }
    void showInstructions(bool) override {}
    void showFirmwareUpdateIntro(bool) override {}
    void quit() override {}
    bool applicationUpdate = false;
};

class NoLoginItems : public LoginItems {
public:
    // Reports success without doing anything, while isSet stays false, so the settings page shows
    // the option as off.
    bool set(bool) override { return true; }
    bool isSet() const override { return false; }
};

} // namespace

TEST(DesktopQtShippedTexts, EveryKeyAPageAsksForIsInTheTable)
{
    useSourceImages();
    Localization texts;
    // The table the program ships, not the small inline texts of the menu tests; the assertion
    // stops the test when the file yields no language at all.
    texts.loadFile(std::string(TARVO_DESKTOP_RESOURCES_DIR) + "/Localization.xml");
    ASSERT_FALSE(texts.languages().empty());
    QtTimers timers;
    LocalNotificationCenter centre;
    RecordingOpener opener;
    FixedDelegate delegate;
    QuietHost host;
    NoProbe probe;
    NoRoute reachability;
    NoLoginItems loginItems;
    DesktopTest::RecordingFirmwareHost firmwareHost;
    Settings settings(QDir::tempPath().toStdString() + "/tarvo-shipped-texts-unwritten/Settings.xml");
    // One user device, so the settings and diagnostics pages have a user to show.
    settings.addUserDevice("AA1001", "Veko", "runner@example.org", "Runner", "key-a", false);

    QtMainWindow window(texts, timers, centre, opener);
    window.addPage(new QtInstructionsPage(texts, host, opener));
    window.addPage(new QtConnectPage(texts, host, probe, reachability, timers, opener));
    window.addPage(new QtSettingsPage(texts, settings, loginItems, host, opener));
    window.addPage(new QtDiagnosticsPage(texts, settings, host, opener));
    addFirmwarePages(window, texts, firmwareHost, opener);
    QtMainMenu menu(texts, centre, host, QtMainMenu::Tray::Never);
    // The menu's own keys only count as asked for once its items are built.
    menu.populate();
    window.attach(delegate);

    Synchronization record;
    record.deviceName = "Mirel";
    record.deviceId = "AA1001";
    record.firmwareVersion = "2.1.0";
    record.storedMoveCount = 2;

    // The home page in each of its notices.
    window.showInstructionsView(0, false, false);
    window.showInstructionsView(3, true, true);
    window.showPathovaUnderMaintenance();
    window.showPathovaUnreachable();
    window.showSettingsChangedInServer("Mirel");
    // From here on the delegate holds a record. Later steps change its fields through `->`, so it
    // must stay set until the reset below.
    delegate.record = record;
    window.showInstructionsView(3, false, false);

    // The connect page: the satellite link, the firmware notice with and
    // without an application update, and after an update.
    window.showConnectToPathovaView(false);
    delegate.record->firmwareUpdateAvailable = true;
    window.showConnectToPathovaView(false);
    host.applicationUpdate = true;
    window.showConnectToPathovaView(false);
    host.applicationUpdate = false;
    delegate.record->firmwareUpdateAvailable = false;
    window.showConnectToPathovaView(true);

    // A whole sync, failures of each step, an unplug and the satellite-only
    // update.
    for (int failing = 0; failing <= 4; ++failing) {
        window.showTransferStep(0, true, false);
        window.showTransferStepProgress(40);
        for (int step = 1; step <= 4; ++step)
            window.showTransferStep(step, step != failing, false);
    }
    window.showTransferStep(0, true, false);
    window.showTransferStep(1, true, false);
    window.showTransferStep(2, false, true);
    window.deviceDisconnected();
    window.showSgeeSync();

    // The firmware pages.
    window.showFirmwareUpdateIntroView(false);
    window.showFirmwareUpdateIntroView(true);
    firmwareHost.appUpdate = true;
    window.showFirmwareUpdateIntroView(false);
    firmwareHost.appUpdate = false;
    window.showFirmwareUpdateView();
    window.showFirmwareUpdateProgress(45);
    window.showFirmwareUpdateConfirmationView();
    window.showFirmwareUpdateFailedView();
    // The succeeded view is drawn with a record whose sync failed.
    delegate.record->syncFailed = true;
    window.showFirmwareUpdateSucceededView();
    for (int step = 1; step <= 4; ++step)
        window.showDeviceRecoveryView(step);
    firmwareHost.appUpdate = true;
    window.showDeviceRecoveryView(2);
    firmwareHost.appUpdate = false;

    // Settings and diagnostics, with the user and without one.
    window.showSettingsView();
    window.showDiagnosticsView();
    delegate.record->deviceId = "CC3003";
    window.showDiagnosticsView();
    // Without a record, diagnostics draws its no-user form.
    delegate.record.reset();
    window.showDiagnosticsView();

    std::string missing;
    // The keys are joined with spaces only for the failure message.
    for (const std::string& key : texts.missingKeys())
        missing += key + " ";
    EXPECT_TRUE(texts.missingKeys().empty()) << "not in the shipped table: " << missing;
    window.detach();
}

TEST(DesktopQtShippedTexts, MissingKeysAreRecorded)
{
    Localization texts;
    // English holds only A and Suomi only B, so each lookup below goes down a different path.
    texts.loadText(R"(<Localization><Language name="English"><A>a</A></Language>
                      <Language name="Suomi"><B>b</B></Language></Localization>)");
    texts.setCurrentLanguage("Suomi");
    // A key the current language lacks comes from English and is not recorded as missing.
    EXPECT_EQ(texts.localizedString("A"), "a"); // from English
    EXPECT_EQ(texts.localizedString("B"), "b");
    // A key in no language comes back as itself and is recorded.
    EXPECT_EQ(texts.localizedString("C"), "C");
    EXPECT_EQ(texts.missingKeys(), std::set<std::string>{"C"});
    // Loading another table empties the record of missing keys.
    texts.loadText("<Localization/>");
    EXPECT_TRUE(texts.missingKeys().empty());
}
} // namespace tests_DesktopQt_test_desktop_qt_shipped_texts
