#pragma once

// The connect page as data: the header with the device name, the reasons
// to connect, the device picture, the firmware notice (with the
// application's own update first when one waits) or the satellite-data
// link, the note after a completed firmware update with the controls
// shifted down beneath it, and Connect, which checks that the computer is
// online and that the sign-in page answers a HEAD request before the
// sign-in page is shown. The Qt side draws the state and forwards clicks.
//
// Main thread only; the probe's answer and the timer's tick arrive on the
// main thread.

#include <optional>
#include <string>

#include "src/GUI/Zembrin2/ColorsAndFonts.h"
#include "src/GUI/Zembrin2/CustomTextView.h"
#include "src/GUI/Zembrin2/MainWindowLogic.h"
#include "src/GUI/Zembrin2/Platform.h"
#include "src/GUI/Zembrin2/PushButton.h"
#include "src/GUI/Zembrin2/Synchronization.h"
#include "src/GUI/Zembrin2/TransferView.h"

namespace Zembrin {

class Localization;

// What the connect page asks of the application.
class ConnectViewHost {
public:
    virtual ~ConnectViewHost() = default;
    // Whether a newer version of the application itself waits.
    virtual bool updateAvailable() = 0;
    virtual bool startUpdate() = 0;
    // The satellite-data-only update of the connected device.
    virtual void startSgeeSync() = 0;
    virtual void showFirmwareUpdateConfirmation() = 0;
    virtual void showPathovaAuthenticationView() = 0;
    // The sign-in address of the settings' environment in the current
    // language, with the application key as client id.
    virtual std::string signInUrl() = 0;
};

// Where the layout puts the two controls the control shift tests, in points
// from the page's bottom edge, before any shift.
struct ConnectPageLayout {
    float chargingIndicatorY = 8.0f;
    float doneTextY = 290.0f;
};

class ConnectToPathovaView : public ConnectPage {
public:
    static constexpr double kHeaderRefresh = 10.0;
    static constexpr float kShift = 50.0f;
    static constexpr float kDoneTextLimit = 280.0f;
    static constexpr int kPageOk = 200;

    using Layout = ConnectPageLayout;

    ConnectToPathovaView(const Localization& localization, ConnectViewHost& host, HeadProbe& probe,
                         Reachability& reachability, RepeatingTimers& timers, Layout layout = Layout());
    ~ConnectToPathovaView();
    ConnectToPathovaView(const ConnectToPathovaView&) = delete;
    ConnectToPathovaView& operator=(const ConnectToPathovaView&) = delete;

    void show(bool firmwareUpdated) override { mShowFirmwareUpdated = firmwareUpdated; }
    void updateView(const Synchronization* record) override;

    // ---- the user's actions ----
    // Ignored while Connect is disabled (a check is running).
    void connectClicked();
    void updateClicked();
    // A click on a link of the firmware notice or the satellite text; false
    // leaves it to the text view's own handling (the browser).
    bool linkClicked(const std::string& link);

    // ---- the steps, public for the tests ----
    void toggleConnectButtonBasedOnInternetConnectivity(bool online, int status);
    // Down with the note shown; each way once.
    void moveControls(bool down);
    void updateConnectedDeviceStatus(const Synchronization* record);
    bool headerTimerRunning() const { return mHeaderTimer != 0; }

    // ---- what the page shows ----
    const std::string& header() const { return mHeader; }
    const CustomTextView& whyToConnectText() const { return mWhyToConnectText; }
    const PushButton& connectButton() const { return mConnectButton; }
    // The device picture is this text's centred status icon.
    const CustomTextView& firmwareUpdateAvailableText() const { return mFirmwareUpdateAvailableText; }
    const std::string& updateLine() const { return mUpdateLine; }
    bool updateLineVisible() const { return mUpdateLineVisible; }
    // The update notice's frame; the update button stands inside it and is
    // shown with it.
    const BorderedView& updateAvailableBorder() const { return mUpdateAvailableBorder; }
    bool updateAvailableBorderVisible() const { return mUpdateAvailableBorderVisible; }
    const PushButton& updateButton() const { return mUpdateButton; }
    const CustomTextView& updateSgeeText() const { return mUpdateSgeeText; }
    bool updateSgeeTextVisible() const { return mUpdateSgeeTextVisible; }
    const CustomTextView& updateDoneText() const { return mUpdateDoneText; }
    const BorderedView& updateDoneBorder() const { return mUpdateDoneBorder; }
    bool updateDoneBorderVisible() const { return mUpdateDoneBorderVisible; }
    // How far every control but the done note's frame stands below the
    // layout: 0 or kShift.
    float controlsShift() const { return mShift; }
    bool firmwareUpdatedShown() const { return mShowFirmwareUpdated; }

private:
    std::string localized(const std::string& key) const;
    void setReasons(const std::string& deviceName);
    void stopHeaderTimer();

    const Localization& mLocalization;
    ConnectViewHost& mHost;
    HeadProbe& mProbe;
    Reachability& mReachability;
    RepeatingTimers& mTimers;
    const Layout mLayout;

    bool mShowFirmwareUpdated = false;
    float mShift = 0;
    int mHeaderTimer = 0;
    std::string mDeviceName;
    bool mKeyRefused = false;

    std::string mHeader;
    CustomTextView mWhyToConnectText;
    PushButton mConnectButton;
    CustomTextView mFirmwareUpdateAvailableText;
    std::string mUpdateLine;
    bool mUpdateLineVisible = false;
    BorderedView mUpdateAvailableBorder;
    bool mUpdateAvailableBorderVisible = false;
    PushButton mUpdateButton;
    CustomTextView mUpdateSgeeText;
    bool mUpdateSgeeTextVisible = false;
    CustomTextView mUpdateDoneText;
    BorderedView mUpdateDoneBorder;
    bool mUpdateDoneBorderVisible = false;

    std::shared_ptr<bool> mAlive = std::make_shared<bool>(true);
};

} // namespace Zembrin
