// The firmware update, result and recovery pages in the Qt window, run
// offscreen: registered with the window, drawn from their models, their
// buttons and links going back to the models, and what an unplug does.

#include "src/GUI/Qt/QtFirmwarePages.h"
#include "src/GUI/Qt/QtMainWindow.h"
#include "src/GUI/Qt/QtPlatform.h"
#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/Utils.h"

#include "Desktop/FirmwarePagesHostStandIn.h"
#include "DesktopQt/WindowTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tests_DesktopQt_test_desktop_qt_firmware_pages {
using namespace Zembrin;
using namespace DesktopQtTest;

namespace {

using RecordingHost = DesktopTest::RecordingFirmwareHost;

// The home page, until the window has its own.
class StandInHome : public QtPage {
    // The model's three show methods from InstructionsPage have empty bodies. That is enough for
    // the window to switch to the page, which the unplug test checks by name only.
    class Model : public InstructionsPage {
    public:
        void showMovesPending(int, bool, bool) override {}
        void showServerDown() override {}
        void showSettingsChangedNotification(const std::string&) override {}
    };
    Model mModel;

public:
    // model() hands the window this model; refresh draws nothing because no test looks at the
    // page's contents.
    BaseView& model() override { return mModel; }
    void refresh() override {}
};

// Clicks the link with this address somewhere in the text view; false when
// the view shows no such link.
bool clickLink(QtTextView& view, const std::string& address)
{
    // Probes the view on a 2-pixel grid starting at (1,1), row by row, so the click lands on the
    // first probe point where linkAt reports the address.
    for (int y = 1; y < view.height(); y += 2)
        for (int x = 1; x < view.width(); x += 2)
            if (view.linkAt(QPointF(x, y)) == address) {
                click(view, QPoint(x, y));
                return true;
            }
    return false;
}

// The window's firmware pages talk to a RecordingHost and a RecordingOpener, so every button or
// link press shows up in host.calls and every browser opening in opener.opened.
struct DesktopQtFirmwarePages : ::testing::Test {
    Localization texts;
    QtTimers timers;
    LocalNotificationCenter centre;
    RecordingOpener opener;
    FixedDelegate delegate;
    RecordingHost host;
    std::unique_ptr<QtMainWindow> window;

    void SetUp() override
    {
        useSourceImages();
        // The texts and the delegate's record are filled before the window is built and attached,
        // so the pages can draw the device name, the version 2.4.1 and the 3 stored moves from the
        // start.
        texts.loadText(DesktopTest::kFirmwarePageTexts);
        delegate.record = Synchronization{};
        delegate.record->deviceName = "Vaskel Quillon";
        delegate.record->firmwareVersion = "2.4.1";
        delegate.record->storedMoveCount = 3;
        window = std::make_unique<QtMainWindow>(texts, timers, centre, opener);
        addFirmwarePages(*window, texts, host, opener);
        // StandInHome is added only when addFirmwarePages registered no InstructionsView, so an
        // unplug always has a home page to land on.
        if (!window->page("InstructionsView"))
            window->addPage(new StandInHome);
        window->attach(delegate);
        window->resize(window->size());
        window->show();
    }
    // Undoes the attach from SetUp while the window and the delegate both still exist.
    void TearDown() override { window->detach(); }

    template <class Page> Page& shown()
    {
        // A page of the wrong type is reported together with the name of the active view.
        auto* page = dynamic_cast<Page*>(window->shownPage());
        EXPECT_NE(page, nullptr) << window->activeViewName();
        return *page;
    }
};

} // namespace

TEST_F(DesktopQtFirmwarePages, AllFiveAreInThisBuild)
{
    // Each show call must switch to its own view name, and no call may log "is not in this build".
    CapturedErrors errors;
    window->showFirmwareUpdateIntroView(false);
    EXPECT_EQ(window->activeViewName(), "FirmwareUpdateView");
    window->showFirmwareUpdateConfirmationView();
    EXPECT_EQ(window->activeViewName(), "UpdateWithoutSavingView");
    window->showFirmwareUpdateFailedView();
    EXPECT_EQ(window->activeViewName(), "FirmwareUpdateFailedView");
    window->showFirmwareUpdateSucceededView();
    EXPECT_EQ(window->activeViewName(), "FirmwareUpdateSucceededView");
    window->showDeviceRecoveryView(2);
    EXPECT_EQ(window->activeViewName(), "DeviceRecoveryView");
    EXPECT_FALSE(errors.has("is not in this build"));
}

