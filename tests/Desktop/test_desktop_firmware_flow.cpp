// The firmware pages behind the delegate and the real bridge and
// application object (over a recording engine): which page each finish
// code leaves, with and without a user, for an update started from the
// firmware page, the confirmation page and the recovery page; a start the
// engine turns down; the recovery page's sequences, and that only its own
// update ends in a check; what an unplug does to each page. The engine's
// calls are played by the test; the window is the logic with the real
// pages.

#include "Desktop/BridgeTestSupport.h"
#include "Desktop/FirmwarePagesWindow.h"
#include "Desktop/ProgramFront.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace tests_Desktop_test_desktop_firmware_flow {
using namespace DesktopTest;
using Zembrin::DeviceRecoveryView;

namespace {

constexpr const char* kUserSerial = "111";
constexpr const char* kOtherSerial = "333";

// One delegate, bridge and window; a fresh one for each case, as the pages
// keep state from one update to the next.
struct FirmwareFlow : ProgramFront<FirmwarePagesWindow> {
    std::shared_ptr<RecordingEngine::Shared> engine = std::make_shared<RecordingEngine::Shared>();

    FirmwareFlow()
    {
        texts.loadFile(std::string(TARVO_SOURCE_DIR) + "/src/GUI/resources/Localization.xml");
        settings = std::make_unique<Zembrin::Settings>(home.path + "/Settings.xml");
        settings->addUserDevice(kUserSerial, "Vaskel Quillon", "u@x", "", "key1", true);
        window = std::make_unique<FirmwarePagesWindow>(texts, *settings, urls);
        startProgram([this] { return std::make_unique<RecordingEngine>(engine); });
    }
    ~FirmwareFlow() { endProgram(); }
    ISyncClient& client() { return *engine->client; }
    void drain()
    {
        while (dispatcher.runFor(std::chrono::milliseconds(0)) > 0) {
        }
    }
    void connect(const std::string& serial, const std::string& version)
    {
        client().deviceConnected("Vaskel Quillon", serial, version, {});
        drain();
    }
    // Engine steps are the interface's minus one.
    void syncSteps()
    {
        for (int step = 0; step < 4; ++step)
            client().transferStepCompleted(step, 0, step == 2 ? 4 : 0);
        drain();
        endSync();
    }
    // The engine's word that the sync the connection started has ended.
    void endSync()
    {
        client().deviceSyncFinished(0);
        drain();
    }
    void recoveryStep(int step)
    {
        client().deviceRecoveryStep(kUserSerial, step);
        drain();
    }
    std::size_t checks() const { return engine->log.count("startDeviceRecoveryCheck"); }
};

enum class From { FirmwarePage, ConfirmationPage, RecoveryPage };

// Brings the flow to a running update started the given way.
void startUpdate(FirmwareFlow& flow, From from)
{
    switch (from) {
    case From::FirmwarePage:
        // A sync of the user's device found 2.0.0.
        flow.connect(kUserSerial, "2.0.0");
        flow.syncSteps();
        ASSERT_EQ(flow.window->active(), "FirmwareUpdateView");
        ASSERT_TRUE(flow.window->firmware->showsIntro());
        flow.window->firmware->updateClicked();
        break;
    case From::ConfirmationPage:
        // A device without a user: the connect page's update button, then
        // Continue.
        flow.connect(kOtherSerial, "2.0.0");
        ASSERT_EQ(flow.window->active(), "ConnectToPathovaView");
        flow.delegate->showFirmwareUpdateConfirmation();
        ASSERT_EQ(flow.window->active(), "UpdateWithoutSavingView");
        flow.window->withoutSaving->continueClicked();
        break;
    case From::RecoveryPage:
        flow.connect(kUserSerial, "");
        flow.endSync();
        flow.recoveryStep(DeviceRecoveryView::ForcedFirmware);
        ASSERT_EQ(flow.window->active(), "DeviceRecoveryView");
        flow.window->recovery->firmwareUpdateClicked();
        break;
    }
    flow.drain();
}

} // namespace

