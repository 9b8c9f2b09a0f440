// The firmware pages end to end with the real engine: a sync that finds
// newer firmware offers it after its last step; Continue shows the update's
// progress and ends on the success page; a link cut mid-upload ends on the
// failure page and the device, back in its boot loader, goes straight into
// its forced update; a device whose application does not run walks the
// recovery page from the reset to the offer, and the offer's update ends on
// the success page.

#include "Desktop/FirmwareDesktopRig.h"

#include <gtest/gtest.h>

namespace tests_Desktop_test_desktop_firmware_end_to_end {
using namespace DesktopTest;

namespace {

struct FirmwarePagesEndToEnd : FirmwareDesktopRig {
    // The percentages the update page showed, one per progress report.
    std::vector<int> pageProgress;

    void watchProgress()
    {
        window->afterFirmwareEvent = [this](const std::string& call) {
            if (call == "progress")
                pageProgress.push_back(window->firmware->progressBar().progressPercent());
        };
    }
    std::string successText() const { return window->succeeded->infoText().text(); }
};

} // namespace


namespace {
// The first line of the firmware pages for the 1.7.0 the stand-in offers.
std::string versionLineOf(const std::string& head, const std::string& name, const std::string& version)
{
    return Zembrin::replacePlaceholder(Zembrin::replacePlaceholder(head, name) + " - " + version, "1.7.0");
}
} // namespace

TEST_F(FirmwarePagesEndToEnd, NewerFirmwareIsOfferedAfterTheSyncAndContinueEndsOnTheSuccessPage)
{
    firmware.offer(FirmwareTest::kModel, FirmwareTest::kHardware, FirmwareTest::kOffered, image);
    watchProgress();
    start();
    ASSERT_NO_FATAL_FAILURE(plugIn());

    // The sync runs its four steps, then the introduction takes the place
    // of the last step's result.
    ASSERT_TRUE(runUntil([&] { return shown("showFirmwareUpdateIntroView(0)"); })) << logText();
    EXPECT_TRUE(shown("showTransferStep(3,1,0)"));
    EXPECT_FALSE(shown("showTransferStep(4,1,0)") || shown("showTransferStep(4,0,0)"));
    EXPECT_EQ(window->active(), "FirmwareUpdateView");
    const Zembrin::FirmwareUpdateView& page = *window->firmware;
    EXPECT_TRUE(page.showsIntro());
    EXPECT_EQ(page.fwVersion(), FirmwareTest::kOffered);
    EXPECT_EQ(page.updateText().text().rfind(versionLineOf(text("FWUPDATE_VERSION"), deviceName(), text("FW_VERSION")) + "\n", 0), 0u)
        << page.updateText().text();
    EXPECT_TRUE(page.updateButton().visible);
    EXPECT_TRUE(page.updateButton().enabled);
    EXPECT_TRUE(page.buttonInfoTextVisible());
    ASSERT_TRUE(delegate->currentSync());
    const int storedMoves = delegate->currentSync()->storedMoveCount;

    window->firmware->updateClicked();
    ASSERT_TRUE(runUntil([&] { return shown("showFirmwareUpdateSucceededView()"); })) << logText();
    EXPECT_EQ(model.installedImage(), std::vector<uint8_t>(image.begin(), image.end()));

    // Progress 5 … 100 on the page, never going back; the closing sync's
    // steps were not shown.
    ASSERT_FALSE(pageProgress.empty());
    EXPECT_EQ(pageProgress.front(), 5);
    EXPECT_EQ(pageProgress.back(), 100);
    EXPECT_TRUE(std::is_sorted(pageProgress.begin(), pageProgress.end()));
    EXPECT_EQ(count("showTransferStep(1,1,0)"), 1u);

    EXPECT_EQ(window->active(), "FirmwareUpdateSucceededView");
    // A count only when the closing sync stored moves, and in its number.
    const std::string movesLine =
        storedMoves == 0 ? ""
                         : "\n\n\n" +
                               replaced(text(storedMoves == 1 ? "INFO_ONE_MOVE_STORED" : "INFO_N_MOVES_STORED"),
                                        std::to_string(storedMoves)) +
                               "\n";
    EXPECT_EQ(successText(), text("FW_UPDATE_COMPLETED") + " " + movesLine);
    EXPECT_EQ(window->succeeded->storedMoveCount(), storedMoves);
    EXPECT_FALSE(delegate->firmwareUpdateOngoing());
}

TEST_F(FirmwarePagesEndToEnd, ALinkCutMidUploadFailsAndTheBootLoaderGoesStraightToItsForcedUpdate)
{
    firmware.offer(FirmwareTest::kModel, FirmwareTest::kHardware, FirmwareTest::kOffered, image);
    start();
    ASSERT_NO_FATAL_FAILURE(plugIn());
    ASSERT_TRUE(runUntil([&] { return shown("showFirmwareUpdateIntroView(0)"); })) << logText();

    // The link goes down at the first piece, before it is answered.
    sim.setResponder(DIZ_MSG_ID_FIRMWARE, DIZ_MSG_SUBID_FIRMWARE_UPLOAD_DATA,
                     [this](const DizPacket&) -> std::optional<TestSupport::DizSimulator::Reply> {
                         sim.disconnect();
                         return std::nullopt;
                     });
    window->firmware->updateClicked();
    ASSERT_TRUE(runUntil([&] { return shown("showFirmwareUpdateFailedView()"); })) << logText();
    EXPECT_EQ(window->active(), "FirmwareUpdateFailedView");
    const std::string versionLine = versionLineOf(text("FWUPDATE_VERSION"), deviceName(), text("FW_VERSION"));
    EXPECT_EQ(window->failed->versionText().text(), versionLine);
    EXPECT_EQ(window->failed->border().bgColor(), 1);
    ASSERT_TRUE(delegate->currentSync());
    EXPECT_TRUE(delegate->currentSync()->syncFailed);

    // The device is gone: the failure page stays.
    ASSERT_NO_FATAL_FAILURE(unplug());
    ASSERT_TRUE(runUntil([&] { return shown("deviceDisconnected()"); })) << logText();
    EXPECT_EQ(window->active(), "FirmwareUpdateFailedView");
    EXPECT_EQ(window->failed->versionText().text(), versionLine);

    // Back in its boot loader: straight to progress, no introduction, and
    // on to the success page.
    model.install();
    struct Started {
        std::string active;
        bool intro;
        std::string version;
    };
    std::vector<Started> started;
    window->afterFirmwareEvent = [&](const std::string& call) {
        if (call == "started")
            started.push_back({window->active(), window->firmware->showsIntro(), window->firmware->fwVersion()});
    };
    ASSERT_NO_FATAL_FAILURE(plugIn(true));
    ASSERT_TRUE(runUntil([&] { return count("showFirmwareUpdateSucceededView()") == 1; })) << logText();
    EXPECT_EQ(count("showFirmwareUpdateIntroView(0)"), 1u);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].active, "FirmwareUpdateView");
    EXPECT_FALSE(started[0].intro);
    EXPECT_EQ(started[0].version, "") << "no version is known for a device in its boot loader";
    EXPECT_EQ(window->active(), "FirmwareUpdateSucceededView");
    EXPECT_EQ(model.installedImage(), std::vector<uint8_t>(image.begin(), image.end()));
    EXPECT_EQ(successText().rfind(text("FW_UPDATE_COMPLETED") + " ", 0), 0u) << successText();
    EXPECT_EQ(window->succeeded->deviceName(), deviceName());
}