TEST_F(DesktopQtFirmwarePages, IntroductionThenProgress)
{
    window->showFirmwareUpdateIntroView(false);
    auto& page = shown<QtFirmwareUpdatePage>();
    EXPECT_TRUE(page.updateZembrinBorder().isHidden());
    // rfind with position 0 only matches at the start, so this tests that the text begins with the
    // two expected lines, whatever follows them.
    EXPECT_EQ(page.updateText().plainText().toStdString().rfind("Update Vaskel Quillon - to 2.4.1\nKeep it in.", 0),
              0u);
    EXPECT_FALSE(page.updateButton().isHidden());
    EXPECT_TRUE(page.updateButton().isEnabled());
    EXPECT_EQ(page.updateButton().text().toStdString(), "Continue");
    EXPECT_FALSE(page.buttonInfoText().isHidden());
    EXPECT_EQ(page.buttonInfoText().plainText().toStdString(), "Required:");
    EXPECT_TRUE(page.progressBar().isHidden());

    // The release notes go to the browser; the button to the delegate.
    const std::string notes = *releaseNotesUrl("Vaskel Quillon");
    // The release-notes link goes to the opener and the button goes to the host; host.calls is
    // checked after each press to keep their order.
    ASSERT_TRUE(clickLink(page.updateText(), notes));
    EXPECT_EQ(opener.opened, std::vector<std::string>{notes});
    page.updateButton().click();
    EXPECT_EQ(host.calls, std::vector<std::string>{"update"});

    // Forced from the menu: no note beside the button.
    window->showFirmwareUpdateIntroView(true);
    EXPECT_TRUE(page.buttonInfoText().isHidden());
    page.updateButton().click();
    EXPECT_EQ(host.calls.back(), "update forced");

    // The progress state reuses the same page object: the button and its note are hidden, and the
    // bar shows 45 as "45 %".
    window->showFirmwareUpdateView();
    window->showFirmwareUpdateProgress(45);
    EXPECT_EQ(window->shownPage(), &page);
    EXPECT_FALSE(page.progressBar().isHidden());
    EXPECT_EQ(page.progressBar().labelText().toStdString(), "45 %");
    EXPECT_TRUE(page.updateButton().isHidden());
    EXPECT_TRUE(page.buttonInfoText().isHidden());
}

TEST_F(DesktopQtFirmwarePages, AnApplicationUpdateWaitingDisablesTheButtonAndItsLinkStartsIt)
{
    // With appUpdate set, the introduction shows the application-update box and disables Continue,
    // drawing it faded through a graphics effect. The box's zb_update link goes to the host, not
    // the browser.
    host.appUpdate = true;
    window->showFirmwareUpdateIntroView(false);
    auto& page = shown<QtFirmwareUpdatePage>();
    EXPECT_FALSE(page.updateZembrinBorder().isHidden());
    EXPECT_EQ(page.updateZembrinText().plainText().toStdString(), "New app for Vaskel Quillon.\nUpdate now");
    EXPECT_FALSE(page.updateButton().isEnabled());
    EXPECT_NE(page.updateButton().graphicsEffect(), nullptr) << "drawn faded";
    ASSERT_TRUE(clickLink(page.updateZembrinText(), "zb_update"));
    EXPECT_EQ(host.calls, std::vector<std::string>{"application update"});
    EXPECT_TRUE(opener.opened.empty());

    // Never in the progress state.
    window->showFirmwareUpdateView();
    EXPECT_TRUE(page.updateZembrinBorder().isHidden());
    // Clearing appUpdate and showing the introduction again enables the button and removes the
    // effect, so both follow the host's answer each time the page is shown.
    host.appUpdate = false;
    window->showFirmwareUpdateIntroView(false);
    EXPECT_TRUE(page.updateButton().isEnabled());
    EXPECT_EQ(page.updateButton().graphicsEffect(), nullptr);
}

TEST_F(DesktopQtFirmwarePages, ConfirmationButtons)
{
    window->showFirmwareUpdateConfirmationView();
    auto& page = shown<QtUpdateWithoutSavingPage>();
    EXPECT_EQ(page.infoText().plainText().toStdString(), "Not saved.");
    EXPECT_EQ(page.noteText().plainText().toStdString(), "Takes a while.");
    EXPECT_EQ(page.backButton().text().toStdString(), "Back");
    EXPECT_EQ(page.continueButton().text().toStdString(), "Continue");
    // Back and Continue reach the host as "connect page" and then "update", in click order.
    page.backButton().click();
    page.continueButton().click();
    EXPECT_EQ(host.calls, (std::vector<std::string>{"connect page", "update"}));
}

TEST_F(DesktopQtFirmwarePages, ResultPages)
{
    window->showFirmwareUpdateFailedView();
    auto& failed = shown<QtFirmwareUpdateFailedPage>();
    EXPECT_EQ(failed.versionText().plainText().toStdString(), "Update Vaskel Quillon - to 2.4.1");
    EXPECT_EQ(failed.failedText().plainText().toStdString(), "\nFailed.\n");
    EXPECT_EQ(failed.infoText().plainText().toStdString(), "Reconnect Vaskel Quillon.\n\nThen Vaskel Quillon again.");
    EXPECT_EQ(failed.border().model().bgColor(), 1);

    // syncFailed is set before the success page is drawn, which makes it report lost settings; the
    // 3 stored moves from SetUp still appear below the release-notes link.
    delegate.record->syncFailed = true;
    window->showFirmwareUpdateSucceededView();
    auto& succeeded = shown<QtFirmwareUpdateSucceededPage>();
    EXPECT_EQ(succeeded.infoText().plainText().toStdString(),
              "Done. Settings lost. What's new\n\n\n3 moves stored.\n");
    const std::string notes = *releaseNotesUrl("Vaskel Quillon");
    ASSERT_TRUE(clickLink(succeeded.infoText(), notes));
    EXPECT_EQ(opener.opened, std::vector<std::string>{notes});
}