TEST(DesktopFirmwareFlow, FinishCodesLeaveTheirPage)
{
    struct Case {
        From from;
        const char* name;
        const char* forced; // what the engine was asked
        bool withUser;
    };
    const Case starts[] = {
        {From::FirmwarePage, "firmware page", "0", true},
        {From::ConfirmationPage, "confirmation page", "0", false},
        {From::RecoveryPage, "recovery page", "1", true},
    };
    for (const Case& start : starts) {
        for (int code = 0; code <= 8; ++code) {
            SCOPED_TRACE(std::string(start.name) + ", code " + std::to_string(code));
            FirmwareFlow flow;
            ASSERT_NO_FATAL_FAILURE(startUpdate(flow, start.from));
            EXPECT_EQ(flow.engine->log.count("startUpdateFirmware"), 1u);
            EXPECT_EQ(flow.engine->log.calls().back().args, start.forced);
            EXPECT_EQ(flow.window->active(), "FirmwareUpdateView");
            EXPECT_FALSE(flow.window->firmware->showsIntro());

            flow.client().firmwareUpdateProgress(45);
            flow.drain();
            EXPECT_EQ(flow.window->firmware->progressBar().progressPercent(), 45);
            EXPECT_TRUE(flow.window->firmware->progressBarVisible());
            EXPECT_FALSE(flow.window->firmware->updateButton().visible);

            // The sync that closes the update sends two moves.
            flow.client().transferStepCompleted(2, 0, 2);
            const std::size_t checksBefore = flow.checks();
            flow.client().firmwareUpdateFinished(code);
            flow.drain();
            const bool failure = code == 1 || code == 3 || code == 4 || code == 5 || code == 6 || code == 7;
            if (start.from == From::RecoveryPage) {
                // The result page, and a new check. A device in order
                // reports no step: the result stays. One that still needs
                // recovery brings the recovery page back: the offer again
                // when no firmware reached the device, else the contact box.
                EXPECT_EQ(flow.checks(), checksBefore + 1);
                EXPECT_EQ(flow.window->active(), failure ? "FirmwareUpdateFailedView" : "FirmwareUpdateSucceededView");
                flow.recoveryStep(DeviceRecoveryView::ForcedFirmware);
                EXPECT_EQ(flow.window->active(), "DeviceRecoveryView");
                EXPECT_EQ(flow.window->recovery->firmwareUpdateBoxVisible(), failure && code != 7);
            } else if (failure) {
                EXPECT_EQ(flow.checks(), checksBefore);
                EXPECT_EQ(flow.window->active(), "FirmwareUpdateFailedView");
                EXPECT_EQ(flow.window->failed->infoText().text(),
                          flow.text("FW_UPDATE_FAILED_TEXT1") + "\n\n" + flow.text("FW_UPDATE_FAILED_TEXT2"));
                EXPECT_NE(flow.window->failed->failedText().text().find(flow.text("FW_UPDATE_FAILED")),
                          std::string::npos);
                // The offered version from the record.
                EXPECT_EQ(flow.window->failed->fwVersion(), "2.0.0");
            } else if (start.withUser) {
                EXPECT_EQ(flow.window->active(), "FirmwareUpdateSucceededView");
                const std::string info = flow.window->succeeded->infoText().text();
                EXPECT_EQ(info.rfind(flow.text("FW_UPDATE_COMPLETED") + " ", 0), 0u) << info;
                EXPECT_EQ(info.find(flow.text("FW_UPDATE_RESTORE_FAILED")), std::string::npos) << info;
                // The moves the sync that closed the update stored, not
                // those of the sync before it.
                EXPECT_NE(info.find("2 moves"), std::string::npos) << info;
            } else {
                EXPECT_EQ(flow.window->active(), "ConnectToPathovaView");
                EXPECT_TRUE(flow.window->connect.updatedNote);
            }
            // The record's mark of a failed upload stays as the delegate
            // keeps it, whatever page shows.
            ASSERT_TRUE(flow.delegate->currentSync());
            EXPECT_EQ(flow.delegate->currentSync()->syncFailed, code == 7);
            EXPECT_EQ(flow.delegate->getFirmwareUpdatedSuccesfully(), failure && code != 7);
        }
    }
}

