#pragma once

// The home page as data: the notification area with its frame (a new
// version of the application, moves not yet sent, settings changed on the
// web service for an unplugged device, the web service under maintenance),
// the two numbered instructions with the link to the application's page,
// the device picture and the version text. The main window prepares the
// state with one of three operations and then refreshes the page; a state
// lasts until the next of those operations. The Qt side draws the texts and
// routes the links it is not told were handled to the URL opener.
//
// Main thread only.

#include <string>

#include "src/GUI/Zembrin2/ColorsAndFonts.h"
#include "src/GUI/Zembrin2/CustomTextView.h"
#include "src/GUI/Zembrin2/MainWindowLogic.h"

namespace Zembrin {

class Localization;

// What the home page asks of the application.
class InstructionsViewHost {
public:
    virtual ~InstructionsViewHost() = default;
    // A sync of the connected device for its stored user.
    virtual void startSync(bool force) = 0;
    // The application's self-update; false when it could not be started.
    virtual bool startUpdate() = 0;
    // The settings' server environment (version text, application page).
    virtual int serverEnvironment() = 0;
};

class InstructionsView : public InstructionsPage {
public:
    static constexpr const char* kDeviceImage = "quillon";

    InstructionsView(const Localization& localization, InstructionsViewHost& host);

    // ---- the three states the main window prepares ----
    void showMovesPending(int pendingMoves, bool noInternetConnection, bool updateAvailable) override;
    void noteUpdateAvailable() override { mUpdateAvailable = true; }
    void showServerDown() override;
    void showServerUnreachable() override;
    void showSettingsChangedNotification(const std::string& deviceName) override;

    void updateView(const Synchronization* record) override;
    // A click on a link of the notification text; false leaves it to the
    // text view's own handling (the browser).
    bool linkClicked(const std::string& link);

    void setDisconnectedDeviceName(const std::string& name) { mDisconnectedDeviceName = name; }
    const std::string& disconnectedDeviceName() const { return mDisconnectedDeviceName; }
    int pendingMoveCount() const { return mPendingMoveCount; }
    bool noInternetConnection() const { return mNoInternetConnection; }
    bool updateAvailable() const { return mUpdateAvailable; }
    bool settingsChangedShown() const { return mShowSettingsChanged; }
    bool underMaintenance() const { return mShowUnderMaintenance && !mServerUnreachable; }
    bool serverUnreachable() const { return mShowUnderMaintenance && mServerUnreachable; }

    // ---- what the page shows ----
    const CustomTextView& notificationText() const { return mNotificationText; }
    const BorderedView& border() const { return mBorder; }
    bool borderVisible() const { return mBorderVisible; }
    const CustomTextView& instructions1() const { return mInstructions1; }
    const CustomTextView& instructions2() const { return mInstructions2; }
    const CustomTextView& instructionsText1() const { return mInstructionsText1; }
    const CustomTextView& instructionsText2() const { return mInstructionsText2; }
    const CustomTextView& versionText() const { return mVersionText; }
    // The device picture (kDeviceImage), hidden under maintenance.
    bool imageVisible() const { return mImageVisible; }

private:
    std::string localized(const std::string& key) const;

    const Localization& mLocalization;
    InstructionsViewHost& mHost;

    int mPendingMoveCount = 0;
    bool mNoInternetConnection = false;
    bool mUpdateAvailable = false;
    bool mShowSettingsChanged = false;
    // The service notice: its maintenance, or (with mServerUnreachable)
    // that it could not be reached.
    bool mShowUnderMaintenance = false;
    bool mServerUnreachable = false;
    std::string mDisconnectedDeviceName;

    CustomTextView mNotificationText;
    BorderedView mBorder;
    bool mBorderVisible = false;
    CustomTextView mInstructions1;
    CustomTextView mInstructions2;
    CustomTextView mInstructionsText1;
    CustomTextView mInstructionsText2;
    CustomTextView mVersionText;
    bool mImageVisible = true;
};

} // namespace Zembrin