TEST_F(DesktopQtFirmwarePages, RecoveryOfferButtonAndContactBox)
{
    // The argument picks what the page offers: 2 shows the firmware update box, 4 shows only the
    // contact text, and 1 empties the page and asks the host for a new check.
    window->showDeviceRecoveryView(2);
    auto& page = shown<QtDeviceRecoveryPage>();
    EXPECT_TRUE(page.updateZembrinBorder().isHidden());
    EXPECT_FALSE(page.recoveryRequiredBorder().isHidden());
    EXPECT_EQ(page.recoveryRequiredText().plainText().toStdString(), "Recovery available.");
    EXPECT_FALSE(page.firmwareUpdateBorder().isHidden());
    EXPECT_EQ(page.firmwareUpdateButtonInfoText().plainText().toStdString(),
              "Update Vaskel Quillon \n\nRecovery needed.");
    EXPECT_TRUE(page.progressBar().isHidden());
    // Pressing the button sends "update forced", marks the update as started from the recovery
    // page and leaves the button disabled.
    page.firmwareUpdateButton().click();
    EXPECT_EQ(host.calls, std::vector<std::string>{"update forced"});
    EXPECT_TRUE(window->isFirmwareUpdateStartedFromDeviceRecoveryView());
    EXPECT_FALSE(page.firmwareUpdateButton().isEnabled()) << "the button is disabled once pressed";

    window->showDeviceRecoveryView(4);
    EXPECT_TRUE(page.firmwareUpdateBorder().isHidden());
    EXPECT_FALSE(page.recoveryRequiredBorder().isHidden());
    EXPECT_EQ(page.recoveryRequiredText().plainText().toStdString(), "Call us.");

    // RESET: an empty page and a new check.
    window->showDeviceRecoveryView(1);
    EXPECT_TRUE(page.firmwareUpdateBorder().isHidden());
    EXPECT_TRUE(page.recoveryRequiredBorder().isHidden());
    EXPECT_TRUE(page.updateZembrinBorder().isHidden());
    EXPECT_EQ(host.calls.back(), "recovery check");

    // An application update first, with its link.
    host.appUpdate = true;
    // With an application update waiting, state 2 shows the application-update box instead of the
    // firmware update box, and its link reaches the host.
    window->showDeviceRecoveryView(2);
    EXPECT_FALSE(page.updateZembrinBorder().isHidden());
    EXPECT_TRUE(page.firmwareUpdateBorder().isHidden());
    ASSERT_TRUE(clickLink(page.updateZembrinText(), "zb_update"));
    EXPECT_EQ(host.calls.back(), "application update");
}

TEST_F(DesktopQtFirmwarePages, AnUnplugSendsTheUpdatePagesHomeAndLeavesTheResults)
{
    struct Case {
        const char* name;
        std::function<void(QtMainWindow&)> show;
        std::string stays; // empty: the home page
    };
    // The update, confirmation and recovery pages go home to InstructionsView on an unplug. The
    // failure and success pages stay, as the same page object.
    const Case cases[] = {
        {"introduction", [](QtMainWindow& w) { w.showFirmwareUpdateIntroView(false); }, ""},
        {"confirmation", [](QtMainWindow& w) { w.showFirmwareUpdateConfirmationView(); }, ""},
        {"recovery", [](QtMainWindow& w) { w.showDeviceRecoveryView(2); }, ""},
        {"failure", [](QtMainWindow& w) { w.showFirmwareUpdateFailedView(); }, "FirmwareUpdateFailedView"},
        {"success", [](QtMainWindow& w) { w.showFirmwareUpdateSucceededView(); }, "FirmwareUpdateSucceededView"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh record carrying only the device name, so values left over
        // from an earlier case cannot change how the page draws.
        delegate.record = Synchronization{};
        delegate.record->deviceName = "Vaskel Quillon";
        c.show(*window);
        const QtPage* before = window->shownPage();
        // Resetting the optional leaves the window with no device record while it handles the
        // disconnect, just as after a real unplug.
        delegate.record.reset();
        window->deviceDisconnected();
        if (c.stays.empty()) {
            EXPECT_EQ(window->activeViewName(), "InstructionsView");
        } else {
            EXPECT_EQ(window->activeViewName(), c.stays);
            EXPECT_EQ(window->shownPage(), before);
        }
    }
}
} // namespace tests_DesktopQt_test_desktop_qt_firmware_pages
