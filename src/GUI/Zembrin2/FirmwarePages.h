#pragma once

// The pages around a firmware update, as data: the update page with its
// introduction and progress, the confirmation asked before a device without
// a signed-in user is updated, the failure and success pages, and the
// device recovery page that offers a forced update when a device's own
// application does not run. The Qt side draws them and routes the buttons
// and links back here.
//
// Main thread only.

#include <string>

#include "src/GUI/Zembrin2/ColorsAndFonts.h"
#include "src/GUI/Zembrin2/CustomTextView.h"
#include "src/GUI/Zembrin2/MainWindowLogic.h"
#include "src/GUI/Zembrin2/ProgressBar.h"
#include "src/GUI/Zembrin2/PushButton.h"

namespace Zembrin {

class Localization;

// What the firmware pages ask of the application delegate.
class FirmwarePagesHost {
public:
    virtual ~FirmwarePagesHost() = default;
    virtual void startFirmwareUpdate(bool force) = 0;
    // Back to the connect page.
    virtual void showEmailAddressView() = 0;
    // Whether the last update ended with a result that shows the failure
    // page (1, 3, 4, 5 or 6).
    virtual bool getFirmwareUpdatedSuccesfully() = 0;
    // A new recovery check.
    virtual void deviceRecovery() = 0;
    // The application's own update.
    virtual bool applicationUpdateAvailable() = 0;
    virtual void startApplicationUpdate() = 0;
};

class FirmwareUpdateView : public FirmwareUpdatePage {
public:
    FirmwareUpdateView(const Localization& localization, FirmwarePagesHost& host);

    void showFirmwareUpdateIntro(bool forced) override;
    void showFirmwareUpdateStarted() override;
    void showFirmwareUpdateProgress(int percent) override { mProgress = percent; }
    void updateView(const Synchronization* record) override;

    void updateClicked();
    // True when the page handled the link; others go to the URL opener.
    bool clickedOnLink(const std::string& link);

    bool showsIntro() const { return mShowIntro; }
    bool forced() const { return mForce; }
    const std::string& deviceName() const { return mDeviceName; }
    const std::string& fwVersion() const { return mFwVersion; }

    const CustomTextView& updateZembrinText() const { return mUpdateZembrinText; }
    bool updateZembrinBorderVisible() const { return mUpdateZembrinBorderVisible; }
    const CustomTextView& updateText() const { return mUpdateText; }
    const CustomTextView& buttonInfoText() const { return mButtonInfoText; }
    bool buttonInfoTextVisible() const { return mButtonInfoVisible; }
    const PushButton& updateButton() const { return mUpdateButton; }
    const ProgressBar& progressBar() const { return mProgressBar; }
    bool progressBarVisible() const { return mProgressBarVisible; }

private:
    const Localization& mLocalization;
    FirmwarePagesHost& mHost;
    bool mShowIntro = true;
    bool mForce = false;
    int mProgress = 0;
    std::string mDeviceName;
    std::string mFwVersion;

    CustomTextView mUpdateZembrinText;
    bool mUpdateZembrinBorderVisible = false;
    CustomTextView mUpdateText;
    CustomTextView mButtonInfoText;
    bool mButtonInfoVisible = true;
    PushButton mUpdateButton;
    ProgressBar mProgressBar{ProgressBar::Host::FirmwareUpdate, true};
    bool mProgressBarVisible = false;
};

class UpdateWithoutSavingView : public BaseView {
public:
    UpdateWithoutSavingView(const Localization& localization, FirmwarePagesHost& host);
    std::string className() const override { return "UpdateWithoutSavingView"; }
    void updateView(const Synchronization* record) override;

    void backClicked() { mHost.showEmailAddressView(); }
    // An ordinary update: the user chose it, the device did not need it.
    void continueClicked() { mHost.startFirmwareUpdate(false); }

    const CustomTextView& infoText() const { return mInfoText; }
    const CustomTextView& noteText() const { return mNoteText; }
    const PushButton& backButton() const { return mBack; }
    const PushButton& continueButton() const { return mContinue; }

private:
    const Localization& mLocalization;
    FirmwarePagesHost& mHost;
    CustomTextView mInfoText;
    CustomTextView mNoteText;
    PushButton mBack;
    PushButton mContinue;
};

class FirmwareUpdateFailedView : public BaseView {
public:
    explicit FirmwareUpdateFailedView(const Localization& localization);
    std::string className() const override { return "FirmwareUpdateFailedView"; }
    void updateView(const Synchronization* record) override;

