#pragma once

// The main window as its logic has it, with the transfer page, the five
// firmware pages over the delegate and the update check (the host the
// program makes), and stand-ins for the home and connect pages, which other
// parts of the program draw. Every call is recorded as RecordingWindows
// does and reaches the logic as the Qt window forwards it.

#include "Desktop/SyncWalkthrough.h"
#include "src/GUI/Zembrin2/DelegateFirmwareHost.h"
#include "src/GUI/Zembrin2/FirmwarePages.h"
#include "src/GUI/Zembrin2/UpdateCheck.h"

#include <memory>
#include <string>

namespace DesktopTest {

// The three notices are ignored. updateView counts each refresh and still passes the record on to
// BaseView, so the base page behaves as usual.
class StandInHomePage : public Zembrin::InstructionsPage {
public:
    void showMovesPending(int, bool, bool) override {}
    void showServerDown() override {}
    void showSettingsChangedNotification(const std::string&) override {}
    void updateView(const Zembrin::Synchronization* record) override
    {
        ++refreshes;
        BaseView::updateView(record);
    }
    int refreshes = 0;
};

class StandInConnectPage : public Zembrin::ConnectPage {
public:
    // Keeps only the flag from the most recent call.
    void show(bool firmwareUpdated) override { updatedNote = firmwareUpdated; }
    bool updatedNote = false;
};

// A feed that never answers: the test says whether an update waits.
class SilentFeed : public Zembrin::FeedFetcher {
public:
    // Drops the callback without calling it, so the update check never hears from the feed.
    void fetch(const std::string&, std::function<void(std::optional<std::string>)>) override {}
};

class FirmwarePagesWindow : public TransferPageWindow {
public:
    // updateCheck is bound by reference to feed, so feed has to stay declared above it to be
    // constructed first. The check gets a fixed feed address, version "1.0.0" and an empty
    // callback.
    FirmwarePagesWindow(const Zembrin::Localization& texts, Zembrin::Settings& settings,
                        Zembrin::UrlOpener& urls)
        : TransferPageWindow(texts, settings),
          updateCheck(clock, feed, urls, "https://example.org/feed", "1.0.0", [] {}),
          mTexts(texts)
    {
        logic.registerPage(home);
        logic.registerPage(connect);
    }

    // The pages over the delegate, as the program makes them once the
    // delegate exists.
    void attach(Zembrin::ZembrinAppDelegate& app) override
    {
        delegate = &app;
        // The host joins the delegate to the update check. The update, without-saving and recovery
        // pages work through the host, while the failed and succeeded pages take only texts.
        host = std::make_unique<Zembrin::DelegateFirmwareHost>(app, updateCheck);
        firmware = std::make_unique<Zembrin::FirmwareUpdateView>(mTexts, *host);
        withoutSaving = std::make_unique<Zembrin::UpdateWithoutSavingView>(mTexts, *host);
        failed = std::make_unique<Zembrin::FirmwareUpdateFailedView>(mTexts);
        succeeded = std::make_unique<Zembrin::FirmwareUpdateSucceededView>(mTexts);
        recovery = std::make_unique<Zembrin::DeviceRecoveryView>(mTexts, *host);
        // Registers all five firmware pages with the logic in one pass.
        for (Zembrin::BaseView* page : std::initializer_list<Zembrin::BaseView*>{
                 firmware.get(), withoutSaving.get(), failed.get(), succeeded.get(), recovery.get()})
            logic.registerPage(*page);
    }

    std::string active() const { return logic.getActiveViewName(); }

    SilentFeed feed;
    Zembrin::UpdateCheck updateCheck;
    StandInHomePage home;
    StandInConnectPage connect;
    // Declared before the pages, so the pages that hold a reference to the host are destroyed
    // first.
    std::unique_ptr<Zembrin::DelegateFirmwareHost> host;
    std::unique_ptr<Zembrin::FirmwareUpdateView> firmware;
    std::unique_ptr<Zembrin::UpdateWithoutSavingView> withoutSaving;
    std::unique_ptr<Zembrin::FirmwareUpdateFailedView> failed;
    std::unique_ptr<Zembrin::FirmwareUpdateSucceededView> succeeded;
    std::unique_ptr<Zembrin::DeviceRecoveryView> recovery;
    // Runs after each firmware call reached the logic (screenshots hook).
    std::function<void(const std::string& call)> afterFirmwareEvent;

    // Connect, instructions and maintenance calls are forwarded without the hook, because only
    // firmware calls fire it.
    void showConnectToPathovaView(bool f) override
    {
        RecordingWindows::showConnectToPathovaView(f);
        logic.showConnectToPathovaView(f);
    }
    void showFirmwareUpdateIntroView(bool f) override
    {
        RecordingWindows::showFirmwareUpdateIntroView(f);
        logic.showFirmwareUpdateIntroView(f);
        after("intro");
    }
    void showFirmwareUpdateView() override
    {
        RecordingWindows::showFirmwareUpdateView();
        logic.showFirmwareUpdateView();
        after("started");
    }
    void showFirmwareUpdateProgress(int p) override
    {
        RecordingWindows::showFirmwareUpdateProgress(p);
        logic.showFirmwareUpdateProgress(p);
        after("progress");
    }
    // The base call only records the query and its result is discarded; the answer comes from the
    // logic.
    bool isFirmwareUpdateStartedFromDeviceRecoveryView() override
    {
        RecordingWindows::isFirmwareUpdateStartedFromDeviceRecoveryView();
        return logic.isFirmwareUpdateStartedFromDeviceRecoveryView();
    }
    void showFirmwareUpdateFailedView() override
    {
        RecordingWindows::showFirmwareUpdateFailedView();
        logic.showFirmwareUpdateFailedView();
        after("failed");
    }
    void showFirmwareUpdateSucceededView() override
    {
        RecordingWindows::showFirmwareUpdateSucceededView();
        logic.showFirmwareUpdateSucceededView();
        after("succeeded");
    }
    void showFirmwareUpdateConfirmationView() override
    {
        RecordingWindows::showFirmwareUpdateConfirmationView();
        logic.showFirmwareUpdateConfirmationView();
        after("confirmation");
    }
    void showDeviceRecoveryView(int s) override
    {
        RecordingWindows::showDeviceRecoveryView(s);
        logic.showDeviceRecoveryView(s);
        // The hook's name carries the step, so step 2 gives "recovery 2".
        after("recovery " + std::to_string(s));
    }
    void showInstructionsView(int m, bool n, bool u) override
    {
        RecordingWindows::showInstructionsView(m, n, u);
        logic.showInstructionsView(m, n, u);
    }
    void showPathovaUnderMaintenance() override
    {
        RecordingWindows::showPathovaUnderMaintenance();
        logic.showPathovaUnderMaintenance();
    }

private:
    void after(const std::string& call)
    {
        // Nothing happens when no hook is set.
        if (afterFirmwareEvent)
            afterFirmwareEvent(call);
    }
    // Stored by reference from the constructor, so the localization must outlive the window and
    // the pages built from it.
    const Zembrin::Localization& mTexts;
};

} // namespace DesktopTest