TEST(DesktopFirmwareFlow, ARefusedStartEndsLikeAnUpdateThatDidNotReachTheDevice)
{
    // The engine turns the start down, as while its worker still winds down
    // the sync before, and reports no finish for it.
    struct Case {
        const char* name;
        std::function<void(FirmwareFlow&)> start;
        bool fromRecovery;
    };
    const Case cases[] = {
        {"firmware page", [](FirmwareFlow& f) { startUpdate(f, From::FirmwarePage); }, false},
        {"confirmation page", [](FirmwareFlow& f) { startUpdate(f, From::ConfirmationPage); }, false},
        {"update mode",
         [](FirmwareFlow& f) {
             f.client().startFirmwareUpdateNow("Vaskel Quillon", kUserSerial);
             f.drain();
         },
         false},
        {"recovery page", [](FirmwareFlow& f) { startUpdate(f, From::RecoveryPage); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FirmwareFlow flow;
        flow.engine->updateFirmwareStarts = false;
        ASSERT_NO_FATAL_FAILURE(c.start(flow));
        ASSERT_EQ(flow.engine->log.count("startUpdateFirmware"), 1u);
        const std::vector<std::string> calls = flow.engine->log.names();
        const auto start = std::find_if(calls.begin(), calls.end(),
                                        [](const std::string& call) { return call.rfind("startUpdateFirmware", 0) == 0; });
        const bool checkAfter = std::find(start, calls.end(), "startDeviceRecoveryCheck()") != calls.end();

        // Not left at 0 %: the update is over, the menus are back, and no
        // firmware reached the device.
        EXPECT_FALSE(flow.delegate->firmwareUpdateOngoing());
        EXPECT_TRUE(flow.window->syncMenu);
        EXPECT_TRUE(flow.window->forceMenu);
        EXPECT_TRUE(flow.delegate->getFirmwareUpdatedSuccesfully());
        if (c.fromRecovery) {
            // The check that follows an update from the recovery page; as
            // after any update that did not reach the device, it offers the
            // update again.
            EXPECT_TRUE(checkAfter);
            flow.recoveryStep(DeviceRecoveryView::ForcedFirmware);
            ASSERT_EQ(flow.window->active(), "DeviceRecoveryView");
            EXPECT_TRUE(flow.window->recovery->firmwareUpdateBoxVisible());
            EXPECT_TRUE(flow.window->recovery->firmwareUpdateButton().enabled);
        } else {
            EXPECT_FALSE(checkAfter);
            EXPECT_EQ(flow.window->active(), "FirmwareUpdateFailedView");
        }

        // The next try, once the engine takes it, runs as usual.
        flow.engine->updateFirmwareStarts = true;
        if (c.fromRecovery) {
            flow.window->recovery->firmwareUpdateClicked();
        } else {
            flow.delegate->showFirmwareUpdateIntro(true);
            flow.window->firmware->updateClicked();
        }
        flow.drain();
        EXPECT_EQ(flow.engine->log.count("startUpdateFirmware"), 2u);
        EXPECT_TRUE(flow.delegate->firmwareUpdateOngoing());
        EXPECT_EQ(flow.window->active(), "FirmwareUpdateView");
        EXPECT_TRUE(flow.window->firmware->progressBarVisible());
    }
}

TEST(DesktopFirmwareFlow, ADeviceInUpdateModeGoesStraightToProgress)
{
    FirmwareFlow flow;
    flow.client().startFirmwareUpdateNow("Vaskel Quillon", kUserSerial);
    flow.drain();
    EXPECT_EQ(flow.engine->log.count("startUpdateFirmware"), 1u);
    EXPECT_EQ(flow.window->active(), "FirmwareUpdateView");
    EXPECT_FALSE(flow.window->firmware->showsIntro());
    EXPECT_TRUE(flow.window->firmware->progressBarVisible());
    // No version for a device in its boot loader: the first line only.
    const std::string firstLine =
        Zembrin::replacePlaceholder(flow.text("FWUPDATE_VERSION"), "Vaskel Quillon") + " \n";
    EXPECT_EQ(flow.window->firmware->updateText().text().rfind(firstLine, 0), 0u)
        << flow.window->firmware->updateText().text();
}

TEST(DesktopFirmwareFlow, ConfirmationBackReturnsToTheConnectPage)
{
    FirmwareFlow flow;
    flow.connect(kOtherSerial, "2.0.0");
    flow.delegate->showFirmwareUpdateConfirmation();
    ASSERT_EQ(flow.window->active(), "UpdateWithoutSavingView");
    EXPECT_EQ(flow.window->withoutSaving->infoText().text(), flow.text("UPDATEWITHOUTSAVE_WARNING"));
    flow.window->withoutSaving->backClicked();
    EXPECT_EQ(flow.window->active(), "ConnectToPathovaView");
    EXPECT_FALSE(flow.window->connect.updatedNote);
    EXPECT_EQ(flow.engine->log.count("startUpdateFirmware"), 0u);
}

namespace {

struct Boxes {
    bool application, firmware, recovery;
    std::string recoveryText;
};

Boxes boxesOf(const DeviceRecoveryView& page)
{
    return {page.updateZembrinBoxVisible(), page.firmwareUpdateBoxVisible(), page.recoveryBoxVisible(),
            page.recoveryRequiredText().text()};
}

void expectBoxes(const FirmwareFlow& flow, const Boxes& wanted)
{
    const Boxes got = boxesOf(*flow.window->recovery);
    EXPECT_EQ(got.application, wanted.application);
    EXPECT_EQ(got.firmware, wanted.firmware);
    EXPECT_EQ(got.recovery, wanted.recovery);
    EXPECT_EQ(got.recoveryText, wanted.recoveryText);
}

} // namespace

TEST(DesktopFirmwareFlow, RecoverySequences)
{
    const std::string offer = "A recovery is available for your device.";
    const std::string contact = "The device recovery failed.";

    {
        SCOPED_TRACE("RESET: an empty page and a new check at once");
        FirmwareFlow flow;
        flow.connect(kUserSerial, "");
        const std::size_t before = flow.checks();
        flow.recoveryStep(DeviceRecoveryView::Reset);
        EXPECT_EQ(flow.window->active(), "DeviceRecoveryView");
        expectBoxes(flow, {false, false, false, ""});
        EXPECT_EQ(flow.checks(), before + 1);
    }
    for (int code : {0, 5}) {
        SCOPED_TRACE("FORCED_FIRMWARE, update here ending with " + std::to_string(code));
        FirmwareFlow flow;
        ASSERT_NO_FATAL_FAILURE(startUpdate(flow, From::RecoveryPage));
        flow.client().firmwareUpdateFinished(code);
        flow.drain();
        flow.recoveryStep(DeviceRecoveryView::ForcedFirmware);
        EXPECT_EQ(flow.window->active(), "DeviceRecoveryView");
        if (code == 0)
            expectBoxes(flow, {false, false, true, contact});
        else
            expectBoxes(flow, {false, true, true, offer});
    }
    {
        SCOPED_TRACE("FORCED_FIRMWARE without an update here: the offer");
        FirmwareFlow flow;
        flow.connect(kUserSerial, "");
        flow.delegate->firmwareUpdateFinished(0); // an earlier update of another page
        flow.recoveryStep(DeviceRecoveryView::ForcedFirmware);
        expectBoxes(flow, {false, true, true, offer});
        EXPECT_EQ(flow.window->recovery->firmwareUpdateButton().title, flow.text("UPDATEWITHOUTSAVE_BUTTON_CONTINUE"));
        EXPECT_TRUE(flow.window->recovery->firmwareUpdateButton().enabled);
    }
    {
        SCOPED_TRACE("CONTACT_CENTER, then step 0 and an unknown step change nothing");
        FirmwareFlow flow;
        flow.connect(kUserSerial, "");
        flow.recoveryStep(DeviceRecoveryView::ContactCenter);
        expectBoxes(flow, {false, false, true, contact});
        flow.window->showTransferStep(0, true, false);
        const std::size_t before = flow.checks();
        for (int step : {0, 7})
            flow.recoveryStep(step);
        EXPECT_EQ(flow.window->active(), "TransferView");
        EXPECT_EQ(flow.checks(), before);
    }
    {
        SCOPED_TRACE("an application update waiting: only its box, whatever the step");
        FirmwareFlow flow;
        flow.window->updateCheck.setUpdateAvailable(true);
        flow.connect(kUserSerial, "");
        const std::size_t before = flow.checks();
        flow.recoveryStep(DeviceRecoveryView::Reset);
        expectBoxes(flow, {true, false, false, ""});
        EXPECT_EQ(flow.checks(), before);
        EXPECT_NE(flow.window->recovery->updateZembrinText().text().find("Update now"), std::string::npos);
    }
}

TEST(DesktopFirmwareFlow, AfterTheCheckThatFollowedAnUpdateHereALaterRecoveryIsOffered)
{
    // The update from the recovery page ends with 0 and its check finds the
    // device well (no step). When the device needs a recovery again later,
    // after an unplug or at the next sync, the page offers the update: the
    // contact box belongs only to the check that followed the update.
    const std::string offer = "A recovery is available for your device.";
    const std::string contact = "The device recovery failed.";
    const struct {
        const char* name;
        std::function<void(FirmwareFlow&)> between;
    } cases[] = {
        {"unplugged and plugged in again",
         [](FirmwareFlow& f) {
             f.client().deviceDisconnected(kUserSerial);
             f.drain();
             f.connect(kUserSerial, "");
         }},
        {"a sync from the menu", [](FirmwareFlow& f) { f.delegate->startSync(false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FirmwareFlow flow;
        ASSERT_NO_FATAL_FAILURE(startUpdate(flow, From::RecoveryPage));
        flow.client().firmwareUpdateFinished(0);
        flow.drain();
        c.between(flow);
        flow.recoveryStep(DeviceRecoveryView::ForcedFirmware);
        ASSERT_EQ(flow.window->active(), "DeviceRecoveryView");
        expectBoxes(flow, {false, true, true, offer});
    }
    // The check that did follow the update still shows the contact box.
    FirmwareFlow flow;
    ASSERT_NO_FATAL_FAILURE(startUpdate(flow, From::RecoveryPage));
    flow.client().firmwareUpdateFinished(0);
    flow.drain();
    flow.recoveryStep(DeviceRecoveryView::ForcedFirmware);
    expectBoxes(flow, {false, false, true, contact});
}

TEST(DesktopFirmwareFlow, OnlyTheUpdateStartedFromTheRecoveryPageEndsInACheck)
{
    // An update from the recovery page ends in a check, whatever that check
    // answers; a later update from the menu ends on its result page.
    struct Case {
        const char* name;
        int code;
        int answer; // 0: the check reports no step (the device is well)
    };
    const Case cases[] = {
        {"no step", 0, 0},
        {"FORCED_FIRMWARE after 0: the contact box", 0, DeviceRecoveryView::ForcedFirmware},
        {"FORCED_FIRMWARE after 5: the offer", 5, DeviceRecoveryView::ForcedFirmware},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FirmwareFlow flow;
        ASSERT_NO_FATAL_FAILURE(startUpdate(flow, From::RecoveryPage));
        std::size_t checks = flow.checks();
        flow.client().firmwareUpdateFinished(c.code);
        flow.drain();
        EXPECT_EQ(flow.checks(), checks + 1);
        if (c.answer != 0)
            flow.recoveryStep(c.answer);

        checks = flow.checks();
        flow.delegate->showFirmwareUpdateIntro(true);
        ASSERT_EQ(flow.window->active(), "FirmwareUpdateView");
        flow.window->firmware->updateClicked();
        flow.drain();
        flow.client().firmwareUpdateFinished(0);
        flow.drain();
        EXPECT_EQ(flow.window->active(), "FirmwareUpdateSucceededView");
        EXPECT_EQ(flow.checks(), checks);
    }
}

TEST(DesktopFirmwareFlow, AnUnplugSendsTheUpdateConfirmationAndRecoveryPagesHome)
{
    struct Case {
        const char* name;
        std::function<void(FirmwareFlow&)> reach;
        const char* page;
        bool home;
    };
    const Case cases[] = {
        {"introduction", [](FirmwareFlow& f) { f.connect(kUserSerial, "2.0.0"); f.syncSteps(); }, "FirmwareUpdateView",
         true},
        {"progress", [](FirmwareFlow& f) { startUpdate(f, From::FirmwarePage); }, "FirmwareUpdateView", true},
        {"confirmation",
         [](FirmwareFlow& f) {
             f.connect(kOtherSerial, "2.0.0");
             f.delegate->showFirmwareUpdateConfirmation();
         },
         "UpdateWithoutSavingView", true},
        {"recovery", [](FirmwareFlow& f) { f.connect(kUserSerial, ""); f.recoveryStep(2); }, "DeviceRecoveryView",
         true},
        {"failure",
         [](FirmwareFlow& f) {
             startUpdate(f, From::FirmwarePage);
             f.client().firmwareUpdateFinished(7);
             f.drain();
         },
         "FirmwareUpdateFailedView", false},
        {"success",
         [](FirmwareFlow& f) {
             startUpdate(f, From::FirmwarePage);
             f.client().firmwareUpdateFinished(0);
             f.drain();
         },
         "FirmwareUpdateSucceededView", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FirmwareFlow flow;
        ASSERT_NO_FATAL_FAILURE(c.reach(flow));
        ASSERT_EQ(flow.window->active(), c.page);
        const std::string before = c.page == std::string("FirmwareUpdateSucceededView")
                                       ? flow.window->succeeded->infoText().text()
                                       : std::string();
        flow.client().deviceDisconnected(kUserSerial);
        flow.drain();
        EXPECT_EQ(flow.window->active(), c.home ? "InstructionsView" : c.page);
        if (!before.empty()) {
            EXPECT_EQ(flow.window->succeeded->infoText().text(), before) << "a refresh without a record keeps it";
        }
    }
}
} // namespace tests_Desktop_test_desktop_firmware_flow