    const std::string& deviceName() const { return mDeviceName; }
    const std::string& fwVersion() const { return mFwVersion; }
    const CustomTextView& versionText() const { return mVersionText; }
    const CustomTextView& failedText() const { return mFailedText; }
    const CustomTextView& infoText() const { return mInfoText; }
    const BorderedView& border() const { return mBorder; }

private:
    const Localization& mLocalization;
    std::string mDeviceName;
    std::string mFwVersion;
    CustomTextView mVersionText;
    CustomTextView mFailedText;
    CustomTextView mInfoText;
    BorderedView mBorder;
};

class FirmwareUpdateSucceededView : public BaseView {
public:
    explicit FirmwareUpdateSucceededView(const Localization& localization);
    std::string className() const override { return "FirmwareUpdateSucceededView"; }
    void updateView(const Synchronization* record) override;

    const std::string& deviceName() const { return mDeviceName; }
    int storedMoveCount() const { return mStoredMoveCount; }
    bool syncFailed() const { return mSyncFailed; }
    const CustomTextView& infoText() const { return mInfoText; }

private:
    const Localization& mLocalization;
    std::string mDeviceName;
    int mStoredMoveCount = 0;
    bool mSyncFailed = false;
    bool mSettingsRestorePending = false;
    CustomTextView mInfoText;
};

class DeviceRecoveryView : public DeviceRecoveryPage {
public:
    // The engine's recovery steps.
    enum Step { Invalid = 0, Reset = 1, ForcedFirmware = 2, ForcedFirmwareNoRestore = 3, ContactCenter = 4 };

    DeviceRecoveryView(const Localization& localization, FirmwarePagesHost& host);

    void showIntro(bool on) override { mShowIntro = on; }
    void setDeviceRecoveryStep(int step) override { mStep = step; }
    // A forced update was started here and still counts for this page.
    bool getFirmwareUpdateProcessStartedInAppDelegate() const { return mUpdateHere != UpdateHere::None; }
    bool takeFirmwareUpdateStartedHere() override;
    void deviceUnplugged() override { mUpdateHere = UpdateHere::None; }
    void syncStarted() override
    {
        if (mUpdateHere == UpdateHere::Checking)
            mUpdateHere = UpdateHere::None;
    }
    void showFirmwareUpdateIntro(bool /*forced*/) { mShowIntro = true; }
    void showFirmwareUpdateStarted();
    void showFirmwareUpdateProgress(int percent) { mProgress = percent; }
    void updateView(const Synchronization* record) override;

    void firmwareUpdateClicked();
    bool clickedOnLink(const std::string& link);

    int step() const { return mStep; }
    bool showsIntro() const { return mShowIntro; }
    const std::string& deviceName() const { return mDeviceName; }
    const std::string& fwVersion() const { return mFwVersion; }

    bool updateZembrinBoxVisible() const { return mUpdateZembrinVisible; }
    const CustomTextView& zembrinUpdateText() const { return mZembrinUpdateText; }
    const CustomTextView& updateZembrinText() const { return mUpdateZembrinText; }
    bool firmwareUpdateBoxVisible() const { return mFirmwareBoxVisible; }
    const CustomTextView& firmwareUpdateText() const { return mFirmwareUpdateText; }
    const CustomTextView& firmwareUpdateButtonInfoText() const { return mButtonInfoText; }
    bool firmwareUpdateButtonInfoVisible() const { return mButtonInfoVisible; }
    const PushButton& firmwareUpdateButton() const { return mButton; }
    const ProgressBar& progressBar() const { return mProgressBar; }
    bool progressBarVisible() const { return mProgressBarVisible; }
    bool recoveryBoxVisible() const { return mRecoveryBoxVisible; }
    const CustomTextView& recoveryRequiredText() const { return mRecoveryText; }

private:
    void updateViewToContactCS();
    std::string localized(const std::string& key) const;

    const Localization& mLocalization;
    FirmwarePagesHost& mHost;
    int mStep = Invalid;
    bool mShowIntro = false;
    // The forced update started from this page. Running until its finish
    // has been answered for, which starts the check that follows it; then
    // Checking, while that check's answer is drawn. Both count for the
    // contact box; only Running sends a finish to a new check. The check
    // may report nothing at all (the device is well again), so the mark
    // must not wait for its answer to stop claiming later updates; nor may
    // Checking outlive that check: an unplug or the next sync (which runs a
    // check of its own) ends it, so a later FORCED_FIRMWARE is offered.
    enum class UpdateHere { None, Running, Checking };
    UpdateHere mUpdateHere = UpdateHere::None;
    int mProgress = 0;
    std::string mDeviceName;
    std::string mFwVersion;

    bool mUpdateZembrinVisible = false;
    CustomTextView mZembrinUpdateText;
    CustomTextView mUpdateZembrinText;
    bool mFirmwareBoxVisible = false;
    CustomTextView mFirmwareUpdateText;
    CustomTextView mButtonInfoText;
    bool mButtonInfoVisible = true;
    PushButton mButton;
    ProgressBar mProgressBar{ProgressBar::Host::FirmwareUpdate, true};
    bool mProgressBarVisible = false;
    bool mRecoveryBoxVisible = false;
    CustomTextView mRecoveryText;
};

} // namespace Zembrin
