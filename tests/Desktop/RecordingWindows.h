/*
 * Gives the delegate's four window ports one recording object. Each display call appends
 * "name(args)" to a shared log under a mutex, while queries return fixed or test-set values and
 * menu updates only store their flag. Most entry points first pass through seen(), which compares
 * the calling thread with the thread that built the object and bumps an atomic counter on a
 * mismatch, so a test can assert that callbacks reached the windows only on its main thread. Tests
 * read the log through snapshot() while other threads may still be calling in.
 */
#pragma once

// Stand-ins for the delegate's windows and menu that record every call as
// "name(args)" in one log, and count the calls that came from any thread but
// the one that made them (the test's main thread).

#include "src/GUI/Zembrin2/WindowPorts.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace DesktopTest {

// Inheriting all four ports lets one object be handed over for every window slot, so calls aimed
// at different windows interleave in a single ordered log.
class RecordingWindows : public Zembrin::MainWindowPort,
                         public Zembrin::StatusMenuPort,
                         public Zembrin::NotificationWindowPort,
                         public Zembrin::HelpWindowPort {
public:
    // Appended under mLock by rec(); read it directly only once no other thread can call in,
    // otherwise use snapshot().
    std::vector<std::string> calls;
    // Returned by activeViewName(); a test sets it to choose which view callers are told is
    // showing.
    std::string activeView = "TransferView";
    bool fromRecovery = false;
    // Set by the two menu updates, which store their flag instead of logging a call; both start
    // out true.
    bool syncMenu = true, forceMenu = true;
    // Atomic because seen() increments it from whatever thread makes the call.
    std::atomic<int> foreignCalls{0};

    // seen() runs before the lock, so the thread check never waits on the mutex; with no args the
    // entry reads like "setNormalLevel()".
    void rec(const std::string& name, const std::string& args = "")
    {
        seen();
        std::lock_guard<std::mutex> lock(mLock);
        calls.push_back(name + "(" + args + ")");
    }
    // A copy of the log, safe while calls still arrive.
    std::vector<std::string> snapshot() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return calls;
    }
    // Flags are logged as digits: showTransferStep(2, true, false) becomes
    // "showTransferStep(2,1,0)".
    static std::string b(bool v) { return v ? "1" : "0"; }

    std::string activeViewName() override
    {
        seen();
        return activeView;
    }
    // Fixed answers that neither log nor count the calling thread.
    bool isKeyWindow() override { return false; }
    double originX() override { return 10; }
    double originY() override { return 20; }
    void setNormalLevel() override { rec("setNormalLevel"); }
    void showConnectToPathovaView(bool f) override { rec("showConnectToPathovaView", b(f)); }
    void showTransferStep(int s, bool ok, bool un) override
    {
        rec("showTransferStep", std::to_string(s) + "," + b(ok) + "," + b(un));
    }
    void showTransferStepProgress(int p) override { rec("showTransferStepProgress", std::to_string(p)); }
    void showTransferLoadIncomplete(int n) override { rec("showTransferLoadIncomplete", std::to_string(n)); }
    void showTransferLoadNotStored(int n) override { rec("showTransferLoadNotStored", std::to_string(n)); }
    void showTransferEnded(const Zembrin::TransferEnd& end) override
    {
        // A plain end with nothing stored logs "showTransferEnded(0)"; an end with 5 logs stored
        // and both flags false logs "showTransferEnded(0,5,0,0)", because any non-default field
        // appends all three.
        std::string what = b(end.logsStayLocal);
        // What only the engine's word on the end tells.
        if (end.settingsNotWritable || end.logsStored != 0 || end.loadNotImplemented)
            what += "," + std::to_string(end.logsStored) + "," + b(end.settingsNotWritable) + "," +
                    b(end.loadNotImplemented);
        rec("showTransferEnded", what);
    }
    void showSgeeSync() override { rec("showSgeeSync"); }
    // The charging calls only pass the thread check and leave no log entry.
    void updateChargingIndicator() override { seen(); }
    void enableChargingUpdateTimer() override { seen(); }
    void disableChargingUpdateTimer() override { seen(); }
    void showPathovaUnderMaintenance() override { rec("showPathovaUnderMaintenance"); }
    void showPathovaUnreachable() override { rec("showPathovaUnreachable"); }
    void showFirmwareUpdateIntroView(bool f) override { rec("showFirmwareUpdateIntroView", b(f)); }
    void showFirmwareUpdateView() override { rec("showFirmwareUpdateView"); }
    void showFirmwareUpdateProgress(int p) override { rec("showFirmwareUpdateProgress", std::to_string(p)); }
    bool isFirmwareUpdateStartedFromDeviceRecoveryView() override
    {
        seen();
        return fromRecovery;
    }
    void showFirmwareUpdateFailedView() override { rec("showFirmwareUpdateFailedView"); }
    void showFirmwareUpdateSucceededView() override { rec("showFirmwareUpdateSucceededView"); }
    void showFirmwareUpdateConfirmationView() override { rec("showFirmwareUpdateConfirmationView"); }
    void showDeviceRecoveryView(int s) override { rec("showDeviceRecoveryView", std::to_string(s)); }
    void deviceDisconnected() override { rec("deviceDisconnected"); }
    void showSettingsChangedInServer(const std::string& n) override { rec("showSettingsChangedInServer", n); }
    void showInstructionsView(int m, bool n, bool u) override
    {
        rec("showInstructionsView", std::to_string(m) + "," + b(n) + "," + b(u));
    }
    void showUpdateAvailable(int m) override { rec("showUpdateAvailable", std::to_string(m)); }
    void showSettingsView() override { rec("showSettingsView"); }
    void showSettingsViewNoPrevViewSettings() override { rec("showSettingsViewNoPrevViewSettings"); }
    void showDiagnosticsView() override { rec("showDiagnosticsView"); }
    void showPreviousView() override { rec("showPreviousView"); }
    void showPathovaAuthenticationView() override { rec("showPathovaAuthenticationView"); }
    void updateSyncronizeMenuItem(bool e) override
    {
        seen();
        syncMenu = e;
    }
    void updateForceFwUpdateMenuItem(bool e) override
    {
        seen();
        forceMenu = e;
    }
    void showNotification(const std::string& t) override { rec("showNotification", t); }
    void setTitle(const std::string& t) override { rec("setTitle", t); }
    // Logged under the name "help"; the coordinates are truncated to whole numbers, so show(12.7,
    // 3.2) logs "help(12,3)".
    void show(double x, double y) override { rec("help", std::to_string(int(x)) + "," + std::to_string(int(y))); }
    void refreshContent() override { rec("refreshHelp"); }

private:
    // Counts calls made on any thread other than the constructing one; it takes no lock, as the
    // counter is atomic.
    void seen()
    {
        if (std::this_thread::get_id() != mOwner)
            ++foreignCalls;
    }

    // Captured at construction, so whichever thread builds the object is treated as the main
    // thread.
    const std::thread::id mOwner = std::this_thread::get_id();
    // Mutable so that snapshot(), a const method, can lock it.
    mutable std::mutex mLock;
};

} // namespace DesktopTest