TEST_F(FirmwarePagesEndToEnd, AnApplicationThatDoesNotRunWalksTheRecoveryPageFromTheResetToTheOffer)
{
    // The second status word non-zero: the application does not run.
    script.setAppStatus(77, 1);
    start();
    ASSERT_NO_FATAL_FAILURE(plugIn());

    // The sync, then the check: a reset (the device restarts and comes
    // back), reported as RESET, whose page starts the next check at once,
    // which reports FORCED_FIRMWARE: the offer.
    ASSERT_TRUE(runUntil([&] { return shown("showDeviceRecoveryView(2)"); })) << logText();
    const std::vector<std::string> calls = window->snapshot();
    const auto reset = std::find(calls.begin(), calls.end(), "showDeviceRecoveryView(1)");
    ASSERT_NE(reset, calls.end());
    EXPECT_LT(reset - calls.begin(), std::find(calls.begin(), calls.end(), "showDeviceRecoveryView(2)") - calls.begin());
    EXPECT_EQ(wrist->comebacks(), 1u);
    EXPECT_EQ(count("deviceDisconnected()"), 0u) << "the restart is not an unplug";

    EXPECT_EQ(window->active(), "DeviceRecoveryView");
    const Zembrin::DeviceRecoveryView& page = *window->recovery;
    EXPECT_FALSE(page.updateZembrinBoxVisible());
    EXPECT_TRUE(page.firmwareUpdateBoxVisible());
    EXPECT_TRUE(page.recoveryBoxVisible());
    EXPECT_EQ(page.recoveryRequiredText().text(), text("FW_RECOVERY_AVAILABLE_NOTE"));
    EXPECT_EQ(page.firmwareUpdateButtonInfoText().text(), Zembrin::replacePlaceholder(text("FWUPDATE_VERSION"), deviceName()) + " \n\n" + text("FW_RECOVERY_NEEDED"));
    EXPECT_TRUE(page.firmwareUpdateButton().visible);
    EXPECT_TRUE(page.firmwareUpdateButton().enabled);

    // Unplugged, the page gives way to the home page.
    ASSERT_NO_FATAL_FAILURE(unplug());
    ASSERT_TRUE(runUntil([&] { return shown("deviceDisconnected()"); })) << logText();
    EXPECT_EQ(window->active(), "InstructionsView");
}

TEST_F(FirmwarePagesEndToEnd, TheRecoveryOffersUpdateEndsOnTheSuccessPage)
{
    // The application does not run until an image is installed.
    script.setAppStatus(77, 1);
    model.setResetObserver([this] {
        if (model.installs() > 0)
            script.setAppStatus(0, 0);
    });
    firmware.offer(FirmwareTest::kModel, FirmwareTest::kHardware, FirmwareTest::kOffered, image);
    start();
    ASSERT_NO_FATAL_FAILURE(plugIn());
    ASSERT_TRUE(runUntil([&] { return shown("showDeviceRecoveryView(2)"); })) << logText();
    ASSERT_EQ(window->active(), "DeviceRecoveryView");

    window->recovery->firmwareUpdateClicked();
    // The update's result, not the finished progress bar: the check that
    // follows finds the device in order and reports no step.
    ASSERT_TRUE(runUntil([&] { return shown("showFirmwareUpdateSucceededView()"); })) << logText();
    EXPECT_EQ(model.installedImage(), std::vector<uint8_t>(image.begin(), image.end()));
    EXPECT_EQ(window->active(), "FirmwareUpdateSucceededView");
    EXPECT_EQ(successText().rfind(text("FW_UPDATE_COMPLETED"), 0), 0u) << successText();
    EXPECT_EQ(count("showDeviceRecoveryView(2)"), 1u);
    EXPECT_FALSE(delegate->firmwareUpdateOngoing());
}
} // namespace tests_Desktop_test_desktop_firmware_end_to_end
